import math
import os
import random
import shutil
import subprocess

import pytest

from conftest import DATA_DIR
from _zemba import fstext, lat, util

VectorFst = fstext.VectorFst
ConstFst = fstext.ConstFst
StdArc = fstext.StdArc

FST_DIR = os.path.join(DATA_DIR, "fst")
HAVE_FSTPRINT = shutil.which("fstprint") is not None

ITERATORS = {
    VectorFst: fstext.VectorFstArcIterator,
    ConstFst: fstext.ConstFstArcIterator,
}


def arcs_of(f, s):
    it = ITERATORS[type(f)](f, s)
    out = []
    while not it.Done():
        a = it.Value()
        out.append((a.ilabel, a.olabel, a.weight, a.nextstate))
        it.Next()
    return out


def content(f):
    """(start, [(final, arcs)] per state): everything that defines the FST."""
    return (f.Start(),
            [(f.Final(s), arcs_of(f, s)) for s in range(f.NumStates())])


def random_fst(rng, num_states=None):
    f = VectorFst()
    n = rng.randint(1, 12) if num_states is None else num_states
    for _ in range(n):
        f.AddState()
    f.SetStart(rng.randrange(n))
    for s in range(n):
        for _ in range(rng.randint(0, 4)):
            w = round(rng.uniform(0, 5), 3)
            f.AddArc(s, StdArc(rng.randint(0, 6), rng.randint(0, 6), w,
                               rng.randrange(n)))
        if rng.random() < 0.4:
            f.SetFinal(s, round(rng.uniform(0, 3), 3))
    return f


def fstprint_content(path):
    """The FST of file `path` as fstprint shows it, in the form of content()."""
    text = subprocess.run(["fstprint", path], check=True, capture_output=True,
                          text=True).stdout
    finals, arcs, start = {}, {}, -1
    for line in text.splitlines():
        fields = line.split("\t")
        src = int(fields[0])
        if start == -1:
            start = src
        if len(fields) <= 2:
            finals[src] = float(fields[1]) if len(fields) == 2 else 0.0
        else:
            w = float(fields[4]) if len(fields) == 5 else 0.0
            arcs.setdefault(src, []).append(
                (int(fields[2]), int(fields[3]), w, int(fields[1])))
    return start, finals, arcs


def assert_matches_fstprint(f, path):
    start, finals, arcs = fstprint_content(path)
    assert f.Start() == start
    for s in range(f.NumStates()):
        assert f.Final(s) == pytest.approx(finals.get(s, math.inf), rel=1e-5)
        got = arcs_of(f, s)
        want = arcs.get(s, [])
        assert [a[:2] + a[3:] for a in got] == [a[:2] + a[3:] for a in want]
        assert [a[2] for a in got] == pytest.approx([a[2] for a in want],
                                                    rel=1e-5)


GOLDEN = [("small.fst", VectorFst), ("small_const.fst", ConstFst),
          ("L.fst", VectorFst), ("G.fst", VectorFst),
          ("HCLG_mono.fst", ConstFst)]


@pytest.mark.parametrize("name,cls", GOLDEN)
def test_golden_files_read_check_and_write_back(name, cls, tmp_path):
    path = os.path.join(FST_DIR, name)
    f = cls.Read(path)
    assert type(f) is cls
    if HAVE_FSTPRINT:
        assert_matches_fstprint(f, path)
    with open(path, "rb") as fh:
        original = fh.read()
    out = str(tmp_path / name)
    assert f.Write(out)
    with open(out, "rb") as fh:
        assert fh.read() == original
    assert f.write_to_string() == original
    assert content(cls.from_string(original)) == content(f)


def test_small_fst_values():
    f = VectorFst.Read(os.path.join(FST_DIR, "small.fst"))
    assert f.NumStates() == 4 and f.Start() == 0
    assert arcs_of(f, 0) == [(1, 1, 0.5, 1), (2, 2, 1.5, 2)]
    assert f.Final(3) == 1.0 and f.Final(0) == math.inf


@pytest.mark.skipif(not HAVE_FSTPRINT, reason="needs OpenFst's tools")
@pytest.mark.parametrize("seed", range(8))
def test_random_fsts_agree_with_openfst_tools(seed, tmp_path):
    rng = random.Random(seed)
    f = random_fst(rng)
    path = str(tmp_path / "r.fst")
    assert f.Write(path)
    assert_matches_fstprint(f, path)
    # The constant form carries the same FST, and fstequivalent agrees.
    c = ConstFst(f)
    cpath = str(tmp_path / "r_const.fst")
    assert c.Write(cpath)
    assert content(c) == content(f)
    info = subprocess.run(["fstinfo", cpath], capture_output=True, text=True,
                          check=True).stdout
    assert "const" in info.splitlines()[0]
    assert content(VectorFst(c)) == content(f)


