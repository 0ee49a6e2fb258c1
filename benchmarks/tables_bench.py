"""Figures for the table classes.

1. copy-feats from Python: a 100 MB binary feature archive (2000 matrices of
   500 x 25 floats) read through SequentialBaseFloatMatrixReader, each value
   taken as numpy, written through BaseFloatMatrixWriter (goal: 0.4 s, what
   the toolkit's copy-feats takes on this machine).
2. The same with the background option ("ark,bg:") and a consumer that
   works on each matrix: the overlap of reading with the consumer.
3. Random access by key through a script with offsets (ark,scp): time per
   lookup, in storage order and in random order.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/tables_bench.py
"""
import os
import random
import shutil
import sys
import tempfile
import time

import numpy as np

from _zemba import matrix, util

NUM_UTTS = 2000
ROWS, COLS = 500, 25
REPEATS = 5


def best(fn, repeat=REPEATS):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def make_archive(folder):
    ark, scp = os.path.join(folder, "feats.ark"), os.path.join(folder, "feats.scp")
    rng = np.random.default_rng(0)
    m = matrix.FloatMatrix(ROWS, COLS)
    writer = util.BaseFloatMatrixWriter("ark,scp:%s,%s" % (ark, scp))
    for i in range(NUM_UTTS):
        m.numpy()[:] = rng.standard_normal((ROWS, COLS), dtype=np.float32)
        writer.Write("utt%05d" % i, m)
    assert writer.Close()
    return ark, scp


def copy_feats(rspecifier, wspecifier):
    reader = util.SequentialBaseFloatMatrixReader(rspecifier)
    writer = util.BaseFloatMatrixWriter(wspecifier)
    while not reader.Done():
        value = reader.Value()
        value.numpy()
        writer.Write(reader.Key(), value)
        reader.Next()
    assert reader.Close() and writer.Close()


def consume(rspecifier, work_seconds):
    reader = util.SequentialBaseFloatMatrixReader(rspecifier)
    total = 0.0
    while not reader.Done():
        total += float(reader.Value().numpy()[0, 0])
        end = time.perf_counter() + work_seconds
        while time.perf_counter() < end:
            pass
        reader.Next()
    assert reader.Close()
    return total


def main():
    folder = tempfile.mkdtemp(prefix="tables-bench-")
    try:
        ark, scp = make_archive(folder)
        size_mb = os.path.getsize(ark) / 1e6
        out = os.path.join(folder, "out.ark")
        t = best(lambda: copy_feats("ark:" + ark, "ark:" + out))
        assert open(out, "rb").read() == open(ark, "rb").read()
        print("copy-feats from Python, %.0f MB, %d matrices: %.3f s (%.0f MB/s; goal 0.4 s)"
              % (size_mb, NUM_UTTS, t, size_mb / t))
        t_bg = best(lambda: copy_feats("ark,bg:" + ark, "ark:" + out))
        print("  the same with ark,bg: %.3f s" % t_bg)

        read_only = best(lambda: consume("ark:" + ark, 0.0))
        work = read_only / NUM_UTTS  # a consumer as slow as the reading
        plain = best(lambda: consume("ark:" + ark, work), repeat=3)
        background = best(lambda: consume("ark,bg:" + ark, work), repeat=3)
        print("reading alone %.3f s; with a consumer of %.0f us per matrix: "
              "%.3f s plain, %.3f s with bg (overlap saves %.0f%%)"
              % (read_only, work * 1e6, plain, background,
                 100.0 * (plain - background) / plain))

        keys = ["utt%05d" % i for i in range(NUM_UTTS)]
        lookup = util.RandomAccessBaseFloatMatrixReader("scp:" + scp)
        t_seq = best(lambda: [lookup.Value(k) for k in keys], repeat=3)
        shuffled = keys[:]
        random.Random(0).shuffle(shuffled)
        t_rand = best(lambda: [lookup.Value(k) for k in shuffled], repeat=3)
        print("random access through the script: %.1f us per lookup in order, "
              "%.1f us shuffled (one seek and one read of %d KB each)"
              % (1e6 * t_seq / NUM_UTTS, 1e6 * t_rand / NUM_UTTS,
                 ROWS * COLS * 4 // 1000))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
