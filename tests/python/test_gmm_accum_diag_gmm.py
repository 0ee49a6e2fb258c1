"""MleDiagGmmOptions, MapDiagGmmOptions, AccumDiagGmm and the diagonal
updates."""
import pickle

import numpy as np
import pytest

from _zemba import gmm, matrix, util
from gmm_data import diag_loglikes, fmat, fvec, read_from, small_gmm, write_bytes


def data(rows=40, dim=2, seed=0):
    return np.random.default_rng(seed).normal(0, 3, (rows, dim)).astype(np.float32)


def filled(g, x, flags=15):
    acc = gmm.AccumDiagGmm(g, flags)
    for row in x:
        acc.AccumulateFromDiag(g, fvec(row), 1.0)
    return acc


def test_option_defaults_and_fields():
    o = gmm.MleDiagGmmOptions()
    assert o.variance_floor_vector.Dim() == 0
    assert o.min_gaussian_weight == 9.999999747378752e-06
    assert (o.min_gaussian_occupancy, o.min_variance, o.remove_low_count_gaussians) \
        == (10.0, 0.001, True)
    floor = matrix.DoubleVector(3)
    o.variance_floor_vector = floor
    v = o.variance_floor_vector
    v[1] = 0.5
    assert o.variance_floor_vector[1] == 0.5
    del o
    assert v[1] == 0.5  # the view keeps the options alive
    o = gmm.MleDiagGmmOptions()
    view = o.variance_floor_vector
    o.variance_floor_vector = matrix.DoubleVector(2)
    assert view.Dim() == 2
    arr = view.numpy()
    with pytest.raises(BufferError):
        o.variance_floor_vector = matrix.DoubleVector(4)
    del arr
    m = gmm.MapDiagGmmOptions()
    assert (m.mean_tau, m.variance_tau, m.weight_tau) == (10.0, 50.0, 10.0)
    m.mean_tau = 3
    assert m.mean_tau == 3.0


def test_accumulator_shapes_and_copies():
    acc = gmm.AccumDiagGmm()
    assert (acc.NumGauss(), acc.Dim(), acc.Flags()) == (0, 0, 0)
    g = small_gmm(3, 2)
    acc = gmm.AccumDiagGmm(g, 15)
    assert (acc.NumGauss(), acc.Dim(), acc.Flags()) == (3, 2, 15)
    assert list(acc.occupancy().numpy()) == [0, 0, 0]
    acc.Resize(4, 5, 1)
    assert (acc.NumGauss(), acc.Dim()) == (4, 5)
    acc.Resize(g, 7)
    assert (acc.NumGauss(), acc.Dim(), acc.Flags()) == (3, 2, 7)
    x = data()
    acc = filled(g, x)
    occ = acc.occupancy()
    occ[0] = 1e9
    assert acc.occupancy()[0] != 1e9
    copy = gmm.AccumDiagGmm(acc)
    copy.Scale(0.0, 15)
    assert acc.occupancy().numpy().sum() == pytest.approx(40)


def test_statistics_against_numpy():
    g = small_gmm(3, 2, seed=1)
    x = data(seed=2)
    acc = filled(g, x)
    ll = diag_loglikes(g, x)
    post = np.exp(ll - ll.max(1, keepdims=True))
    post /= post.sum(1, keepdims=True)
    np.testing.assert_allclose(acc.occupancy().numpy(), post.sum(0), rtol=1e-5)
    np.testing.assert_allclose(acc.mean_accumulator().numpy(), post.T @ x, rtol=1e-4,
                               atol=1e-4)
    np.testing.assert_allclose(acc.variance_accumulator().numpy(), post.T @ (x * x),
                               rtol=1e-4)
    # The same from posteriors, from components, threaded and from stats.
    other = gmm.AccumDiagGmm(g, 15)
    for t, row in enumerate(x):
        other.AccumulateFromPosteriors(fvec(row), fvec(post[t]))
    np.testing.assert_allclose(other.mean_accumulator().numpy(),
                               acc.mean_accumulator().numpy(), rtol=1e-4, atol=1e-4)
    threaded = gmm.AccumDiagGmm(g, 15)
    total = threaded.AccumulateFromDiagMultiThreaded(g, fmat(x), fvec(np.ones(40)), 3)
    assert total == pytest.approx(np.log(np.exp(ll).sum(1)).sum(), rel=1e-5)
    np.testing.assert_allclose(threaded.occupancy().numpy(), acc.occupancy().numpy(),
                               rtol=1e-5)
    direct = gmm.AccumDiagGmm(g, 15)
    xs, x2s = matrix.DoubleVector(), matrix.DoubleVector()
    xs.from_numpy(x.sum(0).astype(np.float64))
    x2s.from_numpy((x * x).sum(0).astype(np.float64))
    direct.AddStatsForComponent(1, 40.0, xs, x2s)
    assert direct.occupancy()[1] == 40.0
    np.testing.assert_allclose(direct.mean_accumulator().numpy()[1], x.sum(0), rtol=1e-6)


