"""FullGmm, FullGmmNormal, AccumFullGmm, MleFullGmmOptions, MleFullGmmUpdate
and MlObjective."""
import struct

import numpy as np
import pytest

from _zemba import gmm, matrix, util
from gmm_data import (fmat, fvec, path, read_from, ubm,
                      write_bytes)


def dmat(values):
    m = matrix.DoubleMatrix()
    m.from_numpy(np.asarray(values, dtype=np.float64))
    return m


def dvec(values):
    v = matrix.DoubleVector()
    v.from_numpy(np.asarray(values, dtype=np.float64))
    return v


def logsumexp(a, axis=-1):
    m = np.max(a, axis=axis, keepdims=True)
    return (m + np.log(np.exp(a - m).sum(axis=axis, keepdims=True))).squeeze(axis)


def random_spd(rng, dim):
    a = rng.normal(size=(dim, dim))
    return a @ a.T / dim + np.diag(rng.uniform(0.5, 1.5, dim))


def random_params(num_gauss=3, dim=4, seed=0):
    """(weights, means, inverse covariances) of a random full model."""
    rng = np.random.default_rng(seed)
    w = rng.uniform(0.5, 1.5, num_gauss)
    means = rng.normal(0, 2, (num_gauss, dim))
    inv = np.stack([random_spd(rng, dim) for _ in range(num_gauss)])
    return w / w.sum(), means, inv


def small_full(num_gauss=3, dim=4, seed=0):
    w, means, inv = random_params(num_gauss, dim, seed)
    g = gmm.FullGmm(num_gauss, dim)
    g.SetWeights(fvec(w))
    g.SetInvCovarsAndMeans([fmat(p) for p in inv], fmat(means))
    assert g.ComputeGconsts() == 0
    return g


def model_params(g):
    """(weights, means, inverse covariances) of g, in double."""
    m = matrix.DoubleMatrix()
    covars = g.GetCovarsAndMeans(m)
    inv = np.stack([np.linalg.inv(c.numpy()) for c in covars]) if covars else \
        np.zeros((0, g.Dim(), g.Dim()))
    return g.weights().numpy().astype(np.float64), m.numpy().copy(), inv


def full_loglikes(w, means, inv, x):
    """numpy log-likelihoods (frames x components) of the rows x."""
    x = np.atleast_2d(np.asarray(x, dtype=np.float64))
    d = x[:, None, :] - means[None, :, :]
    quad = np.einsum("tki,kij,tkj->tk", d, inv, d)
    logdet = np.array([np.linalg.slogdet(p)[1] for p in inv])
    return (np.log(w)[None, :] + 0.5 * logdet[None, :]
            - 0.5 * x.shape[1] * np.log(2 * np.pi) - 0.5 * quad)


def frames(g, n=50, seed=5):
    """Rows drawn near the components of g."""
    rng = np.random.default_rng(seed)
    _, means, _ = model_params(g)
    return means[rng.integers(0, len(means), n)] + rng.normal(0, 1, (n, g.Dim()))


def ubm_frames(rows=300, seed=3):
    """Rows drawn from the components of the background model (its input,
    40-dimensional transformed features, is not among the test data)."""
    d = ubm()
    rng = np.random.default_rng(seed)
    iv = d.inv_vars().numpy().astype(np.float64)
    mu = d.means_invvars().numpy() / iv
    k = rng.integers(0, d.NumGauss(), rows)
    return (mu[k] + rng.normal(size=(rows, d.Dim())) / np.sqrt(iv[k])).astype(np.float32)


def full_ubm():
    g = gmm.FullGmm()
    g.CopyFromDiagGmm(ubm())
    return g


# FullGmm ------------------------------------------------------------------

def test_construction_and_copies():
    g = gmm.FullGmm()
    assert (g.NumGauss(), g.Dim()) == (0, 0)
    assert (gmm.FullGmm(4, 3).NumGauss(), gmm.FullGmm(4, 3).Dim()) == (4, 3)
    a = small_full(seed=1)
    b = gmm.FullGmm(a)
    c = gmm.FullGmm()
    c.CopyFromFullGmm(a)
    b.SetWeights(fvec([0.2, 0.3, 0.5]))
    assert a.weights().numpy()[0] != pytest.approx(0.2)
    np.testing.assert_array_equal(c.weights().numpy(), a.weights().numpy())
    for getter in (a.weights, a.gconsts):
        v = getter()
        before = v.numpy().copy()
        v[0] = 123.0
        np.testing.assert_array_equal(getter().numpy(), before)
    with pytest.raises(TypeError):
        gmm.FullGmm(None)


