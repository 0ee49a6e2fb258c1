"""MlltAccs: accumulation from GMMs and alignments, the update and its
objective, Add, reading and pickling."""
import pickle
import threading
import time

import numpy as np
import pytest

from _zemba import gmm, matrix, transform, util
from transform_data import (alignments, dm, fm, fv, matrices, model, read_bytes,
                            silence_set, write_bytes)


@pytest.fixture(scope="module")
def tri3():
    return model("tri3_final.mdl")


@pytest.fixture(scope="module")
def feats():
    return dict(matrices("transform", "lda_input_feats.txt"))


@pytest.fixture(scope="module")
def ali():
    return alignments("transform", "tri3_si_ali.txt")


def random_gmm(dim=5, seed=0):
    rng = np.random.default_rng(seed)
    g = gmm.DiagGmm(4, dim)
    g.SetInvVarsAndMeans(fm(0.5 + rng.random((4, dim))), fm(rng.normal(size=(4, dim))))
    g.SetWeights(fv(np.full(4, 0.25)))
    g.ComputeGconsts()
    return g


def correlated_accs(frames=2000, seed=1, dim=5, rand_prune=0.0):
    g = random_gmm(dim)
    rng = np.random.default_rng(seed)
    mix = rng.normal(size=(dim, dim)) + 2 * np.eye(dim)
    accs = transform.MlltAccs(dim, rand_prune)
    for _ in range(frames):
        accs.AccumulateFromGmm(g, fv(0.5 * mix @ rng.normal(size=dim)), 1.0)
    return accs, g


def test_constructors_and_dimension():
    assert transform.MlltAccs().Dim() == 0
    assert transform.MlltAccs(13).Dim() == 13
    a = transform.MlltAccs()
    a.Init(13)
    assert a.Dim() == 13
    with pytest.raises(util.KaldiFatalError):
        a.Init(0)


def test_update_forms_agree():
    accs, _ = correlated_accs()
    M, impr, count = accs.update()
    assert isinstance(M, matrix.FloatMatrix) and (M.NumRows(), M.NumCols()) == (5, 5)
    assert count == pytest.approx(2000, rel=1e-6) and impr > 0
    unit = fm(np.eye(5))
    assert accs.Update(unit) == (impr, count)
    assert np.array_equal(unit.numpy(), M.numpy())
    assert accs.update()[1:] == (impr, count)  # the statistics did not change
    with pytest.raises(TypeError):
        accs.Update(None)
    with pytest.raises(util.KaldiFatalError):
        accs.Update(fm(np.eye(4)))
    assert "improvement" in transform.MlltAccs.update.__doc__


def mllt_objective(beta, g, m):
    m = m.astype(np.float64)
    return beta * np.linalg.slogdet(m)[1] - 0.5 * sum(m[i] @ g[i] @ m[i] for i in range(len(g)))


def test_improvement_is_the_objective_change_and_a_second_pass_gains_nothing():
    """G_i from numpy over the same frames: the improvement is the change of
    beta log|det A| - 1/2 sum_i a_i G_i a_i^T; statistics of the transformed
    frames give a second update that gains about nothing."""
    g = random_gmm()
    rng = np.random.default_rng(2)
    mix = rng.normal(size=(5, 5)) + 2 * np.eye(5)
    x = (0.5 * rng.normal(size=(1500, 5)) @ mix.T).astype(np.float32)
    accs = transform.MlltAccs(5, 0.0)
    G = np.zeros((5, 5, 5))
    means_m = matrix.FloatMatrix()
    g.GetMeans(means_m)
    means = means_m.numpy().astype(np.float64)
    inv_vars = g.inv_vars().numpy().astype(np.float64)
    post = matrix.FloatVector(4)
    for row in x:
        accs.AccumulateFromGmm(g, fv(row), 1.0)
        g.ComponentPosteriors(fv(row), post)
        for m_, p in enumerate(post.numpy()):
            d = means[m_] - row
            G += p * inv_vars[m_][:, None, None] * np.outer(d, d)[None]
    M, impr, count = accs.update()
    unit = np.eye(5)
    expected = mllt_objective(count, G, M.numpy()) - mllt_objective(count, G, unit)
    assert impr == pytest.approx(expected, rel=1e-3)
    # The transformed frames against the transformed means, with the same
    # posteriors: statistics M G_i M^T, which the update cannot improve.
    t = M.numpy().astype(np.float64)
    g2 = gmm.DiagGmm(g)
    g2.SetInvVarsAndMeans(g.inv_vars(), fm(means @ t.T))
    g2.ComputeGconsts()
    second = transform.MlltAccs(5, 0.0)
    for row in x:
        g.ComponentPosteriors(fv(row), post)
        second.AccumulateFromPosteriors(g2, fv(t @ row), post)
    _, impr2, _ = second.update()
    assert abs(impr2) < 1e-3 * impr


