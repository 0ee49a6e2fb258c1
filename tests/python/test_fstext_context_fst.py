"""Ilabel info, context composition, the inverse context FSTs and the
left-biphone context of grammar FSTs."""
import os

import pytest

from graph_data import FST_DIR, arcs, linear
from hmm_data import read_with, write_with
from test_fstext_fst_classes import content
from _zemba import fstext, util

VectorFst = fstext.VectorFst
StdArc = fstext.StdArc
KaldiFatalError = util.KaldiFatalError


@pytest.mark.parametrize("binary", [True, False])
@pytest.mark.parametrize("info", [[], [[], [0], [-5], [1, 2, 3]]])
def test_ilabel_info_round_trip(tmp_path, binary, info):
    p = write_with(tmp_path, "ilabels", binary,
                   lambda os_, b: fstext.WriteILabelInfo(os_, b, info))
    assert read_with(p, fstext.ReadILabelInfo) == info


def test_damaged_ilabel_info_raises(tmp_path):
    p = write_with(tmp_path, "ilabels", False,
                   lambda os_, b: fstext.WriteILabelInfo(os_, b,
                                                         [[1, 2], [3]]))
    with open(p) as f:
        text = f.read()
    with open(p, "w") as f:
        f.write(text.replace("2", "2000000000", 1))  # the count, grown
    with pytest.raises(KaldiFatalError):
        read_with(p, fstext.ReadILabelInfo)
    with pytest.raises(TypeError):
        fstext.ReadILabelInfo(None, True)


def test_ilabel_info_symbol_table():
    phones = fstext.SymbolTable.ReadText(os.path.join(FST_DIR, "phones.txt"))
    t = fstext.CreateILabelInfoSymbolTable([[], [0], [-88], [1, 3]], phones,
                                           "/", "#-1")
    assert list(t) == [(0, "<eps>"), (1, "#-1"), (2, "#1"), (3, "SIL/SIL_E")]
    with pytest.raises(KaldiFatalError):
        fstext.CreateILabelInfoSymbolTable([[1]], phones, "/", "#-1")


def test_compose_context_changes_ifst():
    ifst = linear([1, 2, 3])
    ofst = VectorFst()
    info = fstext.ComposeContext([], 3, 1, ifst, ofst)
    assert ifst.NumStates() == 5  # the subsequential loop went in
    assert [1, 2, 3] in info and ofst.NumStates() > 0
    projected = linear([1, 2], [5, 6])
    fstext.ComposeContext([], 3, 1, projected, VectorFst(), True)
    assert all(a[0] == a[1] for s in range(projected.NumStates())
               for a in arcs(projected, s))
    with pytest.raises(KaldiFatalError):
        fstext.ComposeContext([], 0, 0, linear([1]), VectorFst())
    with pytest.raises(TypeError):
        fstext.ComposeContext([], 3, 1, linear([1]), None)
    with pytest.raises(TypeError):
        fstext.ComposeContext([], 3.0, 1, linear([1]), VectorFst())
    with pytest.raises(TypeError):
        fstext.ComposeContext([], 2 ** 31, 1, linear([1]), VectorFst())


def test_add_subsequential_loop():
    f = linear([1, 2], final=0.5)
    fstext.AddSubsequentialLoop(7, f)
    assert f.NumStates() == 4 and f.Final(2) == 0.5 and f.Final(3) == 0.0
    assert (7, 0, 0.5, 3) in arcs(f, 2) and arcs(f, 3) == [(7, 0, 0.0, 3)]


def test_inverse_context_fst():
    c = fstext.InverseContextFst(9, [1, 2, 3], [7], 3, 1)
    arc = StdArc()
    assert c.Start() == 0 and c.Final(0) == float("inf")
    assert c.GetArc(0, 1, arc) and arc.olabel == 1  # "#-1"
    s1 = arc.nextstate
    assert c.GetArc(s1, 2, arc)
    s2 = arc.nextstate
    info = c.IlabelInfo()
    assert info[arc.olabel] == [0, 1, 2]
    assert info is not c.IlabelInfo() and info == c.IlabelInfo()
    assert c.GetArc(s2, 7, arc) and arc.nextstate == s2
    assert c.GetArc(s2, 9, arc) and c.Final(arc.nextstate) == 0.0
    assert not c.GetArc(arc.nextstate, 3, StdArc())
    for bad in (lambda: c.GetArc(0, 5, StdArc()), lambda: c.Final(99),
                lambda: c.GetArc(0, 0, StdArc())):
        with pytest.raises(KaldiFatalError):
            bad()
    with pytest.raises(TypeError):
        c.GetArc(0, 1, None)
    full = c.IlabelInfo()
    assert full[:len(info)] == info and [-7] in full and [1, 2, 0] in full
    old = c.SwapIlabelInfo([[], [5]])
    assert old == full and c.IlabelInfo() == [[], [5]]
    assert c.SwapIlabelInfo(old) == [[], [5]] and c.IlabelInfo() == full
    with pytest.raises(TypeError):
        c.SwapIlabelInfo(vec=[])  # positional only
    with pytest.raises(KaldiFatalError):
        fstext.InverseContextFst(9, [1, 2], [2], 3, 1)


@pytest.mark.parametrize("offset,expected", [
    (0, 1000), (999, 1000), (1000, 2000), (-1, 0), (-2001, -1000),
    (2147482647, 2147483000)])
def test_encoding_multiple(offset, expected):
    assert fstext.GetEncodingMultiple(offset) == expected


def test_encoding_multiple_beyond_32_bits_raises():
    with pytest.raises(KaldiFatalError):
        fstext.GetEncodingMultiple(2147483000)


def test_nonterminal_values():
    values = [("kNontermBos", 0), ("kNontermBegin", 1), ("kNontermEnd", 2),
              ("kNontermReenter", 3), ("kNontermUserDefined", 4),
              ("kNontermMediumNumber", 1000), ("kNontermBigNumber", 10000000)]
    assert [(n, int(v)) for n, v in
            fstext.NonterminalValues.__members__.items()] == values
    assert fstext.kNontermBigNumber == fstext.NonterminalValues.kNontermBigNumber
    assert int(fstext.kNontermBigNumber) == 10000000


def test_left_biphone_context():
    # Phones 1-3, nonterminal symbols from 10 (#nonterm_bos) up.
    ifst = linear([1, 2, 3])
    before = content(ifst)
    ofst = VectorFst()
    info = fstext.ComposeContextLeftBiphone(10, [], ifst, ofst)
    assert content(ifst) == before
    assert info[0] == [] and [1, 2] in info and [2, 3] in info
    assert ofst.NumStates() > 0
    with pytest.raises(TypeError):
        fstext.ComposeContextLeftBiphone(10, [], None, ofst)
    c = fstext.InverseLeftBiphoneContextFst(10, [1, 2, 3], [])
    arc = StdArc()
    assert c.Start() == 0 and c.GetArc(0, 1, arc)
    assert c.IlabelInfo()[arc.olabel] == [0, 1]
    old = c.SwapIlabelInfo([[], [4]])
    assert c.IlabelInfo() == [[], [4]]
    assert c.SwapIlabelInfo(vec=old) == [[], [4]]
    assert fstext.InverseLeftBiphoneContextFst.IlabelInfo.__doc__.startswith(
        "IlabelInfo(self") or "Returns a reference to a vector" in \
        fstext.InverseLeftBiphoneContextFst.IlabelInfo.__doc__