def test_log_likelihoods_against_numpy():
    g = small_full(3, 4, seed=2)
    w, means, inv = random_params(3, 4, seed=2)
    x = frames(g)
    want = full_loglikes(w, means, inv, x)
    got = matrix.FloatMatrix()
    g.LogLikelihoods(fmat(x), got)
    np.testing.assert_allclose(got.numpy(), want, rtol=1e-4, atol=1e-3)
    v = matrix.FloatVector()
    for t in range(5):
        row = fvec(x[t])
        g.LogLikelihoods(row, v)
        assert v.Dim() == 3
        np.testing.assert_allclose(v.numpy(), want[t], rtol=1e-4, atol=1e-3)
        assert g.LogLikelihood(row) == pytest.approx(logsumexp(want[t]), rel=1e-5, abs=1e-3)
        post = matrix.FloatVector(3)
        like = g.ComponentPosteriors(row, post)
        assert like == pytest.approx(logsumexp(want[t]), rel=1e-5, abs=1e-3)
        np.testing.assert_allclose(post.numpy(), np.exp(want[t] - logsumexp(want[t])),
                                   atol=1e-5)
        for k in range(3):
            assert g.ComponentLogLikelihood(row, k) == pytest.approx(
                want[t, k], rel=1e-5, abs=1e-3)
        sel = matrix.FloatVector()
        g.LogLikelihoodsPreselect(row, [2, 0], sel)
        np.testing.assert_allclose(sel.numpy(), want[t, [2, 0]], rtol=1e-4, atol=1e-3)


def test_golden_ubm_in_full_form(tmp_path):
    d = ubm()
    g = full_ubm()
    assert (g.NumGauss(), g.Dim()) == (64, 40)
    x = ubm_frames()
    want = matrix.FloatMatrix()
    d.LogLikelihoods(fmat(x), want)
    got = matrix.FloatMatrix()
    g.LogLikelihoods(fmat(x), got)
    np.testing.assert_allclose(got.numpy(), want.numpy(), rtol=1e-4, atol=1e-2)
    np.testing.assert_allclose(g.gconsts().numpy(), d.gconsts().numpy(), rtol=1e-5)
    covars = g.GetCovars()
    assert len(covars) == 64 and all(isinstance(c, matrix.FloatMatrix) for c in covars)
    var = 1.0 / d.inv_vars().numpy()
    for k in (0, 17, 63):
        np.testing.assert_allclose(covars[k].numpy(), np.diag(var[k]), rtol=1e-5)
    means = matrix.FloatMatrix()
    g.GetMeans(means)
    dmeans = matrix.FloatMatrix()
    d.GetMeans(dmeans)
    np.testing.assert_allclose(means.numpy(), dmeans.numpy(), rtol=1e-5, atol=1e-6)
    # The binary layout of a full model, written out by hand from the
    # diagonal model's fields (the full model's own constants).
    n, dim = 64, 40
    out = b"\x00B<FullGMM> <GCONSTS> FV " + struct.pack("<bi", 4, n)
    out += struct.pack("<%df" % n, *g.gconsts().numpy())
    out += b"<WEIGHTS> FV " + struct.pack("<bi", 4, n)
    out += struct.pack("<%df" % n, *d.weights().numpy())
    out += b"<MEANS_INVCOVARS> FM " + struct.pack("<bibi", 4, n, 4, dim)
    out += d.means_invvars().numpy().astype("<f4").tobytes()
    out += b"<INV_COVARS> "
    iv = d.inv_vars().numpy()
    for k in range(n):
        packed = []
        for i in range(dim):
            packed += [0.0] * i + [iv[k, i]]
        out += b"FP " + struct.pack("<bi", 4, dim) + struct.pack("<%df" % len(packed), *packed)
    out += b"</FullGMM> "
    assert write_bytes(tmp_path, g.Write, True) == out


@pytest.mark.parametrize("binary", [True, False])
def test_write_read_round_trip(tmp_path, binary):
    g = small_full(3, 4, seed=3)
    first = write_bytes(tmp_path, g.Write, binary, "first")
    back = gmm.FullGmm()
    read_from(str(tmp_path / "first"), back.Read)
    # Reading recomputes the constants, from the rounded text values in text.
    second = write_bytes(tmp_path, back.Write, binary, "second")
    if binary:
        assert second == first
    exact = 0 if binary else 1e-6
    np.testing.assert_allclose(back.weights().numpy(), g.weights().numpy(), rtol=exact)
    np.testing.assert_allclose(back.gconsts().numpy(), g.gconsts().numpy(), rtol=exact)
    m1, m2 = matrix.FloatMatrix(), matrix.FloatMatrix()
    g.GetMeans(m1)
    back.GetMeans(m2)
    np.testing.assert_allclose(m2.numpy(), m1.numpy(), rtol=1e-6, atol=1e-6)
    if not binary:
        assert first.startswith(b"<FullGMM>")


@pytest.mark.parametrize("body, message", [
    (b"<DiagGMM> </DiagGMM> ", "Expected <FullGMM>, got <DiagGMM>"),
    (b"<FullGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVCOVARS> [ 0 1 \n 2 3 ] "
     b"<INV_COVARS> [ 1 \n 0.5 2 ] ", ""),
    (b"<FullGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVCOVARS> [ 0 1 \n 2 3 ] "
     b"<INV_COVARS> [ 1 \n 0.5 2 ] [ 2 ] </FullGMM> ", "inverse covariance 1"),
    (b"<FullGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVCOVARS> [ 0 1 ] "
     b"<INV_COVARS> [ 1 \n 0.5 2 ] </FullGMM> ", ""),
    (b"<FullGMM> <WEIGHTS> [ 1 ] <MEANS_INVCOVARS> [ 0 1 ] "
     b"<INV_COVARS> [ -1 \n 0 -1 ] </FullGMM> ", ""),
    (b"<FullGMM> <WEIGHTS> [ 1 ] <MEANS_INVCOVARS> [ 0 1 ] <INV_COVARS> [ 1 \n 0 1 ] "
     b"<FOO> ", "Expected </FullGMM>, got <FOO>"),
])
def test_bad_model_files_raise(tmp_path, body, message):
    p = tmp_path / "bad.txt"
    p.write_bytes(body)
    g = gmm.FullGmm()
    with pytest.raises(util.KaldiFatalError) as e:
        read_from(str(p), g.Read)
    assert message in str(e.value)


