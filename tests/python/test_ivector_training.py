"""IvectorExtractorStatsOptions, IvectorExtractorEstimationOptions and
IvectorExtractorStats: the figures of the toolkit's training programs on the
golden utterances, the statistics' pickling and file forms, and the lock
release of accumulation."""
import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from _zemba import gmm, ivector, matrix, util
from ivector_data import (extractor, fmat, longest_gap_fraction, read_from, ubm,
                          utterances, write_bytes)


def accumulate(ext, opts=None):
    stats = ivector.IvectorExtractorStats(
        ext, opts or ivector.IvectorExtractorStatsOptions())
    for _, feats, post in utterances():
        stats.AccStatsForUtterance(ext, feats, post)
    return stats


def estimation(threads=1):
    opts = ivector.IvectorExtractorEstimationOptions()
    opts.gaussian_min_count = 0.1
    opts.num_threads = threads
    return opts


def gamma_of(stats, tmp_path):
    text = write_bytes(stats, False, str(tmp_path)).decode()
    body = text.split("<gamma>")[1].split("]")[0].replace("[", " ")
    return np.array(body.split(), dtype=np.float64)


@pytest.mark.parametrize("cls, fields, defaults", [
    (ivector.IvectorExtractorStatsOptions,
     ("update_variances", "compute_auxf", "num_samples_for_weights", "cache_size"),
     (True, True, 10, 100)),
    (ivector.IvectorExtractorEstimationOptions,
     ("variance_floor_factor", "gaussian_min_count", "num_threads", "diagonalize"),
     (0.1, 100.0, 1, True)),
])
def test_option_records(cls, fields, defaults):
    o = cls()
    assert tuple(getattr(o, f) for f in fields) == defaults
    assert o.__getstate__() == defaults
    back = pickle.loads(pickle.dumps(o))
    assert back.__getstate__() == defaults
    for bad in (defaults[:3], defaults + (1,)):
        with pytest.raises(RuntimeError, match="^Invalid state!$"):
            cls.__new__(cls).__setstate__(bad)
    with pytest.raises(TypeError):
        cls.__new__(cls).__setstate__(list(defaults))


def test_threads_pickle():
    o = ivector.IvectorExtractorEstimationOptions()
    o.num_threads = 4
    assert pickle.loads(pickle.dumps(o)).__getstate__() == (0.1, 100.0, 4, True)


def test_training_figures_of_the_toolkit_programs():
    ext = extractor()
    stats = accumulate(ext)
    assert stats.AuxfPerFrame() == pytest.approx(-2498.77, rel=1e-3)
    # Straight after accumulating: the cached statistics are added in (the
    # toolkit's update alone would give 2990.64 here).
    impr = stats.Update(estimation(), ext)
    assert impr == pytest.approx(2476.84, rel=1e-3)
    again = accumulate(ext)
    assert again.AuxfPerFrame() == pytest.approx(-21.5084, rel=1e-3)


def test_update_procedure_and_threads(tmp_path):
    stats = accumulate(extractor())
    one, four, proc = extractor(), extractor(), extractor()
    a = stats.Update(estimation(1), one)
    b = stats.Update(estimation(4), four)
    assert a == b
    assert stats.update(proc, gaussian_min_count=0.1, num_threads=3) is None
    data = write_bytes(one, True, str(tmp_path))
    assert write_bytes(four, True, str(tmp_path)) == data
    assert write_bytes(proc, True, str(tmp_path)) == data
    assert stats.update.__doc__.strip().endswith(
        "Returns the objf improvement per frame.")
    with pytest.raises(TypeError):
        stats.update(None)
    with pytest.raises(TypeError):
        stats.Update(estimation(), None)
    # The default minimum count (100) leaves no Gaussian to update the
    # variances of these 141 frames from.
    with pytest.raises(util.KaldiFatalError, match="gaussian_min_count"):
        stats.update(extractor())


