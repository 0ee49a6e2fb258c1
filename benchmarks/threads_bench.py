#!/usr/bin/python3
"""Speed-up of the calls that release the interpreter lock when run from 1,
2, 4 and 8 Python threads: MFCC of a 10 s wave (dither 0), reading a matrix
archive (50 matrices of 500 x 40) through a table, reading and writing an
FST of 20000 states and 60000 arcs; and, as the peer that shows what the
machine gives at the moment, numpy sorting 40000 floats (a call that
releases the interpreter lock and shares nothing). Each row runs the same
total work (TASKS calls of each kind) split among the threads; each figure
is the best of REPEAT runs, since a run of a few tens of milliseconds on 8
threads is easily stretched by other processes. The load average is
printed with the figures: on a loaded machine they say little.

usage: threads_bench.py [TASKS [REPEAT]]   (default 64 3; ZEMBA_BUILD_DIR as
for tests)
"""
import os
import sys
import tempfile
import threading
import time

import numpy as np

_top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("ZEMBA_BUILD_DIR",
                                               os.path.join(_top, "build")),
                                "python"))
from _zemba import feat, fstext, util  # noqa: E402

DATA = os.path.join(_top, "tests", "data")


def sort_task(values):
    return lambda folder: np.sort(values)


def mfcc_task(samples):
    opts = feat.MfccOptions()
    opts.frame_opts.dither = 0.0
    computer = feat.Mfcc(opts)
    return lambda folder: computer.compute(samples)


def make_archive(path, entries=50):
    from _zemba import matrix
    rng = np.random.RandomState(1)
    w = util.BaseFloatMatrixWriter("ark:" + path)
    for i in range(entries):
        m = matrix.FloatMatrix()
        m.from_numpy(rng.standard_normal((500, 40)).astype(np.float32))
        w.Write("utt%03d" % i, m)
    w.Close()


def table_task(ark):
    def run(folder):
        r = util.SequentialBaseFloatMatrixReader("ark:" + ark)
        while not r.Done():
            r.Value()
            r.Next()
    return run


def make_graph(path, states=20000):
    f = fstext.VectorFst()
    for _ in range(states):
        f.AddState()
    f.SetStart(0)
    for s in range(states):
        for k in range(1, 4):
            f.AddArc(s, fstext.StdArc(k, k + 1, 0.5 * k, (s * 7 + k) % states))
    f.SetFinal(states - 1, 0.0)
    assert f.Write(path)


def fst_task(graph):
    def run(folder):
        f = fstext.VectorFst.Read(graph)
        f.Write(os.path.join(folder, "out.fst"))
    return run


def timed(kind, make, tasks, threads, folder):
    per = tasks // threads
    work = [make() for _ in range(threads)]
    dirs = []
    for i in range(threads):
        d = os.path.join(folder, "%s-%d-%d" % (kind, threads, i))
        os.makedirs(d, exist_ok=True)
        dirs.append(d)

    def body(i):
        for _ in range(per):
            work[i](dirs[i])

    ts = [threading.Thread(target=body, args=(i,)) for i in range(threads)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return time.perf_counter() - t0


def main():
    tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rng = np.random.RandomState(0)
    samples = (rng.standard_normal(160000) * 1000).astype(np.float32)
    print("cores: %d; %d calls of each kind per row, best of %d; load "
          "average %.1f" % (os.cpu_count(), tasks, repeat, os.getloadavg()[0]))
    print("%-18s %8s %8s %8s %8s" % ("threads", "1", "2", "4", "8"))
    with tempfile.TemporaryDirectory() as folder:
        graph = os.path.join(folder, "graph.fst")
        make_graph(graph)
        ark = os.path.join(folder, "feats.ark")
        make_archive(ark)
        values = rng.standard_normal(40000).astype(np.float32)
        kinds = [("numpy sort (peer)", lambda: sort_task(values)),
                 ("mfcc 10 s", lambda: mfcc_task(samples)),
                 ("table read", lambda: table_task(ark)),
                 ("fst read+write", lambda: fst_task(graph))]
        for kind, make in kinds:
            timed(kind, make, 8, 8, folder)  # warm-up
            times = [min(timed(kind, make, tasks, n, folder)
                         for _ in range(repeat)) for n in (1, 2, 4, 8)]
            print("%-18s " % kind + " ".join(
                "%7.2fx" % (times[0] / t) for t in times) +
                "   (1 thread: %.3f s)" % times[0])


if __name__ == "__main__":
    main()
