"""Grammar FST construction and top_fst_ reads against graph size.

The grammar FST takes shared copies of its graphs (OpenFst's copy
constructor) and reads only the start states' arcs, so building one and
reading its top_fst_ should cost the same for the test recipe's HCLG_mono.fst
and for a graph 100 times larger (100 copies of it behind one start state).
Prints, per FST class and graph, the median time of construction and of a
top_fst_ read, the ratio large
to small (goal: about 1), and as the peer in the same process a real copy
of each graph (VectorFst from the ConstFst), which does grow with the size.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/grammar_fst_bench.py
"""

import os
import statistics
import time

from _zemba import decoder, fstext

HERE = os.path.dirname(os.path.abspath(__file__))
GRAPH = os.path.join(HERE, "..", "tests", "data", "fst", "HCLG_mono.fst")
COPIES = 100
REPEATS = 2000
OFFSET = 10


def median_time(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def arcs_of(f):
    out = []
    for s in range(f.NumStates()):
        it = fstext.ConstFstArcIterator(f, s)
        while not it.Done():
            a = it.Value()
            out.append((s, a.ilabel, a.olabel, a.weight, a.nextstate))
            it.Next()
    return out


def replicated(small, copies):
    """copies of `small` side by side, entered from a new start state."""
    n = small.NumStates()
    arcs = arcs_of(small)
    big = fstext.VectorFst()
    big.ReserveStates(1 + copies * n)
    for _ in range(1 + copies * n):
        big.AddState()
    big.SetStart(0)
    Arc = fstext.StdArc
    for c in range(copies):
        base = 1 + c * n
        big.AddArc(0, Arc(0, 0, 0.0, base + small.Start()))
        for s, i, o, w, d in arcs:
            big.AddArc(base + s, Arc(i, o, w, base + d))
        for s in range(n):
            w = small.Final(s)
            if w != float("inf"):
                big.SetFinal(base + s, w)
    return big


def measure(cls, graph):
    g = cls(OFFSET, graph, [])
    build = median_time(lambda: cls(OFFSET, graph, []))
    read = median_time(lambda: g.top_fst_)
    return build, read


def main():
    small_const = fstext.ConstFst(fstext.ReadFstKaldiGeneric(GRAPH))
    big_vector = replicated(small_const, COPIES)
    big_const = fstext.ConstFst(big_vector)
    small_vector = fstext.VectorFst(small_const)
    print("graphs: %d states, %d arcs and %d states, %d arcs" % (
        small_const.NumStates(), len(arcs_of(small_const)),
        big_const.NumStates(), len(arcs_of(big_const))))
    rows = []
    for name, cls, small, big in (
            ("VectorGrammarFst", decoder.VectorGrammarFst, small_vector, big_vector),
            ("ConstGrammarFst", decoder.ConstGrammarFst, small_const, big_const)):
        (sb, sr), (bb, br) = measure(cls, small), measure(cls, big)
        rows.append((name, sb, bb, sr, br))
        print("%-17s construction %7.2f us / %7.2f us (ratio %.2f); "
              "top_fst_ read %6.2f us / %6.2f us (ratio %.2f)" %
              (name, sb * 1e6, bb * 1e6, bb / sb, sr * 1e6, br * 1e6, br / sr))
    cs = median_time(lambda: fstext.VectorFst(small_const), 200)
    cb = median_time(lambda: fstext.VectorFst(big_const), 20)
    print("peer: a real copy (VectorFst of the ConstFst) %7.2f us / %7.2f us "
          "(ratio %.1f)" % (cs * 1e6, cb * 1e6, cb / cs))
    worst = max(max(r[2] / r[1], r[4] / r[3]) for r in rows)
    print("largest large/small ratio: %.2f (goal: about 1, against %.0f for "
          "a copy)" % (worst, cb / cs))


if __name__ == "__main__":
    main()
