"""LdaEstimateOptions and LdaEstimate: acc-lda's statistics and est-lda's
matrices from the recipe's files, the LDA conditions on random data, Add,
reading and pickling."""
import pickle
import threading

import numpy as np
import pytest

from _zemba import matrix, transform, util
from transform_data import (alignments, fm, fv, lda_input_spliced, path,
                            read_bytes, read_matrix, silence_set, trans_model,
                            write_bytes)


def golden_accs():
    lda = transform.LdaEstimate()
    inp = util.Input()
    assert inp.Open(path("transform", "lda.acc"), True) == [True, False]
    lda.Read(inp.Stream(), False, False)
    return lda


@pytest.fixture(scope="module")
def accumulated():
    tm = trans_model("mono_final.mdl")
    ali = alignments("hmm", "mono_ali.txt")
    lda = transform.LdaEstimate()
    lda.Init(67, 117)
    sil = silence_set()
    for key, feats in lda_input_spliced():
        lda.acc_lda(tm, ali[key], feats, sil, rand_prune=0.0,
                    silence_weight=0.0)
    return lda


def test_options_defaults_and_fields():
    o = transform.LdaEstimateOptions()
    assert (o.remove_offset, o.dim, o.allow_large_dim, o.within_class_factor) == \
        (False, 40, False, 1.0)
    o.dim = 30
    o.within_class_factor = 0.2
    assert o.dim == 30 and o.within_class_factor == 0.20000000298023224


def test_new_and_initialised_accumulators():
    lda = transform.LdaEstimate()
    assert (lda.NumClasses(), lda.Dim(), lda.TotCount()) == (0, 0, 0.0)
    lda.Init(3, 5)
    assert (lda.NumClasses(), lda.Dim()) == (3, 5)
    lda.Accumulate(fv(np.ones(5)), 2)
    assert lda.TotCount() == 1.0
    lda.Accumulate(fv(np.ones(5)), 0, weight=0.5)
    lda.Scale(2.0)
    assert lda.TotCount() == 3.0
    lda.ZeroAccumulators()
    assert lda.TotCount() == 0.0
    with pytest.raises(util.KaldiFatalError, match="class 3 out of range"):
        lda.Accumulate(fv(np.ones(5)), 3)
    with pytest.raises(util.KaldiFatalError, match="dimension 4"):
        lda.Accumulate(fv(np.ones(4)), 0)


def test_acc_lda_statistics_match_acc_lda(accumulated, tmp_path):
    golden = golden_accs()
    assert accumulated.TotCount() == golden.TotCount() == 1058.0
    mine = write_bytes(tmp_path, accumulated.Write, False).split()
    theirs = write_bytes(tmp_path, golden.Write, False, "g").split()
    assert len(mine) == len(theirs) > 7000
    numbers = [(float(a), float(b)) for a, b in zip(mine, theirs)
               if not a.startswith(b"<") and a not in (b"[", b"]")]
    a, b = np.array(numbers).T
    assert np.allclose(a, b, rtol=1e-6, atol=1e-6 * np.abs(b).max())
    # Written back, the toolkit's file gives its own bytes.
    with open(path("transform", "lda.acc"), "rb") as f:
        assert write_bytes(tmp_path, golden.Write, False, "t") == f.read()


def test_binary_statistics_read_back_to_the_same_bytes(accumulated, tmp_path):
    data = write_bytes(tmp_path, accumulated.Write, True)
    back = transform.LdaEstimate()
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, False))
    assert write_bytes(tmp_path, back.Write, True, "again") == data
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, True))
    assert back.TotCount() == 2 * accumulated.TotCount()


def up_to_sign(a, b):
    return np.sign(np.sum(a * b, axis=1, keepdims=True)) * a


def test_estimate_matches_est_lda():
    golden = golden_accs()
    M, Mfull = golden.estimate(transform.LdaEstimateOptions())
    expected = read_matrix("transform", "lda.mat").numpy()
    full = read_matrix("transform", "lda_full.mat").numpy()
    assert M.numpy().shape == (40, 117) and Mfull.numpy().shape == (117, 117)
    m = M.numpy()
    assert np.allclose(up_to_sign(m, expected), expected, rtol=1e-3, atol=1e-4)
    # 57 classes hold data: rows past the 56th belong to zero singular values.
    f = Mfull.numpy()[:56]
    assert np.allclose(up_to_sign(f, full[:56]), full[:56], rtol=1e-3, atol=1e-4)
    M2, Mfull2 = matrix.FloatMatrix(), matrix.FloatMatrix(3, 3)
    golden.Estimate(transform.LdaEstimateOptions(), M2, Mfull2)
    assert np.array_equal(M2.numpy(), m) and np.array_equal(Mfull2.numpy(), Mfull.numpy())
    M3 = matrix.FloatMatrix()
    golden.Estimate(transform.LdaEstimateOptions(), M3)
    golden.Estimate(transform.LdaEstimateOptions(), M3, None)
    assert np.array_equal(M3.numpy(), m)
    assert golden.TotCount() == 1058.0  # estimating changed nothing


