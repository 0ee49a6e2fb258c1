"""fMLLR: FmllrOptions, FmllrDiagGmmAccs with its accumulation procedures,
the module-level procedures and the estimation functions, against
gmm-est-fmllr's transforms and the auxiliary function."""
import threading
import time

import numpy as np
import pytest

from _zemba import gmm, hmm, matrix, transform, util
from transform_data import (alignments, dm, fm, fv, matrices, model,
                            read_bytes, silence_set, spk2utt, write_bytes)

IMPROVEMENT_PER_FRAME = {"spk01": 21.8087, "spk02": 21.7507}  # tri3_fmllr.log
FRAMES = {"spk01": 492, "spk02": 575}


@pytest.fixture(scope="module")
def tri3():
    return model("tri3_final.mdl")


@pytest.fixture(scope="module")
def feats():
    return dict(matrices("transform", "lda_input_feats.txt"))


@pytest.fixture(scope="module")
def ali():
    return alignments("transform", "tri3_si_ali.txt")


def options(update_type="full", min_count=100.0):
    o = transform.FmllrOptions()
    o.update_type, o.min_count = update_type, min_count
    return o


def speaker_stats(tri3, feats, ali, spk, **kw):
    tm, am = tri3
    stats = transform.FmllrDiagGmmAccs(am.Dim(), options())
    for utt in spk2utt()[spk]:
        transform.accumulate_from_alignment(tm, am, feats[utt], ali[utt],
                                            silence_set(), stats, 0.0, **kw)
    return stats


def test_options_and_constructors():
    o = transform.FmllrOptions()
    assert (o.update_type, o.min_count, o.num_iters) == ("full", 500.0, 40)
    assert transform.FmllrDiagGmmAccs().Dim() == 0
    a = transform.FmllrDiagGmmAccs(5)
    assert a.Dim() == 5 and isinstance(a, transform.AffineXformStats)
    assert (a.K_.NumRows(), a.K_.NumCols()) == (5, 6)
    a.Init(3)
    assert a.Dim() == 3
    with pytest.raises(TypeError):
        a.Init(3, 3)  # the base's two-argument Init is hidden
    b = transform.FmllrDiagGmmAccs(a)
    a.beta_ = 5.0
    assert b.beta_ == 0.0


@pytest.mark.parametrize("spk", ["spk01", "spk02"])
def test_speaker_transforms_match_gmm_est_fmllr(tri3, feats, ali, spk):
    golden = dict(matrices("transform", "tri3_fmllr.txt"))
    stats = speaker_stats(tri3, feats, ali, spk)
    xform, impr, count = stats.compute_transform(tri3[1], options())
    assert isinstance(xform, matrix.FloatMatrix)
    assert np.allclose(xform.numpy(), golden[spk].numpy(), rtol=1e-4, atol=1e-4)
    assert count == FRAMES[spk]
    assert impr / count == pytest.approx(IMPROVEMENT_PER_FRAME[spk], abs=1e-3)
    same = transform.compute_fmllr_transform(stats, 40, options())
    assert np.array_equal(same.numpy(), xform.numpy())
    adapted = dict(matrices("transform", "fmllr_feats.txt"))
    for utt in spk2utt()[spk]:
        out = transform.apply_transform(feats[utt], golden[spk])
        assert np.allclose(out.numpy(), adapted[utt].numpy(), rtol=1e-5, atol=1e-4)


def test_method_form_with_one_model_is_the_module_form(tri3, feats, ali):
    tm, am = tri3
    module = speaker_stats(tri3, feats, ali, "spk01")
    method = transform.FmllrDiagGmmAccs(am.Dim())
    other_tm = hmm.TransitionModel()  # trans_model is not consulted
    for utt in spk2utt()["spk01"]:
        method.accumulate_from_alignment(tm, am, other_tm, am, feats[utt],
                                         ali[utt], silence_set(), 0.0)
    assert method.beta_ == module.beta_
    assert np.array_equal(method.K_.numpy(), module.K_.numpy())


