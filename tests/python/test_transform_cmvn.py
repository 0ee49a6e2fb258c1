"""CMVN statistics and their application (calculate_cmvn, apply_cmvn and the
toolkit's routines) and apply_transform, against the toolkit's files."""
import threading
import time

import numpy as np
import pytest

from _zemba import matrix, transform, util
from transform_data import (dm, double_matrices, fm, fv, lda_input_spliced,
                            matrices, path, read_matrix)

MFCC = ("pitch", "mfcc_default.ark")
STATS = ("matrix", "double_binary.ark")  # compute-cmvn-stats per utterance


def reader(*parts):
    return util.RandomAccessBaseFloatMatrixReader("ark:" + path(*parts))


def test_per_utterance_stats_are_compute_cmvn_stats():
    feats = reader(*MFCC)
    golden = double_matrices(*STATS)
    assert len(golden) == 6
    for key, expected in golden:
        stats, done, missing = transform.calculate_cmvn([key], feats)
        assert (done, missing) == (1, 0)
        assert isinstance(stats, matrix.DoubleMatrix)
        assert np.allclose(stats.numpy(), expected.numpy(), rtol=1e-12, atol=0)
    text = double_matrices("feat", "cmvn_stats_per_utt.txt")
    for (_, a), (_, b) in zip(text, golden):
        assert np.allclose(a.numpy(), b.numpy(), rtol=1e-6)


@pytest.mark.parametrize("norm_vars, golden", [(False, "mfcc_cmn.txt"),
                                               (True, "mfcc_cmvn.txt")])
def test_apply_cmvn_gives_apply_cmvns_features(norm_vars, golden):
    stats = dict(double_matrices(*STATS))
    expected = dict(matrices("transform", golden))
    for key, feats in matrices(*MFCC):
        before = feats.numpy().copy()
        out = transform.apply_cmvn(feats, stats[key], norm_vars=norm_vars)
        assert np.allclose(out.numpy(), expected[key].numpy(), rtol=1e-4,
                           atol=1e-3)
        assert np.array_equal(feats.numpy(), before)
        back = transform.apply_cmvn(out, stats[key], reverse=True,
                                    norm_vars=norm_vars)
        assert np.allclose(back.numpy(), before, rtol=1e-4, atol=1e-3)
        copy = matrix.FloatMatrix(out)
        transform.ApplyCmvnReverse(stats[key], norm_vars, copy)
        assert np.array_equal(copy.numpy(), back.numpy())




@pytest.fixture
def two_utterances(tmp_path):
    rng = np.random.default_rng(0)
    a, b = rng.normal(size=(10, 13)), rng.normal(size=(20, 13))
    c = rng.normal(size=(5, 7))
    p = str(tmp_path / "feats.ark")
    w = util.BaseFloatMatrixWriter("ark:" + p)
    for key, x in (("a", a), ("b", b), ("c", c)):
        w.Write(key, fm(x))
    w.Close()
    return util.RandomAccessBaseFloatMatrixReader("ark:" + p), a, b


def test_calculate_cmvn_cases(two_utterances):
    feats, a, b = two_utterances
    empty, done, missing = transform.calculate_cmvn([], feats)
    assert (empty.NumRows(), empty.NumCols(), done, missing) == (0, 0, 0, 0)
    none, done, missing = transform.calculate_cmvn(["x", "y"], feats)
    assert (none.NumRows(), done, missing) == (0, 0, 2)
    stats, done, missing = transform.calculate_cmvn(["a", "b"], feats)
    s = stats.numpy()
    assert s.shape == (2, 14) and (done, missing) == (2, 0)
    assert s[0, 13] == 30.0 and s[1, 13] == 0.0
    both = np.vstack([a, b]).astype(np.float32).astype(np.float64)
    assert np.allclose(s[0, :13], both.sum(0)) and np.allclose(s[1, :13], (both ** 2).sum(0))
    twice, done, missing = transform.calculate_cmvn(["a", "a", "b"], feats)
    assert (done, missing) == (3, 0) and twice.numpy()[0, 13] == 40.0
    one, done, missing = transform.calculate_cmvn(["a", "zz"], feats)
    alone, _, _ = transform.calculate_cmvn(["a"], feats)
    assert (done, missing) == (1, 1)
    assert np.array_equal(one.numpy(), alone.numpy())


def test_calculate_cmvn_refuses_another_dimension_and_bad_input(two_utterances):
    feats, _, _ = two_utterances
    with pytest.raises(util.KaldiFatalError,
                       match="utterance c have dimension 7.*a .*dimension 13"):
        transform.calculate_cmvn(["a", "c"], feats)
    with pytest.raises(TypeError):
        transform.calculate_cmvn("a", feats)  # a str is not a list of ids
    with pytest.raises(util.KaldiFatalError):
        transform.calculate_cmvn(["not a key"], feats)
    with pytest.raises(TypeError):
        transform.calculate_cmvn(["a"], None)


