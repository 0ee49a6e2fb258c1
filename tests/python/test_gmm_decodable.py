"""The acoustic-model decodables: DecodableAmDiagGmmUnmapped,
DecodableAmDiagGmm and DecodableAmDiagGmmScaled."""
import gc

import numpy as np
import pytest

from _zemba import gmm, itf, matrix, util
from gmm_data import features, fmat, matrices, model


def golden_likes():
    return dict(matrices("mono_loglikes.ark"))


def test_class_layout():
    assert issubclass(gmm.DecodableAmDiagGmmUnmapped, itf.DecodableInterface)
    for cls in (gmm.DecodableAmDiagGmm, gmm.DecodableAmDiagGmmScaled):
        assert issubclass(cls, gmm.DecodableAmDiagGmmUnmapped)
    assert gmm.DecodableAmDiagGmmUnmapped.__doc__
    assert gmm.DecodableAmDiagGmm.NumIndices.__doc__.startswith(
        "NumIndices(self")
    assert "Indices are one-based!" in gmm.DecodableAmDiagGmmScaled.NumIndices.__doc__


def test_unmapped_matches_golden_likelihoods():
    tm, am = model()
    likes = golden_likes()
    for key, feats in features():
        d = gmm.DecodableAmDiagGmmUnmapped(am, feats, -1.0)
        assert (d.NumFramesReady(), d.NumIndices()) == (feats.NumRows(), 67)
        ours = np.array([[d.LogLikelihood(t, p + 1) for p in range(67)]
                         for t in range(feats.NumRows())])
        np.testing.assert_allclose(ours, likes[key].numpy(), rtol=1e-6)
        assert d.IsLastFrame(feats.NumRows() - 1)
        assert not d.IsLastFrame(0)
    x = features()[0][1]
    d = gmm.DecodableAmDiagGmmUnmapped(am, x, 0.0)
    assert d.LogLikelihood(0, 1) == pytest.approx(am.LogLikelihood(0, x.Row(0)),
                                                  rel=1e-6)


def test_mapped_and_scaled_match_golden_likelihoods():
    tm, am = model()
    likes = golden_likes()
    key, feats = features()[1]
    d = gmm.DecodableAmDiagGmm(am, tm, feats, -1.0)
    s = gmm.DecodableAmDiagGmmScaled(am, tm, feats, 0.1)
    owned = gmm.DecodableAmDiagGmmScaled(am, tm, 0.5, -1.0, feats)
    assert d.NumIndices() == s.NumIndices() == tm.NumTransitionIds()
    assert d.TransModel() is tm and s.TransModel() is tm
    gold = likes[key].numpy()
    for t in range(0, feats.NumRows(), 7):
        for tid in range(1, tm.NumTransitionIds() + 1, 5):
            pdf = tm.TransitionIdToPdf(tid)
            v = d.LogLikelihood(t, tid)
            assert v == pytest.approx(gold[t, pdf], rel=1e-6)
            assert s.LogLikelihood(t, tid) == pytest.approx(0.1 * v, rel=1e-6)
            assert owned.LogLikelihood(t, tid) == pytest.approx(0.5 * v,
                                                                rel=1e-6)


def test_pruned_log_sum_exp_is_close():
    tm, am = model()
    feats = features()[0][1]
    exact = gmm.DecodableAmDiagGmmUnmapped(am, feats, -1.0)
    pruned = gmm.DecodableAmDiagGmmUnmapped(am, feats, 5.0)
    for t in range(0, feats.NumRows(), 13):
        for p in range(1, 68, 3):
            a, b = exact.LogLikelihood(t, p), pruned.LogLikelihood(t, p)
            assert b <= a + 1e-4 and a - b < 0.01


def test_limits_raise():
    tm, am = model()
    feats = features()[0][1]
    u = gmm.DecodableAmDiagGmmUnmapped(am, feats, -1.0)
    d = gmm.DecodableAmDiagGmm(am, tm, feats, -1.0)
    n = feats.NumRows()
    for call in (lambda: u.LogLikelihood(n, 1), lambda: u.LogLikelihood(-1, 1),
                 lambda: u.LogLikelihood(0, 0), lambda: u.LogLikelihood(0, 68),
                 lambda: u.IsLastFrame(n),
                 lambda: d.LogLikelihood(0, 0),
                 lambda: d.LogLikelihood(0, tm.NumTransitionIds() + 1),
                 lambda: d.LogLikelihood(n, 1)):
        with pytest.raises(util.KaldiFatalError):
            call()
    wrong = gmm.DecodableAmDiagGmmUnmapped(am, fmat(np.zeros((3, 13))), -1.0)
    with pytest.raises(util.KaldiFatalError, match="Dim mismatch"):
        wrong.LogLikelihood(0, 1)
    for call in (lambda: gmm.DecodableAmDiagGmm(am, None, feats, -1.0),
                 lambda: gmm.DecodableAmDiagGmmUnmapped(None, feats, -1.0),
                 lambda: gmm.DecodableAmDiagGmmScaled(am, tm, None, 1.0),
                 lambda: gmm.DecodableAmDiagGmmUnmapped(am, feats)):
        with pytest.raises(TypeError):
            call()


def test_decodables_keep_their_inputs_alive():
    tm, am = model()
    feats = matrix.FloatMatrix(features()[0][1])
    expected = am.LogLikelihood(tm.TransitionIdToPdf(3), feats.Row(2))
    d = gmm.DecodableAmDiagGmm(am, tm, feats, -1.0)
    s = gmm.DecodableAmDiagGmmScaled(am, tm, feats, 2.0)
    del tm, am, feats
    gc.collect()
    assert d.LogLikelihood(2, 3) == pytest.approx(expected, rel=1e-6)
    assert s.LogLikelihood(2, 3) == pytest.approx(2 * expected, rel=1e-6)
    assert d.TransModel().NumTransitionIds() == d.NumIndices()


def test_scaled_second_form_owns_its_features():
    tm, am = model()
    feats = matrix.FloatMatrix(features()[0][1])
    referring = gmm.DecodableAmDiagGmmScaled(am, tm, feats, 1.0)
    owning = gmm.DecodableAmDiagGmmScaled(am, tm, 1.0, -1.0, feats)
    before = owning.LogLikelihood(1, 5)
    assert referring.LogLikelihood(1, 5) == before
    feats.numpy()[1] += 3.0
    # The referring form sees the change on a new frame; the owning one never.
    assert referring.LogLikelihood(0, 5) != 0.0
    assert referring.LogLikelihood(1, 5) != pytest.approx(before)
    assert owning.LogLikelihood(0, 5) != 0.0
    assert owning.LogLikelihood(1, 5) == before
    feats.Resize(0, 0)
    del feats
    gc.collect()
    assert owning.LogLikelihood(1, 5) == before
    assert owning.NumFramesReady() == features()[0][1].NumRows()
    assert referring.NumFramesReady() == 0
    with pytest.raises(util.KaldiFatalError):
        referring.LogLikelihood(0, 5)
