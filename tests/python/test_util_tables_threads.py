"""Several Python threads on one table object: each call runs whole under
the table's own lock, so a shared writer writes intact entries, a shared
sequential reader advances once per Next() and hands out intact values, a
shared random-access reader answers every lookup right; a call waiting for
the table's lock lets other Python threads run."""
import os
import threading
import time

import numpy as np
import pytest

from _zemba import matrix, util

THREADS = 8
ENTRIES = 100


def value_of(i):
    return np.arange(i * 1000, i * 1000 + 30 * 20, dtype=np.float32).reshape(30, 20)


def float_matrix(i):
    m = matrix.FloatMatrix()
    m.from_numpy(value_of(i))
    return m


def run(target, count=THREADS):
    errors = []

    def guarded(i):
        try:
            target(i)
        except Exception as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def write_archive(path, count=ENTRIES):
    writer = util.BaseFloatMatrixWriter("ark:" + path)
    for i in range(count):
        writer.Write("k%03d" % i, float_matrix(i))
    assert writer.Close()


@pytest.mark.parametrize("options", ["ark", "ark,t", "scp"])
def test_one_writer_many_threads(tmp_path, options):
    ark = str(tmp_path / "w.ark")
    wspecifier = options + ":" + ark
    if options == "scp":
        script = str(tmp_path / "w.scp")
        with open(script, "w") as f:
            for t in range(THREADS):
                for j in range(ENTRIES):
                    f.write("t%d_%03d %s\n" % (t, j, str(tmp_path / ("t%d_%03d.mat" % (t, j)))))
        wspecifier = "scp:" + script
    writer = util.BaseFloatMatrixWriter(wspecifier)

    def work(t):
        for j in range(ENTRIES):
            writer.Write("t%d_%03d" % (t, j), float_matrix(t * ENTRIES + j))
            if j % 10 == 0:
                writer.Flush()
                assert writer.IsOpen()

    run(work)
    assert writer.Close()
    rspecifier = ("scp:" + script) if options == "scp" else "ark:" + ark
    reader = util.SequentialBaseFloatMatrixReader(rspecifier)
    seen = {}
    while not reader.Done():
        seen[reader.Key()] = reader.Value().numpy().copy()
        reader.Next()
    assert reader.Close()
    assert len(seen) == THREADS * ENTRIES
    for t in range(THREADS):
        for j in range(ENTRIES):
            np.testing.assert_array_equal(seen["t%d_%03d" % (t, j)],
                                          value_of(t * ENTRIES + j))


@pytest.mark.parametrize("options", ["ark", "ark,bg", "ark,p"])
def test_one_sequential_reader_many_threads(tmp_path, options):
    ark = str(tmp_path / "r.ark")
    write_archive(ark)
    expected = {"k%03d" % i: value_of(i) for i in range(ENTRIES)}
    reader = util.SequentialBaseFloatMatrixReader(options + ":" + ark)
    advanced, values, wrong_time = [], [], []

    def work(t):
        while True:
            try:
                if reader.Done():
                    return
                key = reader.Key()
                value = reader.Value().numpy().copy()
                values.append(value)
                if t % 2 == 0:
                    reader.Next()  # half of the threads advance
                    advanced.append(key)
            except util.KaldiFatalError as e:
                # Another thread reached the end between our calls.
                wrong_time.append(str(e))
                if not reader.Done():
                    raise

    run(work)
    # Every Next() moved one entry on: as many successful calls as entries.
    assert len(advanced) == ENTRIES
    assert set(advanced) <= set(expected)
    # Every value is one whole entry of the archive.
    entries = [v.tobytes() for v in expected.values()]
    assert all(v.tobytes() in entries for v in values)
    assert all("at the wrong time" in e or "wrongly" in e for e in wrong_time)
    assert reader.Close()


@pytest.mark.parametrize("options", ["ark", "ark,s"])
def test_one_random_access_reader_many_threads(tmp_path, options):
    ark = str(tmp_path / "r.ark")
    write_archive(ark)
    reader = util.RandomAccessBaseFloatMatrixReader(options + ":" + ark)

    def work(t):
        for i in np.random.RandomState(t).permutation(ENTRIES):
            key = "k%03d" % i
            assert reader.HasKey(key)
            np.testing.assert_array_equal(reader.Value(key).numpy(), value_of(i))
            assert not reader.HasKey(key + "x")
            assert reader.IsOpen()

    run(work)
    assert reader.Close()