def test_text_model_reads():
    g = gmm.FullGmm()
    import tempfile, os
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "ok.txt")
        with open(p, "wb") as f:
            f.write(b"<FullGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVCOVARS> [ 0 1 \n"
                    b" 2 3 ] <INV_COVARS> [ 1 \n 0.5 2 ] [ 2 \n 0 1 ] </FullGMM> ")
        read_from(p, g.Read)
    assert (g.NumGauss(), g.Dim()) == (2, 2)
    covars = g.GetCovars()
    np.testing.assert_allclose(covars[0].numpy(), np.linalg.inv([[1, 0.5], [0.5, 2]]),
                               rtol=1e-6)
    np.testing.assert_allclose(covars[1].numpy(), np.diag([0.5, 1.0]), rtol=1e-6)


def test_negative_definite_precision_is_refused():
    g = gmm.FullGmm(1, 2)
    g.SetWeights(fvec([1.0]))
    g.SetInvCovarsAndMeans([fmat([[-1.0, 0.0], [0.0, -1.0]])], fmat([[0.0, 1.0]]))
    with pytest.raises(util.KaldiFatalError):
        g.ComputeGconsts()


def test_stale_constants_are_refused():
    g = small_full(seed=4)
    g.SetWeights(fvec([0.2, 0.3, 0.5]))
    with pytest.raises(util.KaldiFatalError) as e:
        g.LogLikelihood(fvec(np.zeros(4)))
    assert "Must call ComputeGconsts() before computing likelihood" in str(e.value)


def test_wrong_feature_dimension_is_refused():
    g = small_full(seed=4)
    for call in (lambda: g.LogLikelihood(fvec(np.zeros(3))),
                 lambda: g.LogLikelihoods(fvec(np.zeros(5)), matrix.FloatVector()),
                 lambda: g.LogLikelihoods(fmat(np.zeros((2, 3))), matrix.FloatMatrix()),
                 lambda: g.ComponentPosteriors(fvec(np.zeros(4)), matrix.FloatVector(2)),
                 lambda: g.ComponentLogLikelihood(fvec(np.zeros(4)), 3),
                 lambda: g.LogLikelihoodsPreselect(fvec(np.zeros(4)), [0, 7],
                                                   matrix.FloatVector()),
                 lambda: g.GaussianSelectionPreselect(fvec(np.zeros(4)), [5], 1)):
        with pytest.raises(util.KaldiFatalError):
            call()


def test_gaussian_selection():
    g = small_full(4, 3, seed=6)
    w, means, inv = model_params(g)
    x = frames(g, 10, seed=7)
    want = full_loglikes(w, means, inv, x)
    for t in range(10):
        row = fvec(x[t])
        like, sel = g.GaussianSelection(row, 2)
        assert isinstance(like, float) and sel == list(np.argsort(-want[t])[:2])
        assert like == pytest.approx(logsumexp(want[t, sel]), rel=1e-5, abs=1e-3)
        like, sel = g.GaussianSelection(row, 10)
        assert sel == list(np.argsort(-want[t]))
        like, sel = g.GaussianSelectionPreselect(row, [3, 1, 0], 2)
        best = sorted([3, 1, 0], key=lambda k: -want[t, k])[:2]
        assert sel == best
        assert like == pytest.approx(logsumexp(want[t, best]), rel=1e-5, abs=1e-3)


def test_split_merge_and_preselect():
    g = small_full(4, 3, seed=8)
    split = gmm.FullGmm(g)
    history = split.Split(8, 0.01)
    assert split.NumGauss() == 8 and isinstance(history, list) and len(history) == 4
    assert all(0 <= k < 8 for k in history)
    merged = gmm.FullGmm(g)
    history = merged.Merge(2)
    assert merged.NumGauss() == 2 and len(history) == 4
    assert merged.weights().numpy().sum() == pytest.approx(1.0, rel=1e-5)
    pre = gmm.FullGmm(g)
    change = pre.MergePreselect(3, [(0, 1), (2, 3)])
    assert pre.NumGauss() == 3 and isinstance(change, float) and change <= 0
    assert gmm.FullGmm(g).Split(4, 0.01) == []
    with pytest.raises(util.KaldiFatalError):
        gmm.FullGmm(g).Split(3, 0.01)
    with pytest.raises(util.KaldiFatalError):
        gmm.FullGmm(g).Merge(5)
    for bad in ([(0, 1, 2)], [(0,)], "ab"):
        with pytest.raises(TypeError):
            gmm.FullGmm(g).MergePreselect(3, bad)
    with pytest.raises(util.KaldiFatalError):
        gmm.FullGmm(g).MergePreselect(3, [(0, 9)])
    perturbed = gmm.FullGmm(g)
    perturbed.Perturb(0.1)
    assert not np.allclose(model_params(perturbed)[1], model_params(g)[1])