def test_two_models_and_which_model_accumulates(tri3, feats, ali):
    tm, am = tri3
    utt = "spk01_0001"
    shifted = gmm.AmDiagGmm()
    shifted.CopyFromAmDiagGmm(am)
    m = np.hstack([np.eye(40) * 1.1, np.full((40, 1), 0.3)])
    shifted.transform_means(fm(m))
    one = transform.FmllrDiagGmmAccs(40)
    one.accumulate_from_alignment(tm, am, tm, shifted, feats[utt], ali[utt],
                                  silence_set(), 0.0)
    ref = transform.FmllrDiagGmmAccs(40)
    ref.accumulate_from_alignment(tm, am, tm, am, feats[utt], ali[utt],
                                  silence_set(), 0.0)
    # Without two_models the alignment model accumulates.
    assert np.array_equal(one.K_.numpy(), ref.K_.numpy())
    two = transform.FmllrDiagGmmAccs(40)
    two.accumulate_from_alignment(tm, am, tm, shifted, feats[utt], ali[utt],
                                  silence_set(), 0.0, two_models=True)
    assert two.beta_ == pytest.approx(one.beta_, rel=1e-5)
    assert not np.allclose(two.K_.numpy(), one.K_.numpy(), rtol=1e-3)
    # Two passes under one model give the one-pass statistics.
    same = transform.FmllrDiagGmmAccs(40)
    same.accumulate_from_alignment(tm, am, tm, am, feats[utt], ali[utt],
                                   silence_set(), 0.0, two_models=True)
    assert np.allclose(same.K_.numpy(), one.K_.numpy(), rtol=1e-4, atol=1e-2)


def test_random_pruning_keeps_the_expected_count(tri3, feats, ali):
    tm, am = tri3
    utt = "spk02_0001"
    exact = transform.FmllrDiagGmmAccs(40)
    exact.accumulate_from_alignment(tm, am, tm, am, feats[utt], ali[utt],
                                    silence_set(), 1.0, two_models=True)
    pruned = transform.FmllrDiagGmmAccs(40)
    pruned.accumulate_from_alignment(tm, am, tm, am, feats[utt], ali[utt],
                                     silence_set(), 1.0, rand_prune=0.3,
                                     two_models=True)
    assert pruned.beta_ == pytest.approx(exact.beta_, rel=0.05)
    assert pruned.beta_ != exact.beta_


def test_pdf_post_and_gpost_forms_agree(tri3, feats, ali):
    tm, am = tri3
    utt = "spk02_0002"
    x = feats[utt]
    post = hmm.AlignmentToPosterior(ali[utt])
    pdf_post = hmm.ConvertPosteriorToPdfs(tm, post)
    a = transform.FmllrDiagGmmAccs(40)
    assert a.accumulate_from_pdf_post(pdf_post, am, x) is None
    gpost = []
    for t, frame in enumerate(pdf_post):
        row = matrix.FloatVector(x.Row(t))
        entries = []
        for pdf, w in frame:
            v = matrix.FloatVector(am.GetPdf(pdf).NumGauss())
            am.GetPdf(pdf).ComponentPosteriors(row, v)
            v.Scale(w)
            entries.append((pdf, v))
        gpost.append(entries)
    b = transform.FmllrDiagGmmAccs(40)
    assert b.accumulate_from_gpost(gpost, am, x) is None
    assert b.beta_ == pytest.approx(a.beta_, rel=1e-6)
    assert np.allclose(b.K_.numpy(), a.K_.numpy(), rtol=1e-5, atol=1e-3)
    empty = transform.FmllrDiagGmmAccs(40)
    empty.accumulate_from_pdf_post([], am, x)
    empty.accumulate_from_gpost([], am, x)
    empty.accumulate_from_alignment(tm, am, tm, am, x, [], silence_set(), 0.0)
    assert empty.beta_ == 0.0 and not empty.K_.numpy().any()


def test_checks_come_before_accumulation(tri3, feats, ali):
    tm, am = tri3
    utt = "spk01_0001"
    x = feats[utt]
    stats = transform.FmllrDiagGmmAccs(40)
    longer = ali[utt] + ali[utt][-1:]
    with pytest.raises(util.KaldiFatalError, match="frames of posteriors for"):
        transform.accumulate_from_alignment(tm, am, x, longer, silence_set(),
                                            stats, 1.0)
    with pytest.raises(util.KaldiFatalError,
                       match=r"pdf id %d .*out of range \[0, %d\)" % (am.NumPdfs(), am.NumPdfs())):
        stats.accumulate_from_pdf_post([[(0, 1.0)], [(am.NumPdfs(), 1.0)]], am, x)
    with pytest.raises(util.KaldiFatalError):
        stats.accumulate_from_alignment(tm, am, tm, am, x,
                                        [tm.NumTransitionIds() + 1],
                                        silence_set(), 1.0)
    with pytest.raises(util.KaldiFatalError, match="posteriors"):
        stats.accumulate_from_gpost([[(0, matrix.FloatVector(3))]], am, x)
    with pytest.raises(util.KaldiFatalError, match="dimension"):
        transform.FmllrDiagGmmAccs(39).accumulate_from_pdf_post([[(0, 1.0)]], am, x)
    assert stats.beta_ == 0.0 and not stats.K_.numpy().any()
    shorter = ali[utt][:20]
    transform.accumulate_from_alignment(tm, am, x, shorter, silence_set(),
                                        stats, 1.0)
    assert stats.beta_ == pytest.approx(20.0)
    with pytest.raises(TypeError):
        stats.accumulate_from_pdf_post([[(0, 1.0)]], None, x)


