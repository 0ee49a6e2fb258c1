import math
import os
import random

import pytest

from conftest import DATA_DIR
from _zemba import fstext, lat, util

LatticeWeight = fstext.LatticeWeight
CompactLatticeWeight = fstext.CompactLatticeWeight
Lattice, CompactLattice = lat.Lattice, lat.CompactLattice
LatticeArc, CompactLatticeArc = lat.LatticeArc, lat.CompactLatticeArc

ITER = {Lattice: lat.LatticeArcIterator,
        CompactLattice: lat.CompactLatticeArcIterator}


def wkey(w):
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
    return (f.Start(), [(wkey(f.Final(s)), arcs_of(f, s))
                        for s in range(f.NumStates())])


def make_weight(cls, rng):
    w = LatticeWeight(round(rng.uniform(0, 4), 2), round(rng.uniform(0, 4), 2))
    if cls is Lattice:
        return w
    return CompactLatticeWeight(w, [rng.randint(1, 9)
                                    for _ in range(rng.randint(0, 3))])


def random_lattice(cls, rng, n=None, acyclic=False):
    arc_cls = LatticeArc if cls is Lattice else CompactLatticeArc
    f = cls()
    n = n or rng.randint(1, 8)
    for _ in range(n):
        f.AddState()
    f.SetStart(0)
    for s in range(n):
        for _ in range(rng.randint(0, 3)):
            dst = rng.randrange(s + 1, n + 1) if acyclic else rng.randrange(n)
            if dst >= n:
                continue
            f.AddArc(s, arc_cls(rng.randint(0, 5), rng.randint(0, 5),
                                make_weight(cls, rng), dst))
        if rng.random() < 0.5:
            f.SetFinal(s, make_weight(cls, rng))
    return f


def read_golden_compact_lattices():
    """The compact lattices of the toolkit's binary archive, as FST bytes."""
    with open(os.path.join(DATA_DIR, "fst", "mono_lat.ark"), "rb") as fh:
        data = fh.read()
    magic = bytes.fromhex("d6fdb27e")
    out, pos = [], 0
    while True:
        space = data.find(b" ", pos)
        start = data.find(magic, space)
        if space < 0 or start < 0:
            return out
        key = data[pos:space].decode()
        clat = CompactLattice.from_string(data[start:])
        out.append((key, clat))
        pos = start + len(clat.write_to_string())


def read_golden_text():
    lattices, current = {}, None
    with open(os.path.join(DATA_DIR, "fst", "mono_lat.txt")) as fh:
        for line in fh:
            fields = line.split()
            if not fields:
                continue
            if len(fields) == 1 and current is None or not fields[0].isdigit():
                current = fields[0]
                lattices[current] = []
                continue
            lattices[current].append(fields)
    return lattices


def test_golden_compact_lattices_match_the_toolkit_text():
    text = read_golden_text()
    clats = read_golden_compact_lattices()
    assert [k for k, _ in clats] == list(text)
    for key, clat in clats:
        lines = []
        for s in range(clat.NumStates()):
            for il, ol, w, dst in arcs_of(clat, s):
                assert il == ol
                lines.append((s, dst, il, w))
            fw = clat.Final(s)
            if wkey(fw)[0] != math.inf:
                lines.append((s, wkey(fw)))
        want = []
        for f in text[key]:
            if len(f) == 4:
                w1, w2, seq = f[3].split(",")
                ints = tuple(int(x) for x in seq.split("_")) if seq else ()
                want.append((int(f[0]), int(f[1]), int(f[2]),
                             (float(w1), float(w2), ints)))
            else:
                w1, w2, seq = f[1].split(",")
                ints = tuple(int(x) for x in seq.split("_")) if seq else ()
                want.append((int(f[0]), (float(w1), float(w2), ints)))
        assert len(lines) == len(want)
        for got, ref in zip(sorted(lines, key=str), sorted(want, key=str)):
            assert got[:-1] == ref[:-1]
            assert got[-1][2] == ref[-1][2]
            assert got[-1][:2] == pytest.approx(ref[-1][:2], rel=1e-5)


