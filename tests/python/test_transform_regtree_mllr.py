"""Regression-tree MLLR: options, transforms and accumulators over the
recipe's model: unit transforms keep the means, shifted data gives the
shift as offset, TransformModel agrees with GetTransformedMeans."""
import numpy as np
import pytest

from _zemba import gmm, matrix, transform, util
from transform_data import fm, fv, model, read_bytes, write_bytes


@pytest.fixture(scope="module")
def am():
    return model("tri3_final.mdl")[1]


@pytest.fixture(scope="module")
def tree(am):
    t = transform.RegressionTree()
    t.BuildTree(fv(np.ones(am.NumPdfs())), [], am, 4)
    return t


def means_of(am, pdf):
    g = am.GetPdf(pdf)
    out = matrix.FloatMatrix(g.NumGauss(), am.Dim())
    g.GetMeans(out)
    return out.numpy().copy()


def shifted_accs(am, tree, shift):
    accs = transform.RegtreeMllrDiagGmmAccs()
    accs.Init(tree.NumBaseclasses(), am.Dim())
    for pdf in range(am.NumPdfs()):
        means = means_of(am, pdf)
        for g in range(means.shape[0]):
            accs.AccumulateForGaussian(tree, am, fv(means[g] + shift), pdf, g, 10.0)
    return accs


def test_options_and_empty():
    o = transform.RegtreeMllrOptions()
    assert (o.min_count, o.use_regtree) == (1000.0, True)
    o.min_count, o.use_regtree = 5.0, False
    assert (o.min_count, o.use_regtree) == (5.0, False)
    a = transform.RegtreeMllrDiagGmmAccs()
    assert (a.Dim(), a.NumBaseClasses(), a.baseclass_stats()) == (0, 0, [])
    a.Init(num_bclass=3, dim=2)
    assert (a.NumBaseClasses(), a.Dim(), len(a.baseclass_stats())) == (3, 2, 3)


@pytest.mark.parametrize("use_regtree", [True, False])
def test_shift_is_estimated_and_model_transform_agrees(am, tree, use_regtree):
    shift = np.linspace(-0.5, 0.5, am.Dim()).astype(np.float32)
    accs = shifted_accs(am, tree, shift)
    opts = transform.RegtreeMllrOptions()
    opts.use_regtree, opts.min_count = use_regtree, 10.0
    mllr = transform.RegtreeMllrDiagGmm()
    impr, t = accs.Update(tree, opts, mllr)
    assert impr > 0 and t == pytest.approx(10.0 * am.NumGauss(), rel=1e-5)
    assert accs.Update(tree, opts, transform.RegtreeMllrDiagGmm()) == (impr, t)
    adapted = gmm.AmDiagGmm()
    adapted.CopyFromAmDiagGmm(am)
    mllr.TransformModel(tree, adapted)
    for pdf in range(am.NumPdfs()):
        n = am.GetPdf(pdf).NumGauss()
        out = fm(np.zeros((n, am.Dim())))
        mllr.GetTransformedMeans(tree, am, pdf, out)
        assert np.allclose(out.numpy(), means_of(adapted, pdf), atol=1e-5)
        assert np.allclose(out.numpy(), means_of(am, pdf) + shift, atol=2e-3)


def test_unit_transforms_keep_the_means(am, tree, tmp_path):
    mllr = transform.RegtreeMllrDiagGmm()
    mllr.Init(2, am.Dim())
    mllr.set_bclass2xforms([0, 1, -1, 0][:tree.NumBaseclasses()])
    out = fm(np.zeros((am.GetPdf(3).NumGauss(), am.Dim())))
    mllr.GetTransformedMeans(tree, am, 3, out)
    assert np.allclose(out.numpy(), means_of(am, 3))
    before = means_of(am, 3)
    mllr.GetTransformedMeans(tree, am, 3, out)
    assert np.array_equal(means_of(am, 3), before)
    for binary in (True, False):
        data = write_bytes(tmp_path, mllr.Write, binary)
        back = transform.RegtreeMllrDiagGmm()
        read_bytes(tmp_path, data, back.Read)
        assert write_bytes(tmp_path, back.Write, binary, "again") == data
    with pytest.raises(IndexError):
        mllr.SetParameters(fm(np.eye(am.Dim(), am.Dim() + 1)), 2)
    with pytest.raises(util.KaldiFatalError):
        mllr.SetParameters(fm(np.eye(3)), 0)
    mllr.set_bclass2xforms([5] * tree.NumBaseclasses())
    with pytest.raises(util.KaldiFatalError):
        mllr.GetTransformedMeans(tree, am, 3, out)
    with pytest.raises(util.KaldiFatalError):
        mllr.GetTransformedMeans(tree, am, am.NumPdfs(), out)


@pytest.mark.parametrize("binary", [True, False])
def test_accs_write_read_add_and_stats_handles(tmp_path, am, tree, binary):
    accs = shifted_accs(am, tree, 0.1)
    handles = accs.baseclass_stats()
    data = write_bytes(tmp_path, accs.Write, binary)
    back = transform.RegtreeMllrDiagGmmAccs()
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, False))
    assert (back.Dim(), back.NumBaseClasses()) == (accs.Dim(), accs.NumBaseClasses())
    assert write_bytes(tmp_path, back.Write, binary, "again") == data
    beta = back.baseclass_stats()[0].beta_
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, True))
    assert back.baseclass_stats()[0].beta_ == pytest.approx(2 * beta)
    accs.Init(1, 2)
    assert handles[0].beta_ > 0 and handles[0].Dim() == am.Dim()
    del accs
    assert handles[-1].Dim() == am.Dim()


def test_bad_input(am, tree):
    accs = transform.RegtreeMllrDiagGmmAccs()
    with pytest.raises(util.KaldiFatalError):
        accs.Update(tree, transform.RegtreeMllrOptions(), transform.RegtreeMllrDiagGmm())
    accs.Init(tree.NumBaseclasses(), am.Dim())
    frame = fv(np.zeros(am.Dim()))
    for call in (lambda: accs.AccumulateForGmm(tree, am, fv(np.zeros(3)), 0, 1.0),
                 lambda: accs.AccumulateForGmm(tree, am, frame, -1, 1.0),
                 lambda: accs.AccumulateForGaussian(tree, am, frame, 0, 99, 1.0),
                 lambda: accs.AccumulateForGmm(transform.RegressionTree(), am, frame, 0, 1.0)):
        with pytest.raises(util.KaldiFatalError):
            call()
    with pytest.raises(TypeError):
        accs.Update(tree, transform.RegtreeMllrOptions(), None)
    with pytest.raises(TypeError):
        transform.RegtreeMllrDiagGmm().TransformModel(tree, None)