def test_update_and_compute_transform(tri3, feats, ali):
    stats = speaker_stats(tri3, feats, ali, "spk01")
    unit = matrix.FloatMatrix()
    transform.InitFmllr(40, unit)
    result = stats.Update(options(), unit)
    assert isinstance(result, tuple) and len(result) == 2
    impr, count = result
    assert count == 492 and impr > 0
    assert not np.array_equal(unit.numpy(), np.eye(40, 41))
    with pytest.raises(util.KaldiFatalError, match="You must initialize the fMLLR matrix to a non-singular value"):
        stats.Update(options(), matrix.FloatMatrix(40, 41))
    transform.InitFmllr(40, unit)
    with pytest.raises(util.KaldiFatalError, match="Unknown fMLLR update type"):
        stats.Update(options("mystery"), unit)
    with pytest.raises(TypeError):
        stats.Update(options(), None)
    below = options(min_count=1e6)
    xform, impr, count = stats.compute_transform(tri3[1], below)
    assert impr == 0.0 and count == 492
    assert np.array_equal(xform.numpy(), np.eye(40, 41, dtype=np.float32))
    with pytest.raises(util.KaldiFatalError):
        stats.compute_transform(gmm.AmDiagGmm(), options())  # a 0 x 1 start
    m = transform.compute_fmllr_transform(stats, 40, options())
    assert (m.NumRows(), m.NumCols()) == (40, 41)
    with pytest.raises(TypeError):
        transform.compute_fmllr_transform(stats, tri3[1], options())


def synthetic(dim=5, frames=400, seed=0, update_type="full"):
    """Statistics of frames drawn near a random diagonal GMM, then moved by a
    random affine map, so that the best transform is far from the unit."""
    rng = np.random.default_rng(seed)
    g = gmm.DiagGmm(4, dim)
    means = rng.normal(size=(4, dim))
    g.SetInvVarsAndMeans(fm(0.5 + rng.random((4, dim))), fm(means))
    g.SetWeights(fv(np.full(4, 0.25)))
    g.ComputeGconsts()
    a = rng.normal(size=(dim, dim)) + 3 * np.eye(dim)
    accs = transform.FmllrDiagGmmAccs(dim, options(update_type, 10.0))
    for t in range(frames):
        x = rng.normal(size=dim) + means[t % 4]
        accs.AccumulateForGmm(g, fv(0.5 * a @ x + 0.3), 1.0)
    accs.AccumulateForGmm(g, fv(np.full(dim, 1e3)), 0.0)  # commits the frame
    return accs, g


@pytest.mark.parametrize("update_type", ["full", "diag", "offset", "none"])
def test_update_improvement_is_the_auxiliary_function_change(update_type):
    accs, _ = synthetic(update_type="full")
    xform = matrix.FloatMatrix()
    transform.InitFmllr(5, xform)
    before = transform.FmllrAuxFuncDiagGmm(xform, accs)
    impr, count = accs.Update(options(update_type, 10.0), xform)
    after = transform.FmllrAuxFuncDiagGmm(xform, accs)
    assert impr == pytest.approx(after - before, rel=1e-3, abs=1e-2)
    assert impr >= 0.0 and count == pytest.approx(400, rel=1e-6)
    if update_type != "none":
        assert impr > 1.0
    by_name = matrix.FloatMatrix()
    unit = matrix.FloatMatrix()
    transform.InitFmllr(5, unit)
    transform.InitFmllr(5, by_name)
    again = transform.ComputeFmllrMatrixDiagGmm(unit, accs, update_type, 40, by_name)
    assert again == pytest.approx(impr, rel=1e-5, abs=1e-4)
    assert np.allclose(by_name.numpy(), xform.numpy(), atol=1e-6)