def test_interpolate():
    a, b = small_full(3, 4, seed=9), small_full(3, 4, seed=10)
    half = gmm.FullGmm(a)
    half.Interpolate(0.5, b)
    explicit = gmm.FullGmm(a)
    explicit.Interpolate(0.5, b, gmm.kGmmAll)
    assert half.ComputeGconsts() == 0 and explicit.ComputeGconsts() == 0
    np.testing.assert_array_equal(half.weights().numpy(), explicit.weights().numpy())
    np.testing.assert_allclose(half.weights().numpy(),
                               0.5 * (a.weights().numpy() + b.weights().numpy()), rtol=1e-6)
    full = gmm.FullGmm(a)
    full.Interpolate(1.0, b)
    np.testing.assert_allclose(model_params(full)[1], model_params(b)[1], rtol=1e-4, atol=1e-5)
    means_only = gmm.FullGmm(a)
    means_only.Interpolate(1.0, b, gmm.kGmmMeans)
    np.testing.assert_array_equal(means_only.weights().numpy(), a.weights().numpy())
    with pytest.raises(TypeError):
        full.Interpolate(0.5, b, 65536)
    with pytest.raises(util.KaldiFatalError):
        full.Interpolate(0.5, small_full(2, 4))


def diag_params(d):
    means, vars_ = matrix.FloatMatrix(), matrix.FloatMatrix()
    d.GetMeans(means)
    d.GetVars(vars_)
    return d.weights().numpy().copy(), means.numpy().copy(), vars_.numpy().copy()


def test_diagonal_model_from_and_towards_a_full_one():
    f = small_full(3, 4, seed=11)
    w, means, inv = model_params(f)
    covar_diag = np.stack([np.diag(np.linalg.inv(p)) for p in inv])
    d = gmm.DiagGmm()
    d.CopyFromFullGmm(f)
    assert (d.NumGauss(), d.Dim()) == (3, 4)
    dw, dm, dv = diag_params(d)
    np.testing.assert_allclose(dw, w, rtol=1e-6)
    np.testing.assert_allclose(dm, means, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(dv, covar_diag, rtol=1e-4)
    # Towards a full model is towards its diagonal form.
    start = gmm.DiagGmm()
    start.CopyFromFullGmm(small_full(3, 4, seed=12))
    towards_full, towards_diag = gmm.DiagGmm(start), gmm.DiagGmm(start)
    towards_full.Interpolate(0.3, f)
    towards_diag.Interpolate(0.3, d)
    for got, want in zip(diag_params(towards_full), diag_params(towards_diag)):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-6)
    sw = diag_params(start)[0]
    np.testing.assert_allclose(diag_params(towards_full)[0], 0.3 * w + 0.7 * sw,
                               rtol=1e-5)
    with pytest.raises(util.KaldiFatalError):
        towards_full.Interpolate(0.5, small_full(2, 4))
    with pytest.raises(TypeError):
        d.CopyFromFullGmm(None)