def test_waiting_for_the_table_lock_lets_python_run(tmp_path):
    # Close() of a writer into a slow command holds the table's lock for
    # half a second; a second thread then asks the writer IsOpen(). While it
    # waits, the main thread keeps running Python.
    out = str(tmp_path / "out.ark")
    writer = util.Int32Writer("ark:| sleep 0.5; cat > " + out)
    writer.Write("a", 1)
    closed, asked = [], []
    closer = threading.Thread(target=lambda: closed.append(writer.Close()))
    closer.start()
    time.sleep(0.1)  # the closer is inside Close()
    asker = threading.Thread(target=lambda: asked.append(writer.IsOpen()))
    asker.start()
    ticks = 0
    start = time.perf_counter()
    while asker.is_alive() and time.perf_counter() - start < 5:
        ticks += 1
    asker.join()
    closer.join()
    assert closed == [True] and asked == [False]
    assert ticks > 1000
    assert time.perf_counter() - start > 0.2  # the asker did wait
    with open(out, "rb") as f:
        assert f.read() == b"a \x00B\x04\x01\x00\x00\x00"


def test_value_is_a_copy_made_once_per_call(tmp_path):
    # The copy handed over by Value() belongs to the caller: changing it
    # changes neither the reader's value nor the next Value().
    ark = str(tmp_path / "r.ark")
    write_archive(ark, 3)
    reader = util.SequentialBaseFloatMatrixReader("ark:" + ark)
    first = reader.Value()
    first.numpy()[:] = -1
    second = reader.Value()
    np.testing.assert_array_equal(second.numpy(), value_of(0))
    reader.Next()
    reader.Next()  # the value of k001 was never asked for
    np.testing.assert_array_equal(reader.Value().numpy(), value_of(2))
    reader.FreeCurrent()
    with pytest.raises(util.KaldiFatalError):
        reader.Value()
    reader.Next()
    assert reader.Done()
    with pytest.raises(util.KaldiFatalError):
        reader.Value()
    assert reader.Close()


def test_reopened_reader_gives_the_new_values(tmp_path):
    # Open() on an open reader (or on one made empty) starts on the new
    # table: no value of the old one is handed out.
    first, second = str(tmp_path / "a.ark"), str(tmp_path / "b.ark")
    write_archive(first, 2)
    writer = util.BaseFloatMatrixWriter("ark:" + second)
    writer.Write("z", float_matrix(7))
    assert writer.Close()
    reader = util.SequentialBaseFloatMatrixReader("ark:" + first)
    assert reader.Open("ark:" + second)
    assert reader.Key() == "z"
    np.testing.assert_array_equal(reader.Value().numpy(), value_of(7))
    empty = util.SequentialBaseFloatMatrixReader()
    assert empty.Open("ark:" + first)
    for i in range(2):
        np.testing.assert_array_equal(empty.Value().numpy(), value_of(i))
        empty.Next()
    assert empty.Done() and empty.Close()


@pytest.mark.parametrize("options", ["ark", "ark,s", "ark,s,cs", "ark,o", "scp"])
def test_random_access_values_after_lookups(tmp_path, options):
    # Value() after HasKey() of the same key, of another key, twice, and
    # HasKey() twice with the once option: each gives the value of its key
    # as a copy of its own.
    ark, script = str(tmp_path / "r.ark"), str(tmp_path / "r.scp")
    writer = util.BaseFloatMatrixWriter("ark,scp:%s,%s" % (ark, script))
    for i in range(4):
        writer.Write("k%03d" % i, float_matrix(i))
    assert writer.Close()
    reader = util.RandomAccessBaseFloatMatrixReader(
        options + ":" + (script if options == "scp" else ark))
    assert reader.HasKey("k000")
    assert reader.HasKey("k000")
    first = reader.Value("k000")
    np.testing.assert_array_equal(first.numpy(), value_of(0))
    if options != "ark,o":
        first.numpy()[:] = -1
        np.testing.assert_array_equal(reader.Value("k000").numpy(), value_of(0))
    assert reader.HasKey("k001")
    np.testing.assert_array_equal(reader.Value("k002").numpy(), value_of(2))
    if options not in ("ark,o", "ark,s,cs"):  # k001 again, or after k002
        np.testing.assert_array_equal(reader.Value("k001").numpy(), value_of(1))
    np.testing.assert_array_equal(reader.Value("k003").numpy(), value_of(3))
    assert not reader.HasKey("k009")
    assert reader.Close()
    reopened = util.RandomAccessBaseFloatMatrixReader()
    assert reopened.Open(options + ":" + (script if options == "scp" else ark))
    assert reopened.HasKey("k003")
    np.testing.assert_array_equal(reopened.Value("k003").numpy(), value_of(3))
    assert reopened.Close()