def test_the_three_estimators_order_their_gains():
    accs, _ = synthetic()
    gains = []
    for fn in (transform.ComputeFmllrMatrixDiagGmmOffset,
               transform.ComputeFmllrMatrixDiagGmmDiagonal):
        out, unit = matrix.FloatMatrix(), matrix.FloatMatrix()
        transform.InitFmllr(5, out)
        transform.InitFmllr(5, unit)
        gains.append(fn(unit, accs, out))
    out, unit = matrix.FloatMatrix(), matrix.FloatMatrix()
    transform.InitFmllr(5, out)
    transform.InitFmllr(5, unit)
    gains.append(transform.ComputeFmllrMatrixDiagGmmFull(unit, accs, 40, out))
    assert 0 < gains[0] <= gains[1] <= gains[2]


def test_gradient_matches_finite_differences():
    accs, _ = synthetic()
    rng = np.random.default_rng(5)
    w = np.eye(5, 6) + 0.1 * rng.normal(size=(5, 6))
    grad = matrix.FloatMatrix(5, 6)
    f = transform.FmllrAuxfGradient(fm(w), accs, grad)
    assert f == pytest.approx(transform.FmllrAuxFuncDiagGmm(dm(fm(w).numpy()), accs), rel=1e-6)
    w = fm(w).numpy().astype(np.float64)
    eps = 1e-4
    numeric = np.zeros_like(w)
    for r in range(5):
        for c in range(6):
            plus, minus = w.copy(), w.copy()
            plus[r, c] += eps
            minus[r, c] -= eps
            numeric[r, c] = (transform.FmllrAuxFuncDiagGmm(dm(plus), accs) -
                             transform.FmllrAuxFuncDiagGmm(dm(minus), accs)) / (2 * eps)
    assert np.allclose(grad.numpy(), numeric, rtol=1e-3, atol=1e-2)


def test_aux_function_overloads_by_precision():
    accs, _ = synthetic()
    unit32 = matrix.FloatMatrix()
    transform.InitFmllr(5, unit32)
    unit64 = dm(np.eye(5, 6))
    f32 = transform.FmllrAuxFuncDiagGmm(unit32, accs)
    f64 = transform.FmllrAuxFuncDiagGmm(unit64, accs)
    assert f32 == pytest.approx(f64, rel=1e-6)
    assert f32 == np.float32(f32)  # the first overload returns a float
    # At the unit transform: tr(K) - 1/2 sum_i G_i(i, i), read through the
    # accumulator's statistics part.
    k = accs.K_.numpy()
    assert f64 == pytest.approx(np.trace(k[:, :5]) - 0.5 * _quadratic_at_unit(accs),
                                rel=1e-6)


def _quadratic_at_unit(accs):
    # sum_i G_i(i, i), read back through the unit transform's gradient:
    # grad = beta [I 0] + K - S, with row i of S = row i of G_i.
    grad = matrix.FloatMatrix(5, 6)
    unit = matrix.FloatMatrix()
    transform.InitFmllr(5, unit)
    transform.FmllrAuxfGradient(unit, accs, grad)
    s = accs.beta_ * np.eye(5, 6) + accs.K_.numpy() - grad.numpy()
    return np.trace(s[:, :5])


def test_feature_transform_of_stats_leaves_nothing_to_gain():
    accs, _ = synthetic()
    best, unit = matrix.FloatMatrix(), matrix.FloatMatrix()
    transform.InitFmllr(5, best)
    transform.InitFmllr(5, unit)
    transform.ComputeFmllrMatrixDiagGmmFull(unit, accs, 400, best)
    moved = transform.AffineXformStats(accs)
    assert transform.ApplyFeatureTransformToStats(best, moved) is None
    again = matrix.FloatMatrix()
    transform.InitFmllr(5, again)
    gain = transform.ComputeFmllrMatrixDiagGmmFull(unit, moved, 40, again)
    assert abs(gain) < 1e-5 * accs.beta_
    assert np.allclose(again.numpy(), np.eye(5, 6), atol=1e-3)
    with pytest.raises(util.KaldiFatalError):
        transform.ApplyFeatureTransformToStats(fm(np.ones((2, 2))), moved)


