"""DiagGmm and DiagGmmNormal, with the module's own procedures."""
import struct

import numpy as np
import pytest

from _zemba import gmm, matrix, tree, util
from gmm_data import (diag_loglikes, features, fmat, fvec, path, read_from,
                      small_gmm, ubm, write_bytes)


def logsumexp(a, axis=-1):
    m = np.max(a, axis=axis, keepdims=True)
    return (m + np.log(np.exp(a - m).sum(axis=axis, keepdims=True))).squeeze(axis)


def feats_matrix(rows=200):
    return features()[0][1] if rows is None else fmat(
        np.concatenate([f.numpy() for _, f in features()])[:rows])


def test_construction():
    g = gmm.DiagGmm()
    assert (g.NumGauss(), g.Dim(), g.valid_gconsts()) == (0, 0, False)
    g = gmm.DiagGmm(4, 3)
    assert (g.NumGauss(), g.Dim()) == (4, 3)
    a = small_gmm(3, 2, seed=1)
    b = gmm.DiagGmm(a)
    b.SetComponentWeight(0, 0.9)
    assert a.weights()[0] != pytest.approx(0.9)
    w = a.weights()
    w[0] = 5.0
    assert a.weights()[0] != 5.0


def test_gauss_clusterable_constructor():
    x = np.array([[1.0, 2.0], [3.0, 6.0], [2.0, 1.0]])
    # The binary form: token, count, floor, the 2 x d sums and squares.
    body = b"GCL " + struct.pack("<bd", 8, 3.0) + struct.pack("<bd", 8, 0.01)
    body += b"DM " + struct.pack("<bibi", 4, 2, 4, 2)
    body += struct.pack("<4d", *x.sum(0), *(x * x).sum(0))
    stats = tree.GaussClusterable.__new__(tree.GaussClusterable)
    stats.__setstate__((body,))
    g = gmm.DiagGmm(stats, 0.01)
    assert (g.NumGauss(), g.Dim()) == (1, 2)
    mean = matrix.FloatVector(2)
    var = matrix.FloatVector(2)
    g.GetComponentMean(0, mean)
    g.GetComponentVariance(0, var)
    np.testing.assert_allclose(mean.numpy(), x.mean(0), rtol=1e-6)
    np.testing.assert_allclose(var.numpy(), x.var(0), rtol=1e-5)


def test_weighted_merge_constructor():
    a, b = small_gmm(2, 3, seed=2), small_gmm(3, 3, seed=3)
    merged = gmm.DiagGmm([(0.5, a), (0.5, b)])
    assert merged.NumGauss() == 5
    np.testing.assert_allclose(
        merged.weights().numpy(),
        np.concatenate([a.weights().numpy(), b.weights().numpy()]) / 2, rtol=1e-6)
    np.testing.assert_allclose(merged.inv_vars().numpy()[:2], a.inv_vars().numpy())
    for bad in ([(0.5, a), (0.5, None)], [(0.5,)], "ab", [(0.5, 3)]):
        with pytest.raises(TypeError):
            gmm.DiagGmm(bad)
    with pytest.raises(util.KaldiFatalError):
        gmm.DiagGmm([(-1.0, a)])


def test_golden_ubm_round_trip(tmp_path):
    g = ubm()
    assert (g.NumGauss(), g.Dim(), g.valid_gconsts()) == (64, 40, True)
    with open(path("gmm", "ubm.dubm"), "rb") as f:
        assert write_bytes(tmp_path, g.Write, True) == f.read()
    text = write_bytes(tmp_path, g.Write, False, "text")
    assert text.startswith(b"<DiagGMM>")
    back = gmm.DiagGmm()
    read_from(str(tmp_path / "text"), back.Read)
    np.testing.assert_allclose(back.weights().numpy(), g.weights().numpy(), rtol=1e-6)
    np.testing.assert_allclose(back.gconsts().numpy(), g.gconsts().numpy(), rtol=1e-5)


@pytest.mark.parametrize("content, message", [
    (b"\0B<FullGMM> ", "Expected <DiagGMM>, got <FullGMM>"),
    (b"\0B<DiagGMM> <GCONSTS> ", ""),
])
def test_bad_model_files(tmp_path, content, message):
    p = tmp_path / "bad"
    p.write_bytes(content)
    g = gmm.DiagGmm()
    with pytest.raises(util.KaldiFatalError) as e:
        read_from(str(p), g.Read)
    assert message in str(e.value)


