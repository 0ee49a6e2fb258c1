"""The example tables let other Python threads run while they wait: for
input (Next and Value of a script whose entry comes from a slow command,
HasKey of a random-access reader over it), for output (Write into a pipe
whose reader starts late) and for the table's own lock (Key while another
thread is inside Next)."""
import os
import threading
import time

import pytest

from _zemba import nnet3
from conftest import DATA_DIR

ARK = os.path.join(DATA_DIR, "nnet3", "egs_head.ark")
CHAIN_ARK = os.path.join(DATA_DIR, "nnet3", "chain_egs_head.ark")
DELAY = 0.5


class Ticker:
    """Counts the loop turns of a second thread between start() and stop()."""

    def __enter__(self):
        self.ticks, self.done = 0, threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        time.sleep(0.01)
        self.before = self.ticks
        return self

    def run(self):
        while not self.done.is_set():
            self.ticks += 1
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.during = self.ticks - self.before
        self.done.set()
        self.thread.join()


def slow_script(tmp_path):
    """A script of two examples: the first from a file, the second from a
    command that waits DELAY seconds before giving the same example."""
    data = open(ARK, "rb").read()
    start = data.index(b" ") + 1
    end = data.index(b"spk01_0001-0 ", start)
    one = tmp_path / "one.eg"
    one.write_bytes(data[start:end])
    script = tmp_path / "slow.scp"
    script.write_text("a %s\nb sleep %g; cat %s |\n" % (one, DELAY, one))
    return "scp:%s" % script


@pytest.mark.parametrize("options", ["", "bg"])
def test_sequential_reading_lets_python_run(tmp_path, options):
    rspecifier = slow_script(tmp_path)
    if options:
        rspecifier = rspecifier.replace("scp:", "scp,%s:" % options)
    reader = nnet3._SequentialNnetExampleReader(rspecifier)
    first = reader.Value()
    with Ticker() as ticker:
        reader.Next()
        second = reader.Value()
    assert reader.Key() == "b"
    assert [io.name for io in second.io] == [io.name for io in first.io]
    assert reader.Close()
    assert ticker.during > 0.5 * DELAY * 100


def test_random_access_lets_python_run(tmp_path):
    reader = nnet3._RandomAccessNnetExampleReader(slow_script(tmp_path))
    with Ticker() as ticker:
        assert reader.HasKey("b")
        reader.Value("b")
    assert ticker.during > 0.5 * DELAY * 100


def test_waiting_for_the_table_lock_lets_python_run(tmp_path):
    # One thread is inside Value() (waiting for the slow entry, the table's
    # lock held); a second asks Key() and waits for that lock with the
    # interpreter lock released, so the main thread keeps counting.
    reader = nnet3._SequentialNnetExampleReader(slow_script(tmp_path))
    reader.Value()
    reader.Next()
    valuer = threading.Thread(target=reader.Value)
    valuer.start()
    time.sleep(0.1)
    keys = []
    asker = threading.Thread(target=lambda: keys.append(reader.Key()))
    asker.start()
    ticks, start = 0, time.perf_counter()
    while asker.is_alive() and time.perf_counter() - start < 10:
        ticks += 1
    asker.join()
    valuer.join()
    assert keys == ["b"]
    assert ticks > 1000
    assert time.perf_counter() - start > 0.2


def test_writing_lets_python_run(tmp_path):
    # The pipe's reader starts after DELAY: once the pipe is full, Write()
    # waits for it with the interpreter lock released.
    reader = nnet3._SequentialNnetChainExampleReader("ark:" + CHAIN_ARK)
    eg = reader.Value()
    out = tmp_path / "out.ark"
    writer = nnet3._NnetChainExampleWriter(
        "ark:| sleep %g; cat > %s" % (DELAY, out))
    count = 0
    with Ticker() as ticker:
        start = time.perf_counter()
        while time.perf_counter() - start < DELAY * 0.8 or count < 2000:
            writer.Write("k%05d" % count, eg)
            count += 1
    assert writer.Close()
    assert ticker.during > 0.3 * DELAY * 100
    again = nnet3._SequentialNnetChainExampleReader("ark:%s" % out)
    n = 0
    while not again.Done():
        n += 1
        again.Next()
    assert n == count
