"""Pushing and minimisation of compact lattices: paths and weights kept,
results sorted, cycles refused through the flag."""
import random

import pytest

from _zemba import fstext, lat
from test_lat_determinize_lattice_pruned import (arcs, compact_paths, read,
                                                 random_lattice)

CLW, LatticeWeight = fstext.CompactLatticeWeight, fstext.LatticeWeight
CompactLattice, CompactLatticeArc = lat.CompactLattice, lat.CompactLatticeArc


def determinized(seed):
    rng = random.Random(seed)
    clat = CompactLattice()
    assert lat.DeterminizeLatticePruned
    out = lat.Lattice()
    assert lat.DeterminizeLatticePruned(random_lattice(rng, rng.randint(4, 12)),
                                        float("inf"), out)
    fstext.ConvertLattice(out, clat, False)
    clat.Connect()
    return clat


def content(clat):
    def w(x):
        return (x.Weight().Value1(), x.Weight().Value2(), tuple(x.String()))
    return (clat.Start(),
            [(w(clat.Final(s)), [(a.ilabel, a.nextstate, w(a.weight))
                                 for a in arcs(clat, s)])
             for s in range(clat.NumStates())])


def golden():
    return [c for _, c in read(lat.SequentialCompactLatticeReader, "fst",
                               "mono_lat.ark")]


def same_paths(a, b):
    pa, pb = compact_paths(a), compact_paths(b)
    assert pa.keys() == pb.keys()
    for k in pa:
        assert pa[k][1] == pb[k][1]
        assert pa[k][0] == pytest.approx(pb[k][0], rel=1e-5, abs=1e-3)


def sources():
    return [determinized(seed) for seed in range(20)] + golden()


@pytest.mark.parametrize("steps", [
    ("PushCompactLatticeStrings",), ("PushCompactLatticeWeights",),
    ("MinimizeCompactLattice",),
    ("PushCompactLatticeStrings", "PushCompactLatticeWeights",
     "MinimizeCompactLattice")])
def test_paths_and_weights_are_kept(steps):
    for clat in sources():
        if clat.NumStates() == 0:
            continue
        work = CompactLattice(clat)
        for step in steps:
            assert getattr(lat, step)(work) is True
        same_paths(clat, work)
        assert work.NumStates() <= clat.NumStates()


def test_minimize_merges_and_sorts():
    clat = CompactLattice()
    for _ in range(4):
        clat.AddState()
    clat.SetStart(0)

    def w(c, s):
        return CLW(LatticeWeight(c, 0), s)

    # Written out of order: state 3 first in the file is the end.
    clat.AddArc(0, CompactLatticeArc(1, 1, w(1, [5]), 2))
    clat.AddArc(0, CompactLatticeArc(2, 2, w(2, [6]), 1))
    clat.AddArc(2, CompactLatticeArc(3, 3, w(1, [7, 8]), 3))
    clat.AddArc(1, CompactLatticeArc(3, 3, w(1, [7, 8]), 3))
    clat.SetFinal(3, w(0.5, []))
    before = CompactLattice(clat)
    assert lat.MinimizeCompactLattice(clat) is True
    assert clat.NumStates() == 3
    same_paths(before, clat)
    for s in range(clat.NumStates()):
        assert all(a.nextstate > s for a in arcs(clat, s))


def test_weights_pushed_leave_nothing_after_the_start():
    for clat in golden():
        assert lat.PushCompactLatticeWeights(clat) is True
        best = {}
        for s in reversed(range(clat.NumStates())):
            f = clat.Final(s).Weight()
            c = f.Value1() + f.Value2()
            for a in arcs(clat, s):
                aw = a.weight.Weight()
                c = min(c, aw.Value1() + aw.Value2() + best[a.nextstate])
            best[s] = c
            if s != clat.Start():
                assert c == pytest.approx(0.0, abs=1e-2)


def test_cycles_return_false_and_leave_the_lattice():
    clat = CompactLattice()
    clat.AddState()
    clat.AddState()
    clat.SetStart(0)
    clat.AddArc(0, CompactLatticeArc(1, 1, CLW.One(), 1))
    clat.AddArc(1, CompactLatticeArc(2, 2, CLW.One(), 0))
    clat.SetFinal(1, CLW.One())
    before = content(clat)
    assert lat.PushCompactLatticeStrings(clat) is False
    assert lat.PushCompactLatticeWeights(clat) is False
    assert lat.MinimizeCompactLattice(clat) is False
    assert content(clat) == before  # the properties found may be kept


def test_refusals():
    for f in (lat.PushCompactLatticeStrings, lat.PushCompactLatticeWeights,
              lat.MinimizeCompactLattice):
        with pytest.raises(TypeError):
            f(None)
        with pytest.raises(TypeError):
            f(lat.Lattice())
    assert lat.MinimizeCompactLattice(CompactLattice(), delta=0.5) is True
