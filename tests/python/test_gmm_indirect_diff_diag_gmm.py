"""GetStatsDerivative and DoRescalingUpdate."""
import numpy as np
import pytest

from _zemba import gmm, util
from gmm_data import (acc_arrays, alignments, features, fvec, golden_stats,
                      model, model_arrays, small_gmm)


def one_pdf_model(seed=0):
    am = gmm.AmDiagGmm()
    am.AddPdf(small_gmm(2, 3, seed=seed))
    am.ComputeGconsts()
    return am


def stats(am, frames_per_gauss, seed, shift=0.0):
    """An accumulator of random frames assigned to the Gaussians of pdf 0."""
    rng = np.random.default_rng(seed)
    acc = gmm.AccumAmDiagGmm()
    acc.Init(am, 15)
    means = model_arrays(am)[0][1]
    for g in range(am.NumGaussInPdf(0)):
        for row in means[g] + shift + rng.normal(0, 1.5, (frames_per_gauss, am.Dim())):
            acc.AccumulateForGaussian(am, fvec(row), 0, g, 1.0)
    return acc


def copy_accs(am, acc):
    out = gmm.AccumAmDiagGmm()
    out.Init(am, 15)
    out.Add(1.0, acc)
    return out


def copy_model(am):
    out = gmm.AmDiagGmm()
    out.CopyFromAmDiagGmm(am)
    return out


def disc_auxf(am, num, den):
    """The Gaussian part of sum (num - den) log N(x) of pdf 0, from the
    statistics, up to a constant."""
    _, means, var = model_arrays(am)[0]
    (n_occ, n_x, n_x2), = acc_arrays(num)[:1]
    (d_occ, d_x, d_x2), = acc_arrays(den)[:1]
    occ, x, x2 = n_occ - d_occ, n_x - d_x, n_x2 - d_x2
    mu, v = means.astype(np.float64), var.astype(np.float64)
    return float((-0.5 * (x2 - 2 * mu * x + occ[:, None] * mu * mu) / v
                  - 0.5 * occ[:, None] * np.log(v)).sum())


def test_rescaling_update_against_numpy():
    tm, am = model()
    _, old = golden_stats()
    # New statistics: those of half of the utterances only.
    new = gmm.AccumAmDiagGmm()
    new.init(am)
    ali = alignments()
    for key, feats in features()[:3]:
        new.acc_stats(am, tm, ali[key], feats)
    before = model_arrays(am)
    min_var, min_occ = 0.001, 10.0
    gmm.DoRescalingUpdate(old, new, min_var, min_occ, am)
    after = model_arrays(am)
    old_arrays, new_arrays = acc_arrays(old), acc_arrays(new)
    changed = 0
    for p in range(am.NumPdfs()):
        w0, mu0, var0 = before[p]
        w1, mu1, var1 = after[p]
        occ_o, x_o, x2_o = old_arrays[p]
        occ_n, x_n, x2_n = new_arrays[p]
        np.testing.assert_array_equal(w1, w0)
        for g in range(len(w0)):
            if occ_o[g] <= min_occ or occ_n[g] <= min_occ:
                np.testing.assert_allclose(mu1[g], mu0[g], rtol=1e-5, atol=1e-5)
                continue
            changed += 1
            m_o, m_n = x_o[g] / occ_o[g], x_n[g] / occ_n[g]
            v_o = x2_o[g] / occ_o[g] - m_o ** 2
            v_n = x2_n[g] / occ_n[g] - m_n ** 2
            np.testing.assert_allclose(mu1[g], mu0[g] + m_n - m_o, rtol=1e-4, atol=1e-4)
            np.testing.assert_allclose(var1[g], np.maximum(min_var, var0[g] * v_n / v_o),
                                       rtol=1e-4, atol=1e-6)
    assert changed > 0


