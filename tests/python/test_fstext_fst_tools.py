"""The fst_ tools: the steps of the toolkit's graph recipe on the monophone
system's lexicon and grammar, checked against OpenFst's tools and the
toolkit's graph, and the wrapper overloads through the stand-in wrapper."""
import math
import os
import sys

import pytest

import fake_pywrapfst
from conftest import DATA_DIR
from graph_data import (DISAMBIG, FST_DIR, arcs, linear, mono_model,
                        needs_tools, num_arcs, openfst_compose,
                        random_equivalent, read_fst)
from test_fstext_fst_classes import content, random_fst
from _zemba import fstext, util

VectorFst = fstext.VectorFst
StdArc = fstext.StdArc
KaldiFatalError = util.KaldiFatalError


def sorted_inputs():
    l, g = read_fst("L_disambig.fst"), read_fst("G.fst")
    fstext.fst_arc_sort(l, "olabel")
    fstext.fst_arc_sort(g, "ilabel")
    return l, g


def lg_stage():
    l, g = sorted_inputs()
    lg = fstext.fst_table_compose(l, g)
    assert fstext.fst_determinize_star(lg, use_log=True) is lg
    fstext.fst_minimize_encoded(lg)
    fstext.fst_push_special(lg)
    return lg


def relabel_input(f, mapping):
    out = VectorFst()
    for _ in range(f.NumStates()):
        out.AddState()
    out.SetStart(f.Start())
    for s in range(f.NumStates()):
        out.SetFinal(s, f.Final(s))
        for il, ol, w, n in arcs(f, s):
            out.AddArc(s, StdArc(mapping(il), ol, w, n))
    return out


@needs_tools
def test_table_composition_of_the_lexicon_and_grammar(tmp_path):
    l, g = sorted_inputs()
    lg = fstext.fst_table_compose(l, g)
    assert type(lg) is VectorFst and lg.NumStates() > 0
    assert random_equivalent(lg, openfst_compose(l, g, tmp_path),
                             tmp_path) == 0


@needs_tools
def test_monophone_context_maps_back_to_lg(tmp_path):
    lg = lg_stage()
    before = content(lg)
    clg, disambig_out, ilab = fstext.fst_compose_context(lg, DISAMBIG, 1, 0)
    # Left context only: LG gets no subsequential loop.
    assert content(lg) == before
    assert ilab[0] == [] and all(len(e) == 1 for e in ilab[1:])
    assert disambig_out == [i for i, e in enumerate(ilab)
                            if len(e) == 1 and e[0] <= 0]
    # The disambiguation symbols LG still has (G here has no #0).
    assert disambig_out and {-ilab[i][0] for i in disambig_out} <= set(DISAMBIG)
    fstext.fst_arc_sort(clg, "ilabel")
    back = relabel_input(clg, lambda i: abs(ilab[i][0]) if i else 0)
    assert random_equivalent(back, lg, tmp_path) == 0


def self_loop_graph(tm):
    """Forward transition-ids of mono final.mdl in a line, the one whose
    self-loop is 277 among them."""
    ts = tm.TransitionIdToTransitionState(277)
    forward = [t for t in range(1, tm.NumTransitionIds() + 1)
               if not tm.IsSelfLoop(t)
               and tm.TransitionIdToTransitionState(t) == ts][:1]
    forward += [t for t in range(1, 40) if not tm.IsSelfLoop(t)][:3]
    return linear(forward, [0] * len(forward)), forward


def test_self_loops_at_their_scaled_cost():
    tm = mono_model()
    f, forward = self_loop_graph(tm)
    assert fstext.fst_add_self_loops(f, tm, [], 0.1, True) is None
    loops = {}
    for s in range(f.NumStates()):
        for il, ol, w, n in arcs(f, s):
            if n == s:
                assert tm.IsSelfLoop(il) and ol == 0
                loops.setdefault(il, []).append(w)
    # One self-loop after each forward transition (reorder), its own.
    assert sorted(t for t, ws in loops.items() for _ in ws) == sorted(
        tm.SelfLoopOf(tm.TransitionIdToTransitionState(t)) for t in forward)
    loops = {t: ws[0] for t, ws in loops.items()}
    for tid, w in loops.items():
        assert w == pytest.approx(-0.1 * tm.GetTransitionLogProb(tid),
                                  abs=1e-6)
    assert loops[277] == pytest.approx(0.0118850851, abs=1e-7)
    # The toolkit's graph carries the same cost on its self-loops of 277.
    hclg = read_fst("HCLG_mono.fst")
    golden = {w for s in range(hclg.NumStates())
              for il, ol, w, n in arcs(hclg, s) if il == 277 and n == s}
    assert golden and all(w == pytest.approx(loops[277], abs=1e-6)
                          for w in golden)
    with pytest.raises(KaldiFatalError, match="already has self-loops"):
        fstext.fst_add_self_loops(f, tm, [])