@pytest.mark.parametrize("cls", [Lattice, CompactLattice])
def test_empty_lattice(cls):
    f = cls()
    assert (f.NumStates(), f.Start(), f.Type()) == (0, -1, "vector")
    g = cls.from_string(f.write_to_string())
    assert (g.NumStates(), g.Start()) == (0, -1)
    f.TopSort()


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("cls", [Lattice, CompactLattice])
def test_bytes_round_trip_and_copies(cls, seed):
    f = random_lattice(cls, random.Random(seed))
    before = content(f)
    assert content(cls.from_string(f.write_to_string())) == before
    for c in [cls(f), cls(f, False), cls(f, safe=True), f.Copy()]:
        assert type(c) is cls and content(c) == before
        c.AddState()
        c.SetFinal(0, make_weight(cls, random.Random(99)))
    assert content(f) == before


def test_other_arc_type_bytes_give_none():
    lb = random_lattice(Lattice, random.Random(1)).write_to_string()
    cb = random_lattice(CompactLattice, random.Random(1)).write_to_string()
    assert CompactLattice.from_string(lb) is None
    assert Lattice.from_string(cb) is None
    assert fstext.VectorFst.from_string(lb) is None
    with pytest.raises(util.KaldiFatalError,
                       match="Reading FST: error reading FST header"):
        Lattice.from_string(b"")


def test_final_weights_and_zero():
    f = Lattice()
    f.AddState()
    w = f.Final(0)
    assert (w.Value1(), w.Value2()) == (math.inf, math.inf)
    f.SetFinal(0, LatticeWeight(1.5, 2.0))
    w = f.Final(0)
    w.SetValue1(7.0)
    assert f.Final(0).Value1() == 1.5


@pytest.mark.parametrize("cls", [Lattice, CompactLattice])
def test_scale_lattice(cls):
    f = random_lattice(cls, random.Random(5), 6)
    f.AddState()  # a state whose final weight stays Zero
    before = content(f)
    f.ScaleLattice()
    f.ScaleLattice(1.0, 1.0)
    f.ScaleLattice(1.00000001, 0.99999999)  # both round to 1 as floats
    assert content(f) == before
    f.ScaleLattice(acoustic_scale=0.5, lm_scale=2.0)
    after = content(f)
    for (fw0, arcs0), (fw1, arcs1) in zip(before[1], after[1]):
        pairs = [(fw0, fw1)] + [(a[2], b[2]) for a, b in zip(arcs0, arcs1)]
        for w0, w1 in pairs:
            if w0[0] == math.inf:
                assert w1[:2] == (math.inf, math.inf)
                continue
            assert w1[0] == pytest.approx(2.0 * w0[0])
            assert w1[1] == pytest.approx(0.5 * w0[1])
            assert w1[2:] == w0[2:]


def test_top_sort():
    kTopSorted = 0x4000000000
    f = Lattice()
    for _ in range(3):
        f.AddState()
    f.SetStart(2)
    f.AddArc(2, LatticeArc(1, 1, LatticeWeight(1, 1), 0))
    f.AddArc(0, LatticeArc(2, 2, LatticeWeight(2, 2), 1))
    f.SetFinal(1, LatticeWeight(0, 0))
    f.TopSort()
    assert f.Properties(kTopSorted, False) == kTopSorted
    assert f.Start() == 0
    for s in range(3):
        assert all(a[3] > s for a in arcs_of(f, s))
    # Stored bits decide: nothing is done once they say top-sorted.
    g = Lattice()
    g.AddState()
    g.AddState()
    g.SetStart(1)
    g.AddArc(1, LatticeArc(1, 1, LatticeWeight(0, 0), 0))
    g.SetProperties(kTopSorted, kTopSorted)
    g.TopSort()
    assert g.Start() == 1


