"""AccumAmDiagGmm with init, acc_stats and acc_twofeats;
MleAmDiagGmmUpdate and MapAmDiagGmmUpdate."""
import pickle

import numpy as np
import pytest

from _zemba import gmm, hmm, matrix, util
from gmm_data import (acc_arrays, alignments, features, fmat, fvec,
                      golden_stats, model, model_arrays, path, read_from,
                      write_bytes)


def accumulated():
    """(transition statistics, AccumAmDiagGmm, total log-likelihood) of the
    golden alignments over the golden features with the mono model."""
    tm, am = model()
    acc = gmm.AccumAmDiagGmm()
    acc.init(am)
    trans = matrix.DoubleVector()
    tm.InitStats(trans)
    ali = alignments()
    total = 0.0
    for key, feats in features():
        tm.acc_stats(ali[key], trans)
        total += acc.acc_stats(am, tm, ali[key], feats)
    return trans, acc, total


def fresh_state(obj):
    return obj.__getstate__()


def test_empty_accumulator():
    acc = gmm.AccumAmDiagGmm()
    assert (acc.NumAccs(), acc.Dim(), acc.TotCount(), acc.TotLogLike()) == \
        (0, 0, 0.0, 0.0)


def test_acc_stats_golden():
    trans, acc, total = accumulated()
    gtrans, gacc = golden_stats()
    np.testing.assert_array_equal(trans.numpy(), gtrans.numpy())
    assert acc.NumAccs() == gacc.NumAccs() == 67
    assert acc.TotCount() == gacc.TotCount() == 1412.0
    assert acc.TotLogLike() == pytest.approx(gacc.TotLogLike(), rel=1e-5)
    assert total == pytest.approx(acc.TotLogLike(), rel=1e-5)
    for ours, theirs in zip(acc_arrays(acc), acc_arrays(gacc)):
        for a, b in zip(ours, theirs):
            assert np.allclose(a, b, rtol=1e-4, atol=1e-3)


def test_written_statistics_read_back_as_the_toolkit_writes_them(tmp_path):
    trans, acc, _ = accumulated()

    def writer(stream, binary):
        trans.Write(stream, binary)
        acc.Write(stream, binary)
    for binary in (True, False):
        data = write_bytes(tmp_path, writer, binary, name="stats.acc")
        p = tmp_path / "stats.acc"
        p.write_bytes(data)

        def reader(stream, b):
            v = matrix.DoubleVector()
            v.Read(stream, b)
            a = gmm.AccumAmDiagGmm()
            a.Read(stream, b)
            return v, a
        v, a = read_from(str(p), reader)
        np.testing.assert_array_equal(v.numpy(), trans.numpy())
        for ours, theirs in zip(acc_arrays(a), acc_arrays(acc)):
            for x, y in zip(ours, theirs):
                # Accumulators are written in single precision.
                np.testing.assert_allclose(x, y, rtol=1e-6 if binary else 1e-5,
                                           atol=1e-6 if binary else 1e-4)
    golden = open(path("gmm", "mono_stats.acc"), "rb").read()
    assert len(write_bytes(tmp_path, writer, True)) == len(golden)


def test_init_forms_and_limits():
    _, am = model()
    a, b, c = gmm.AccumAmDiagGmm(), gmm.AccumAmDiagGmm(), gmm.AccumAmDiagGmm()
    a.init(am)
    b.Init(am, 15)
    assert fresh_state(a) == fresh_state(b)
    assert (a.NumAccs(), a.Dim()) == (am.NumPdfs(), am.Dim())
    c.Init(am, 13, gmm.kGmmMeans)
    assert c.Dim() == 13
    with pytest.raises(util.KaldiFatalError):
        c.Init(am, 0, 15)
    with pytest.raises(TypeError):
        a.Init(am, 65536)
    with pytest.raises(TypeError):
        a.init(None)


def test_accumulate_members():
    tm, am = model()
    feats = features()[0][1]
    acc = gmm.AccumAmDiagGmm()
    acc.init(am)
    x = feats.Row(0)
    like = acc.AccumulateForGmm(am, x, 3, 1.0)
    assert like == pytest.approx(am.LogLikelihood(3, x), rel=1e-6)
    assert acc.TotCount() == 1.0
    acc.AccumulateForGmmTwofeats(am, x, feats.Row(1), 4, 0.5)
    post = fvec(np.full(am.NumGaussInPdf(5), 1.0 / am.NumGaussInPdf(5)))
    acc.AccumulateFromPosteriors(am, x, 5, post)
    acc.AccumulateForGaussian(am, x, 6, 0, 2.0)
    assert acc.GetAcc(6).occupancy()[0] == 2.0
    assert acc.TotStatsCount() == pytest.approx(1.0 + 0.5 + 1.0 + 2.0)
    n = am.NumPdfs()
    for call in (lambda: acc.AccumulateForGmm(am, x, n, 1.0),
                 lambda: acc.AccumulateForGmm(am, fvec([1.0]), 0, 1.0),
                 lambda: acc.AccumulateForGaussian(am, x, 0, 10**5, 1.0),
                 lambda: acc.AccumulateFromPosteriors(
                     am, x, 5, fvec(np.ones(am.NumGaussInPdf(5) + 1))),
                 lambda: acc.AccumulateForGmmTwofeats(am, x, x, -1, 1.0),
                 lambda: acc.GetAcc(n)):
        with pytest.raises(util.KaldiFatalError):
            call()
    empty = gmm.AccumAmDiagGmm()
    with pytest.raises(util.KaldiFatalError):
        empty.AccumulateForGmm(am, x, 0, 1.0)


