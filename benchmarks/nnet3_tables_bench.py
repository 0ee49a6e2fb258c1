"""nnet3 example tables from Python: an example archive (the toolkit's
1,416-example nnet3/egs.ark of the folder ZEMBA_GOLDEN names, else its first
three examples in tests/data) repeated to 100 MB, read through _SequentialNnetExampleReader
taking Key and Value of every example; printed as examples per second (goal
120,000; the toolkit's nnet3-copy-egs reads 224,000 per second here) beside
the peer in the same run, Python reading the same file's bytes in 1 MiB
blocks, which bounds what any reader of it can do.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/nnet3_tables_bench.py
"""
import os
import sys
import tempfile
import time

_top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("ZEMBA_BUILD_DIR",
                                               os.path.join(_top, "build")),
                                "python"))
from _zemba import nnet3  # noqa: E402

GOLDEN = os.path.join(os.environ.get("ZEMBA_GOLDEN", "/nonexistent"), "nnet3",
                      "egs.ark")
SMALL = os.path.join(_top, "tests", "data", "nnet3", "egs_head.ark")
SIZE = 100_000_000
REPEATS = 3


def best(fn):
    out = None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        if out is None or dt < out[0]:
            out = (dt, result)
    return out


def read_egs(path):
    reader = nnet3._SequentialNnetExampleReader("ark:" + path)
    n = 0
    while not reader.Done():
        reader.Key()
        reader.Value()
        reader.Next()
        n += 1
    assert reader.Close()
    return n


def read_bytes(path):
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 20):
            pass


def main():
    source = GOLDEN if os.path.exists(GOLDEN) else SMALL
    data = open(source, "rb").read()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "egs.ark")
        with open(path, "wb") as f:
            for _ in range(max(1, SIZE // len(data))):
                f.write(data)
        size = os.path.getsize(path)
        read_bytes(path)  # into the page cache
        t_egs, n = best(lambda: read_egs(path))
        t_bytes, _ = best(lambda: read_bytes(path))
    print("archive: %s repeated to %.1f MB, %d examples; best of %d"
          % (os.path.basename(source), size / 1e6, n, REPEATS))
    print("examples from Python      %.3f s  %9.0f examples/s  (goal 120000)"
          % (t_egs, n / t_egs))
    print("bytes of the file (peer)  %.3f s  %9.0f MB/s" % (
        t_bytes, size / 1e6 / t_bytes))
    print("ratio to the peer         %.1fx" % (t_egs / t_bytes))


if __name__ == "__main__":
    main()