def test_empty_fsts():
    for cls, type_name in [(VectorFst, "vector"), (ConstFst, "const")]:
        f = cls()
        assert (f.NumStates(), f.Start(), f.Type()) == (0, -1, type_name)


def test_add_state_and_final_weights():
    f = VectorFst()
    assert [f.AddState(), f.AddState()] == [0, 1]
    assert f.NumStates() == 2
    assert f.Final(0) == math.inf
    f.SetFinal(1, 2.5)
    assert f.Final(1) == 2.5
    f.SetFinal(1, 3)  # an int is a weight too
    assert f.Final(1) == 3.0


def test_deep_and_shared_copies_are_independent():
    rng = random.Random(1)
    f = random_fst(rng, 5)
    before = content(f)
    copies = [VectorFst(f), VectorFst(f, True), VectorFst(f, safe=False),
              f.Copy(), f.Copy(True)]
    for c in copies:
        assert type(c) is VectorFst and content(c) == before
        c.AddState()
        c.AddArc(0, StdArc(9, 9, 1.0, 0))
    assert content(f) == before


def test_const_fst_from_any_fst_and_copy():
    f = random_fst(random.Random(2), 6)
    c = ConstFst(f)
    for d in [ConstFst(c), ConstFst(c, True), c.Copy()]:
        assert type(d) is ConstFst and content(d) == content(f)
    assert c.NumStates() == f.NumStates() and c.Start() == f.Start()


def test_connect_removes_useless_states():
    f = VectorFst()
    for _ in range(4):
        f.AddState()
    f.SetStart(0)
    f.AddArc(0, StdArc(1, 1, 0.0, 1))
    f.AddArc(2, StdArc(1, 1, 0.0, 1))  # 2 is not reachable
    f.SetFinal(1, 0.0)                 # 3 is neither reachable nor final
    f.Connect()
    assert f.NumStates() == 2
    kAccessible, kCoAccessible = 0x0000010000000000, 0x0000040000000000
    assert f.Properties(kAccessible | kCoAccessible, False) == \
        kAccessible | kCoAccessible


def test_delete_states_renumbers_and_drops_arcs():
    f = VectorFst()
    for _ in range(3):
        f.AddState()
    f.AddArc(0, StdArc(1, 1, 0.0, 1))
    f.AddArc(0, StdArc(2, 2, 0.0, 2))
    f.SetFinal(2, 0.5)
    f.DeleteStates([1])
    assert f.NumStates() == 2
    assert arcs_of(f, 0) == [(2, 2, 0.0, 1)]
    assert f.Final(1) == 0.5
    f.DeleteStates()
    assert (f.NumStates(), f.Start()) == (0, -1)


def test_delete_arcs_and_epsilon_counts():
    f = VectorFst()
    f.AddState()
    for il, ol in [(0, 1), (0, 0), (3, 0)]:
        f.AddArc(0, StdArc(il, ol, 0.0, 0))
    assert (f.NumArcs(0), f.NumInputEpsilons(0), f.NumOutputEpsilons(0)) == \
        (3, 2, 2)
    f.DeleteArcs(0, 1)
    assert arcs_of(f, 0) == [(0, 1, 0.0, 0), (0, 0, 0.0, 0)]
    f.DeleteArcs(0)
    assert f.NumArcs(0) == 0


@pytest.mark.parametrize("call", [
    lambda f: f.Final(5), lambda f: f.Final(-1), lambda f: f.SetFinal(2, 0.0),
    lambda f: f.SetStart(2), lambda f: f.AddArc(2, StdArc(1, 1, 0.0, 0)),
    lambda f: f.AddArc(0, StdArc(1, 1, 0.0, 7)), lambda f: f.NumArcs(9),
    lambda f: f.NumInputEpsilons(2), lambda f: f.NumOutputEpsilons(2),
    lambda f: f.DeleteStates([0, 4]), lambda f: f.DeleteArcs(3),
    lambda f: f.ReserveArcs(3, 1),
    lambda f: fstext.VectorFstArcIterator(f, 2),
    lambda f: fstext.VectorFstMutableArcIterator(f, -1),
])
def test_state_ids_out_of_range_raise(call):
    f = VectorFst()
    f.AddState()
    f.AddState()
    with pytest.raises(IndexError):
        call(f)
    assert f.NumStates() == 2


