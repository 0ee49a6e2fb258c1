import math
import os
import shutil
import subprocess

import pytest

from conftest import DATA_DIR
from _zemba import fstext, lat, util

VectorFst = fstext.VectorFst
StdArc = fstext.StdArc
FST_DIR = os.path.join(DATA_DIR, "fst")
HAVE_TOOLS = shutil.which("fstshortestpath") is not None


def read(name):
    return fstext.ReadFstKaldi(os.path.join(FST_DIR, name))


def build(arcs, finals, start=0, cls=VectorFst, arc=StdArc):
    f = cls()
    n = 1 + max([start] + [max(a[0], a[4]) for a in arcs] + list(finals))
    for _ in range(n):
        f.AddState()
    f.SetStart(start)
    for s, i, o, w, t in arcs:
        f.AddArc(s, arc(i, o, w, t))
    for s, w in finals.items():
        f.SetFinal(s, w)
    return f


def arcs_of(f, s):
    it = fstext.VectorFstArcIterator(f, s)
    out = []
    while not it.Done():
        a = it.Value()
        out.append((a.ilabel, a.olabel, a.weight, a.nextstate))
        it.Next()
    return out


def test_symbols_and_counts():
    f = read("small.fst")
    assert fstext.HighestNumberedInputSymbol(VectorFst()) == 0
    assert fstext.HighestNumberedOutputSymbol(VectorFst()) == 0
    ins = fstext.GetInputSymbols(f, False)
    assert 0 not in ins and ins == sorted(set(ins))
    assert fstext.GetInputSymbols(f, False) is not ins
    assert fstext.NumArcs(f) == sum(len(arcs_of(f, s))
                                    for s in range(f.NumStates()))
    table = fstext.SymbolTable()
    table.AddSymbol("<eps>", 0)
    table.AddSymbol("a", 5)
    assert fstext.GetSymbols(table, False) == [5]
    assert fstext.GetSymbols(table, True) == [0, 5]
    fstext.ClearSymbols(True, False, f)
    assert all(a[0] == 0 for s in range(f.NumStates()) for a in arcs_of(f, s))


@pytest.mark.skipif(not HAVE_TOOLS, reason="OpenFst tools missing")
def test_nbest_costs_follow_fstshortestpath(tmp_path):
    f = read("L_disambig.fst")
    paths = fstext.NbestAsFsts(f, 4)
    assert len(paths) == 4
    out = str(tmp_path / "n.fst")
    subprocess.run(["fstshortestpath", "--nshortest=4",
                    os.path.join(FST_DIR, "L_disambig.fst"), out], check=True)
    printed = subprocess.run(["fstshortestdistance", "--reverse", out],
                             capture_output=True, text=True, check=True).stdout
    total = min(float(l.split()[1]) for l in printed.split("\n")[:1] if l)
    costs = []
    for p in paths:
        c, s = 0.0, p.Start()
        while True:
            a = arcs_of(p, s)
            if not a:
                c += p.Final(s)
                break
            c += a[0][2]
            s = a[0][3]
        costs.append(c)
    assert costs == sorted(costs)
    assert costs[0] == pytest.approx(total, abs=1e-4)
    assert len(fstext.NbestAsFsts(build([(0, 1, 1, 0.0, 1)], {1: 0.0}), 5)) == 1
    with pytest.raises(ValueError):
        fstext.NbestAsFsts(f, 0)


def test_linear_symbol_sequence():
    L = lat.Lattice
    LW = fstext.LatticeWeight
    empty = L()
    i, o, w = fstext.GetLinearSymbolSequence(empty)
    assert (i, o) == ([], []) and math.isinf(w.Value1())
    linear = build([(0, 3, 0, LW(1.0, 2.0), 1), (1, 0, 7, LW(0.5, 0.0), 2)],
                   {2: LW(0.0, 0.25)}, cls=L, arc=lat.LatticeArc)
    i, o, w = fstext.GetLinearSymbolSequence(linear)
    assert (i, o) == ([3], [7])
    assert (w.Value1(), w.Value2()) == (1.5, 2.25)
    two = build([(0, 3, 3, LW.One(), 1), (0, 4, 4, LW.One(), 1)],
                {1: LW.One()}, cls=L, arc=lat.LatticeArc)
    with pytest.raises(util.KaldiFatalError, match="not a single path"):
        fstext.GetLinearSymbolSequence(two)
    with pytest.raises(TypeError):
        fstext.GetLinearSymbolSequence(VectorFst())


def test_linear_acceptors():
    f = VectorFst()
    fstext.MakeLinearAcceptor([3, 4], f)
    assert f.NumStates() == 3
    fstext.MakeLinearAcceptorWithAlternatives([[1, 2], [3]], f)
    assert len(arcs_of(f, f.Start())) == 2


