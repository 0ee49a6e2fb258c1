import gc
import random

import pytest

from _zemba import fstext
from test_fstext_fst_classes import arcs_of, content, random_fst

VectorFst = fstext.VectorFst
StdArc = fstext.StdArc


def chain(n):
    f = VectorFst()
    for _ in range(n):
        f.AddState()
    f.SetStart(0)
    for s in range(n - 1):
        f.AddArc(s, StdArc(s + 1, s + 1, 0.5 * s, s + 1))
        f.AddArc(s, StdArc(0, s + 2, 1.0, s + 1))
    return f


def walk(it):
    out = []
    while not it.Done():
        out.append(it.Value())
        it.Next()
    return out


@pytest.mark.parametrize("make", [lambda f: f, fstext.ConstFst])
def test_state_iterator(make):
    f = make(chain(3))
    it = (fstext.VectorFstStateIterator if type(f) is VectorFst
          else fstext.ConstFstStateIterator)(f)
    assert walk(it) == [0, 1, 2]
    it.Reset()
    assert walk(it) == [0, 1, 2]
    empty = fstext.VectorFstStateIterator(VectorFst())
    assert empty.Done()


def test_state_iterator_does_not_see_new_states():
    f = chain(2)
    it = fstext.VectorFstStateIterator(f)
    f.AddState()
    assert walk(it) == [0, 1]


@pytest.mark.parametrize("cls,make", [
    (fstext.VectorFstArcIterator, lambda f: f),
    (fstext.ConstFstArcIterator, fstext.ConstFst),
    (fstext.VectorFstMutableArcIterator, lambda f: f)])
def test_arc_iterator_moves(cls, make):
    f = make(chain(3))
    it = cls(f, 0)
    assert [(a.ilabel, a.olabel) for a in walk(it)] == [(1, 1), (0, 2)]
    it.Seek(1)
    assert it.Position() == 1 and it.Value().olabel == 2
    it.Seek(2)
    assert it.Done()
    with pytest.raises(IndexError):
        it.Value()
    it.Seek(0)
    assert it.Value().ilabel == 1
    assert it.Flags() == 15
    it.SetFlags(0, 255)
    assert it.Flags() == 15
    for bad in [(256, 0), (-1, 0), (1.0, 0)]:
        with pytest.raises(TypeError):
            it.SetFlags(*bad)
    with pytest.raises(TypeError):
        it.Seek(-1)
    assert cls(f, 2).Done()


def test_arc_iterator_survives_changes_and_deletion_of_its_fst():
    f = chain(4)
    it = fstext.VectorFstArcIterator(f, 0)
    first = it.Value()
    for s in range(4):
        for _ in range(50):
            f.AddArc(s, StdArc(7, 7, 0.0, 0))  # reallocates the arc arrays
    f.DeleteStates([0])
    f.Connect()
    del f
    gc.collect()
    got = walk(it)
    assert [(a.ilabel, a.olabel, a.nextstate) for a in got] == \
        [(1, 1, 1), (0, 2, 1)]
    assert (first.ilabel, first.nextstate) == (1, 1)


def test_arc_values_are_copies():
    f = chain(2)
    it = fstext.VectorFstArcIterator(f, 0)
    a = it.Value()
    a.ilabel = 99
    assert arcs_of(f, 0)[0][0] == 1
    m = fstext.VectorFstMutableArcIterator(f, 0)
    b = m.Value()
    b.ilabel = 42
    assert arcs_of(f, 0)[0][0] == 1


def test_mutable_iterator_set_value_updates_counts_and_properties():
    f = chain(3)
    kNoIEpsilons = 0x0000000002000000
    kIEpsilons = 0x0000000001000000
    first = f.NumInputEpsilons(0)
    m = fstext.VectorFstMutableArcIterator(f, 0)
    a = m.Value()
    assert a.ilabel == 1
    a.ilabel = 0
    m.SetValue(a)
    assert f.NumInputEpsilons(0) == first + 1
    assert f.Properties(kIEpsilons | kNoIEpsilons, True) == kIEpsilons
    assert m.Value().ilabel == 0
    with pytest.raises(IndexError):
        m.SetValue(StdArc(1, 1, 0.0, 9))  # no state 9
    with pytest.raises(TypeError):
        m.SetValue(None)


def test_mutable_iterator_unshares_and_rechecks_bounds():
    f = chain(3)
    g = f.Copy()
    m = fstext.VectorFstMutableArcIterator(f, 1)
    m.SetValue(StdArc(5, 5, 2.0, 0))
    assert arcs_of(g, 1)[0] == (2, 2, 0.5, 2)
    assert arcs_of(f, 1)[0] == (5, 5, 2.0, 0)
    m.Seek(1)
    f.DeleteArcs(1)
    assert m.Done()
    with pytest.raises(IndexError):
        m.Value()
    f.DeleteStates()
    assert m.Done()
    with pytest.raises(IndexError):
        m.SetValue(StdArc(1, 1, 0.0, 0))


def test_mutable_iterator_keeps_its_fst_alive():
    f = chain(2)
    m = fstext.VectorFstMutableArcIterator(f, 0)
    del f
    gc.collect()
    assert [a.olabel for a in walk(m)] == [1, 2]


@pytest.mark.parametrize("seed", range(4))
def test_walking_with_iterators_rebuilds_the_fst(seed):
    f = random_fst(random.Random(seed))
    g = VectorFst()
    sit = fstext.VectorFstStateIterator(f)
    while not sit.Done():
        g.AddState()
        sit.Next()
    sit.Reset()
    while not sit.Done():
        s = sit.Value()
        for a in walk(fstext.VectorFstArcIterator(f, s)):
            g.AddArc(s, a)
        g.SetFinal(s, f.Final(s))
        sit.Next()
    g.SetStart(f.Start())
    assert content(g) == content(f)


def test_iterators_refuse_other_fst_classes():
    with pytest.raises(TypeError):
        fstext.VectorFstArcIterator(fstext.ConstFst(), 0)
    with pytest.raises(TypeError):
        fstext.ConstFstStateIterator(VectorFst())
    with pytest.raises(TypeError):
        fstext.VectorFstMutableArcIterator(None, 0)
    with pytest.raises(TypeError):
        fstext.VectorFstStateIterator(None)