def test_acc_stats_edges():
    tm, am = model()
    feats = features()[0][1]
    acc = gmm.AccumAmDiagGmm()
    acc.init(am)
    state = fresh_state(acc)
    assert acc.acc_stats(am, tm, [], feats) == 0.0
    assert fresh_state(acc) == state
    ali = alignments()[features()[0][0]]
    short = ali[:10]
    total = acc.acc_stats(am, tm, short, feats)
    assert acc.TotCount() == 10.0
    expected = sum(am.LogLikelihood(tm.TransitionIdToPdf(t), feats.Row(i))
                   for i, t in enumerate(short))
    assert total == pytest.approx(expected, rel=1e-5)
    state = fresh_state(acc)
    for bad in (ali + [ali[-1]], [0], [tm.NumTransitionIds() + 1], [1, -3]):
        with pytest.raises(util.KaldiFatalError):
            acc.acc_stats(am, tm, bad, feats)
    # A refused alignment is checked before anything is added, except for
    # the frames before the bad transition id.
    acc2 = gmm.AccumAmDiagGmm()
    acc2.init(am)
    with pytest.raises(util.KaldiFatalError):
        acc2.acc_stats(am, tm, ali + [ali[-1]], feats)
    assert acc2.TotCount() == 0.0
    with pytest.raises(TypeError):
        acc.acc_stats(am, tm, [1.5], feats)
    with pytest.raises(TypeError):
        acc.acc_stats(am, None, short, feats)


def test_acc_twofeats():
    tm, am = model()
    feats = features()[0][1]
    acc = gmm.AccumAmDiagGmm()
    acc.init(am)
    assert acc.acc_twofeats(am, [], feats, feats) == 0.0
    post = [[(0, 0.5), (3, 0.5)], [], [(5, 1.0)]]
    total = acc.acc_twofeats(am, post, feats, feats)
    expected = (0.5 * am.LogLikelihood(0, feats.Row(0)) +
                0.5 * am.LogLikelihood(3, feats.Row(0)) +
                am.LogLikelihood(5, feats.Row(2)))
    assert total == pytest.approx(expected, rel=1e-5)
    assert acc.TotCount() == pytest.approx(2.0)
    short = fmat(feats.numpy()[:2])
    for m1, m2 in ((short, feats), (feats, short)):
        with pytest.raises(util.KaldiFatalError):
            acc.acc_twofeats(am, post, m1, m2)
    with pytest.raises(util.KaldiFatalError):
        acc.acc_twofeats(am, [[(am.NumPdfs(), 1.0)]], feats, feats)


def test_get_acc_is_a_copy():
    _, acc, _ = accumulated()
    before = acc.GetAcc(0).occupancy().numpy().copy()
    copy = acc.GetAcc(0)
    copy.Scale(0.0, 15)
    np.testing.assert_array_equal(acc.GetAcc(0).occupancy().numpy(), before)


def test_add_scale_read_add(tmp_path):
    _, other, _ = accumulated()
    _, am = model()
    a, b = gmm.AccumAmDiagGmm(), gmm.AccumAmDiagGmm()
    a.init(am)
    b.init(am)
    a.Add(1.0, other)
    a.Add(1.0, other)
    b.Add(2.0, other)
    assert fresh_state(a) == fresh_state(b)
    data = write_bytes(tmp_path, other.Write)
    p = tmp_path / "acc"
    p.write_bytes(data)
    c = pickle.loads(pickle.dumps(other))
    read_from(str(p), lambda s, bi: c.Read(s, bi, True))
    assert c.TotCount() == 2 * other.TotCount()
    for x, y in zip(acc_arrays(c), acc_arrays(a)):
        for u, v in zip(x, y):
            np.testing.assert_allclose(u, v, rtol=1e-6, atol=1e-6)
    b.Scale(0.0)
    assert (b.TotCount(), b.NumAccs()) == (0.0, 67)
    small = gmm.AccumAmDiagGmm()
    small.Init(am, 13, 15)
    for bad in (gmm.AccumAmDiagGmm(), small):
        with pytest.raises(util.KaldiFatalError):
            a.Add(1.0, bad)
    with pytest.raises(util.KaldiFatalError):
        read_from(str(p), lambda s, bi: small.Read(s, bi, True))