def test_rescaling_to_the_same_statistics_keeps_the_model():
    tm, am = model()
    _, old = golden_stats()
    before = model_arrays(am)
    gmm.DoRescalingUpdate(old, old, 1e-6, 10.0, am)
    for (w0, mu0, v0), (w1, mu1, v1) in zip(before, model_arrays(am)):
        np.testing.assert_allclose(mu1, mu0, rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(v1, v0, rtol=1e-5)


def test_stats_derivative_is_the_derivative_through_the_rescaling_update():
    am = one_pdf_model(seed=1)
    num, den, ml = stats(am, 80, 2), stats(am, 60, 3, shift=0.3), stats(am, 200, 4)
    deriv = gmm.AccumAmDiagGmm()
    assert gmm.GetStatsDerivative(am, num, den, ml, 1e-4, 5.0, deriv) is None
    assert deriv.NumAccs() == 1
    (occ, dx, dx2), = acc_arrays(deriv)
    assert not occ.any()
    # A direction that keeps the counts: frame v in, frame u out, Gaussian g.
    rng = np.random.default_rng(5)
    eps = 0.1  # float32 models: a smaller step drowns in rounding
    for g in range(2):
        v, u = rng.normal(0, 1, 3), rng.normal(0, 1, 3)
        moved = []
        for sign in (1.0, -1.0):
            acc = copy_accs(am, ml)
            acc.AccumulateForGaussian(am, fvec(v), 0, g, sign * eps)
            acc.AccumulateForGaussian(am, fvec(u), 0, g, -sign * eps)
            model_moved = copy_model(am)
            gmm.DoRescalingUpdate(ml, acc, 1e-4, 5.0, model_moved)
            moved.append(disc_auxf(model_moved, num, den))
        numeric = (moved[0] - moved[1]) / (2 * eps)
        analytic = float(dx[g] @ (v - u) + dx2[g] @ (v * v - u * u))
        assert numeric == pytest.approx(analytic, rel=2e-3)


def test_stats_derivative_of_equal_statistics_is_zero():
    am = one_pdf_model(seed=6)
    num, ml = stats(am, 50, 7), stats(am, 100, 8)
    deriv = gmm.AccumAmDiagGmm()
    gmm.GetStatsDerivative(am, num, num, ml, 1e-4, 5.0, deriv)
    (_, dx, dx2), = acc_arrays(deriv)
    np.testing.assert_allclose(dx, 0.0, atol=1e-9)
    np.testing.assert_allclose(dx2, 0.0, atol=1e-9)
    # Gaussians at or below the occupancy floor get no derivative.
    gmm.GetStatsDerivative(am, num, stats(am, 10, 9), ml, 1e-4, 1e6, deriv)
    (_, dx, dx2), = acc_arrays(deriv)
    assert not dx.any() and not dx2.any()


def test_bad_arguments_raise():
    am = one_pdf_model(seed=10)
    num, den, ml = stats(am, 20, 11), stats(am, 20, 12), stats(am, 20, 13)
    with pytest.raises(util.KaldiFatalError) as e:
        gmm.GetStatsDerivative(am, num, den, ml, 1e-4, 1.0, num)
    assert "the output accumulator is one of the inputs" in str(e.value)
    tm, mono = model()
    with pytest.raises(util.KaldiFatalError):
        gmm.GetStatsDerivative(mono, num, den, ml, 1e-4, 1.0, gmm.AccumAmDiagGmm())
    with pytest.raises(util.KaldiFatalError):
        gmm.DoRescalingUpdate(num, ml, 1e-4, 1.0, mono)
    with pytest.raises(util.KaldiFatalError):
        gmm.DoRescalingUpdate(num, gmm.AccumAmDiagGmm(), 1e-4, 1.0, am)
    for call in (lambda: gmm.GetStatsDerivative(am, num, den, ml, 1e-4, 1.0, None),
                 lambda: gmm.GetStatsDerivative(None, num, den, ml, 1e-4, 1.0,
                                                gmm.AccumAmDiagGmm()),
                 lambda: gmm.DoRescalingUpdate(num, ml, 1e-4, 1.0, None)):
        with pytest.raises(TypeError):
            call()