def test_determinize_wrappers_and_log_pushing():
    l = read("L.fst")
    out = VectorFst()
    fstext.SafeDeterminizeWrapper(VectorFst(l), out)
    assert out.NumStates() > 0
    m = VectorFst()
    fstext.SafeDeterminizeMinimizeWrapper(VectorFst(l), m)
    assert m.NumStates() <= out.NumStates()
    fstext.SafeDeterminizeMinimizeWrapperInLog(VectorFst(l), m)
    f = build([(0, 1, 1, 1.0, 1), (0, 2, 2, 2.0, 1)], {1: 0.5})
    fstext.PushInLogInitial(f, 1)
    assert not fstext.IsStochasticFstInLog(f)
    with pytest.raises(TypeError):
        fstext.PushInLogInitial(f, 1.0)
    g = VectorFst(l)
    fstext.RemoveSomeInputSymbols([1, 2], g)
    assert 1 not in fstext.GetInputSymbols(g, False)
    fstext.RemoveWeights(g)


def test_symbol_classes():
    f = build([(0, 1, 1, 0.0, 1), (0, 2, 2, 0.0, 1)], {1: 0.0})
    assert not fstext.PrecedingInputSymbolsAreSame(False, f)
    fstext.MakePrecedingInputSymbolsSame(False, f)
    assert fstext.PrecedingInputSymbolsAreSame(False, f)
    assert fstext.PrecedingInputSymbolsAreSameClass(
        False, f, fstext.IdentityFunction())
    g = build([(0, 1, 1, 0.0, 1), (0, 2, 2, 0.0, 1)], {1: 0.0})
    assert not fstext.FollowingInputSymbolsAreSame(False, g)
    fstext.MakeFollowingInputSymbolsSameClass(False, g,
                                              fstext.IdentityFunction())
    assert fstext.FollowingInputSymbolsAreSameClass(
        False, g, fstext.IdentityFunction())


def test_loop_fst():
    only = fstext.MakeLoopFst([])
    assert only.NumStates() == 1 and only.Final(0) == 0.0
    a = VectorFst()
    fstext.MakeLinearAcceptor([4, 5], a)
    loop = fstext.MakeLoopFst([None, a])
    assert {x[1] for x in arcs_of(loop, 0)} == {1}


def test_equal_align():
    f = build([(0, 1, 10, 0.5, 1), (1, 2, 0, 0.1, 1), (1, 3, 11, 0.5, 2)],
              {2: 0.0})
    out = VectorFst()
    assert fstext.EqualAlign(VectorFst(), 5, 1, out) is False
    assert fstext.EqualAlign(f, 6, 1, out) is True
    assert out.NumStates() == 7
    assert fstext.EqualAlign(f, 1, 1, VectorFst()) is False
    with pytest.raises(util.KaldiFatalError):
        fstext.EqualAlign(f, 6, 1, out)  # not empty
    with pytest.raises(TypeError):
        fstext.EqualAlign(f, 6, 1, VectorFst(), num_retries=3)
    f.AddState()
    f.AddArc(0, StdArc(4, 4, 0.0, 3))
    with pytest.raises(util.KaldiFatalError, match="co-accessible"):
        fstext.EqualAlign(f, 6, 1, VectorFst())


def test_useless_arcs_phi_rho_and_stochasticity():
    f = build([(0, 1, 1, 0.5, 1), (0, 1, 2, 0.2, 1), (0, 0, 0, 0.2, 0)],
              {1: 0.0})
    fstext.RemoveUselessArcs(f)
    assert [a[1] for a in arcs_of(f, f.Start())] == [2]
    lm = build([(0, 1, 1, 1.0, 0), (0, 9, 0, 0.5, 1), (1, 1, 1, 3.0, 0),
                (1, 2, 2, 2.0, 0)], {1: 0.0})
    words, out = VectorFst(), VectorFst()
    fstext.MakeLinearAcceptor([1, 2], words)
    fstext.PhiCompose(words, lm, 9, out)
    assert out.NumStates() > 0
    fstext.PropagateFinal(9, lm)
    assert lm.Final(0) == 0.5
    fstext.RhoCompose(words, lm, 9, out)
    s = build([(0, 1, 1, math.log(2), 0), (0, 2, 2, math.log(2), 0)], {})
    assert fstext.IsStochasticFstInLog(s) is True
    assert fstext.IsStochasticFst(s) is False
    assert fstext.IsStochasticFst(s, 0.01, None, None) is False
    with pytest.raises(TypeError):
        fstext.IsStochasticFst(s, 0.01, 1.0)
    fstext.ApplyProbabilityScale(1.0, s)
    assert arcs_of(s, 0)[0][2] == pytest.approx(math.log(2))
