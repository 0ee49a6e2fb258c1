import ctypes
import math
import os

import pytest

from conftest import DATA_DIR
from _zemba import fstext, lat, util

VectorFst = fstext.VectorFst
StdArc = fstext.StdArc
FST_DIR = os.path.join(DATA_DIR, "fst")


def read(name):
    return fstext.ReadFstKaldi(os.path.join(FST_DIR, name))


def build(arcs, finals, start=0):
    f = VectorFst()
    n = 1 + max([start] + [max(a[0], a[4]) for a in arcs] + list(finals))
    for _ in range(n):
        f.AddState()
    f.SetStart(start)
    for s, i, o, w, t in arcs:
        f.AddArc(s, StdArc(i, o, w, t))
    for s, w in finals.items():
        f.SetFinal(s, w)
    return f


def content(f):
    out = []
    for s in range(f.NumStates()):
        it = fstext.VectorFstArcIterator(f, s)
        while not it.Done():
            a = it.Value()
            out.append((s, a.ilabel, a.olabel, round(a.weight, 5), a.nextstate))
            it.Next()
        out.append((s, f.Final(s)))
    return out


def test_rand_fst_options_draw_from_rand():
    libc = ctypes.CDLL(None)
    libc.srand(1)
    r = [libc.rand() for _ in range(4)]
    libc.srand(1)
    o = fstext.RandFstOptions()
    assert (o.n_syms, o.n_states, o.n_arcs, o.n_final) == (
        2 + r[0] % 5, 3 + r[1] % 10, 5 + r[2] % 30, 1 + r[3] % 3)
    assert (o.allow_empty, o.acyclic, o.weight_multiplier) == (True, False, 0.25)
    with pytest.raises(TypeError):
        o.n_states = -1
    with pytest.raises(TypeError):
        fstext.RandFst(None)
    a, b = fstext.RandFst(), fstext.RandFst()
    assert isinstance(a, VectorFst)
    o.n_states = 0
    with pytest.raises(util.KaldiFatalError):
        fstext.RandFst(o)


def test_prune_and_push_special():
    f = build([(0, 1, 1, 0.5, 1), (0, 2, 2, 3.0, 1), (1, 3, 3, 0.0, 2)],
              {2: 0.0})
    out = VectorFst()
    fstext.PruneSpecial(f, out, 1.0)
    assert len([x for x in content(out) if len(x) == 5]) == 2
    with pytest.raises(util.KaldiFatalError):
        fstext.PruneSpecial(f, out, 0.0)
    g = read("G.fst")
    fstext.PushSpecial(g)
    # Every state sums to the same value in the log semiring.
    sums = []
    for s in range(g.NumStates()):
        it = fstext.VectorFstArcIterator(g, s)
        p = math.exp(-g.Final(s)) if not math.isinf(g.Final(s)) else 0.0
        while not it.Done():
            p += math.exp(-it.Value().weight)
            it.Next()
        sums.append(p)
    assert max(sums) / min(sums) < math.exp(2e-3)
    nostart = VectorFst()
    nostart.AddState()
    nostart.SetFinal(0, 1.0)
    fstext.PushSpecial(nostart)
    assert content(nostart) == [(0, 1.0)]
    dead = build([(0, 1, 1, 0.5, 1), (0, 2, 2, 0.5, 2)], {1: 0.0})
    before = content(dead)
    with pytest.raises(util.KaldiFatalError, match="cannot reach a final"):
        fstext.PushSpecial(dead)
    assert content(dead) == before


def test_remove_eps_local():
    chain = build([(0, 1, 0, 0.5, 1), (1, 0, 2, 0.25, 2), (2, 0, 0, 0.25, 3)],
                  {3: 0.0})
    fstext.RemoveEpsLocal(chain)
    assert chain.NumStates() == 2
    f = read("small.fst")
    n = f.NumStates()
    fstext.RemoveEpsLocalSpecial(f)
    assert f.NumStates() <= n