def test_pickle_bytes_are_the_write_bytes(tmp_path):
    stats = accumulate(extractor())
    state = stats.__getstate__()  # flushes the cached statistics
    assert isinstance(state, tuple) and len(state) == 1
    assert isinstance(state[0], bytes)
    assert b"\0B" + state[0] == write_bytes(stats, True, str(tmp_path))
    back = pickle.loads(pickle.dumps(stats))
    assert back.__getstate__() == state
    assert back.AuxfPerFrame() == stats.AuxfPerFrame()
    empty = ivector.IvectorExtractorStats()
    assert math.isnan(empty.AuxfPerFrame())
    assert pickle.loads(pickle.dumps(empty)).__getstate__() == empty.__getstate__()
    for bad in ((), (state[0], state[0])):
        with pytest.raises(RuntimeError, match="^Invalid state!$"):
            ivector.IvectorExtractorStats.__new__(
                ivector.IvectorExtractorStats).__setstate__(bad)
    with pytest.raises(util.KaldiFatalError):
        ivector.IvectorExtractorStats.__new__(
            ivector.IvectorExtractorStats).__setstate__((state[0][:100],))


@pytest.mark.parametrize("binary", [True, False])
def test_read_adds(binary, tmp_path):
    ext = extractor()
    stats = accumulate(ext)
    data = write_bytes(stats, binary, str(tmp_path))
    p = tmp_path / "stats"
    p.write_bytes(data)
    back = read_from(ivector.IvectorExtractorStats(), str(p))
    assert write_bytes(back, binary, str(tmp_path)) == data
    inp = util.Input()
    ok, is_binary = inp.Open(str(p), True)
    back.Read(inp.Stream(), is_binary, True)
    np.testing.assert_allclose(gamma_of(back, tmp_path),
                               2 * gamma_of(stats, tmp_path), rtol=1e-6)
    assert back.AuxfPerFrame() == pytest.approx(stats.AuxfPerFrame(),
                                                rel=1e-12 if binary else 1e-6)
    # Twice the statistics give the same update.
    u1, u2 = extractor(), extractor()
    assert back.Update(estimation(), u2) == pytest.approx(
        stats.Update(estimation(), u1), rel=1e-3)
    # A read accumulator accumulates further.
    _, feats, post = utterances()[0]
    back.AccStatsForUtterance(ext, feats, post)


def test_add_and_mismatches(tmp_path):
    ext = extractor()
    a, b = accumulate(ext), accumulate(ext)
    a.Add(b)  # both caches are added in
    np.testing.assert_allclose(gamma_of(a, tmp_path), 2 * gamma_of(b, tmp_path),
                               rtol=1e-6)
    assert a.Update(estimation(), extractor()) == pytest.approx(2476.84, rel=1e-3)
    no_var = ivector.IvectorExtractorStatsOptions()
    no_var.update_variances = False
    other = ivector.IvectorExtractorStats(ext, no_var)
    with pytest.raises(util.KaldiFatalError, match="other sizes"):
        a.Add(other)
    with pytest.raises(util.KaldiFatalError, match="other sizes"):
        ivector.IvectorExtractorStats().Add(a)
    p = tmp_path / "stats"
    p.write_bytes(write_bytes(a, True, str(tmp_path)))
    inp = util.Input()
    ok, binary = inp.Open(str(p), True)
    with pytest.raises(util.KaldiFatalError, match="other sizes"):
        other.Read(inp.Stream(), binary, True)
    _, feats, post = utterances()[0]
    with pytest.raises(util.KaldiFatalError, match="frames"):
        a.AccStatsForUtterance(ext, feats, post[:-2])
    with pytest.raises(util.KaldiFatalError, match="dimension"):
        a.AccStatsForUtterance(ext, fmat(np.ones((3, 39))), [[]] * 3)
    with pytest.raises(util.KaldiFatalError, match="Gaussian index 70"):
        a.AccStatsForUtterance(ext, fmat(np.ones((1, 40))), [[(70, 1.0)]])
    with pytest.raises(util.KaldiFatalError, match="0 Gaussians"):
        ivector.IvectorExtractorStats().AccStatsForUtterance(ext, feats, post)
    small = ivector.IvectorExtractorOptions()
    small.ivector_dim = 4
    full = gmm.FullGmm()
    full.CopyFromDiagGmm(ubm())
    with pytest.raises(util.KaldiFatalError, match="i-vector dimension"):
        a.Update(estimation(), ivector.IvectorExtractor(small, full))
    bad = ivector.IvectorExtractorStatsOptions()
    bad.num_samples_for_weights = 1
    with pytest.raises(util.KaldiFatalError, match="num_samples_for_weights"):
        ivector.IvectorExtractorStats(ext, bad)
    with pytest.raises(util.KaldiFatalError, match="no utterances"):
        ivector.IvectorExtractorStats(ext, no_var).Update(estimation(), extractor())
    with pytest.raises(TypeError):
        a.Add(None)