def test_add_scale_read_add_and_pickle(tmp_path):
    g = small_gmm(3, 2, seed=3)
    acc = filled(g, data(seed=4))
    twice, once = gmm.AccumDiagGmm(g, 15), gmm.AccumDiagGmm(g, 15)
    twice.Add(1.0, acc)
    twice.Add(1.0, acc)
    once.Add(2.0, acc)
    assert twice.__getstate__() == once.__getstate__()
    twice.AssertEqual(other=once)
    state = pickle.dumps(acc)
    back = pickle.loads(state)
    assert back.__getstate__() == acc.__getstate__()
    # The toolkit's format keeps statistics in single precision.
    np.testing.assert_allclose(back.variance_accumulator().numpy(),
                               acc.variance_accumulator().numpy(), rtol=1e-6)
    for kind in (bytes, bytearray):
        fresh = gmm.AccumDiagGmm.__new__(gmm.AccumDiagGmm)
        fresh.__setstate__((kind(acc.__getstate__()[0]),))
        assert fresh.Flags() == 15
    for bad in ((), (b"", b"")):
        with pytest.raises(RuntimeError, match="Invalid state!"):
            gmm.AccumDiagGmm.__new__(gmm.AccumDiagGmm).__setstate__(bad)
    with pytest.raises(util.KaldiFatalError):
        gmm.AccumDiagGmm.__new__(gmm.AccumDiagGmm).__setstate__((b"garbage",))
    p = tmp_path / "acc"
    p.write_bytes(write_bytes(tmp_path, acc.Write, True, "w"))
    summed = gmm.AccumDiagGmm(acc)
    read_from(str(p), lambda s, b: summed.Read(s, b, True))
    np.testing.assert_allclose(summed.occupancy().numpy(), 2 * acc.occupancy().numpy())
    replaced = gmm.AccumDiagGmm(acc)
    replaced.Scale(0.0, 15)
    read_from(str(p), replaced.Read)
    assert replaced.__getstate__() == acc.__getstate__()
    # Text form reads back to the same statistics.
    text = tmp_path / "acc.txt"
    text.write_bytes(write_bytes(tmp_path, acc.Write, False, "t"))
    from_text = gmm.AccumDiagGmm()
    read_from(str(text), from_text.Read)
    np.testing.assert_allclose(from_text.occupancy().numpy(), acc.occupancy().numpy(),
                               rtol=1e-6)
    with pytest.raises(util.KaldiFatalError):
        gmm.AccumDiagGmm(small_gmm(2, 2), 15).Add(1.0, acc)


def test_smoothing():
    g = small_gmm(3, 2, seed=5)
    acc = filled(g, data(seed=6))
    before = acc.occupancy().numpy().copy()
    acc.SmoothStats(5.0)
    np.testing.assert_allclose(acc.occupancy().numpy(), before + 5.0, rtol=1e-6)
    other = filled(g, data(seed=7))
    occ = other.occupancy().numpy().copy()
    other.SmoothWithAccum(2.0, acc)
    np.testing.assert_allclose(other.occupancy().numpy(), occ + 2.0, rtol=1e-6)
    other.SmoothWithModel(1.0, g)
    np.testing.assert_allclose(other.occupancy().numpy(), occ + 3.0, rtol=1e-6)
    with pytest.raises(util.KaldiFatalError):
        other.SmoothWithModel(1.0, small_gmm(2, 2))
    acc.SetZero(15)
    assert acc.occupancy().numpy().sum() == 0


def test_accumulate_from_gselect():
    g = small_gmm(4, 2, seed=8)
    x = data(10, seed=9)
    acc = gmm.AccumDiagGmm(g, 15)
    assert acc.accumulate_from_gselect(g, [], matrix.FloatMatrix()) == 0.0
    assert acc.occupancy().numpy().sum() == 0
    gselect = [[0, 2]] * 10
    total = acc.accumulate_from_gselect(g, gselect, fmat(x))
    ll = diag_loglikes(g, x)[:, [0, 2]]
    assert total == pytest.approx(np.log(np.exp(ll).sum(1)).sum(), rel=1e-5)
    occ = acc.occupancy().numpy()
    assert occ[1] == occ[3] == 0 and occ.sum() == pytest.approx(10)
    with pytest.raises(util.KaldiFatalError):
        acc.accumulate_from_gselect(g, gselect[:9], fmat(x))
    with pytest.raises(util.KaldiFatalError):
        acc.accumulate_from_gselect(g, [[7]] * 10, fmat(x))
    with pytest.raises(TypeError):
        acc.accumulate_from_gselect(g, ["ab"] * 10, fmat(x))


def test_update_functions():
    g = small_gmm(3, 2, seed=10)
    acc = filled(g, np.concatenate([data(100, seed=11), data(100, seed=12) + 5]))
    before = gmm.MlObjective(g, acc)
    result = gmm.MleDiagGmmUpdate(gmm.MleDiagGmmOptions(), acc, 15, g)
    assert len(result) == 5
    assert all(isinstance(v, float) for v in result[:2])
    assert all(isinstance(v, int) for v in result[2:])
    assert result[1] == pytest.approx(200.0, rel=1e-5)
    assert gmm.MlObjective(g, acc) - before == pytest.approx(result[0], rel=1e-3)
    # Starting values are overwritten by the ML update.
    again = gmm.MleDiagGmmUpdate(gmm.MleDiagGmmOptions(), acc, 15, gmm.DiagGmm(g),
                                 5.0, 5.0, 3, 3, 3)
    assert again[1] == pytest.approx(200.0, rel=1e-5)
    mapped = gmm.MapDiagGmmUpdate(gmm.MapDiagGmmOptions(), acc, 15, g)
    assert len(mapped) == 2 and all(isinstance(v, float) for v in mapped)
    kw = gmm.MapDiagGmmUpdate(config=gmm.MapDiagGmmOptions(), diag_gmm_acc=acc,
                              flags=gmm.kGmmMeans, gmm=g, obj_change_out=0.0,
                              count_out=0.0)
    assert len(kw) == 2
    for call in (lambda: gmm.MleDiagGmmUpdate(gmm.MleDiagGmmOptions(), acc, 15, None),
                 lambda: gmm.MapDiagGmmUpdate(gmm.MapDiagGmmOptions(), None, 15, g),
                 lambda: gmm.MleDiagGmmUpdate(gmm.MleDiagGmmOptions(), acc, 65536, g)):
        with pytest.raises(TypeError):
            call()