def test_self_loops_on_a_wrapper_fst(monkeypatch):
    fake_pywrapfst.install(monkeypatch)
    tm = mono_model()
    f, _ = self_loop_graph(tm)
    data = f.write_to_string()
    wrapped = fake_pywrapfst.MutableFst(data)
    out = fstext.fst_add_self_loops(wrapped, tm, [], 0.1)
    expected = VectorFst.from_string(data)
    fstext.fst_add_self_loops(expected, tm, [], 0.1)
    assert type(out) is VectorFst and content(out) == content(expected)
    assert wrapped.write_to_string() == data


# Each tool with a wrapper overload: its extra arguments.
WRAPPER_TOOLS = [
    ("fst_add_subsequential_loop", (50,)),
    ("fst_determinize_star", ()),
    ("fst_minimize_encoded", ()),
    ("fst_push_special", ()),
]


def determinizable(seed):
    import random
    f = random_fst(random.Random(seed))
    fstext.fst_determinize_star(f)  # deterministic from here on
    return f


@pytest.mark.parametrize("name,args", WRAPPER_TOOLS)
def test_wrapper_overload_works_on_a_copy(monkeypatch, name, args):
    fake_pywrapfst.install(monkeypatch)
    tool = getattr(fstext, name)
    f = determinizable(3)
    data = f.write_to_string()
    wrapped = fake_pywrapfst.MutableFst(data)
    out = tool(wrapped, *args)
    native = VectorFst.from_string(data)
    result = tool(native, *args)
    if result is not None:
        assert result is native
    assert type(out) is VectorFst and content(out) == content(native)
    assert wrapped.write_to_string() == data


def test_is_stochastic_of_native_const_and_wrapper_fsts(monkeypatch):
    f = VectorFst()
    f.AddState()
    f.AddState()
    f.SetStart(0)
    f.AddArc(0, StdArc(1, 1, -math.log(0.5), 1))
    f.AddArc(0, StdArc(2, 2, -math.log(0.5), 1))
    f.SetFinal(1, 0.0)
    ok, min_sum, max_sum = fstext.fst_is_stochastic(f)
    assert ok and min_sum == pytest.approx(0, abs=1e-5)
    assert fstext.fst_is_stochastic(fstext.ConstFst(f)) == (ok, min_sum,
                                                           max_sum)
    ok, _, _ = fstext.fst_is_stochastic(f, test_in_log=False)
    assert not ok  # the tropical sum is the best path, 0.5
    fake_pywrapfst.install(monkeypatch)
    assert fstext.fst_is_stochastic(
        fake_pywrapfst.MutableFst(f.write_to_string())) == (True, min_sum,
                                                            max_sum)


@pytest.mark.parametrize("obj", [None, "fst", 3,
                                 fake_pywrapfst.Fst(b"", arc_type="standard"),
                                 fake_pywrapfst.MutableFst(b"", arc_type="log")])
@pytest.mark.parametrize("name,args", WRAPPER_TOOLS + [("fst_is_stochastic", ())])
def test_wrapper_overloads_refuse_other_objects(monkeypatch, obj, name, args):
    fake_pywrapfst.install(monkeypatch)
    with pytest.raises(TypeError):
        getattr(fstext, name)(obj, *args)


def test_without_the_wrapper(monkeypatch):
    monkeypatch.setitem(sys.modules, "pywrapfst", None)
    with pytest.raises(ImportError):
        fstext.fst_minimize_encoded(object())
    # None is no object for any overload, wrapper or not.
    with pytest.raises(TypeError):
        fstext.fst_add_self_loops(None, mono_model(), [])
    with pytest.raises(TypeError):
        fstext.fst_push_special(None)
    # A VectorFst never imports the wrapper.
    f = determinizable(4)
    fstext.fst_minimize_encoded(f)
    fstext.fst_add_subsequential_loop(f, 100)


