import gc
import random

import pytest

from _zemba import fstext, lat
from test_lat_lattice_classes import arcs_of, content, random_lattice

FAMILIES = [
    (lat.Lattice, lat.LatticeArc, lat.LatticeStateIterator,
     lat.LatticeArcIterator, lat.LatticeMutableArcIterator),
    (lat.CompactLattice, lat.CompactLatticeArc, lat.CompactLatticeStateIterator,
     lat.CompactLatticeArcIterator, lat.CompactLatticeMutableArcIterator),
]


def walk(it):
    out = []
    while not it.Done():
        out.append(it.Value())
        it.Next()
    return out


@pytest.mark.parametrize("cls,arc_cls,sit,ait,mit", FAMILIES)
def test_walking_and_editing(cls, arc_cls, sit, ait, mit):
    f = random_lattice(cls, random.Random(2), 5)
    it = sit(f)
    assert walk(it) == list(range(5))
    it.Reset()
    f.AddState()
    assert walk(it) == list(range(5))
    s = next(s for s in range(5) if f.NumArcs(s) > 0)
    a = ait(f, s)
    assert a.Flags() == 15
    a.SetFlags(0, 255)
    assert a.Flags() == 15
    a.Seek(f.NumArcs(s))
    assert a.Done()
    a.Seek(0)
    first = a.Value()
    assert (first.ilabel, first.nextstate) == arcs_of(f, s)[0][::3]
    g = f.Copy()
    m = mit(f, s)
    eps_before = f.NumInputEpsilons(s)
    changed = arc_cls(first)
    was_eps = changed.ilabel == 0
    changed.ilabel = 0
    m.SetValue(changed)
    assert m.Value().ilabel == 0
    assert f.NumInputEpsilons(s) == eps_before + (0 if was_eps else 1)
    assert arcs_of(g, s)[0][0] == first.ilabel  # the copy is unchanged


@pytest.mark.parametrize("cls,arc_cls,sit,ait,mit", FAMILIES)
def test_iterators_never_dangle(cls, arc_cls, sit, ait, mit):
    f = random_lattice(cls, random.Random(4), 4)
    f.AddArc(0, arc_cls(1, 1, f.Final(0), 1))
    snapshot = arcs_of(f, 0)
    a = ait(f, 0)
    m = mit(f, 0)
    w = a.Value()
    for _ in range(100):
        f.AddArc(0, arc_cls(3, 3, f.Final(0), 0))
    f.DeleteStates([3])
    del f
    gc.collect()
    assert len(walk(a)) == len(snapshot)
    assert w.ilabel == snapshot[0][0]
    m.Reset()
    assert len(walk(m)) > 0
    m.Seek(10 ** 6)
    with pytest.raises(IndexError):
        m.Value()


def test_empty_and_arcless():
    assert lat.LatticeStateIterator(lat.Lattice()).Done()
    f = lat.CompactLattice()
    f.AddState()
    assert lat.CompactLatticeArcIterator(f, 0).Done()
    assert lat.CompactLatticeMutableArcIterator(f, 0).Done()
    with pytest.raises(IndexError):
        lat.LatticeArcIterator(lat.Lattice(), 0)