def test_random_pruning_keeps_the_expected_count():
    exact, _ = correlated_accs(frames=1000)
    pruned, _ = correlated_accs(frames=1000, rand_prune=0.5)
    assert pruned.update()[2] == pytest.approx(exact.update()[2], rel=0.05)


def test_preselect_and_posteriors_forms():
    g = random_gmm()
    rng = np.random.default_rng(4)
    a, b, c = (transform.MlltAccs(5, 0.0) for _ in range(3))
    post = matrix.FloatVector(4)
    for _ in range(200):
        x = fv(rng.normal(size=5))
        la = a.AccumulateFromGmm(g, x, 0.8)
        lb = b.AccumulateFromGmmPreselect(g, [0, 1, 2, 3], x, 0.8)
        assert la == pytest.approx(lb, abs=1e-4)
        g.ComponentPosteriors(x, post)
        post.Scale(0.8)
        c.AccumulateFromPosteriors(g, x, post)
    Ma, ia, ca = a.update()
    for other in (b, c):
        Mo, io, co = other.update()
        assert co == pytest.approx(ca, rel=1e-6) and io == pytest.approx(ia, rel=1e-4)
        assert np.allclose(Mo.numpy(), Ma.numpy(), atol=1e-4)
    x = fv(np.ones(5))
    with pytest.raises(util.KaldiFatalError, match="out of range"):
        a.AccumulateFromGmmPreselect(g, [0, 9], x, 1.0)
    with pytest.raises(util.KaldiFatalError):
        a.AccumulateFromPosteriors(g, x, fv([1.0]))


def test_gmm_acc_mllt_counts_frames_outside_silence(tri3, feats, ali):
    tm, am = tri3
    utt = "spk01_0001"
    phones = [tm.TransitionIdToPhone(t) for t in ali[utt]]
    speech = sum(p > 10 for p in phones)
    accs = transform.MlltAccs(40)
    like, count = accs.gmm_acc_mllt(am, tm, ali[utt], feats[utt], silence_set())
    assert count == speech and like < 0
    accs2 = transform.MlltAccs(40)
    _, count2 = accs2.gmm_acc_mllt(am, tm, ali[utt], feats[utt], silence_set(),
                                   silence_weight=1.0)
    assert count2 == len(ali[utt])


def test_gmm_acc_mllt_refuses_before_accumulating(tri3, feats, ali):
    tm, am = tri3
    utt = "spk01_0001"
    accs = transform.MlltAccs(40, 0.0)
    before = accs.__getstate__()
    with pytest.raises(util.KaldiFatalError, match="frames of posteriors for"):
        accs.gmm_acc_mllt(am, tm, ali[utt] + ali[utt][:1], feats[utt], silence_set())
    with pytest.raises(util.KaldiFatalError):
        accs.gmm_acc_mllt(am, tm, [tm.NumTransitionIds() + 5], feats[utt], silence_set())
    small = gmm.AmDiagGmm()
    small.CopyFromAmDiagGmm(am)
    with pytest.raises(util.KaldiFatalError):
        accs.gmm_acc_mllt(gmm.AmDiagGmm(), tm, ali[utt], feats[utt], silence_set())
    assert accs.__getstate__() == before
    # A shorter alignment is legal.
    _, count = accs.gmm_acc_mllt(am, tm, ali[utt][:30], feats[utt], silence_set(), 1.0)
    assert count == 30