def test_subsequential_loop_warning_on_stderr(capfd):
    f = linear([1, 2, 7])
    fstext.fst_add_subsequential_loop(f, 7)
    assert capfd.readouterr().err == (
        "fst_add_subsequential_loop: subseq symbol does not seem right, "
        "7 <= 7\n")
    g = linear([1, 2, 7])
    fstext.fst_add_subsequential_loop(g, 8, 0.5)
    assert capfd.readouterr().err == ""
    h = linear([1, 2, 7])
    fstext.fst_add_subsequential_loop(h, 8)
    assert content(g) == content(h)
    # The loop went in anyway.
    assert f.NumStates() == 5 and (7, 0, 0.0, 4) in arcs(f, 4)


def test_compose_context_grammar_mode_and_bad_contexts():
    f = linear([1, 2, 3])
    with pytest.raises(KaldiFatalError) as e:
        fstext.fst_compose_context(f, [], 3, 1, 5)
    assert ("Grammar-fst graph creation only supports models with "
            "left-biphone context.  (--nonterm-phones-offset option was "
            "supplied).") in str(e.value)
    clg, disambig_out, ilab = fstext.fst_compose_context(f, [], 2, 1, 5)
    assert clg.NumStates() > 0 and ilab[0] == []
    for width, central in [(0, 0), (-1, 0), (3, 3), (3, -1)]:
        with pytest.raises(KaldiFatalError):
            fstext.fst_compose_context(linear([1, 2]), [], width, central)


def test_compose_context_triphone_disambig_out():
    # 7 is a disambiguation symbol: its entry [-7] and the pseudo-epsilon
    # entry [0] of the triphone context are listed.
    f = linear([1, 2, 7, 3])
    clg, disambig_out, ilab = fstext.fst_compose_context(f, [7])
    assert ilab[1] == [0]
    assert disambig_out == [i for i, e in enumerate(ilab)
                            if len(e) == 1 and e[0] <= 0]
    assert {tuple(ilab[i]) for i in disambig_out} == {(0,), (-7,)}
    assert [1, 2, 3] in ilab and [2, 3, 0] in ilab
    # fst got the subsequential loop.
    assert f.NumStates() == 6


def test_determinize_star_and_log():
    import random
    f = random_fst(random.Random(11))
    g = VectorFst(f)
    fstext.fst_determinize_log(g)
    assert fstext.fst_determinize_star(f, max_states=1000) is f
    for h in (f, g):
        for s in range(h.NumStates()):
            labels = [a[0] for a in arcs(h, s)]
            assert len(labels) == len(set(labels))


def test_arc_sort_types():
    def sorted_by(f):
        out = set()
        for key, name in ((0, "i"), (1, "o")):
            if all([a[key] for a in arcs(f, s)] ==
                   sorted(a[key] for a in arcs(f, s))
                   for s in range(f.NumStates())):
                out.add(name)
        return out
    base = VectorFst()
    base.AddState()
    base.SetStart(0)
    for il, ol in [(3, 1), (1, 3), (2, 2)]:
        base.AddArc(0, StdArc(il, ol, 0.0, 0))
    for sort_type, expected in [("olabel", {"o"}), ("ilabel", {"i"}),
                                ("OLABEL", {"i"}), ("olabel ", {"i"}),
                                ("anything", {"i"})]:
        f = VectorFst(base)
        fstext.fst_arc_sort(f, sort_type)
        assert sorted_by(f) == expected, sort_type


def pen_fst():
    f = VectorFst()
    for _ in range(4):
        f.AddState()
    f.SetStart(0)
    f.AddArc(0, StdArc(1, 5, 1.0, 1))
    f.AddArc(0, StdArc(2, 6, 1.0, 2))
    f.AddArc(1, StdArc(3, 1, 0.0, 2))
    f.SetFinal(2, 0.0)  # state 3 is not connected
    return f