def test_model_transform_of_stats_shifts_the_auxiliary_function():
    accs, _ = synthetic()
    d = 1.0 + 0.1 * np.arange(5)
    b = 0.05 * np.arange(5) - 0.1
    t = np.hstack([np.diag(d), b[:, None]]).astype(np.float32)
    d, b = np.diag(t).astype(np.float64), t[:, 5].astype(np.float64)
    moved = transform.AffineXformStats(accs)
    transform.ApplyModelTransformToStats(fm(t), moved)
    rng = np.random.default_rng(2)
    offsets = []
    for _ in range(3):
        w = np.eye(5, 6) + 0.2 * rng.normal(size=(5, 6))
        composed = d[:, None] * w
        composed[:, 5] += b
        offsets.append(transform.FmllrAuxFuncDiagGmm(dm(composed), accs) -
                       transform.FmllrAuxFuncDiagGmm(dm(w), moved))
    assert np.allclose(offsets, offsets[0], rtol=0, atol=1e-4)
    t[0, 1] = 0.5
    with pytest.raises(util.KaldiFatalError, match="diagonal"):
        transform.ApplyModelTransformToStats(fm(t), moved)


def test_init_fmllr_and_log_det():
    m = matrix.FloatMatrix(7, 2)
    assert transform.InitFmllr(3, m) is None
    assert np.array_equal(m.numpy(), np.eye(3, 4))
    assert transform.ComputeFmllrLogDet(m) == 0.0
    two = fm(np.hstack([2 * np.eye(4), np.ones((4, 1))]))
    assert transform.ComputeFmllrLogDet(two) == pytest.approx(4 * np.log(2), rel=1e-6)
    assert "Initializes the FMLLR matrix" in transform.InitFmllr.__doc__
    view = m.numpy()
    with pytest.raises(BufferError):
        transform.InitFmllr(5, m)
    transform.InitFmllr(3, m)  # the same shape keeps the storage
    del view
    with pytest.raises(TypeError):
        transform.InitFmllr(3, None)


def test_single_frame_calls(tri3):
    accs, g = synthetic()
    x = fv(np.random.default_rng(9).normal(size=5))
    a, b = transform.FmllrDiagGmmAccs(5), transform.FmllrDiagGmmAccs(5)
    la = a.AccumulateForGmm(g, x, 0.7)
    lb = b.AccumulateForGmmPreselect(g, [0, 1, 2, 3], x, 0.7)
    assert la == pytest.approx(lb, abs=1e-4)
    post = matrix.FloatVector(4)
    g.ComponentPosteriors(x, post)
    post.Scale(0.7)
    c, d = transform.FmllrDiagGmmAccs(5), transform.FmllrDiagGmmAccs(5)
    c.AccumulateFromPosteriors(g, x, post)
    d.AccumulateFromPosteriorsPreselect(g, [0, 1, 2, 3], x, post)
    end = fv(np.full(5, 1e3))
    for acc in (a, b, c, d):
        acc.AccumulateForGmm(g, end, 0.0)
    for acc in (b, c, d):
        assert acc.beta_ == pytest.approx(a.beta_, rel=1e-6)
        assert np.allclose(acc.K_.numpy(), a.K_.numpy(), rtol=1e-5, atol=1e-6)
    for bad in ([0, 4], [-1]):
        with pytest.raises(util.KaldiFatalError, match="out of range"):
            a.AccumulateForGmmPreselect(g, bad, x, 1.0)
    with pytest.raises(util.KaldiFatalError, match="out of range"):
        a.AccumulateFromPosteriorsPreselect(g, [7], x, fv([1.0]))
    with pytest.raises(util.KaldiFatalError):
        a.AccumulateForGmm(g, fv(np.ones(4)), 1.0)


@pytest.mark.parametrize("binary", [True, False])
def test_accumulator_read_write(tmp_path, binary):
    accs, g = synthetic()
    data = write_bytes(tmp_path, accs.Write, binary)
    back = transform.FmllrDiagGmmAccs()
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, False))
    assert back.Dim() == 5 and back.beta_ == pytest.approx(accs.beta_)
    back.AccumulateForGmm(g, fv(np.ones(5)), 1.0)  # the frame buffer was sized
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, True))
    assert back.beta_ == pytest.approx(2 * accs.beta_, rel=1e-6)


