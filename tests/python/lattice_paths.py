"""Lattices of the tests as plain Python values: arcs, paths with their
costs, the golden compact lattices of the monophone decoding, and small
compact lattices and language models built by hand."""
import math

import pytest

from _zemba import fstext, lat
from testkit import path

CompactLatticeWeight = fstext.CompactLatticeWeight
LatticeWeight = fstext.LatticeWeight

ITER = {lat.Lattice: lat.LatticeArcIterator,
        lat.CompactLattice: lat.CompactLatticeArcIterator,
        fstext.VectorFst: fstext.VectorFstArcIterator}


def wkey(w):
    """A lattice, compact-lattice or tropical weight as a tuple."""
    if isinstance(w, float):
        return (w,)
    if isinstance(w, CompactLatticeWeight):
        return (w.Weight().Value1(), w.Weight().Value2(), tuple(w.String()))
    return (w.Value1(), w.Value2())


def arcs_of(f, s):
    it = ITER[type(f)](f, s)
    out = []
    while not it.Done():
        a = it.Value()
        out.append((a.ilabel, a.olabel, wkey(a.weight), a.nextstate))
        it.Next()
    return out


def content(f):
    """Start state, and per state its final weight and arcs."""
    return (f.Start(), [(wkey(f.Final(s)), arcs_of(f, s))
                        for s in range(f.NumStates())])


def arc_multiset(f):
    """Every arc and final weight without state numbers, sorted: equal for
    lattices that differ only in their state numbering (and in nothing a
    path sees, for the unambiguous lattices of the tests)."""
    out = []
    for s in range(f.NumStates()):
        for il, ol, w, _ in arcs_of(f, s):
            out.append(("arc", il, ol, w))
        fw = wkey(f.Final(s))
        if fw[0] != math.inf:
            out.append(("final", fw))
    return sorted(out)


def clat_paths(clat, limit=100000):
    """[(words, transition ids, graph cost, acoustic cost)] of an acyclic
    compact lattice, sorted."""
    out = []
    if clat.Start() < 0:
        return out

    def walk(s, words, tids, g, a):
        assert len(out) < limit, "too many paths"
        fw = clat.Final(s)
        k = wkey(fw)
        if k[0] != math.inf:
            out.append((tuple(words), tuple(tids) + k[2], g + k[0], a + k[1]))
        for il, ol, w, dst in arcs_of(clat, s):
            walk(dst, words + ([ol] if ol else []), tids + list(w[2]),
                 g + w[0], a + w[1])

    walk(clat.Start(), [], [], 0.0, 0.0)
    return sorted(out)


def best_cost(paths):
    return min((p[2] + p[3] for p in paths), default=math.inf)


def same_paths(got, want, rel=1e-4, abs_=1e-3):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g[:2] == w[:2]
        assert g[2] == pytest.approx(w[2], rel=rel, abs=abs_)
        assert g[3] == pytest.approx(w[3], rel=rel, abs=abs_)


def read_compact_lattices(*parts):
    """[(key, CompactLattice)] of a compact-lattice archive of tests/data
    (binary or text; a text archive of state-level lattices is converted)."""
    return read_compact_lattices_at(path(*parts))


def read_compact_lattices_at(p):
    reader = lat.SequentialCompactLatticeReader("ark:" + p)
    out = []
    while not reader.Done():
        out.append((reader.Key(), lat.CompactLattice(reader.Value())))
        reader.Next()
    return out


def compact_lattice(num_states, arcs, finals, start=0):
    """A CompactLattice from [(src, word, graph, acoustic, tids, dst)] and
    {state: (graph, acoustic, tids)}."""
    clat = lat.CompactLattice()
    for _ in range(num_states):
        clat.AddState()
    if num_states:
        clat.SetStart(start)
    for src, word, g, a, tids, dst in arcs:
        clat.AddArc(src, lat.CompactLatticeArc(
            word, word, CompactLatticeWeight(LatticeWeight(g, a), list(tids)),
            dst))
    for s, (g, a, tids) in finals.items():
        clat.SetFinal(s, CompactLatticeWeight(LatticeWeight(g, a),
                                              list(tids)))
    return clat


def lm_fst(arcs, finals, num_states, start=0):
    """A standard-arc VectorFst from [(src, ilabel, olabel, cost, dst)] and
    {state: cost}."""
    g = fstext.VectorFst()
    for _ in range(num_states):
        g.AddState()
    g.SetStart(start)
    for src, il, ol, w, dst in arcs:
        g.AddArc(src, fstext.StdArc(il, ol, w, dst))
    for s, w in finals.items():
        g.SetFinal(s, w)
    return g


def lm_cost(det_fst, words):
    """The cost of a word sequence under an on-demand FST, or inf."""
    s = det_fst.Start()
    total = 0.0
    for w in words:
        arc = fstext.StdArc()
        if not det_fst.GetArc(s, w, arc):
            return math.inf
        total += arc.weight
        s = arc.nextstate
    return total + det_fst.Final(s)


def assert_same_lattice(got, want, rel=1e-4):
    """Equal after a topological sort of both: labels and strings
    identical, weights within `rel`."""
    got, want = lat.CompactLattice(got), lat.CompactLattice(want)
    got.TopSort()
    want.TopSort()
    assert got.NumStates() == want.NumStates()
    assert got.Start() == want.Start()
    for s in range(want.NumStates()):
        ga, wa = arcs_of(got, s), arcs_of(want, s)
        assert len(ga) == len(wa), s
        for g, w in zip(ga, wa):
            assert (g[0], g[1], g[3], g[2][2]) == (w[0], w[1], w[3], w[2][2])
            assert g[2][:2] == pytest.approx(w[2][:2], rel=rel)
        gf, wf = wkey(got.Final(s)), wkey(want.Final(s))
        assert gf[2] == wf[2]
        assert gf[:2] == pytest.approx(wf[:2], rel=rel)


def bigram_from_arpa():
    """The recipe's bigram FST (G_arpa.txt) projected on its output labels
    (the backoff arcs' #0 becomes epsilon) and sorted on them."""
    arcs, finals, n, start = [], {}, 0, None
    with open(path("lm", "G_arpa.txt")) as f:
        for line in f:
            x = line.split()
            if start is None:
                start = int(x[0])  # the text form starts at the start state
            if len(x) >= 4:
                w = float(x[4]) if len(x) > 4 else 0.0
                arcs.append((int(x[0]), int(x[3]), int(x[3]), w, int(x[1])))
                n = max(n, int(x[0]) + 1, int(x[1]) + 1)
            elif x:
                finals[int(x[0])] = float(x[1]) if len(x) > 1 else 0.0
                n = max(n, int(x[0]) + 1)
    arcs.sort(key=lambda a: (a[0], a[1]))
    return lm_fst(arcs, finals, n, start)
