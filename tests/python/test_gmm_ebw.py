"""EBW updates, I-smoothing and DiagGmmToStats."""
import numpy as np
import pytest

from _zemba import gmm, util
from gmm_data import (acc_arrays, alignments, features, fmat, golden_stats,
                      model, model_arrays, small_gmm)


def test_options():
    o = gmm.EbwOptions()
    assert (o.E, o.tau) == (2.0, 0.0)
    o.E = 3
    assert o.E == 3.0 and isinstance(o.E, float)
    o.E = 1.5
    assert o.E == 1.5
    w = gmm.EbwWeightOptions()
    assert (w.min_num_count_weight_update, w.min_gaussian_weight, w.tau) == (
        10.0, 9.999999747378752e-06, 0.0)
    assert "minimum numerator count" in \
        gmm.EbwWeightOptions.min_num_count_weight_update.__doc__
    with pytest.raises(TypeError):
        o.E = "x"


def small_stats(g, seed, frames=400):
    rng = np.random.default_rng(seed)
    x = fmat(rng.normal(0, 2, (frames, g.Dim())))
    acc = gmm.AccumDiagGmm(g, gmm.kGmmAll)
    for t in range(frames):
        acc.AccumulateFromDiag(g, x.Row(t), 1.0)
    return acc


def test_diag_gmm_updates_add_to_their_starting_values():
    g = small_gmm(3, 2)
    num, den = small_stats(g, 1), small_stats(g, 2, frames=200)
    a, b = gmm.DiagGmm(g), gmm.DiagGmm(g)
    r0 = gmm.UpdateEbwDiagGmm(num, den, 7, gmm.EbwOptions(), a, 0.0, 0.0, 0)
    assert isinstance(r0, tuple) and [type(v) for v in r0] == [float, float, int]
    assert not np.allclose(a.means_invvars().numpy(), g.means_invvars().numpy())
    r1 = gmm.UpdateEbwDiagGmm(num, den, 7, gmm.EbwOptions(), b, 1.0, 2.0, 3)
    assert r1[0] == pytest.approx(r0[0] + 1.0, rel=1e-5)
    assert r1[1] == pytest.approx(r0[1] + 2.0, rel=1e-5)
    assert r1[2] == r0[2] + 3
    np.testing.assert_array_equal(a.means_invvars().numpy(),
                                  b.means_invvars().numpy())
    assert gmm.UpdateEbwDiagGmm(num, den, 7, gmm.EbwOptions(),
                                gmm.DiagGmm(g)) == r0
    w0 = gmm.UpdateEbwWeightsDiagGmm(num, den, gmm.EbwWeightOptions(),
                                     gmm.DiagGmm(g))
    assert len(w0) == 2 and all(isinstance(v, float) for v in w0)
    w1 = gmm.UpdateEbwWeightsDiagGmm(num, den, gmm.EbwWeightOptions(),
                                     gmm.DiagGmm(g), 1.0, 2.0)
    assert w1 == pytest.approx((w0[0] + 1.0, w0[1] + 2.0), rel=1e-5)
    with pytest.raises(TypeError):
        gmm.UpdateEbwDiagGmm(num, den, 65536, gmm.EbwOptions(), a)
    with pytest.raises(TypeError):
        gmm.UpdateEbwDiagGmm(num, den, 7, gmm.EbwWeightOptions(), a)
    with pytest.raises(TypeError):
        gmm.UpdateEbwWeightsDiagGmm(num, den, gmm.EbwOptions(), a)
    with pytest.raises(TypeError):
        gmm.UpdateEbwDiagGmm(num, den, 7, gmm.EbwOptions(), None)
    with pytest.raises(util.KaldiFatalError):
        gmm.UpdateEbwDiagGmm(num, small_stats(small_gmm(4, 2), 3), 7,
                             gmm.EbwOptions(), a)


def am_stats():
    tm, am = model()
    ali = alignments()
    num, den = gmm.AccumAmDiagGmm(), gmm.AccumAmDiagGmm()
    num.init(am)
    den.init(am)
    for i, (key, feats) in enumerate(features()):
        num.acc_stats(am, tm, ali[key], feats)
        if i % 2 == 0:
            den.acc_stats(am, tm, ali[key], feats)
    return am, num, den


def test_am_updates():
    am, num, den = am_stats()
    before = model_arrays(am)
    r = gmm.UpdateEbwAmDiagGmm(num, den, 7, gmm.EbwOptions(), am)
    assert [type(v) for v in r] == [float, float, int]
    assert any(not np.allclose(a[1], b[1])
               for a, b in zip(before, model_arrays(am)))
    # The whole-model update sets its figures, as the toolkit does.
    am2 = model()[1]
    assert gmm.UpdateEbwAmDiagGmm(num, den, 7, gmm.EbwOptions(), am2,
                                  5.0, 5.0, 5) == r
    w = gmm.UpdateEbwWeightsAmDiagGmm(num, den, gmm.EbwWeightOptions(), am)
    assert len(w) == 2
    assert gmm.UpdateEbwWeightsAmDiagGmm(num, den, gmm.EbwWeightOptions(),
                                         model()[1], 1.0, 1.0)[1] == \
        pytest.approx(gmm.UpdateEbwWeightsAmDiagGmm(
            num, den, gmm.EbwWeightOptions(), model()[1])[1])
    with pytest.raises(util.KaldiFatalError):
        gmm.UpdateEbwAmDiagGmm(num, gmm.AccumAmDiagGmm(), 7, gmm.EbwOptions(),
                               model()[1])
    with pytest.raises(TypeError):
        gmm.UpdateEbwWeightsAmDiagGmm(num, den, gmm.EbwWeightOptions(), None)


def test_ismoothing_and_stats_from_models():
    g = small_gmm(3, 2)
    acc = small_stats(g, 4)
    occ = acc.occupancy().numpy().copy()
    assert gmm.IsmoothStatsDiagGmm(acc, 10.0, acc) is None
    np.testing.assert_allclose(acc.occupancy().numpy(), occ + 10.0, rtol=1e-9)
    dst = gmm.AccumDiagGmm()
    gmm.DiagGmmToStats(g, gmm.kGmmAll, 50.0, dst)
    assert (dst.NumGauss(), dst.Dim()) == (3, 2)
    np.testing.assert_allclose(dst.occupancy().numpy(),
                               50.0 * g.weights().numpy(), rtol=1e-5)
    am, num, den = am_stats()
    tot = num.TotStatsCount()
    gmm.IsmoothStatsAmDiagGmm(num, 5.0, num)
    assert num.TotStatsCount() > tot
    tot = den.TotStatsCount()
    gmm.IsmoothStatsAmDiagGmmFromModel(am, 2.0, den)
    assert den.TotStatsCount() == pytest.approx(tot + 2.0 * am.NumGauss(),
                                                rel=1e-4)
    with pytest.raises(TypeError):
        gmm.IsmoothStatsDiagGmm(acc, 1.0, None)
    with pytest.raises(TypeError):
        gmm.DiagGmmToStats(None, 15, 1.0, dst)
    with pytest.raises(util.KaldiFatalError):
        gmm.IsmoothStatsDiagGmm(small_stats(small_gmm(4, 2), 1), 1.0, acc)
    with pytest.raises(util.KaldiFatalError):
        gmm.IsmoothStatsAmDiagGmm(gmm.AccumAmDiagGmm(), 1.0, num)
