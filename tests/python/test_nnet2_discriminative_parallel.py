"""nnet2 discriminative update over a table on several threads: the same
gradient and statistics as the update example by example, the reader taken
from where Python left it, errors raised after every thread is joined, and
the interpreter lock released."""
import numpy as np
import pytest

from _zemba import nnet2, util
from testkit import longest_gap_fraction

from test_nnet2_discriminative_update import (data, example, options,  # noqa
                                              params)

KEYS = ["spk01_0001", "spk01_0002", "spk01_0003", "spk02_0001", "spk02_0002",
        "spk02_0003"]


@pytest.fixture()
def archive(tmp_path, data):
    def write(keys, bad=None):
        spec = "ark:" + str(tmp_path / "egs.ark")
        w = nnet2._DiscriminativeNnetExampleWriter(spec)
        for key in keys:
            eg = example(data, key, left=1, right=1) if key == bad else \
                example(data, key)
            w.Write(key, eg)
        assert w.Close()
        return spec
    return write


def reader(spec):
    return nnet2._SequentialDiscriminativeNnetExampleReader(spec)


def sequential(data, spec, criterion, skip=0):
    _, _, _, tmodel, am = data
    grad = am.GetNnet()
    grad.SetZero(True)
    stats = nnet2.NnetDiscriminativeStats()
    r = reader(spec)
    for i in range(skip):
        r.Next()
    while not r.Done():
        nnet2.NnetDiscriminativeUpdate(am, tmodel, options(criterion),
                                       r.Value(), grad, stats)
        r.Next()
    return grad, stats


def totals(stats):
    return [stats.tot_t, stats.tot_t_weighted, stats.tot_num_count,
            stats.tot_num_objf, stats.tot_den_objf]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("criterion", ["smbr", "mmi"])
def test_equals_the_update_example_by_example(data, archive, threads,
                                              criterion):
    _, _, _, tmodel, am = data
    spec = archive(KEYS)
    want_grad, want_stats = sequential(data, spec, criterion)
    grad = am.GetNnet()
    grad.SetZero(True)
    stats = nnet2.NnetDiscriminativeStats()
    r = reader(spec)
    assert nnet2.NnetDiscriminativeUpdateParallel(
        am, tmodel, options(criterion), threads, r, grad, stats) is None
    assert r.Done()
    np.testing.assert_allclose(totals(stats), totals(want_stats), rtol=1e-6)
    np.testing.assert_allclose(params(grad), params(want_grad), rtol=1e-4,
                               atol=1e-5 * np.abs(params(want_grad)).max())
    # Without a network: the statistics alone.
    stats = nnet2.NnetDiscriminativeStats()
    nnet2.NnetDiscriminativeUpdateParallel(am, tmodel, options(criterion),
                                           threads, reader(spec), None, stats)
    np.testing.assert_allclose(totals(stats), totals(want_stats), rtol=1e-6)


def test_reads_on_from_where_python_left_the_reader(data, archive):
    _, _, _, tmodel, am = data
    spec = archive(KEYS)
    r = reader(spec)
    r.Value()
    r.Next()  # reads ahead into the binding's queue
    r.Value()
    r.Next()
    assert r.Key() == KEYS[2]
    _, want = sequential(data, spec, "smbr", skip=2)
    stats = nnet2.NnetDiscriminativeStats()
    nnet2.NnetDiscriminativeUpdateParallel(am, tmodel, options("smbr"), 2, r,
                                           None, stats)
    assert r.Done()
    np.testing.assert_allclose(totals(stats), totals(want), rtol=1e-6)
    done = nnet2.NnetDiscriminativeStats()
    nnet2.NnetDiscriminativeUpdateParallel(am, tmodel, options("smbr"), 2, r,
                                           None, done)
    assert totals(done) == [0.0] * 5


@pytest.mark.parametrize("threads", [1, 3])
def test_a_failing_example_raises_after_the_threads_end(data, archive,
                                                        threads):
    _, _, _, tmodel, am = data
    spec = archive(KEYS, bad=KEYS[1])
    stats = nnet2.NnetDiscriminativeStats()
    with pytest.raises(util.KaldiFatalError, match="context"):
        nnet2.NnetDiscriminativeUpdateParallel(am, tmodel, options("mmi"),
                                               threads, reader(spec), None,
                                               stats)
    assert stats.tot_t < sum(len(a) for a in data[1].values())
    with pytest.raises(util.KaldiFatalError):
        nnet2.NnetDiscriminativeUpdateParallel(am, tmodel, options("xent"),
                                               threads, reader(archive(KEYS)),
                                               None, stats)


def test_refusals(data, archive):
    _, _, _, tmodel, am = data
    spec = archive(KEYS[:1])
    stats = nnet2.NnetDiscriminativeStats()
    for args in [(None, stats), (reader(spec), None)]:
        with pytest.raises(TypeError):
            nnet2.NnetDiscriminativeUpdateParallel(am, tmodel, options("mmi"),
                                                   1, args[0], None, args[1])
    with pytest.raises(TypeError):
        nnet2.NnetDiscriminativeUpdateParallel(
            am, tmodel, options("mmi"), 1,
            nnet2._SequentialNnetExampleReader(), None, stats)
    doc = nnet2.NnetDiscriminativeUpdateParallel.__doc__
    assert "kaldi::nnet2::NnetDiscriminativeUpdateOptions" in doc
    assert "_zemba.nnet2.NnetDiscriminativeStats" in \
        nnet2.NnetDiscriminativeUpdate.__doc__


def test_releases_the_lock(data, archive):
    _, _, _, tmodel, am = data
    spec = archive(KEYS * 4)
    stats = nnet2.NnetDiscriminativeStats()
    gap = longest_gap_fraction(lambda: nnet2.NnetDiscriminativeUpdateParallel(
        am, tmodel, options("smbr"), 2, reader(spec), None, stats))
    assert gap < 0.5
    assert stats.tot_t == 4 * sum(len(a) for a in data[1].values())