def test_pre_determinize():
    l = read("L.fst")
    first = fstext.HighestNumberedInputSymbol(l) + 1
    syms = fstext.PreDeterminize(VectorFst(l), first)
    assert syms == fstext.PreDeterminize(VectorFst(l), first)
    assert syms == list(range(first, first + len(syms)))
    notrim = build([(0, 1, 1, 0.0, 1)], {0: 0.0})
    with pytest.raises(util.KaldiFatalError,
                       match="PreDeterminize: FST is not trim"):
        fstext.PreDeterminize(notrim, 5)
    one = build([(0, 1, 1, 0.0, 1)], {1: 0.0})
    before = content(one)
    fstext.AddSelfLoops(one, [], [])
    assert content(one) == before
    assert fstext.DeleteISymbols(one, []) == 0
    assert fstext.CreateSuperFinal(one) == 1
    with pytest.raises(ValueError):
        fstext.AddSelfLoops(one, [7], [8, 9])
    assert content(one) == before
    table = fstext.SymbolTable()
    table.AddSymbol("<eps>", 0)
    assert fstext.CreateNewSymbols(table, 2, "#") == [1, 2]
    assert table.Find("#1") == 2


def test_epsilon_property():
    assert fstext.ComputeStateInfo(VectorFst()) == []
    f = build([(0, 0, 0, 0.0, 1), (1, 3, 3, 0.0, 2)], {2: 0.0})
    info = fstext.ComputeStateInfo(f)
    assert [ord(c) for c in info] == [4, 9, 2]
    assert int(fstext.kStateHasNonEpsilonArcsLeaving) == 8
    assert fstext.EpsilonInfo(2) == fstext.kStateHasNonEpsilonArcsEntering == 2
    g = build([(0, 0, 0, 0.0, 1), (0, 2, 2, 0.0, 1), (1, 0, 0, 0.0, 2),
               (1, 3, 3, 0.0, 2)], {2: 0.0})
    fstext.EnsureEpsilonProperty(g)
    for c in fstext.ComputeStateInfo(g):
        assert not (ord(c) & 1 and ord(c) & 2)
        assert not (ord(c) & 4 and ord(c) & 8)


def test_factor_and_state_properties():
    f = build([(0, 1, 5, 0.5, 1), (1, 2, 0, 0.0, 2), (2, 3, 0, 0.0, 3)],
              {3: 0.0})
    out = VectorFst()
    seqs = fstext.Factor(f, out)
    assert seqs[0] == [] and [1, 2, 3] in seqs
    fstext.ExpandInputSequences(seqs, out)
    assert out.NumStates() == 4
    o1, o2 = VectorFst(), VectorFst()
    assert fstext.Factor(f, o1, o2) is None
    before = content(f)
    with pytest.raises(util.KaldiFatalError):
        fstext.ExpandInputSequences([[]], f)
    assert content(f) == before
    m = VectorFst()
    fstext.CreateMapFst([0, 7, 9], m)
    assert content(m) == [(0, 7, 1, 0.0, 0), (0, 9, 2, 0.0, 0), (0, 0.0)]
    fstext.CreateFactorFst(seqs, m)
    single = build([], {0: 0.0})
    assert fstext.GetStateProperties(single, 0) == [3]
    with pytest.raises(util.KaldiFatalError):
        fstext.GetStateProperties(single, 5)
    assert fstext.GetStateProperties(VectorFst(), 5) == []
    assert fstext.kStateFinal == fstext.StatePropertiesEnum.kStateFinal
    assert int(fstext.kStateFinal) == 1
    order = [1, 2, 3]
    fstext.DfsOrderVisitor(order)
    assert order == [1, 2, 3]