def test_add_and_add_self():
    a, _ = correlated_accs(frames=300, seed=5)
    b, _ = correlated_accs(frames=200, seed=6)
    ca, cb = a.update()[2], b.update()[2]
    a.Add(b)
    assert a.update()[2] == pytest.approx(ca + cb) and b.update()[2] == cb
    a.Add(a)
    assert a.update()[2] == pytest.approx(2 * (ca + cb))
    with pytest.raises(util.KaldiFatalError, match="summing accs of different size"):
        a.Add(transform.MlltAccs(3))


@pytest.mark.parametrize("binary", [True, False])
def test_read_write(tmp_path, binary):
    a, _ = correlated_accs(frames=300)
    data = write_bytes(tmp_path, a.Write, binary)
    b = transform.MlltAccs()
    read_bytes(tmp_path, data, b.Read)
    assert write_bytes(tmp_path, b.Write, binary, "again") == data
    read_bytes(tmp_path, data, lambda s, bi: b.Read(s, bi, True))
    assert b.update()[2] == pytest.approx(2 * a.update()[2], rel=1e-6)
    before = write_bytes(tmp_path, b.Write, True, "before")
    for bad in [data[:len(data) // 2], write_bytes(tmp_path, transform.MlltAccs(2).Write, binary, "small")]:
        with pytest.raises(util.KaldiFatalError):
            read_bytes(tmp_path, bad, lambda s, bi: b.Read(s, bi, True))
        assert write_bytes(tmp_path, b.Write, True, "after") == before


def test_pickling():
    a, _ = correlated_accs(frames=300)
    b = pickle.loads(pickle.dumps(a))
    assert b.Dim() == 5
    Ma, ia, ca = a.update()
    Mb, ib, cb = b.update()
    assert np.array_equal(Ma.numpy(), Mb.numpy()) and (ia, ca) == (ib, cb)
    c = transform.MlltAccs.__new__(transform.MlltAccs)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        c.__setstate__(())
    with pytest.raises(util.KaldiFatalError):
        c.__setstate__((b"\0Bxx",))


def test_gmm_acc_mllt_releases_the_interpreter_lock(tri3, feats, ali):
    tm, am = tri3
    accs = transform.MlltAccs(40)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    th = threading.Thread(target=tick)
    th.start()
    time.sleep(0.01)
    start = time.perf_counter()
    for utt in sorted(feats):
        accs.gmm_acc_mllt(am, tm, ali[utt], feats[utt], silence_set(), 1.0)
    end = time.perf_counter()
    done.set()
    th.join()
    assert sum(start < t < end for t in ticks) >= 5


def test_static_update_on_given_statistics():
    g = random_gmm()
    rng = np.random.default_rng(8)
    mix = rng.normal(size=(5, 5)) + 2 * np.eye(5)
    accs = transform.MlltAccs(5, 0.0)
    G = np.zeros((5, 5, 5))
    means_m = matrix.FloatMatrix()
    g.GetMeans(means_m)
    means = means_m.numpy().astype(np.float64)
    inv_vars = g.inv_vars().numpy().astype(np.float64)
    post = matrix.FloatVector(4)
    beta = 0.0
    for _ in range(800):
        row = (0.5 * mix @ rng.normal(size=5)).astype(np.float32)
        accs.AccumulateFromGmm(g, fv(row), 1.0)
        g.ComponentPosteriors(fv(row), post)
        for m_, p in enumerate(post.numpy()):
            d = means[m_] - row
            G += p * inv_vars[m_][:, None, None] * np.outer(d, d)[None]
            beta += p
    M, impr, count = accs.update()
    M2 = fm(np.eye(5))
    # Upper triangles are ignored: only the lower ones are read.
    noisy = [dm(np.tril(G[i]) + np.triu(np.full((5, 5), 7.0), 1)) for i in range(5)]
    impr2, count2 = transform.MlltAccs.Update_(beta, noisy, M2)
    assert count2 == pytest.approx(count, rel=1e-6)
    assert impr2 == pytest.approx(impr, rel=1e-4)
    assert np.allclose(M2.numpy(), M.numpy(), rtol=1e-3, atol=1e-4)
    with pytest.raises(util.KaldiFatalError, match="square"):
        transform.MlltAccs.Update_(beta, [dm(np.eye(5, 4))] * 5, M2)
    with pytest.raises(TypeError):
        transform.MlltAccs.Update_(beta, noisy, None)
    assert "static version of the Update function" in transform.MlltAccs.Update_.__doc__