def test_delete_too_many_arcs_raises():
    f = VectorFst()
    f.AddState()
    f.AddArc(0, StdArc(1, 1, 0.0, 0))
    with pytest.raises(ValueError):
        f.DeleteArcs(0, 2)
    assert f.NumArcs(0) == 1


@pytest.mark.parametrize("call", [
    lambda: VectorFst(None), lambda: ConstFst(None),
    lambda: VectorFst(None, True), lambda: VectorFst().AddArc(0, None),
    lambda: VectorFst().SetFinal(0, None), lambda: VectorFst().SetFinal(0, "x"),
    lambda: VectorFst().NumArcs(1.0), lambda: VectorFst().SetProperties(-1, 1),
    lambda: VectorFst().Read(util.istream, None),
    lambda: VectorFst().Write(None, None), lambda: VectorFst().InitStateIterator(None),
    lambda: VectorFst.WriteFst(VectorFst(), None, None),
    lambda: VectorFst.from_string(3), lambda: ConstFst().Properties(-1, True),
])
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_reserve_and_properties():
    f = VectorFst()
    f.ReserveStates(n=10)
    s = f.AddState()
    f.ReserveArcs(s, 5)
    kAcceptor = 0x10000
    f.AddArc(s, StdArc(1, 2, 0.0, s))
    assert f.Properties(kAcceptor, True) == 0
    f.SetProperties(0, 0)
    assert f.Properties(0xFFFFFFFF0007, False) & 0x4 == 0


def test_symbol_tables_are_copies_and_clear():
    f = VectorFst()
    assert f.InputSymbols() is None and f.OutputSymbols() is None
    t = fstext.SymbolTable("words")
    t.AddSymbol("<eps>")
    t.AddSymbol("one")
    f.SetInputSymbols(t)
    t.AddSymbol("two")  # the FST took a copy
    got = f.InputSymbols()
    assert list(got) == [(0, "<eps>"), (1, "one")]
    got.AddSymbol("three")
    assert f.InputSymbols().NumSymbols() == 2
    f.SetOutputSymbols(t)
    g = VectorFst.from_string(f.write_to_string())
    assert list(g.InputSymbols()) == [(0, "<eps>"), (1, "one")]
    assert g.OutputSymbols().NumSymbols() == 3
    assert list(ConstFst(g).OutputSymbols()) == list(t)
    f.SetInputSymbols(None)
    assert f.InputSymbols() is None


def test_mutable_symbols_edit_the_fst_and_never_dangle():
    f = VectorFst()
    t = fstext.SymbolTable()
    t.AddSymbol("<eps>")
    f.SetInputSymbols(t)
    m = f.MutableInputSymbols()
    m.AddSymbol("a")
    assert f.InputSymbols().Find("a") == 1
    assert f.MutableOutputSymbols() is None
    # Replacing the FST's table or dropping the FST leaves `m` usable.
    f.SetInputSymbols(None)
    del f
    assert m.Find(1) == "a" and m.NumSymbols() == 2


def test_docstrings():
    assert VectorFst.DeleteStates.__doc__.count("Delete all states") == 1
    assert "FST typename" in VectorFst.Type.__doc__
    assert ("Writes an FST to a file; returns false on error; an empty\n"
            "filename results in writing to standard output.") in \
        VectorFst.Write.__doc__
    assert ("Read a VectorFst from a file, returning nullptr on error; empty "
            "filename reads from standard input.") in VectorFst.Read.__doc__
    assert ("Read a ConstFst from a file, returning nullptr on error; empty "
            "source reads from standard input.") in ConstFst.Read.__doc__
    assert "Get a copy of this ConstFst." in ConstFst.Copy.__doc__
    for cls in [fstext.VectorFstBase, VectorFst, ConstFst]:
        assert not cls.__doc__


def test_class_tree():
    assert VectorFst.__bases__ == (fstext.VectorMutableFstBase,)
    assert ConstFst.__bases__ == (fstext.VectorFstExpandedBase,)
    assert fstext.VectorMutableFstBase.__bases__ == (fstext.VectorFstExpandedBase,)
    assert fstext.VectorFstExpandedBase.__bases__ == (fstext.VectorFstBase,)
    assert not hasattr(ConstFst, "AddState") and not hasattr(ConstFst, "Connect")


def test_read_missing_file_and_write_failure(tmp_path):
    assert VectorFst.Read(str(tmp_path / "missing.fst")) is None
    assert ConstFst.Read(str(tmp_path / "missing.fst")) is None
    assert VectorFst().Write(str(tmp_path / "no" / "such" / "dir.fst")) is False
    # Another FST type in the file gives None.
    assert VectorFst.Read(os.path.join(FST_DIR, "small_const.fst")) is None
    assert ConstFst.Read(os.path.join(FST_DIR, "small.fst")) is None