def test_fst_io(tmp_path):
    for name in ["L.fst", "G.fst"]:
        f = fstext.ReadFstKaldi(os.path.join(FST_DIR, name))
        out = str(tmp_path / name)
        fstext.WriteFstKaldi(f, out)
        assert open(out, "rb").read() == open(os.path.join(FST_DIR, name),
                                              "rb").read()
    c = fstext.ReadFstKaldiGeneric(os.path.join(FST_DIR, "HCLG_mono.fst"))
    assert isinstance(c, fstext.ConstFst)
    v = fstext.ReadFstKaldiGeneric(os.path.join(FST_DIR, "L.fst"))
    assert isinstance(v, VectorFst)
    assert fstext.CastOrConvertToVectorFst(v) is v
    cv = fstext.CastOrConvertToVectorFst(c)
    assert isinstance(cv, VectorFst) and cv.NumStates() == c.NumStates()
    bad = tmp_path / "bad.fst"
    bad.write_bytes(b"not an fst at all")
    assert fstext.ReadFstKaldiGeneric(str(bad), throw_on_err=False) is None
    with pytest.raises(util.KaldiFatalError):
        fstext.ReadFstKaldiGeneric(str(bad))
    with pytest.raises(util.KaldiFatalError):
        fstext.ReadFstKaldi(str(tmp_path / "missing.fst"))
    g = fstext.ReadAndPrepareLmFst(os.path.join(FST_DIR, "G.fst"))
    assert isinstance(g, VectorFst)
    h = fstext.VectorFstHolder()
    with pytest.raises(TypeError):
        fstext.CastOrConvertToVectorFst(None)


def test_lattice_utils():
    assert fstext.LatticeScale(2, 0.5) == [[2.0, 0.0], [0.0, 0.5]]
    d = fstext.DefaultLatticeScale()
    d[0][0] = 9
    assert fstext.DefaultLatticeScale() == [[1.0, 0.0], [0.0, 1.0]]
    assert fstext.AcousticLatticeScale(0.1)[1][1] == 0.1
    assert fstext.GraphLatticeScale(3)[0][0] == 3.0
    for m in (fstext.StdToLatticeMapper(), fstext.LatticeToStdMapper()):
        assert m.Properties(0) == 0 and m.Properties(2**64 - 1) == 2**64 - 1
        with pytest.raises(TypeError):
            m.Properties(-1)
    l = lat.Lattice()
    fstext.ConvertFstToLattice(read("small.fst"), l)
    c = lat.CompactLattice()
    fstext.ConvertLattice(l, c)
    back = lat.Lattice()
    fstext.ConvertLattice(c, back)
    std = VectorFst()
    fstext.ConvertLattice(back, std)
    assert std.NumStates() > 0
    with pytest.raises(TypeError):
        fstext.ConvertLattice(c, VectorFst())
    fstext.RemoveAlignmentsFromCompactLattice(c)
    assert fstext.CompactLatticeHasAlignment(c) is False


def run_fresh(code, timeout=120):
    """Runs `code` in a new interpreter with the module on its path."""
    import subprocess
    import sys
    import conftest
    env = dict(os.environ, PYTHONPATH=conftest._module_dir)
    return subprocess.run([sys.executable, "-c", code], env=env,
                          capture_output=True, text=True, timeout=timeout)


def test_import_draws_four_numbers():
    r = run_fresh(
        "import ctypes\n"
        "libc = ctypes.CDLL(None)\n"
        "import _zemba\n"
        "after = libc.rand()\n"
        "libc.srand(1)\n"
        "print(after == [libc.rand() for _ in range(5)][4])\n")
    assert r.stdout.strip() == "True", r.stderr


def test_bad_input_never_hangs():
    # Each refusal must come back well within the timeout.
    r = run_fresh(
        "from _zemba import fstext, util\n"
        "f = fstext.VectorFst()\n"
        "for _ in range(3): f.AddState()\n"
        "f.SetStart(0)\n"
        "f.AddArc(0, fstext.StdArc(1, 1, 0.0, 1))\n"
        "f.AddArc(1, fstext.StdArc(0, 0, -1.0, 2))\n"
        "f.AddArc(2, fstext.StdArc(0, 0, -1.0, 1))\n"
        "f.SetFinal(2, 0.0)\n"
        "for call in (lambda: fstext.DeterminizeStar(f, fstext.VectorFst()),\n"
        "             lambda: fstext.DeterminizeStarInLog(fstext.VectorFst(f)),\n"
        "             lambda: fstext.PreDeterminize(fstext.VectorFst(f), 9)):\n"
        "    try:\n"
        "        call()\n"
        "    except util.KaldiFatalError:\n"
        "        pass\n"
        "print(fstext.DeterminizeLattice(f, fstext.VectorFst()))\n",
        timeout=60)
    assert r.stdout.strip() == "False", r.stderr
