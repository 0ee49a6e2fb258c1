"""Graph building from Python against plain OpenFst in C++.

On the FST benchmarks' synthetic 20,000-word lexicon and unigram grammar
(written by graph_peer_bench), times, call time only, best of a few runs:
fst_table_compose(L, G) against OpenFst's Compose of the same sorted inputs
(goal: within 1.5x), and the LG stage of the toolkit's graph recipe
(fst_table_compose, fst_determinize_star in the log semiring,
fst_minimize_encoded, fst_push_special) against Compose, log-semiring
Determinize, Encode + Minimize + Decode and Push (goal: within 2x; OpenFst
pushes in the tropical semiring, since its log-semiring push of this cyclic
graph takes most of a minute to converge). The
OpenFst side runs in the same run, as a small program on Debian's libfst.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/graph_bench.py
     [<build>/benchmarks/graph_peer_bench]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from _zemba import fstext

REPEATS = 3


def best(make_input, fn):
    times = []
    for _ in range(REPEATS):
        args = make_input()  # copies outside the timed call
        t0 = time.perf_counter()
        out = fn(*args)
        times.append(time.perf_counter() - t0)
    return min(times), out


def lg_stage(l, g):
    lg = fstext.fst_table_compose(l, g)
    fstext.fst_determinize_star(lg, use_log=True)
    fstext.fst_minimize_encoded(lg)
    fstext.fst_push_special(lg)
    return lg


def main():
    build = os.environ.get("ZEMBA_BUILD_DIR", os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build"))
    peer = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        build, "benchmarks", "graph_peer_bench")
    tmp = tempfile.mkdtemp()
    try:
        subprocess.run([peer, "write", tmp], check=True)
        l = fstext.VectorFst.Read(os.path.join(tmp, "L.fst"))
        g = fstext.VectorFst.Read(os.path.join(tmp, "G.fst"))
        print("L: %d states; G: %d states" % (l.NumStates(), g.NumStates()))
        inputs = lambda: (fstext.VectorFst(l), fstext.VectorFst(g))
        t_compose, lg = best(inputs, fstext.fst_table_compose)
        t_lg, lg_min = best(inputs, lg_stage)
        out = subprocess.run([peer, "time", tmp, str(REPEATS)], check=True,
                             capture_output=True, text=True).stdout
        peer_times = {}
        for line in out.splitlines():
            name, seconds, states = line.split()
            peer_times[name] = (float(seconds), int(states))
        pc, pc_states = peer_times["compose"]
        pl, pl_states = peer_times["lg"]
        print("fst_table_compose %.3f s (%d states), OpenFst Compose %.3f s "
              "(%d states)" % (t_compose, lg.NumStates(), pc, pc_states))
        print("LG stage %.3f s (%d states), OpenFst %.3f s (%d states)" %
              (t_lg, lg_min.NumStates(), pl, pl_states))
        print("ratio fst_table_compose/Compose: %.2f (goal <= 1.5)" %
              (t_compose / pc))
        print("ratio LG stage module/OpenFst: %.2f (goal <= 2.0)" %
              (t_lg / pl))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    sys.exit(main())
