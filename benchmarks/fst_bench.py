"""FST bytes and file I/O of the module against OpenFst's own tools.

Builds a standard-arc FST of about 10^6 arcs, then times, best of a few runs:
write_to_string and from_string; Write and Read of a file; and OpenFst's
fstconvert, which reads and writes the same file in one process (its process
start-up is measured separately and subtracted). Prints the ratio of the
module's read+write time to OpenFst's (goal: within 1.2).

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/fst_bench.py
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from _zemba import fstext

NUM_STATES = 100_000
ARCS_PER_STATE = 10
REPEATS = 5


def best(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def build():
    rng = random.Random(0)
    f = fstext.VectorFst()
    f.ReserveStates(NUM_STATES)
    for _ in range(NUM_STATES):
        f.AddState()
    f.SetStart(0)
    Arc = fstext.StdArc
    for s in range(NUM_STATES):
        f.ReserveArcs(s, ARCS_PER_STATE)
        for _ in range(ARCS_PER_STATE):
            f.AddArc(s, Arc(rng.randint(1, 5000), rng.randint(1, 5000),
                            rng.random(), rng.randrange(NUM_STATES)))
        if s % 100 == 0:
            f.SetFinal(s, 0.0)
    return f


def main():
    t0 = time.perf_counter()
    f = build()
    print("built %d states, %d arcs in %.2f s" %
          (f.NumStates(), NUM_STATES * ARCS_PER_STATE, time.perf_counter() - t0))
    data = f.write_to_string()
    print("FST bytes: %.1f MB" % (len(data) / 1e6))
    t_w = best(f.write_to_string)
    t_r = best(lambda: fstext.VectorFst.from_string(data))
    print("write_to_string %.3f s, from_string %.3f s" % (t_w, t_r))

    tmp = tempfile.mkdtemp()
    try:
        src = os.path.join(tmp, "in.fst")
        dst = os.path.join(tmp, "out.fst")
        t_fw = best(lambda: f.Write(src))
        t_fr = best(lambda: fstext.VectorFst.Read(src))
        print("Write(file) %.3f s, Read(file) %.3f s" % (t_fw, t_fr))
        tool = shutil.which("fstconvert")
        if tool is None:
            print("fstconvert not found: no OpenFst comparison")
            return
        t_tool = best(lambda: subprocess.run(
            [tool, "--fst_type=vector", src, dst], check=True))
        empty = os.path.join(tmp, "empty.fst")
        fstext.VectorFst().Write(empty)
        t_start = best(lambda: subprocess.run(
            [tool, "--fst_type=vector", empty, dst], check=True))
        t_openfst = t_tool - t_start
        print("fstconvert read+write %.3f s (start-up %.3f s subtracted)" %
              (t_openfst, t_start))
        print("ratio file read+write module/OpenFst: %.2f" %
              ((t_fw + t_fr) / t_openfst))
        print("ratio bytes write+read module/OpenFst file: %.2f" %
              ((t_w + t_r) / t_openfst))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    sys.exit(main())