@pytest.mark.parametrize("kwargs,expected", [
    (dict(penalty=2.5), {0: [(1, 5, 3.5, 1), (2, 6, 1.0, 2)],
                         1: [(3, 1, 0.0, 2)]}),
    (dict(penalty=2.5, apply_to_output=True),
     {0: [(1, 5, 1.0, 1), (2, 6, 1.0, 2)], 1: [(3, 1, 2.5, 2)]}),
    (dict(), {0: [(0, 5, 1.0, 1), (2, 6, 1.0, 2)], 1: [(3, 1, 0.0, 2)]}),
    (dict(remove_arcs=True, penalty=1.0), {0: [(2, 6, 1.0, 1)]}),
])
def test_rm_symbols(kwargs, expected):
    f = pen_fst()
    fstext.fst_rm_symbols(f, [1], **kwargs)
    got = {s: arcs(f, s) for s in range(f.NumStates()) if arcs(f, s)}
    assert got == expected


def test_rm_symbols_removing_arcs_keeps_the_language():
    f = pen_fst()
    fstext.fst_rm_symbols(f, [], remove_arcs=True)
    assert f.NumStates() == 3 and num_arcs(f) == 3
    fstext.fst_rm_symbols(f, [1, 2], remove_arcs=True)
    assert f.NumStates() == 0  # every path removed: empty, no error


def test_rm_eps_local():
    f = VectorFst()
    for _ in range(3):
        f.AddState()
    f.SetStart(0)
    f.AddArc(0, StdArc(0, 0, 0.5, 1))
    f.AddArc(1, StdArc(4, 4, 0.25, 2))
    f.SetFinal(2, 0.0)
    for kwargs in (dict(), dict(use_log=True), dict(stochastic_in_log=False),
                   dict(use_log=True, stochastic_in_log=False)):
        g = VectorFst(f)
        fstext.fst_rm_eps_local(g, **kwargs)
        g.Connect()
        assert [(a[0], a[1]) for s in range(g.NumStates())
                for a in arcs(g, s)] == [(4, 4)], kwargs
        assert sum(a[2] for s in range(g.NumStates())
                   for a in arcs(g, s)) == pytest.approx(0.75)
        g.AddState()  # still usable


def test_phi_compose_changes_the_second_fst():
    fst1 = linear([3])
    fst2 = VectorFst()
    fst2.AddState()
    fst2.AddState()
    fst2.SetStart(0)
    fst2.AddArc(0, StdArc(3, 3, 1.0, 0))
    fst2.AddArc(0, StdArc(9, 0, 0.5, 1))  # phi arc to a final state
    fst2.SetFinal(1, 0.25)
    out = fstext.fst_phi_compose(fst1, fst2, 9)
    assert type(out) is VectorFst and out.NumStates() > 0
    assert fst2.Final(0) == pytest.approx(0.75)


def test_fst_rand():
    opts = fstext.RandFstOptions()
    assert type(fstext.fst_rand(opts)) is VectorFst
    with pytest.raises(TypeError):
        fstext.fst_rand()


def phones_table():
    return fstext.SymbolTable.ReadText(os.path.join(FST_DIR, "phones.txt"))


def test_make_context_syms():
    ilab = [[], [0], [-87], [1, 2, 3], [4]]
    t = fstext.fst_make_context_syms(phones_table(), ilab)
    assert isinstance(t, fstext.SymbolTable)
    assert list(t) == [(0, "<eps>"), (1, "#-1"), (2, "#0"),
                       (3, "SIL/SIL_B/SIL_E"), (4, "SIL_I")]
    t = fstext.fst_make_context_syms(phones_table(), ilab, "+", "#x")
    assert t.Find(1) == "#x" and t.Find(3) == "SIL+SIL_B+SIL_E"
    with pytest.raises(KaldiFatalError):
        fstext.fst_make_context_syms(phones_table(), [[], [500]])
    with pytest.raises(TypeError):
        fstext.fst_make_context_syms(None, ilab)


def test_make_context_syms_of_a_wrapper_table(monkeypatch):
    fake_pywrapfst.install(monkeypatch)
    table = fake_pywrapfst.SymbolTable.read_text(
        os.path.join(FST_DIR, "phones.txt"))
    t = fstext.fst_make_context_syms(table, [[], [1, 2, 3]])
    assert list(t) == [(0, "<eps>"), (1, "SIL/SIL_B/SIL_E")]
    with pytest.raises(TypeError):
        fstext.fst_make_context_syms(fake_pywrapfst.MutableFst(b""), [[]])
