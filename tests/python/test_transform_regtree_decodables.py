"""The regression-tree decodables against the unadapted decodable on
features through the same transform (fMLLR) and with unit transforms."""
import gc

import numpy as np
import pytest

from _zemba import gmm, matrix, transform, util
from transform_data import fm, fv, matrices, model


@pytest.fixture(scope="module")
def recipe():
    tm, am = model("tri3_final.mdl")
    feats = dict(matrices("transform", "lda_input_feats.txt"))
    utt = sorted(feats)[0]
    return tm, am, feats[utt]


def one_class_tree(am):
    tree = transform.RegressionTree()
    tree.BuildTree(fv(np.ones(am.NumPdfs())), [], am, 1)
    return tree


def tids(tm):
    return list(range(1, tm.NumTransitionIds() + 1, 7))


def test_fmllr_decodable_scores_transformed_features(recipe):
    tm, am, f = recipe
    dim = am.Dim()
    rng = np.random.default_rng(1)
    w = np.hstack([np.eye(dim) + 0.05 * rng.normal(size=(dim, dim)),
                   0.1 * rng.normal(size=(dim, 1))]).astype(np.float32)
    fmllr = transform.RegtreeFmllrDiagGmm()
    fmllr.Init(1, dim)
    fmllr.SetParameters(fm(w), 0)
    fmllr.set_bclass2xforms([0])
    tree = one_class_tree(am)
    scale = 0.1
    dec = transform.DecodableAmDiagGmmRegtreeFmllr(am, tm, f, fmllr, tree, scale)
    x = f.numpy()
    adapted = fm(x @ w[:, :dim].T + w[:, dim])
    ref = gmm.DecodableAmDiagGmmScaled(am, tm, adapted, scale)
    logdet = np.linalg.slogdet(w[:, :dim].astype(np.float64))[1]
    assert dec.NumFramesReady() == f.NumRows()
    assert dec.NumIndices() == tm.NumTransitionIds()
    for t in range(0, f.NumRows(), 17):
        for tid in tids(tm):
            assert dec.LogLikelihood(t, tid) == pytest.approx(
                ref.LogLikelihood(t, tid) + scale * logdet, rel=1e-5)
    # A class mapped to -1 scores the features as they are.
    fmllr.set_bclass2xforms([-1])
    plain = transform.DecodableAmDiagGmmRegtreeFmllr(am, tm, f, fmllr, tree, scale)
    unadapted = gmm.DecodableAmDiagGmmScaled(am, tm, f, scale)
    for tid in tids(tm):
        assert plain.LogLikelihood(3, tid) == pytest.approx(
            unadapted.LogLikelihood(3, tid), rel=1e-5)
    for bad in ((f.NumRows(), 1), (0, 0), (0, tm.NumTransitionIds() + 1)):
        with pytest.raises(util.KaldiFatalError):
            dec.LogLikelihood(*bad)
    fmllr.set_bclass2xforms([1])
    with pytest.raises(util.KaldiFatalError):
        transform.DecodableAmDiagGmmRegtreeFmllr(am, tm, f, fmllr, tree, scale)


def test_unit_transforms_score_as_the_unadapted_model(recipe):
    tm, am, f = recipe
    tree = transform.RegressionTree()
    tree.BuildTree(fv(np.ones(am.NumPdfs())), [], am, 4)
    n = tree.NumBaseclasses()
    fmllr = transform.RegtreeFmllrDiagGmm()
    fmllr.Init(n, am.Dim())
    fmllr.set_bclass2xforms(list(range(n)))
    mllr = transform.RegtreeMllrDiagGmm()
    mllr.Init(n, am.Dim())
    mllr.set_bclass2xforms(list(range(n)))
    feats = matrix.FloatMatrix(f)
    d1 = transform.DecodableAmDiagGmmRegtreeFmllr(am, tm, feats, fmllr, tree, 1.0)
    d2 = transform.DecodableAmDiagGmmRegtreeMllr(am, tm, feats, mllr, tree, 1.0,
                                                 log_sum_exp_prune=-1.0)
    ref = gmm.DecodableAmDiagGmmScaled(am, tm, f, 1.0)
    assert d2.TransModel() is tm
    del fmllr, mllr, tree, feats
    gc.collect()
    for t in (0, 5, f.NumRows() - 1):
        for tid in tids(tm):
            r = ref.LogLikelihood(t, tid)
            assert d1.LogLikelihood(t, tid) == pytest.approx(r, rel=1e-5)
            assert d2.LogLikelihood(t, tid) == pytest.approx(r, rel=1e-5)
    assert isinstance(d1, gmm.DecodableAmDiagGmmUnmapped)
    assert d2.IsLastFrame(f.NumRows() - 1)


def test_mllr_decodable_scores_the_transformed_model(recipe):
    tm, am, f = recipe
    tree = one_class_tree(am)
    dim = am.Dim()
    w = np.hstack([np.eye(dim), np.full((dim, 1), 0.3)]).astype(np.float32)
    mllr = transform.RegtreeMllrDiagGmm()
    mllr.Init(1, dim)
    mllr.SetParameters(fm(w), 0)
    mllr.set_bclass2xforms([0])
    dec = transform.DecodableAmDiagGmmRegtreeMllr(am, tm, f, mllr, tree, 0.5)
    adapted = gmm.AmDiagGmm()
    adapted.CopyFromAmDiagGmm(am)
    mllr.TransformModel(tree, adapted)
    ref = gmm.DecodableAmDiagGmmScaled(adapted, tm, f, 0.5)
    for tid in tids(tm):
        assert dec.LogLikelihood(2, tid) == pytest.approx(
            ref.LogLikelihood(2, tid), rel=1e-5)
    with pytest.raises(TypeError):
        transform.DecodableAmDiagGmmRegtreeMllr(am, tm, f, None, tree, 0.5)