def test_accumulation_releases_the_interpreter_lock(tri3, feats, ali):
    tm, am = tri3
    many = [(feats[u], ali[u]) for u in sorted(feats)] * 3
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    th = threading.Thread(target=tick)
    th.start()
    stats = transform.FmllrDiagGmmAccs(40)
    time.sleep(0.01)
    start = time.perf_counter()
    for x, a in many:
        transform.accumulate_from_alignment(tm, am, x, a, silence_set(), stats,
                                            0.0, two_models=True)
    end = time.perf_counter()
    done.set()
    th.join()
    assert sum(start < t < end for t in ticks) >= 5


def test_two_speakers_in_two_threads_give_the_single_thread_result(tri3, feats, ali):
    results = {}

    def run(spk):
        results[spk] = speaker_stats(tri3, feats, ali, spk)

    threads = [threading.Thread(target=run, args=(s,)) for s in ("spk01", "spk02")]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for spk in ("spk01", "spk02"):
        alone = speaker_stats(tri3, feats, ali, spk)
        assert np.array_equal(results[spk].K_.numpy(), alone.K_.numpy())


def test_inner_update_sets_one_row_to_its_optimum():
    accs, _ = synthetic()
    w = np.eye(5, 6)
    before = transform.FmllrAuxFuncDiagGmm(dm(w), accs)
    k = accs.K_
    for row in range(5):
        inv_g = np.linalg.inv(accs.G_[row].numpy())
        t = dm(w)
        krow = matrix.DoubleVector()
        krow.from_numpy(k.numpy()[row])
        assert transform.FmllrInnerUpdate(dm(np.tril(inv_g)), krow, accs.beta_,
                                          row, t) is None
        changed = np.any(t.numpy() != w, axis=1)
        assert list(changed) == [r == row for r in range(5)]
        after = transform.FmllrAuxFuncDiagGmm(t, accs)
        assert after > before
        w = t.numpy().copy()
        before = after
    # The row-by-row passes of the full estimate are the same updates.
    full, unit = matrix.FloatMatrix(), matrix.FloatMatrix()
    transform.InitFmllr(5, full)
    transform.InitFmllr(5, unit)
    transform.ComputeFmllrMatrixDiagGmmFull(unit, accs, 1, full)
    assert np.allclose(full.numpy(), w, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("row", [-1, 5])
def test_inner_update_refuses_a_row_out_of_range(row):
    t = dm(np.eye(5, 6))
    k = matrix.DoubleVector(6)
    with pytest.raises(util.KaldiFatalError,
                       match=r"row %d out of range \[0, 5\)" % row):
        transform.FmllrInnerUpdate(dm(np.eye(6)), k, 10.0, row, t)
    with pytest.raises(util.KaldiFatalError, match="square"):
        transform.FmllrInnerUpdate(dm(np.eye(6, 5)), k, 10.0, 0, t)
    assert np.array_equal(t.numpy(), np.eye(5, 6))


def test_statistics_from_full_covariance_accumulators():
    accs, g = synthetic()
    rng = np.random.default_rng(11)
    full = gmm.AccumFullGmm(4, 5, gmm.kGmmAll)
    direct = transform.FmllrDiagGmmAccs(5)
    post = matrix.FloatVector(4)
    for _ in range(100):
        x = fv(rng.normal(size=5))
        g.ComponentPosteriors(x, post)
        full.AccumulateFromPosteriors(x, post)
        direct.AccumulateFromPosteriors(g, x, post)
    direct.AccumulateForGmm(g, fv(np.full(5, 1e3)), 0.0)
    derived = transform.FmllrDiagGmmAccs(g, full)
    assert derived.Dim() == 5 and derived.beta_ == pytest.approx(direct.beta_, rel=1e-6)
    assert np.allclose(derived.K_.numpy(), direct.K_.numpy(), rtol=1e-5, atol=1e-6)
    for a, b in zip(derived.G_, direct.G_):
        assert np.allclose(a.numpy(), b.numpy(), rtol=1e-5, atol=1e-5)
    with pytest.raises(util.KaldiFatalError):
        transform.FmllrDiagGmmAccs(g, gmm.AccumFullGmm(3, 5, gmm.kGmmAll))
    with pytest.raises(util.KaldiFatalError, match="means and variances"):
        transform.FmllrDiagGmmAccs(g, gmm.AccumFullGmm(4, 5, gmm.kGmmMeans))


def lattice_of(alignments_and_costs):
    """A Lattice whose paths are the given alignments, each a chain of arcs
    from state 0 to a shared final state, graph cost on its first arc."""
    from _zemba import fstext, lat
    LW = fstext.LatticeWeight
    L = lat.Lattice()
    start, final = L.AddState(), L.AddState()
    L.SetStart(start)
    L.SetFinal(final, LW(0, 0))
    for alignment, cost in alignments_and_costs:
        s = start
        for i, tid in enumerate(alignment):
            t = final if i + 1 == len(alignment) else L.AddState()
            L.AddArc(s, lat.LatticeArc(tid, 0, LW(cost if i == 0 else 0, 0),
                                       t))
            s = t
    return L


def test_lattice_accumulation_is_the_posterior_weighted_alignments(tri3,
                                                                   feats, ali):
    tm, am = tri3
    utt = "spk01_0001"
    x, a1 = feats[utt], ali[utt]
    a2 = ali["spk01_0002"][:len(a1)]
    a2 += a1[len(a2):]
    p = 0.7
    lattice = lattice_of([(a1, -np.log(p)), (a2, -np.log(1 - p))])
    lattice.TopSort()
    from_lat = transform.FmllrDiagGmmAccs(40)
    assert from_lat.accumulate_from_lattice(
        tm, am, tm, am, x, lattice, silence_set(), 0.0) is None
    parts = []
    for alignment in (a1, a2):
        s = transform.FmllrDiagGmmAccs(40)
        s.accumulate_from_alignment(tm, am, tm, am, x, alignment,
                                    silence_set(), 0.0)
        parts.append(s)
    assert from_lat.beta_ == pytest.approx(
        p * parts[0].beta_ + (1 - p) * parts[1].beta_, rel=1e-5)
    expected = p * parts[0].K_.numpy() + (1 - p) * parts[1].K_.numpy()
    assert np.allclose(from_lat.K_.numpy(), expected, rtol=1e-4, atol=1e-2)
    # One path is the alignment itself; with two_models false the
    # accumulation model is am_gmm, not alignment_am_gmm.
    one = transform.FmllrDiagGmmAccs(40)
    one.accumulate_from_lattice(tm, model("tri3_final.mdl")[1], tm, am, x,
                                lattice_of([(a1, 0.0)]), silence_set(), 0.0)
    assert np.allclose(one.K_.numpy(), parts[0].K_.numpy(), rtol=1e-5,
                       atol=1e-3)


def test_lattice_accumulation_scales_and_sorts_in_place(tri3, feats, ali):
    tm, am = tri3
    utt = "spk01_0001"
    x, a1 = feats[utt], ali[utt]
    L = lattice_of([(a1, 3.0)])
    stats = transform.FmllrDiagGmmAccs(40)
    # Built with the final state second: not top-sorted, so it is sorted.
    assert not L.Properties(0x0000004000000000, False)
    stats.accumulate_from_lattice(tm, am, tm, am, x, L, silence_set(), 0.0)
    assert L.Properties(0x0000004000000000, False)
    from _zemba import lat
    it = lat.LatticeArcIterator(L, L.Start())
    assert it.Value().weight.Value1() == 3.0
    stats.accumulate_from_lattice(tm, am, tm, am, x, L, silence_set(), 0.0,
                                  lm_scale=0.5)
    it = lat.LatticeArcIterator(L, L.Start())
    assert it.Value().weight.Value1() == 1.5
    ref = transform.FmllrDiagGmmAccs(40)
    ref.accumulate_from_alignment(tm, am, tm, am, x, a1, silence_set(), 0.0)
    assert stats.beta_ == pytest.approx(2 * ref.beta_)


def test_a_cyclic_lattice_raises_before_accumulating(tri3, feats, ali):
    from _zemba import fstext, lat
    tm, am = tri3
    utt = "spk01_0001"
    L = lattice_of([(ali[utt], 0.0)])
    L.AddArc(1, lat.LatticeArc(ali[utt][0], 0, fstext.LatticeWeight(1, 0),
                               L.Start()))
    stats = transform.FmllrDiagGmmAccs(40)
    with pytest.raises(util.KaldiFatalError,
                       match="Cycles detected in lattice."):
        stats.accumulate_from_lattice(tm, am, tm, am, feats[utt], L,
                                      silence_set(), 0.0, acoustic_scale=0.5)
    assert stats.beta_ == 0.0 and not stats.K_.numpy().any()
    with pytest.raises(TypeError):
        stats.accumulate_from_lattice(tm, am, tm, am, feats[utt], None,
                                      silence_set(), 0.0)