def test_read_and_write_standard_streams(tmp_path):
    path = os.path.join(FST_DIR, "small.fst")
    import conftest
    code = ("import sys; sys.path.insert(0, %r); from _zemba import fstext; "
            "f = fstext.VectorFst.Read(''); print(f.NumStates()); "
            "sys.stdout.flush(); f.Write('')" % conftest._module_dir)
    with open(path, "rb") as fh:
        out = subprocess.run(["/usr/bin/python3", "-c", code], stdin=fh,
                             capture_output=True, check=True).stdout
    with open(path, "rb") as fh:
        assert out == b"4\n" + fh.read()


def test_std_arc():
    a = StdArc(1, 2, 0.5, 3)
    assert (a.ilabel, a.olabel, a.weight, a.nextstate) == (1, 2, 0.5, 3)
    assert str(a) == "(ilabel: 1, olabel: 2, weight: 0.5, nextstate: 3)"
    assert str(StdArc(1, 2, math.inf, 3)) == \
        "(ilabel: 1, olabel: 2, weight: Infinity, nextstate: 3)"
    b = StdArc(a)
    b.weight = 2
    assert a.weight == 0.5 and b.weight == 2.0
    assert StdArc.Type() == "standard"
    c = StdArc()
    assert (c.ilabel, c.olabel, c.weight, c.nextstate) == (0, 0, 0.0, -1)


def test_enums_and_identity_function():
    assert fstext.MatchType.MATCH_INPUT.value == 1
    assert fstext.MATCH_UNKNOWN == fstext.MatchType.MATCH_UNKNOWN
    assert fstext.ComposeFilter.AUTO_FILTER.value == 0
    assert fstext.NO_MATCH_FILTER.value == 6
    assert fstext.MapFinalAction.MAP_REQUIRE_SUPERFINAL.value == 2
    assert fstext.MapSymbolsAction.MAP_NOOP_SYMBOLS.value == 2
    fstext.IdentityFunction()


def test_fst_without_start_state_is_safe():
    # OpenFst's property search reads outside its results for such an FST.
    f = VectorFst()
    f.AddState()
    f.AddState()
    f.AddArc(0, StdArc(1, 1, 0.5, 1))
    props = f.Properties(0xFFFFFFFF0000, True)
    assert props & 0x0000000100000000  # kWeighted was computed
    with pytest.raises(util.KaldiFatalError, match="no start state"):
        ConstFst(f)
    f.SetStart(0)
    assert ConstFst(f).NumArcs(0) == 1


@pytest.mark.parametrize("cls,call", [
    (VectorFst, lambda o: o.NumStates()), (ConstFst, lambda o: o.Start()),
    (StdArc, lambda o: o.ilabel), (fstext.SymbolTable, lambda o: o.NumSymbols()),
    (fstext.VectorFstStateIterator, lambda o: o.Done()),
    (fstext.VectorFstArcIterator, lambda o: o.Value()),
    (fstext.VectorFstMutableArcIterator, lambda o: o.Next()),
    (fstext.VectorFstBase, lambda o: VectorFst(o)),
    (VectorFst, lambda o: VectorFst(o)),
    (VectorFst, lambda o: fstext.VectorFstArcIterator(o, 0)),
])
def test_objects_without_init_are_refused(cls, call):
    with pytest.raises(TypeError, match="without calling __init__"):
        call(cls.__new__(cls))


def test_wrong_stored_properties_are_survived():
    kAcceptor, kNotAcceptor = 0x10000, 0x20000
    f = VectorFst()
    f.AddState()
    f.SetStart(0)
    f.AddArc(0, StdArc(1, 2, 0.5, 0))
    f.SetProperties(kAcceptor, kAcceptor | kNotAcceptor)  # wrong on purpose
    with pytest.raises(util.KaldiFatalError, match="stored properties"):
        ConstFst(f)
    assert f.Properties(kAcceptor | kNotAcceptor, True) == kNotAcceptor
    assert ConstFst(f).Properties(kNotAcceptor, False) == kNotAcceptor


@pytest.mark.parametrize("cls", [fstext.VectorFst, fstext.ConstFst,
                                 lat.Lattice, lat.CompactLattice])
def test_reading_a_missing_file_gives_none_and_openfsts_report(
        tmp_path, capfd, cls):
    missing = str(tmp_path / "missing.fst")
    assert cls.Read(missing) is None
    assert "ExpandedFst::Read: Can't open file: " + missing in \
        capfd.readouterr().err