def test_truncated_golden_model(tmp_path):
    with open(path("gmm", "ubm.dubm"), "rb") as f:
        data = f.read()
    for cut in (10, len(data) // 2, len(data) - 3):
        p = tmp_path / "cut"
        p.write_bytes(data[:cut])
        with pytest.raises(util.KaldiFatalError):
            read_from(str(p), gmm.DiagGmm().Read)


def test_likelihoods_against_numpy():
    g = small_gmm(4, 3, seed=4)
    x = np.random.default_rng(5).normal(0, 3, (6, 3)).astype(np.float32)
    ref = diag_loglikes(g, x)
    out = matrix.FloatMatrix()
    g.LogLikelihoods(fmat(x), out)
    np.testing.assert_allclose(out.numpy(), ref, rtol=1e-4, atol=1e-4)
    v = matrix.FloatVector()
    post = matrix.FloatVector()
    for t in range(len(x)):
        row = fvec(x[t])
        assert g.LogLikelihoods(row, v) is None
        np.testing.assert_allclose(v.numpy(), ref[t], rtol=1e-4, atol=1e-4)
        assert g.LogLikelihood(row) == pytest.approx(logsumexp(ref[t]), rel=1e-5)
        like = g.ComponentPosteriors(row, post)
        assert like == pytest.approx(logsumexp(ref[t]), rel=1e-5)
        np.testing.assert_allclose(post.numpy(), np.exp(ref[t] - logsumexp(ref[t])),
                                   atol=1e-5)
        for c in range(4):
            assert g.ComponentLogLikelihood(row, c) == pytest.approx(ref[t, c], rel=1e-5)
        g.LogLikelihoodsPreselect(row, [2, 0], v)
        np.testing.assert_allclose(v.numpy(), ref[t, [2, 0]], rtol=1e-4, atol=1e-4)
    # A viewed output that the call would reallocate is refused.
    out2 = matrix.FloatMatrix(1, 1)
    view = out2.numpy()
    with pytest.raises(BufferError):
        g.LogLikelihoods(fmat(x), out2)
    del view


def test_gaussian_selection():
    g = small_gmm(5, 2, seed=6)
    x = np.random.default_rng(7).normal(0, 3, (4, 2)).astype(np.float32)
    ref = diag_loglikes(g, x)
    best = np.argsort(-ref, axis=1)[:, :2]
    like, sel = g.GaussianSelection(fvec(x[0]), 2)
    assert isinstance(like, float) and sel == list(best[0])
    assert like == pytest.approx(logsumexp(ref[0, best[0]]), rel=1e-5)
    total, sels = g.GaussianSelection(fmat(x), 2)
    assert sels == [list(b) for b in best]
    sels2, total2 = g.gaussian_selection(fmat(x), 2)
    assert sels2 == sels and total2 == pytest.approx(total, rel=1e-6)
    assert total == pytest.approx(sum(logsumexp(ref[t, best[t]]) for t in range(4)),
                                  rel=1e-5)
    like, sel = g.GaussianSelectionPreselect(fvec(x[1]), [4, 3, 0], 2)
    order = sorted([4, 3, 0], key=lambda c: -ref[1, c])[:2]
    assert sel == order
    # More than NumGauss is capped.
    assert len(g.GaussianSelection(fvec(x[0]), 9)[1]) == 5


def test_split_merge_and_errors():
    g = small_gmm(4, 3, seed=8)
    history = g.Split(8, 0.01)
    assert g.NumGauss() == 8 and len(history) == 4
    assert all(0 <= h < 8 for h in history)
    assert g.weights().numpy().sum() == pytest.approx(1.0, rel=1e-5)
    merged = g.Merge(2)
    assert g.NumGauss() == 2 and len(merged) == 12 and len(merged) % 2 == 0
    with pytest.raises(util.KaldiFatalError):
        g.Split(1, 0.01)
    with pytest.raises(util.KaldiFatalError):
        g.Merge(3)
    h = small_gmm(6, 2, seed=9)
    h.MergeKmeans(3)
    assert h.NumGauss() == 3
    opts = tree.ClusterKMeansOptions()
    opts.num_tries = 1
    h = small_gmm(6, 2, seed=9)
    h.MergeKmeans(2, opts)
    assert h.NumGauss() == 2


def test_setters_and_accessors():
    g = gmm.DiagGmm(2, 2)
    g.SetWeights(fvec([0.25, 0.75]))
    g.SetInvVars(fmat([[1.0, 4.0], [0.5, 2.0]]))
    g.SetMeans(fmat([[1.0, 2.0], [3.0, 4.0]]))
    assert not g.valid_gconsts()
    with pytest.raises(util.KaldiFatalError):
        g.gconsts()
    g.ComputeGconsts()
    means, vars_ = matrix.FloatMatrix(), matrix.FloatMatrix()
    g.GetMeans(means)
    g.GetVars(vars_)
    np.testing.assert_allclose(means.numpy(), [[1, 2], [3, 4]], rtol=1e-6)
    np.testing.assert_allclose(vars_.numpy(), [[1, 0.25], [2, 0.5]], rtol=1e-6)
    np.testing.assert_allclose(g.means_invvars().numpy(), [[1, 8], [1.5, 8]], rtol=1e-6)
    g.SetComponentInvVar(1, fvec([1.0, 1.0]))
    g.SetComponentMean(1, fvec([-1.0, 5.0]))
    out = matrix.FloatVector(2)
    g.GetComponentMean(1, out)
    np.testing.assert_allclose(out.numpy(), [-1, 5])
    g.GetComponentVariance(1, out)
    np.testing.assert_allclose(out.numpy(), [1, 1])
    for bad in (lambda: g.SetWeights(fvec([1.0])),
                lambda: g.SetMeans(fmat([[1.0, 2.0]])),
                lambda: g.SetComponentMean(2, fvec([0.0, 0.0])),
                lambda: g.GetComponentMean(-1, out),
                lambda: g.GetComponentVariance(0, matrix.FloatVector(3)),
                lambda: g.RemoveComponent(5, True)):
        with pytest.raises(util.KaldiFatalError):
            bad()
    for bad in (lambda: g.GetMeans(None), lambda: g.LogLikelihoods(fvec([0, 0]), None),
                lambda: g.Generate(None), lambda: g.GetComponentMean(0, None)):
        with pytest.raises(TypeError):
            bad()
    x = matrix.FloatVector(2)
    g.Generate(x)
    g.RemoveComponent(0, True)
    assert g.NumGauss() == 1 and g.weights()[0] == pytest.approx(1.0)
    h = small_gmm(5, 2)
    h.RemoveComponents([4, 0, 2], False)
    assert h.NumGauss() == 2


def test_negative_inverse_variance():
    g = gmm.DiagGmm(2, 1)
    g.SetWeights(fvec([0.5, 0.5]))
    g.SetInvVarsAndMeans(fmat([[1.0], [-1.0]]), fmat([[0.0], [1.0]]))
    with pytest.raises(util.KaldiFatalError) as e:
        g.ComputeGconsts()
    assert "At component 1, not a number in gconst computation" in str(e.value)


def test_interpolate_defaults_to_all_flags():
    a, b = small_gmm(3, 2, seed=10), small_gmm(3, 2, seed=11)
    c = gmm.DiagGmm(a)
    a.Interpolate(0.5, b)
    c.Interpolate(0.5, b, 15)
    for get in ("weights", "inv_vars", "means_invvars"):
        np.testing.assert_array_equal(getattr(a, get)().numpy(), getattr(c, get)().numpy())
    d = small_gmm(3, 2, seed=10)
    d.Interpolate(0.5, b, gmm.kGmmMeans)
    np.testing.assert_array_equal(d.weights().numpy(), small_gmm(3, 2, seed=10).weights().numpy())
    with pytest.raises(TypeError):
        d.Interpolate(0.5, b, 65536)


def test_normal_form_round_trip():
    n = gmm.DiagGmmNormal()
    assert (n.NumGauss(), n.Dim()) == (0, 0)
    n.Resize(4, 13)
    assert (n.NumGauss(), n.Dim()) == (4, 13)
    g = ubm()
    n = gmm.DiagGmmNormal(g)
    assert (n.NumGauss(), n.Dim()) == (64, 40)
    back = gmm.DiagGmm(64, 40)
    n.CopyToDiagGmm(back, 15)
    back.ComputeGconsts()
    np.testing.assert_allclose(back.means_invvars().numpy(), g.means_invvars().numpy(),
                               rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(back.gconsts().numpy(), g.gconsts().numpy(), rtol=1e-4)
    other = gmm.DiagGmm(64, 40)
    other.CopyFromNormal(n)
    np.testing.assert_allclose(other.inv_vars().numpy(), g.inv_vars().numpy(), rtol=1e-6)
    n2 = gmm.DiagGmmNormal()
    n2.CopyFromDiagGmm(g)
    assert n2.NumGauss() == 64
    for bad in (65536, -1, 1.5):
        with pytest.raises(TypeError):
            n.CopyToDiagGmm(back, bad)
    with pytest.raises(TypeError):
        n.CopyToDiagGmm(None, 15)
    with pytest.raises(TypeError):
        gmm.DiagGmmNormal(None)


def test_mle_update_and_mixup():
    g = small_gmm(2, 3, seed=12)
    x = feats_matrix().numpy()[:, :3]
    acc = gmm.AccumDiagGmm(g, 15)
    acc.AccumulateFromDiagMultiThreaded(g, fmat(x), fvec(np.ones(len(x))), 1)
    g2 = gmm.DiagGmm(g)
    assert g.mle_update(acc) is None
    assert g.NumGauss() == 2
    ref = gmm.MleDiagGmmUpdate(gmm.MleDiagGmmOptions(), acc,
                               gmm.StringToGmmFlags("mvw"), g2)
    np.testing.assert_array_equal(g.means_invvars().numpy(), g2.means_invvars().numpy())
    g.mle_update(acc, mixup=16)
    assert g.NumGauss() == 16
    with pytest.raises(util.KaldiFatalError):
        g.mle_update(acc, update_flags_str="mvx")


def test_mle_update_low_count_removal():
    g = small_gmm(3, 2, seed=13)
    acc = gmm.AccumDiagGmm(g, 15)
    rng = np.random.default_rng(14)
    for row in rng.normal(0, 1, (50, 2)).astype(np.float32):
        acc.AccumulateForComponent(fvec(row), 0, 1.0)
    acc.AccumulateForComponent(fvec([0.0, 0.0]), 1, 0.5)
    keep = gmm.DiagGmm(g)
    keep.mle_update(acc, remove_low_count_gaussians=False)
    assert keep.NumGauss() == 3
    g.mle_update(acc, remove_low_count_gaussians=1)
    assert g.NumGauss() == 1


def test_generate_post():
    g = small_gmm(4, 2, seed=15)
    post, total = g.generate_post(matrix.FloatMatrix())
    assert (post, total) == ([], 0.0)
    x = np.random.default_rng(16).normal(0, 3, (5, 2)).astype(np.float32)
    ref = diag_loglikes(g, x)
    post, total = g.generate_post(fmat(x))
    assert len(post) == 5
    assert total == pytest.approx(logsumexp(ref).sum(), rel=1e-5)
    for t, frame in enumerate(post):
        assert sum(w for _, w in frame) == pytest.approx(1.0, rel=1e-5)
        assert [c for c, _ in frame] == list(np.argsort(-ref[t]))[:len(frame)]
    post, _ = g.generate_post(fmat(x), num_post=1)
    assert all(len(f) == 1 and f[0][1] == pytest.approx(1.0) for f in post)
    # A sub-matrix view is accepted.
    sub = fmat(x).Range(1, 3, 0, 2)
    assert len(g.generate_post(sub)[0]) == 3


def test_init_from_random_frames_and_train():
    x = feats_matrix(300)
    data = x.numpy()
    g = gmm.DiagGmm(8, data.shape[1])
    g.init_from_random_frames(x)
    np.testing.assert_allclose(g.weights().numpy(), np.full(8, 1 / 8), rtol=1e-6)
    var = matrix.FloatMatrix()
    g.GetVars(var)
    np.testing.assert_allclose(var.numpy(), np.tile(data.var(0, dtype=np.float64), (8, 1)),
                               rtol=1e-3)
    means = matrix.FloatMatrix()
    g.GetMeans(means)
    rows = {tuple(r) for r in data}
    assert len({tuple(r) for r in means.numpy()}) == 8
    for r in means.numpy():
        assert np.min(np.abs(data - r).max(1)) < 1e-3
    before = g.LogLikelihoods
    acc = gmm.AccumDiagGmm(g, 15)
    like0 = acc.AccumulateFromDiagMultiThreaded(g, x, fvec(np.ones(300)), 2)
    assert g.train_one_iter(x, gmm.MleDiagGmmOptions(), 3, 2) is None
    acc = gmm.AccumDiagGmm(g, 15)
    like1 = acc.AccumulateFromDiagMultiThreaded(g, x, fvec(np.ones(300)), 1)
    assert like1 > like0


@pytest.mark.parametrize("make, message", [
    (lambda: fmat(np.ones((20, 3))), "Features do not have positive variance "),
    (lambda: fmat(np.random.default_rng(0).normal(size=(3, 3))), "3 feature rows for 4"),
    (lambda: matrix.FloatMatrix(), "0 feature rows for 4"),
])
def test_init_from_random_frames_refuses(make, message):
    g = small_gmm(4, 3, seed=17)
    before = g.means_invvars().numpy().copy()
    with pytest.raises(util.KaldiFatalError) as e:
        g.init_from_random_frames(make())
    assert message in str(e.value)
    np.testing.assert_array_equal(g.means_invvars().numpy(), before)


def test_some_constant_columns_pass():
    x = np.random.default_rng(1).normal(size=(10, 3)).astype(np.float32)
    x[:, 0] = 2.0
    g = gmm.DiagGmm(2, 3)
    g.init_from_random_frames(fmat(x))
    assert g.NumGauss() == 2