def test_top_sort_of_a_cycle_raises_and_keeps_the_lattice():
    f = Lattice()
    f.AddState()
    f.SetStart(0)
    f.AddArc(0, LatticeArc(1, 1, LatticeWeight(0, 0), 0))
    for _ in range(2):
        with pytest.raises(util.KaldiFatalError,
                           match="^Cycles detected in lattice.$"):
            f.TopSort()
    assert f.NumArcs(0) == 1


def test_top_sort_without_start_raises_instead_of_crashing():
    f = Lattice()
    f.AddState()
    f.AddState()
    f.AddArc(1, LatticeArc(1, 1, LatticeWeight(1, 1), 0))
    with pytest.raises(util.KaldiFatalError):
        f.TopSort()


def test_connect_and_delete():
    f = random_lattice(Lattice, random.Random(8), 6)
    f.AddState()  # unreachable
    n = f.NumStates()
    f.Connect()
    assert f.NumStates() < n
    f.DeleteStates()
    assert (f.NumStates(), f.Start()) == (0, -1)


@pytest.mark.parametrize("call", [
    lambda: Lattice(None), lambda: Lattice(CompactLattice()),
    lambda: Lattice().SetFinal(0, None),
    lambda: Lattice().AddArc(0, CompactLatticeArc()),
    lambda: CompactLattice().SetFinal(0, LatticeWeight()),
    lambda: lat.LatticeArcIterator(CompactLattice(), 0),
    lambda: Lattice().Write(None, None),
])
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_state_ids_are_checked():
    f = Lattice()
    f.AddState()
    for call in [lambda: f.Final(1), lambda: f.SetFinal(3, LatticeWeight()),
                 lambda: f.AddArc(0, LatticeArc(0, 0, LatticeWeight(), 5)),
                 lambda: lat.LatticeMutableArcIterator(f, 4)]:
        with pytest.raises(IndexError):
            call()


def test_symbol_tables_on_lattices():
    f = CompactLattice()
    assert f.InputSymbols() is None
    t = fstext.SymbolTable()
    t.AddSymbol("<eps>")
    f.SetOutputSymbols(t)
    g = CompactLattice.from_string(f.write_to_string())
    assert list(g.OutputSymbols()) == [(0, "<eps>")]


def test_file_read_and_write(tmp_path):
    f = random_lattice(CompactLattice, random.Random(3))
    path = str(tmp_path / "c.fst")
    assert f.Write(path)
    assert content(CompactLattice.Read(path)) == content(f)
    assert Lattice.Read(path) is None
    assert Lattice.Read(str(tmp_path / "missing")) is None


def test_class_tree_and_docstrings():
    assert Lattice.__bases__ == (lat.LatticeMutableBase,)
    assert CompactLattice.__bases__ == (lat.CompactLatticeMutableBase,)
    assert lat.LatticeExpandedBase.__bases__ == (lat.LatticeBase,)
    assert "Get a copy of this Lattice." in CompactLattice.Copy.__doc__
    assert ("Read a Lattice from a file, returning nullptr on error; empty "
            "source reads from standard input.") in CompactLattice.Read.__doc__
    assert "ReserveStates(self: _zemba.lat.Lattice, s: int)" in \
        Lattice.ReserveStates.__doc__
    assert not hasattr(Lattice, "__getstate__") or \
        Lattice.__getstate__ is object.__getstate__
    assert not hasattr(Lattice, "from_pynini")


@pytest.mark.parametrize("cls", [Lattice, CompactLattice])
def test_damaged_lattice_images_never_crash(cls):
    rng = random.Random(11)
    data = random_lattice(cls, rng, 6).write_to_string()
    for _ in range(800):
        d = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            d[rng.randrange(len(d))] = rng.randrange(256)
        try:
            g = cls.from_string(bytes(d))
        except (util.KaldiFatalError, MemoryError):
            continue
        if g is not None:
            g.Properties(0xFFFFFFFF0000, True)
            content(g)
            g.Copy().Connect()