def test_accumulation_forms_agree():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(6, 3)).astype(np.float32)
    whole = matrix.DoubleMatrix()
    transform.InitCmvnStats(3, whole)
    assert whole.NumRows() == 2 and whole.NumCols() == 4
    transform.AccCmvnStats(fm(x), None, whole)
    frames = matrix.DoubleMatrix(2, 4)
    for row in x:
        transform.AccCmvnStats(fv(row), 1.0, frames)
    assert np.allclose(whole.numpy(), frames.numpy())
    weighted = matrix.DoubleMatrix(2, 4)
    w = np.array([1, 0, 2, 0, 1, 0.5], dtype=np.float32)
    transform.AccCmvnStats(fm(x), fv(w), weighted)
    assert weighted.numpy()[0, 3] == pytest.approx(w.sum())
    assert np.allclose(weighted.numpy()[0, :3], (w[:, None] * x).sum(0), rtol=1e-6)
    with pytest.raises(util.KaldiFatalError):
        transform.AccCmvnStats(fm(x), fv(w[:3]), weighted)
    with pytest.raises(TypeError):
        transform.AccCmvnStats(fm(x), None, None)
    with pytest.raises(TypeError):
        transform.InitCmvnStats(3, None)
    view = whole.numpy()
    with pytest.raises(BufferError):
        transform.InitCmvnStats(5, whole)
    del view


def test_apply_cmvn_refuses_statistics_that_do_not_fit():
    stats = dm(np.ones((2, 5)) * [[1, 1, 1, 1, 10], [1, 1, 1, 1, 0]])
    feats = fm(np.ones((3, 3)))
    for call in (lambda: transform.apply_cmvn(feats, stats),
                 lambda: transform.ApplyCmvn(stats, False, feats)):
        with pytest.raises(util.KaldiFatalError,
                           match="Dim mismatch: cmvn 2x5, feats 3x3"):
            call()
    mean_only = dm([[3.0, 6.0, 3.0]])
    out = transform.apply_cmvn(fm([[1.0, 2.0]]), mean_only)
    assert np.allclose(out.numpy(), [[0.0, 0.0]])
    with pytest.raises(util.KaldiFatalError, match="variance normalization"):
        transform.apply_cmvn(fm([[1.0, 2.0]]), mean_only, norm_vars=True)


def test_fake_stats_turn_normalization_off():
    stats = dm([[4.0, 8.0, 2.0], [10.0, 40.0, 0.0]])
    transform.FakeStatsForSomeDims([1], stats)
    feats = fm([[5.0, 7.0]])
    out = transform.apply_cmvn(feats, stats, norm_vars=True)
    assert out.numpy()[0, 1] == pytest.approx(7.0)
    assert out.numpy()[0, 0] != 5.0


def test_lda_input_features_are_transform_feats_output(tmp_path):
    lda = read_matrix("transform", "final.mat")
    with open(path("transform", "final.mat"), "rb") as f:
        original = f.read()
    p = str(tmp_path / "final.mat")
    out = util.Output(p, True)
    lda.Write(out.Stream(), True)
    assert out.Close()
    assert open(p, "rb").read() == original
    golden = dict(matrices("transform", "lda_input_feats.txt"))
    spliced = lda_input_spliced()
    assert len(spliced) == 6
    for key, x in spliced:
        assert x.NumCols() == 117
        y = transform.apply_transform(x, lda)
        assert np.allclose(y.numpy(), golden[key].numpy(), rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("cols", [5, 6])
def test_apply_transform_is_the_affine_product(cols):
    rng = np.random.default_rng(cols)
    x = rng.normal(size=(7, 5)).astype(np.float32)
    t = rng.normal(size=(3, cols)).astype(np.float32)
    out = transform.apply_transform(fm(x), fm(t))
    expected = x @ t[:, :5].T + (t[:, 5] if cols == 6 else 0)
    assert np.allclose(out.numpy(), expected, rtol=1e-5, atol=1e-5)
    # No frames: the empty matrix (a 0-row matrix has no columns either).
    empty = transform.apply_transform(matrix.FloatMatrix(), fm(np.ones((3, 1))))
    assert (empty.NumRows(), empty.NumCols()) == (0, 0)


def test_apply_transform_refuses_other_widths():
    x = fm(np.ones((4, 5)))
    with pytest.raises(util.KaldiFatalError,
                       match=r"Transform matrix has bad dimension 3x7 versus "
                             r"feat dim 5.*b-is-affine"):
        transform.apply_transform(x, fm(np.ones((3, 7))))
    with pytest.raises(util.KaldiFatalError, match="3x4 versus feat dim 5$"):
        transform.apply_transform(x, fm(np.ones((3, 4))))


def test_apply_transform_releases_the_interpreter_lock():
    x = fm(np.random.default_rng(0).normal(size=(20000, 117)))
    t = read_matrix("transform", "final.mat")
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
    for _ in range(5):
        transform.apply_transform(x, t)
    end = time.perf_counter()
    done.set()
    th.join()
    assert sum(start < s < end for s in ticks) >= 3