def test_full_gmm_posteriors_and_weights():
    full = gmm.FullGmm()
    full.CopyFromDiagGmm(ubm())
    opts = ivector.IvectorExtractorOptions()
    opts.ivector_dim = 5
    ext = ivector.IvectorExtractor(opts, full)  # with i-vector-dependent weights
    stats = ivector.IvectorExtractorStats(ext, ivector.IvectorExtractorStatsOptions())
    for _, feats, _ in utterances()[:2]:
        like = stats.AccStatsForUtterance(ext, feats, full)
        assert np.isfinite(like)
    stats.IvectorVarianceDiagnostic(ext)
    assert np.isfinite(stats.Update(estimation(), ext))
    assert ext.IvectorDependentWeights()
    small = gmm.FullGmm(3, 40)
    with pytest.raises(util.KaldiFatalError, match="3 Gaussians"):
        stats.AccStatsForUtterance(ext, utterances()[0][1], small)


def long_utterance():
    feats = np.concatenate([u[1].numpy() for u in utterances()] * 3)
    post = [frame for u in utterances() for frame in u[2]] * 3
    return fmat(feats), post


def test_accumulation_releases_the_lock():
    ext = extractor()
    feats, post = long_utterance()
    stats = ivector.IvectorExtractorStats(ext, ivector.IvectorExtractorStatsOptions())

    def work():
        for _ in range(4):
            stats.AccStatsForUtterance(ext, feats, post)

    assert min(longest_gap_fraction(work) for _ in range(3)) < 0.5
    v = matrix.FloatVector(8_000_000)
    v.Set(1.0)

    def normalize():
        for _ in range(4):
            ivector.ivector_normalize_length(v, True, False)

    assert min(longest_gap_fraction(normalize) for _ in range(3)) < 0.5


SCALING = """
import sys, threading, time
import numpy as np
from _zemba import gmm, ivector
from ivector_data import extractor, fmat, ubm, utterances
full = gmm.FullGmm()
full.CopyFromDiagGmm(ubm())
ext = extractor()
feats = fmat(np.concatenate([u[1].numpy() for u in utterances()]))
accs = [ivector.IvectorExtractorStats(ext, ivector.IvectorExtractorStatsOptions())
        for _ in range(2)]
def fill(acc):
    for _ in range(20):
        acc.AccStatsForUtterance(ext, feats, full)
def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start
def both():
    threads = [threading.Thread(target=fill, args=(a,)) for a in accs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
alone = min(timed(lambda: fill(accs[0])) for _ in range(3))
together = min(timed(both) for _ in range(3))
print(together / alone)
"""


def test_two_accumulators_fill_side_by_side_releases_the_lock():
    # In a process of its own with one BLAS thread (OpenBLAS serialises calls
    # from several threads into its own pool). The posteriors come from the
    # full-covariance model, so that the work is the toolkit's.
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(sys.path + [here]))
    out = subprocess.run([sys.executable, "-c", SCALING], env=env, check=True,
                         capture_output=True, text=True, timeout=300)
    ratio = float(out.stdout.split()[-1])
    # Two accumulators filled at once take much less than twice one's time.
    assert ratio < 1.6