def test_estimate_of_the_accumulated_statistics(accumulated):
    M, _ = accumulated.estimate(transform.LdaEstimateOptions())
    expected = read_matrix("transform", "lda.mat").numpy()
    assert np.allclose(up_to_sign(M.numpy(), expected), expected, rtol=1e-3,
                       atol=1e-3)


@pytest.mark.parametrize("dim, allow, message", [
    (67, False, "not below the number of classes"),
    (118, True, "must be in"),
    (0, False, "must be in"),
])
def test_estimate_refuses_dimensions(dim, allow, message):
    lda = golden_accs()
    o = transform.LdaEstimateOptions()
    o.dim, o.allow_large_dim = dim, allow
    with pytest.raises(util.KaldiFatalError, match=message):
        lda.estimate(o)
    with pytest.raises(TypeError):
        lda.Estimate(o, None)


def random_lda(seed=0, dim=4, classes=6, frames=3000):
    rng = np.random.default_rng(seed)
    centres = 3 * rng.normal(size=(classes, dim))
    x = rng.normal(size=(frames, dim)) * [2, 1, 1, 1] + centres[np.arange(frames) % classes]
    x = x.astype(np.float32)
    lda = transform.LdaEstimate()
    lda.Init(classes, dim)
    for t in range(frames):
        lda.Accumulate(fv(x[t]), t % classes)
    return lda, x, np.arange(frames) % classes


def scatters(y, labels):
    mean = y.mean(0)
    within = np.zeros((y.shape[1],) * 2)
    between = np.zeros_like(within)
    for c in np.unique(labels):
        yc = y[labels == c]
        d = yc - yc.mean(0)
        within += d.T @ d
        between += len(yc) * np.outer(yc.mean(0) - mean, yc.mean(0) - mean)
    return within / len(y), between / len(y)


def test_lda_whitens_within_and_diagonalises_between():
    lda, x, labels = random_lda()
    o = transform.LdaEstimateOptions()
    o.dim = 3
    M, Mfull = lda.estimate(o)
    y = x.astype(np.float64) @ Mfull.numpy().astype(np.float64).T
    within, between = scatters(y, labels)
    assert np.allclose(within, np.eye(4), atol=1e-3)
    assert np.allclose(between, np.diag(np.diag(between)), atol=1e-3)
    assert np.all(np.diff(np.diag(between)) <= 0)
    assert np.array_equal(M.numpy(), Mfull.numpy()[:3])


def test_remove_offset_and_within_class_factor():
    lda, x, _ = random_lda(1)
    o = transform.LdaEstimateOptions()
    o.dim, o.remove_offset = 3, True
    M, Mfull = lda.estimate(o)
    assert M.NumCols() == 5 and Mfull.NumCols() == 5
    y = x.astype(np.float64) @ M.numpy()[:, :4].T + M.numpy()[:, 4]
    assert np.allclose(y.mean(0), 0, atol=1e-3)
    o.remove_offset, o.within_class_factor = False, 0.5
    scaled, _ = lda.estimate(o)
    o.within_class_factor = 1.0
    plain, _ = lda.estimate(o)
    ratio = np.linalg.norm(scaled.numpy(), axis=1) / np.linalg.norm(plain.numpy(), axis=1)
    assert np.all(ratio < 1.0) and np.all(ratio > 0.7)


def test_add_sums_and_add_self_doubles():
    a, _, _ = random_lda(2)
    b, _, _ = random_lda(3)
    count_a, count_b = a.TotCount(), b.TotCount()
    a.Add(b)
    assert a.TotCount() == count_a + count_b and b.TotCount() == count_b
    a.Add(a)
    assert a.TotCount() == 2 * (count_a + count_b)
    small = transform.LdaEstimate()
    small.Init(3, 5)
    with pytest.raises(util.KaldiFatalError,
                       match="LdaEstimate::Read, dimension or classes count mismatch"):
        a.Add(small)
    assert a.TotCount() == 2 * (count_a + count_b)
    empty = transform.LdaEstimate()
    empty.Add(b)
    assert (empty.NumClasses(), empty.Dim(), empty.TotCount()) == (6, 4, count_b)