def test_pickling():
    _, acc, _ = accumulated()
    again = pickle.loads(pickle.dumps(acc))
    assert fresh_state(again) == fresh_state(acc)
    for bad in ((), (b"", b"")):
        with pytest.raises(RuntimeError, match="Invalid state!"):
            gmm.AccumAmDiagGmm.__new__(gmm.AccumAmDiagGmm).__setstate__(bad)
    state = fresh_state(acc)[0]
    for cut in (3, 50, len(state) // 3):
        with pytest.raises(util.KaldiFatalError):
            gmm.AccumAmDiagGmm.__new__(gmm.AccumAmDiagGmm).__setstate__(
                (state[:cut],))


def test_updates():
    _, acc, _ = accumulated()
    _, am = model()
    opts = gmm.MleDiagGmmOptions()
    r = gmm.MleAmDiagGmmUpdate(opts, acc, gmm.kGmmAll, am)
    assert isinstance(r, tuple) and len(r) == 2
    assert r[1] == pytest.approx(1412.0) and r[0] > 0
    _, am2 = model()
    # The toolkit sets its outputs, so the starting values do not count.
    assert gmm.MleAmDiagGmmUpdate(opts, acc, 15, am2, 5.0, 7.0) == r
    assert gmm.MleAmDiagGmmUpdate(config=opts, amdiaggmm_acc=acc, flags=15,
                                  am_gmm=model()[1], obj_change_out=0.0,
                                  count_out=0.0) == r
    _, am3 = model()
    before = model_arrays(am3)
    m = gmm.MapAmDiagGmmUpdate(gmm.MapDiagGmmOptions(), acc, gmm.kGmmMeans,
                               am3)
    assert len(m) == 2 and m[1] == pytest.approx(1412.0)
    moved = any(not np.allclose(a[1], b[1]) for a, b in zip(before,
                                                           model_arrays(am3)))
    assert moved
    empty = gmm.AccumAmDiagGmm()
    with pytest.raises(util.KaldiFatalError):
        gmm.MleAmDiagGmmUpdate(opts, empty, 15, model()[1])
    with pytest.raises(util.KaldiFatalError):
        gmm.MapAmDiagGmmUpdate(gmm.MapDiagGmmOptions(), empty, 15, model()[1])
    with pytest.raises(TypeError):
        gmm.MleAmDiagGmmUpdate(opts, acc, 15, None)


def test_acc_stats_refuses_mismatches_before_accumulating():
    tm, am = model()
    key, feats = features()[0]
    ali = alignments()[key]
    # An accumulator shaped unlike the model.
    with pytest.raises(util.KaldiFatalError):
        gmm.AccumAmDiagGmm().acc_stats(am, tm, ali, feats)
    acc = gmm.AccumAmDiagGmm()
    acc.init(am)
    with pytest.raises(util.KaldiFatalError):
        acc.acc_stats(am, tm, ali[:5], fmat(feats.numpy()[:5, :13]))
    other = gmm.AmDiagGmm()
    other.Init(am.GetPdf(0), 3)
    with pytest.raises(util.KaldiFatalError):
        acc.acc_stats(other, tm, ali, feats)
    assert acc.TotCount() == 0.0


def test_zero_counts_and_unnormalised_weights_are_no_errors():
    tm, am = model()
    acc = gmm.AccumAmDiagGmm()
    acc.init(am)
    before = model_arrays(am)
    opts = gmm.MleDiagGmmOptions()
    opts.remove_low_count_gaussians = False
    objf, count = gmm.MleAmDiagGmmUpdate(opts, acc, 15, am)
    assert (objf, count) == (0.0, 0.0)
    # Means and variances stay; the weights of a pdf without count become
    # uniform.
    for (w0, m0, v0), (w1, m1, v1) in zip(before, model_arrays(am)):
        np.testing.assert_array_equal(m0, m1)
        np.testing.assert_array_equal(v0, v1)
        np.testing.assert_allclose(w1, 1.0 / len(w0), rtol=1e-6)
    # With the defaults the unused Gaussians go, but every pdf stays.
    pruned = model()[1]
    gmm.MleAmDiagGmmUpdate(gmm.MleDiagGmmOptions(), acc, 15, pruned)
    assert pruned.NumPdfs() == 67 and pruned.NumGauss() >= 67
    am.boost_silence(tm, [1, 2, 3], 3.0)
    x = features()[0][1]
    d = gmm.DecodableAmDiagGmm(am, tm, x, -1.0)
    assert np.isfinite(d.LogLikelihood(0, 1))
    assert np.isfinite(gmm.gmm_compute_likes(am, x).numpy()).all()