@pytest.mark.parametrize("mat, vec", [(fmat, fvec), (dmat, dvec)])
def test_setters_and_getters_both_precisions(mat, vec):
    w, means, inv = random_params(3, 4, seed=11)
    out_class = matrix.FloatMatrix if mat is fmat else matrix.DoubleMatrix
    g = gmm.FullGmm(3, 4)
    g.SetWeights(vec(w))
    g.SetInvCovarsAndMeans([mat(p) for p in inv], mat(means))
    assert g.ComputeGconsts() == 0
    m = out_class()
    covars = g.GetCovarsAndMeans(m)
    assert all(isinstance(c, out_class) for c in covars)
    np.testing.assert_allclose(m.numpy(), means, rtol=1e-4, atol=1e-5)
    for c, p in zip(covars, inv):
        np.testing.assert_allclose(c.numpy(), np.linalg.inv(p), rtol=1e-4, atol=1e-6)
    m2 = out_class()
    g.GetMeans(m2)
    np.testing.assert_allclose(m2.numpy(), means, rtol=1e-4, atol=1e-5)
    out = (matrix.FloatVector if mat is fmat else matrix.DoubleVector)(4)
    g.GetComponentMean(1, out)
    np.testing.assert_allclose(out.numpy(), means[1], rtol=1e-4, atol=1e-5)
    # The native form, then new inverse covariances with the means kept.
    h = gmm.FullGmm(3, 4)
    h.SetWeights(vec(w))
    h.SetInvCovarsAndMeansInvCovars([mat(p) for p in inv],
                                    mat(np.einsum("kij,kj->ki", inv, means)))
    h.ComputeGconsts()
    np.testing.assert_allclose(model_params(h)[1], means, rtol=1e-4, atol=1e-5)
    new_inv = inv * 2.0
    h.SetInvCovars([mat(p) for p in new_inv])
    h.ComputeGconsts()
    _, kept, got_inv = model_params(h)
    np.testing.assert_allclose(kept, means, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(got_inv, new_inv, rtol=1e-4, atol=1e-5)
    h.SetMeans(mat(means + 1.0))
    h.ComputeGconsts()
    np.testing.assert_allclose(model_params(h)[1], means + 1.0, rtol=1e-4, atol=1e-4)
    # Covariances come back as float whatever was given.
    assert all(isinstance(c, matrix.FloatMatrix) for c in h.GetCovars())


def test_only_the_lower_triangle_is_read():
    w, means, inv = random_params(2, 3, seed=12)
    g = gmm.FullGmm(2, 3)
    g.SetWeights(fvec(w))
    garbage = [np.tril(p) + np.triu(np.full((3, 3), 99.0), 1) for p in inv]
    g.SetInvCovarsAndMeans([fmat(p) for p in garbage], fmat(means))
    g.ComputeGconsts()
    np.testing.assert_allclose(model_params(g)[2], inv, rtol=1e-4, atol=1e-5)


def test_returned_covariances_are_copies():
    g = small_full(2, 3, seed=13)
    c = g.GetCovars()
    before = c[0].numpy().copy()
    c[0].numpy()[:] = 7.0
    np.testing.assert_array_equal(g.GetCovars()[0].numpy(), before)


@pytest.mark.parametrize("invcovars, message", [
    (lambda p: [fmat(p[0]), fmat(p[1])], "2 matrices for a model of 3 components"),
    (lambda p: [fmat(x) for x in p] + [fmat(p[0])], "4 matrices"),
    (lambda p: [fmat(x[:3, :3]) for x in p], "of dimension 3, model dimension 4"),
    (lambda p: [fmat(x[:3]) for x in p], "must be given square, got 3x4"),
    (lambda p: [], "0 matrices"),
])
def test_bad_covariance_lists_raise(invcovars, message):
    w, means, inv = random_params(3, 4, seed=14)
    g = small_full(3, 4, seed=14)
    before = model_params(g)
    for call in (lambda v: g.SetInvCovars(v),
                 lambda v: g.SetInvCovarsAndMeans(v, fmat(means)),
                 lambda v: g.SetInvCovarsAndMeansInvCovars(v, fmat(means))):
        with pytest.raises(util.KaldiFatalError) as e:
            call(invcovars(inv))
        assert message in str(e.value)
    g.ComputeGconsts()
    np.testing.assert_array_equal(model_params(g)[2], before[2])


def test_covariance_lists_refuse_wrong_types():
    w, means, inv = random_params(2, 3, seed=15)
    g = gmm.FullGmm(2, 3)
    for bad in ([fmat(inv[0]), None], [fmat(inv[0]), dmat(inv[1])], [inv[0], inv[1]],
                fmat(inv[0]), None):
        with pytest.raises(TypeError):
            g.SetInvCovars(bad)
    with pytest.raises(TypeError):
        g.SetInvCovarsAndMeans([dmat(p) for p in inv], fmat(means))
    with pytest.raises(TypeError):
        g.GetMeans(None)


@pytest.mark.parametrize("call, message", [
    (lambda g: g.SetWeights(fvec([0.5, 0.5])), "2 weights for 3 components"),
    (lambda g: g.SetMeans(fmat(np.zeros((3, 2)))), "matrix of size 3x2"),
    (lambda g: g.SetInvCovarsAndMeans([fmat(np.eye(4))] * 3, fmat(np.zeros((2, 4)))),
     "matrix of size 2x4"),
    (lambda g: g.GetComponentMean(3, matrix.FloatVector(4)), "component 3 out of range"),
    (lambda g: g.GetComponentMean(0, matrix.FloatVector(2)), "output of dimension 2"),
    (lambda g: g.RemoveComponent(-1, True), "component -1 out of range"),
    (lambda g: g.RemoveComponents([0, 0], True), "listed twice"),
    (lambda g: g.RemoveComponents([0, 5], True), "component 5 out of range"),
])
def test_bad_sizes_and_indices_raise(call, message):
    g = small_full(3, 4, seed=16)
    with pytest.raises(util.KaldiFatalError) as e:
        call(g)
    assert message in str(e.value)


def test_remove_components():
    g = small_full(4, 3, seed=17)
    w = g.weights().numpy().copy()
    g.RemoveComponent(1, True)
    keep = w[[0, 2, 3]]
    np.testing.assert_allclose(g.weights().numpy(), keep / keep.sum(), rtol=1e-6)
    g.RemoveComponents([0, 2], False)
    assert g.NumGauss() == 1
    np.testing.assert_allclose(g.weights().numpy(), keep[[1]] / keep.sum(), rtol=1e-6)
    with pytest.raises(util.KaldiFatalError):
        g.RemoveComponent(0, True)


def test_output_views_block_resizing():
    g = small_full(3, 4, seed=18)
    m = matrix.FloatMatrix(1, 1)
    view = m.numpy()
    with pytest.raises(BufferError):
        g.GetMeans(m)
    del view
    g.GetMeans(m)
    assert (m.NumRows(), m.NumCols()) == (3, 4)


# FullGmmNormal ------------------------------------------------------------

def test_normal_form_round_trip():
    g = small_full(3, 4, seed=19)
    h = gmm.FullGmm(3, 4)
    gmm.FullGmmNormal(g).CopyToFullGmm(h)
    h.ComputeGconsts()
    for a, b in zip(model_params(h), model_params(g)):
        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(h.gconsts().numpy(), g.gconsts().numpy(), rtol=1e-4)
    # Only the means: the weights stay those of the target.
    k = small_full(3, 4, seed=20)
    n = gmm.FullGmmNormal()
    n.CopyFromFullGmm(g)
    n.CopyToFullGmm(k, gmm.kGmmMeans)
    np.testing.assert_array_equal(k.weights().numpy(), small_full(3, 4, seed=20).weights().numpy())
    with pytest.raises(util.KaldiFatalError):
        n.CopyToFullGmm(gmm.FullGmm(2, 4))
    with pytest.raises(TypeError):
        n.CopyToFullGmm(k, 70000)


def test_normal_form_draws_from_the_model():
    g = gmm.FullGmm(1, 3)
    rng = np.random.default_rng(21)
    cov = random_spd(rng, 3)
    mean = np.array([1.0, -2.0, 0.5])
    g.SetWeights(fvec([1.0]))
    g.SetInvCovarsAndMeans([fmat(np.linalg.inv(cov))], fmat([mean]))
    g.ComputeGconsts()
    feats = matrix.FloatMatrix(20000, 3)
    assert gmm.FullGmmNormal(g).Rand(feats) is None
    x = feats.numpy().astype(np.float64)
    np.testing.assert_allclose(x.mean(0), mean, atol=0.05)
    np.testing.assert_allclose(np.cov(x.T), cov, atol=0.08)
    with pytest.raises(util.KaldiFatalError):
        gmm.FullGmmNormal(g).Rand(matrix.FloatMatrix(4, 2))
    with pytest.raises(util.KaldiFatalError):
        gmm.FullGmmNormal().Rand(matrix.FloatMatrix(4, 3))


# MleFullGmmOptions, AccumFullGmm, MleFullGmmUpdate, MlObjective -----------

def test_options_defaults():
    o = gmm.MleFullGmmOptions()
    assert o.min_gaussian_weight == np.float32(1e-05)
    assert o.min_gaussian_weight == pytest.approx(9.999999747378752e-06, rel=0, abs=0)
    assert o.min_gaussian_occupancy == 100.0
    assert o.variance_floor == 0.0010000000474974513
    assert o.max_condition == 10000.0
    assert o.remove_low_count_gaussians is True
    o.variance_floor = 0.1
    assert o.variance_floor == np.float32(0.1)


def test_accumulator_shapes():
    a = gmm.AccumFullGmm()
    assert (a.NumGauss(), a.Dim(), a.Flags()) == (0, 0, 0)
    assert a.covariance_accumulator() == []
    g = small_full(4, 3, seed=22)
    a = gmm.AccumFullGmm(g, 15)
    assert (a.NumGauss(), a.Dim(), a.Flags()) == (4, 3, 15)
    b = gmm.AccumFullGmm(2, 3, 7)
    assert (b.NumGauss(), b.Dim(), b.Flags()) == (2, 3, 7)
    # Variances bring means, and weights are always gathered.
    assert [gmm.AccumFullGmm(2, 3, f).Flags() for f in (0, 1, 2)] == [4, 5, 7]
    assert gmm.AccumFullGmm(2, 3, 5).mean_accumulator().NumRows() == 2
    assert gmm.AccumFullGmm(2, 3, 5).covariance_accumulator() == []
    c, d = gmm.AccumFullGmm(), gmm.AccumFullGmm()
    c.Resize(g, 7)
    d.Resize(g.NumGauss(), g.Dim(), 7)
    assert (c.NumGauss(), c.Dim(), c.Flags()) == (d.NumGauss(), d.Dim(), d.Flags())
    assert len(c.covariance_accumulator()) == 4
    with pytest.raises(TypeError):
        gmm.AccumFullGmm(g, 65536)
    with pytest.raises(TypeError):
        gmm.AccumFullGmm(None, 15)


def test_accumulate_for_component_and_copies():
    g = small_full(3, 2, seed=23)
    a = gmm.AccumFullGmm(g, 15)
    a.AccumulateForComponent(fvec([1.0, 2.0]), 1, 0.5)
    np.testing.assert_array_equal(a.occupancy().numpy(), [0, 0.5, 0])
    np.testing.assert_allclose(a.mean_accumulator().numpy()[1], [0.5, 1.0])
    cov = a.covariance_accumulator()
    assert all(isinstance(c, matrix.DoubleMatrix) for c in cov)
    np.testing.assert_allclose(cov[1].numpy(), 0.5 * np.outer([1, 2], [1, 2]))
    copy = gmm.AccumFullGmm(a)
    copy.AccumulateForComponent(fvec([1.0, 2.0]), 0, 1.0)
    np.testing.assert_array_equal(a.occupancy().numpy(), [0, 0.5, 0])
    occ = a.occupancy()
    occ[1] = 9.0
    mean = a.mean_accumulator()
    mean.numpy()[:] = 9.0
    cov[1].numpy()[:] = 9.0
    np.testing.assert_array_equal(a.occupancy().numpy(), [0, 0.5, 0])
    np.testing.assert_allclose(a.mean_accumulator().numpy()[1], [0.5, 1.0])
    np.testing.assert_allclose(a.covariance_accumulator()[1].numpy(),
                               0.5 * np.outer([1, 2], [1, 2]))
    for call, message in [
            (lambda: a.AccumulateForComponent(fvec([1.0, 2.0]), 3, 1.0), "component 3"),
            (lambda: a.AccumulateForComponent(fvec([1.0]), 0, 1.0), "data of dimension 1"),
            (lambda: a.AccumulateFromPosteriors(fvec([1.0, 2.0]), fvec([1.0])), ""),
            (lambda: a.AccumulateFromFull(small_full(2, 2), fvec([1.0, 2.0]), 1.0), ""),
            (lambda: a.AccumulateFromDiag(ubm(), fvec([1.0, 2.0]), 1.0), ""),
            (lambda: gmm.AccumFullGmm(g, 7).SetZero(gmm.kGmmTransitions),
             "Flags in argument do not match"),
            (lambda: gmm.AccumFullGmm(g, 1).Scale(2.0, 2), "Flags in argument do not match"),
            (lambda: a.ResizeVarAccumulator(2, 2), "")]:
        with pytest.raises(util.KaldiFatalError) as e:
            call()
        assert message in str(e.value)


def test_statistics_against_numpy():
    g = small_full(3, 4, seed=24)
    w, means, inv = model_params(g)
    x = frames(g, 40, seed=25)
    post = np.exp(full_loglikes(w, means, inv, x)
                  - logsumexp(full_loglikes(w, means, inv, x))[:, None])
    a = gmm.AccumFullGmm(g, 15)
    total = sum(a.AccumulateFromFull(g, fvec(row), 0.5) for row in x)
    want_total = 0.0
    for row in x:
        want_total += logsumexp(full_loglikes(w, means, inv, row)[0])
    assert total == pytest.approx(want_total, rel=1e-4)
    occ = 0.5 * post.sum(0)
    np.testing.assert_allclose(a.occupancy().numpy(), occ, rtol=1e-4)
    np.testing.assert_allclose(a.mean_accumulator().numpy(), 0.5 * post.T @ x,
                               rtol=1e-4, atol=1e-4)
    for k, c in enumerate(a.covariance_accumulator()):
        np.testing.assert_allclose(c.numpy(), 0.5 * (x.T * post[:, k]) @ x,
                                   rtol=1e-4, atol=1e-4)
    b = gmm.AccumFullGmm(g, 15)
    for t, row in enumerate(x):
        b.AccumulateFromPosteriors(fvec(row), fvec(0.5 * post[t]))
    np.testing.assert_allclose(b.occupancy().numpy(), occ, rtol=1e-4)
    # Posteriors from the diagonal model of the same dimension.
    d = ubm()
    xd = ubm_frames(20)
    c = gmm.AccumFullGmm(d.NumGauss(), d.Dim(), 15)
    like = sum(c.AccumulateFromDiag(d, fvec(row), 1.0) for row in xd)
    assert like == pytest.approx(sum(d.LogLikelihood(fvec(row)) for row in xd), rel=1e-5)
    assert c.occupancy().numpy().sum() == pytest.approx(20.0, rel=1e-5)
    # Scale and SetZero act on the statistics the flags name.
    b.Scale(2.0, 15)
    np.testing.assert_allclose(b.occupancy().numpy(), 2 * occ, rtol=1e-4)
    b.SetZero(15)
    assert not b.occupancy().numpy().any() and not b.mean_accumulator().numpy().any()


def test_accumulator_write_read_add(tmp_path):
    g = small_full(3, 4, seed=26)
    a = gmm.AccumFullGmm(g, 15)
    for row in frames(g, 20, seed=27):
        a.AccumulateFromFull(g, fvec(row), 1.0)
    for binary in (True, False):
        name = "acc.bin" if binary else "acc.txt"
        first = write_bytes(tmp_path, a.Write, binary, name)
        b = gmm.AccumFullGmm()
        read_from(str(tmp_path / name), lambda s, bi: b.Read(s, bi, False))
        assert write_bytes(tmp_path, b.Write, binary, "again") == first
        # The statistics are written in single precision.
        np.testing.assert_allclose(b.occupancy().numpy(), a.occupancy().numpy(),
                                   rtol=1e-6)
        np.testing.assert_allclose(b.mean_accumulator().numpy(),
                                   a.mean_accumulator().numpy(), rtol=1e-6)
        read_from(str(tmp_path / name), lambda s, bi: b.Read(s, bi, True))
        np.testing.assert_allclose(b.occupancy().numpy(), 2 * a.occupancy().numpy(),
                                   rtol=1e-6)
        np.testing.assert_allclose(b.covariance_accumulator()[2].numpy(),
                                   2 * a.covariance_accumulator()[2].numpy(), rtol=1e-6)
    other = gmm.AccumFullGmm(2, 4, 15)
    with pytest.raises(util.KaldiFatalError):
        read_from(str(tmp_path / "acc.bin"), lambda s, bi: other.Read(s, bi, True))


@pytest.mark.parametrize("body", [
    b"<GMMACCS> <VECSIZE> 2 <NUMCOMPONENTS> 1 <FLAGS> 7 <OCCUPANCY> [ 3 ] "
    b"<MEANACCS> [ 1 2 ] <FULLVARACCS> [ 4 \n 1 5 ] ",
    b"<GMMACCS> <VECSIZE> 2 <NUMCOMPONENTS> 1 <FLAGS> 7 <OCCUPANCY> [ 3 4 ] "
    b"<MEANACCS> [ 1 2 ] <FULLVARACCS> [ 4 \n 1 5 ] </GMMACCS> ",
    b"<GMMACCS> <VECSIZE> 2 <NUMCOMPONENTS> 1 <FLAGS> 7 <OCCUPANCY> [ 3 ] "
    b"<MEANACCS> [ 1 2 ] <FULLVARACCS> [ 4 ] </GMMACCS> ",
    b"<GMMACCS> <VECSIZE> 2 <NUMCOMPONENTS> 1 <FLAGS> 7 <OCCUPANCY> [ 3 ] "
    b"<BOGUS> [ 1 2 ] </GMMACCS> ",
    b"<DIAGGMM> ",
])
def test_bad_accumulator_files_raise(tmp_path, body):
    p = tmp_path / "bad.txt"
    p.write_bytes(body)
    a = gmm.AccumFullGmm()
    with pytest.raises(util.KaldiFatalError):
        read_from(str(p), lambda s, bi: a.Read(s, bi, False))


def test_ml_update_gives_the_weighted_estimates():
    rng = np.random.default_rng(28)
    g = gmm.FullGmm(2, 3)
    g.SetWeights(fvec([0.5, 0.5]))
    g.SetInvCovarsAndMeans([fmat(np.eye(3))] * 2, fmat([[0.5] * 3, [4.5] * 3]))
    g.ComputeGconsts()
    x = np.concatenate([rng.normal(0, 1, (600, 3)) @ np.diag([1.0, 2.0, 0.5]),
                        rng.normal(5, 1, (600, 3))])
    a = gmm.AccumFullGmm(g, 15)
    for row in x:
        a.AccumulateFromFull(g, fvec(row), 1.0)
    occ = a.occupancy().numpy().copy()
    mean_acc = a.mean_accumulator().numpy().copy()
    cov_acc = [c.numpy().copy() for c in a.covariance_accumulator()]
    before = gmm.MlObjective(g, a)
    opts = gmm.MleFullGmmOptions()
    result = gmm.MleFullGmmUpdate(opts, a, 15, g)
    assert isinstance(result, tuple) and len(result) == 2
    change, count = result
    assert all(isinstance(v, float) for v in result)
    assert count == pytest.approx(1200.0, rel=1e-4)
    g.ComputeGconsts()
    after = gmm.MlObjective(g, a)
    assert change == pytest.approx(after - before, rel=1e-3, abs=1e-2) and change > 0
    # The statistics are left as they were.
    np.testing.assert_array_equal(a.occupancy().numpy(), occ)
    np.testing.assert_array_equal(a.mean_accumulator().numpy(), mean_acc)
    w, means, inv = model_params(g)
    np.testing.assert_allclose(w, occ / occ.sum(), rtol=1e-4)
    want_means = mean_acc / occ[:, None]
    np.testing.assert_allclose(means, want_means, rtol=1e-3, atol=1e-3)
    for k in range(2):
        want_cov = cov_acc[k] / occ[k] - np.outer(want_means[k], want_means[k])
        np.testing.assert_allclose(np.linalg.inv(inv[k]), want_cov, rtol=1e-3, atol=1e-3)
    # The output arguments are starting values, overwritten by the update.
    again = gmm.MleFullGmmUpdate(config=opts, fullgmm_acc=a, flags=15, gmm=g,
                                 obj_change_out=5.0, count_out=7.0)
    assert again[1] == pytest.approx(1200.0, rel=1e-4)
    with pytest.raises(TypeError):
        gmm.MleFullGmmUpdate(opts, a, 15, None)
    with pytest.raises(util.KaldiFatalError):
        gmm.MleFullGmmUpdate(opts, a, 15, small_full(3, 3))
    with pytest.raises(util.KaldiFatalError):
        gmm.MlObjective(small_full(3, 3), a)


def test_ml_objective_overloads_resolve():
    d = ubm()
    da = gmm.AccumDiagGmm(d, 15)
    f = full_ubm()
    fa = gmm.AccumFullGmm(f, 15)
    for row in ubm_frames(30):
        da.AccumulateFromDiag(d, fvec(row), 1.0)
        fa.AccumulateFromDiag(d, fvec(row), 1.0)
    diag_objf = gmm.MlObjective(d, da)
    full_objf = gmm.MlObjective(f, fa)
    assert isinstance(diag_objf, float) and isinstance(full_objf, float)
    # One model in two forms: the same objective on the same frames.
    assert full_objf == pytest.approx(diag_objf, rel=1e-4)
    with pytest.raises(TypeError):
        gmm.MlObjective(f, da)


def test_low_count_components_are_removed():
    g = small_full(3, 2, seed=29)
    a = gmm.AccumFullGmm(g, 15)
    rng = np.random.default_rng(29)
    for row in rng.normal(0, 1, (300, 2)):
        a.AccumulateForComponent(fvec(row), 0, 1.0)
        a.AccumulateForComponent(fvec(row + 3), 1, 1.0)
    a.AccumulateForComponent(fvec([0.0, 0.0]), 2, 1.0)
    opts = gmm.MleFullGmmOptions()
    gmm.MleFullGmmUpdate(opts, a, 15, g)
    assert g.NumGauss() == 2


@pytest.mark.parametrize("cls, use", [
    (gmm.FullGmm, lambda o: o.NumGauss()),
    (gmm.FullGmm, lambda o: gmm.FullGmm(o)),
    (gmm.FullGmmNormal, lambda o: o.Resize(1, 1)),
    (gmm.AccumFullGmm, lambda o: o.NumGauss()),
    (gmm.MleFullGmmOptions, lambda o: o.variance_floor),
])
def test_objects_without_init_are_refused(cls, use):
    with pytest.raises(TypeError):
        use(cls.__new__(cls))