def test_pickling():
    a, _, _ = random_lda(4)
    state = a.__getstate__()
    assert isinstance(state, tuple) and len(state) == 1 and isinstance(state[0], bytes)
    b = pickle.loads(pickle.dumps(a))
    assert (b.NumClasses(), b.Dim(), b.TotCount()) == (a.NumClasses(), a.Dim(), a.TotCount())
    # The serialisation holds single-precision statistics.
    assert np.allclose(b.estimate(_opts(3))[0].numpy(),
                       a.estimate(_opts(3))[0].numpy(), rtol=1e-5, atol=1e-6)
    c = transform.LdaEstimate.__new__(transform.LdaEstimate)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        c.__setstate__((state[0], state[0]))
    with pytest.raises(RuntimeError, match="Invalid state!"):
        c.__setstate__(())
    with pytest.raises(util.KaldiFatalError):
        c.__setstate__((state[0][:len(state[0]) // 2],))
    with pytest.raises(TypeError):
        c.__setstate__([state[0]])


def _opts(dim):
    o = transform.LdaEstimateOptions()
    o.dim = dim
    return o


@pytest.mark.parametrize("binary", [True, False])
def test_read_refuses_damaged_streams_and_leaves_the_statistics(tmp_path, binary):
    a, _, _ = random_lda(5)
    data = write_bytes(tmp_path, a.Write, binary)
    before = a.TotCount()
    header = 2 if binary else 0
    for bad in [data[:len(data) // 2], data[:header] + data[header:].replace(b"<FIRST_ACCS>", b"<FIRST_ACCX>")]:
        with pytest.raises(util.KaldiFatalError):
            read_bytes(tmp_path, bad, lambda s, b: a.Read(s, b, True))
        assert a.TotCount() == before


def test_acc_lda_frames_silence_and_pruning():
    tm = trans_model("mono_final.mdl")
    ali = alignments("hmm", "mono_ali.txt")
    key, feats = lda_input_spliced()[0]
    sil = silence_set()
    n = feats.NumRows()
    lda = transform.LdaEstimate()
    lda.Init(tm.NumPdfs(), 117)
    lda.acc_lda(tm, ali[key], feats, sil, silence_weight=1.0)
    assert lda.TotCount() == n
    # A longer alignment uses the frames both have; a shorter one its own.
    lda.acc_lda(tm, ali[key] + ali[key][-1:] * 5, feats, sil, silence_weight=1.0)
    assert lda.TotCount() == 2 * n
    lda.acc_lda(tm, ali[key][:10], feats, sil, silence_weight=1.0)
    assert lda.TotCount() == 2 * n + 10
    # Only silence with weight 0: nothing.
    phones = [tm.TransitionIdToPhone(t) for t in ali[key]]
    silent = [t for t, p in zip(ali[key], phones) if p <= 10][:20]
    before = lda.TotCount()
    lda.acc_lda(tm, silent, feats, sil)
    assert lda.TotCount() == before
    # Weights 1 against a threshold 0.5 draw nothing and keep the weights.
    lda.acc_lda(tm, ali[key], feats, sil, rand_prune=0.5, silence_weight=1.0)
    assert lda.TotCount() == before + n


def test_acc_lda_refuses_ids_and_shapes_before_accumulating():
    tm = trans_model("mono_final.mdl")
    ali = alignments("hmm", "mono_ali.txt")
    key, feats = lda_input_spliced()[0]
    lda = transform.LdaEstimate()
    lda.Init(10, 117)  # fewer classes than the model has pdfs
    with pytest.raises(util.KaldiFatalError, match=r"pdf id \d+ .*out of range \[0, 10\)"):
        lda.acc_lda(tm, ali[key], feats, silence_set(), silence_weight=1.0)
    assert lda.TotCount() == 0.0
    lda.Init(tm.NumPdfs(), 117)
    with pytest.raises(util.KaldiFatalError):
        lda.acc_lda(tm, [tm.NumTransitionIds() + 1], feats, silence_set())
    wrong = transform.LdaEstimate()
    wrong.Init(tm.NumPdfs(), 39)
    with pytest.raises(util.KaldiFatalError, match="dimension 117"):
        wrong.acc_lda(tm, ali[key], feats, silence_set(), silence_weight=1.0)
    assert wrong.TotCount() == 0.0
    with pytest.raises(TypeError):
        lda.acc_lda(None, ali[key], feats, silence_set())


def test_acc_lda_releases_the_interpreter_lock():
    tm = trans_model("mono_final.mdl")
    ali = alignments("hmm", "mono_ali.txt")
    spliced = lda_input_spliced()
    lda = transform.LdaEstimate()
    lda.Init(tm.NumPdfs(), 117)
    sil = silence_set()
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    th = threading.Thread(target=spin)
    th.start()
    seen = []
    for _ in range(4):
        for key, feats in spliced:
            before = counter[0]
            lda.acc_lda(tm, ali[key], feats, sil, silence_weight=1.0)
            seen.append(counter[0] - before)
    stop.set()
    th.join()
    assert sum(seen) > 0
