"""Grammar FSTs: PrepareForGrammarFst on small graphs with nonterminal
labels, construction and its refusals, NumInputEpsilons and Final, the
binary layout of Write (assembled here from the FSTs' own bytes) and Read,
the internal tables as properties, and the lifetime of what they refer to."""
import gc
import math
import struct

import numpy as np
import pytest

from _zemba import decoder, fstext, util
from testkit import longest_gap_fraction, opened, write_bytes

KaldiFatalError = util.KaldiFatalError
OFFSET = 10  # the id of #nonterm_bos: phones are 1..9
BEGIN, END, REENTER, FOO, BAR = 1, 2, 3, 4, 5  # offsets from OFFSET
SPECIAL = 4096.0


def label(nonterminal, phone):
    """The input label of a nonterminal symbol with a left-context phone."""
    return 10_000_000 + (OFFSET + nonterminal) * 1000 + phone


def make_fst(arcs, finals, start=0, num_states=None):
    """A VectorFst from arcs (src, ilabel, olabel, weight, dst) and finals
    {state: cost}."""
    f = fstext.VectorFst()
    n = num_states if num_states is not None else 1 + max(
        [a[0] for a in arcs] + [a[4] for a in arcs] + list(finals), default=-1)
    for _ in range(n):
        f.AddState()
    if start is not None and n:
        f.SetStart(start)
    for s, i, o, w, d in arcs:
        f.AddArc(s, fstext.StdArc(i, o, w, d))
    for s, w in finals.items():
        f.SetFinal(s, w)
    return f


def arcs_of(f):
    it_cls = (fstext.ConstFstArcIterator if isinstance(f, fstext.ConstFst)
              else fstext.VectorFstArcIterator)
    out = []
    for s in range(f.NumStates()):
        it = it_cls(f, s)
        while not it.Done():
            a = it.Value()
            out.append((s, a.ilabel, a.olabel, a.weight, a.nextstate))
            it.Next()
    return out


def finals_of(f):
    return {s: f.Final(s) for s in range(f.NumStates())
            if f.Final(s) != math.inf}


def assert_fst(f, arcs, finals, start=0):
    assert f.Start() == start
    got = arcs_of(f)
    assert [a[:3] + a[4:] for a in got] == [a[:3] + a[4:] for a in arcs]
    np.testing.assert_allclose([a[3] for a in got], [a[3] for a in arcs],
                               rtol=1e-6, atol=1e-6)
    got_finals = finals_of(f)
    assert sorted(got_finals) == sorted(finals)
    for s, w in finals.items():
        assert got_finals[s] == pytest.approx(w, abs=1e-6)


def logsum_cost(*costs):
    return -math.log(sum(math.exp(-c) for c in costs))


# The top-level graph: word 100, then the nonterminal FOO entered with left
# context 3 or 4, returning with left context 5 or 6.
TOP = ([(0, 1, 100, 0.0, 1),
        (1, label(FOO, 3), 0, 0.25, 2),
        (1, label(FOO, 4), 0, 0.75, 2),
        (2, label(REENTER, 5), 0, 0.0, 3),
        (2, label(REENTER, 6), 0, 0.0, 3)],
       {3: 0.0})
# FOO's graph: two entry arcs for left context 3 (a backoff duplicate) and
# one for 4, a word, and the exit arc to a final state of cost 0.5.
FOO_GRAPH = ([(0, label(BEGIN, 3), 0, 1.0, 1),
              (0, label(BEGIN, 3), 0, 2.0, 2),
              (0, label(BEGIN, 4), 0, 0.5, 1),
              (1, 2, 200, 0.0, 3),
              (2, 3, 300, 0.0, 3),
              (3, label(END, 5), 0, 0.1, 4)],
             {4: 0.5})
# A state with a final cost, an ordinary arc and two user-defined
# nonterminals (one with an output label).
MIXED = ([(0, 1, 0, 0.0, 1),
          (1, label(FOO, 3), 0, 0.5, 2),
          (1, 4, 40, 0.0, 3),
          (1, label(BAR, 3), 7, 1.0, 2),
          (2, label(REENTER, 3), 0, 0.0, 3)],
         {1: 2.0, 3: 0.0})

TOT = logsum_cost(1.0, 2.0)
PREPARED = {
    # Crossing state 1 marked; the re-entry state is not.
    "top": (TOP, TOP[0], {1: SPECIAL, 3: 0.0}),
    # The duplicate entry arcs move behind new state 5 (log-sum cost on the
    # way in); the exit arc goes to new state 6 of final cost One, carrying
    # the old final cost 0.5; state 3 is marked.
    "nonterminal": (FOO_GRAPH,
                    [(0, label(BEGIN, 3), 0, TOT, 5),
                     (0, label(BEGIN, 4), 0, 0.5, 1),
                     (1, 2, 200, 0.0, 3),
                     (2, 3, 300, 0.0, 3),
                     (3, label(END, 5), 0, 0.6, 6),
                     (5, 0, 0, 1.0 - TOT, 1),
                     (5, 0, 0, 2.0 - TOT, 2)],
                    {3: SPECIAL, 4: 0.5, 6: 0.0}),
    # Each nonterminal category moves behind a new state reached by an
    # input-epsilon arc that takes the output label; state 1 keeps its
    # final cost and its ordinary arc, the new states are marked.
    "mixed": (MIXED,
              [(0, 1, 0, 0.0, 1),
               (1, 0, 0, 0.5, 4),
               (1, 0, 7, 1.0, 5),
               (1, 4, 40, 0.0, 3),
               (2, label(REENTER, 3), 0, 0.0, 3),
               (4, label(FOO, 3), 0, 0.0, 2),
               (5, label(BAR, 3), 0, 0.0, 2)],
              {1: 2.0, 3: 0.0, 4: SPECIAL, 5: SPECIAL}),
}


def prepared(graph):
    f = make_fst(*graph)
    decoder.PrepareForGrammarFst(OFFSET, f)
    return f


@pytest.mark.parametrize("name", sorted(PREPARED))
def test_prepare_for_grammar_fst(name):
    graph, arcs, finals = PREPARED[name]
    f = make_fst(*graph)
    assert decoder.PrepareForGrammarFst(OFFSET, f) is None
    assert_fst(f, arcs, finals)


REFUSED = [
    ("begin after the start", ([(0, 1, 0, 0.0, 1),
                                (1, label(BEGIN, 3), 0, 0.0, 2)], {2: 0.0}),
     OFFSET, "#nonterm_begin"),
    ("end not to a final state", ([(0, label(END, 3), 0, 0.0, 1),
                                   (1, 1, 0, 0.0, 2)], {2: 0.0}),
     OFFSET, "kNontermEnd"),
    ("nonterminal without re-entry", ([(0, label(FOO, 3), 0, 0.0, 1),
                                       (1, 1, 0, 0.0, 2)], {2: 0.0}),
     OFFSET, "kNontermReenter"),
    ("#nonterm_bos as nonterminal", ([(0, label(0, 3), 0, 0.0, 1)], {1: 0.0}),
     OFFSET, "Problem decoding"),
    # State 0 would be changed before state 2 is refused.
    ("late error", ([(0, label(FOO, 3), 0, 0.0, 1),
                     (1, label(REENTER, 3), 0, 0.0, 2),
                     (2, label(BEGIN, 3), 0, 0.0, 3)], {3: 0.0}),
     OFFSET, "#nonterm_begin"),
    ("offset 1", TOP, 1, "nonterm_phones_offset"),
    ("negative offset", TOP, -5, "nonterm_phones_offset"),
]


@pytest.mark.parametrize("name, graph, offset, message", REFUSED,
                         ids=[c[0] for c in REFUSED])
def test_prepare_refuses_and_leaves_the_fst(name, graph, offset, message):
    f = make_fst(*graph)
    before = f.write_to_string()
    with pytest.raises(KaldiFatalError, match=message):
        decoder.PrepareForGrammarFst(offset, f)
    assert f.write_to_string() == before


def test_prepare_refuses_empty_and_none():
    with pytest.raises(KaldiFatalError, match="no states"):
        decoder.PrepareForGrammarFst(OFFSET, fstext.VectorFst())
    with pytest.raises(TypeError):
        decoder.PrepareForGrammarFst(OFFSET, None)
    with pytest.raises(TypeError):
        decoder.PrepareForGrammarFst(OFFSET, fstext.ConstFst(prepared(TOP)))


KINDS = [(decoder.VectorGrammarFst, lambda f: f),
         (decoder.ConstGrammarFst, fstext.ConstFst)]
KIND_IDS = ["vector", "const"]


def build(kind):
    cls, conv = kind
    top, foo = conv(prepared(TOP)), conv(prepared(FOO_GRAPH))
    return cls(OFFSET, top, [(OFFSET + FOO, foo)]), top, foo


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
def test_construction_tables(kind):
    g, top, foo = build(kind)
    assert g.Type() == "grammar"
    assert g.Start() == top.Start() == 0
    assert g.nonterm_phones_offset_ == OFFSET
    assert g.nonterminal_map_ == {OFFSET + FOO: 0}
    assert g.entry_arcs_ == [{3: 0, 4: 1}]  # one entry arc per context
    (inst,) = g.instances_
    assert (inst.ifst_index, inst.parent_instance, inst.parent_state) == (-1, -1, -1)
    assert inst.expanded_states == {} and inst.child_instances == {}
    assert inst.fst.write_to_string() == top.write_to_string()
    assert g.top_fst_.write_to_string() == top.write_to_string()
    ((nonterminal, f),) = g.ifsts_
    assert nonterminal == OFFSET + FOO
    assert f.write_to_string() == foo.write_to_string()
    assert type(f) is type(top)


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
def test_num_input_epsilons_and_final(kind):
    g, top, foo = build(kind)
    for s in range(top.NumStates()):
        special = top.Final(s) == SPECIAL
        assert g.NumInputEpsilons(s) == (1 if special else top.NumInputEpsilons(s))
        assert g.Final(s) == (math.inf if special else top.Final(s))
    # The special state 1 has no input epsilons in the FST itself.
    assert top.NumInputEpsilons(1) == 0 and g.NumInputEpsilons(1) == 1
    # Copies answer alike.
    c = type(g)(g)
    assert c.Start() == g.Start()
    assert [c.NumInputEpsilons(s) for s in range(4)] == [0, 1, 0, 0]
    # States of other instances are never final.
    assert g.Final((1 << 32) | 3) == math.inf


BAD_IDS = [("no instance 1", 1 << 32), ("negative", -1),
           ("state past the end", 4), ("negative instance", -(1 << 40))]


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("name, s", BAD_IDS, ids=[c[0] for c in BAD_IDS])
def test_bad_state_ids_raise(kind, name, s):
    g, _, _ = build(kind)
    with pytest.raises(KaldiFatalError):
        g.NumInputEpsilons(s)
    if s >> 32 == 0:
        with pytest.raises(KaldiFatalError):
            g.Final(s)


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
def test_instance_without_fst_raises(kind):
    g, _, _ = build(kind)
    inst = type(g).FstInstance()
    g.instances_ = [inst]
    with pytest.raises(KaldiFatalError, match="no FST"):
        g.NumInputEpsilons(0)


@pytest.mark.parametrize("cls", [decoder.VectorGrammarFst, decoder.ConstGrammarFst])
def test_empty_object(cls, tmp_path):
    g = cls()
    assert g.Type() == "grammar"
    assert (g.instances_, g.top_fst_, g.ifsts_, g.nonterminal_map_,
            g.entry_arcs_) == ([], None, [], {}, [])
    for call in (g.Start, lambda: g.Final(0), lambda: g.NumInputEpsilons(0),
                 lambda: write_bytes(tmp_path, g.Write)):
        with pytest.raises(KaldiFatalError):
            call()


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
def test_construction_refusals(kind):
    cls, conv = kind
    top, foo = conv(prepared(TOP)), conv(prepared(FOO_GRAPH))
    fatal = [
        (1, top, []), (0, top, []), (-1, top, []),
        (OFFSET, top, [(OFFSET + REENTER, foo)]),  # not user-defined
        (OFFSET, top, [(OFFSET + FOO, foo), (OFFSET + FOO, foo)]),
        (OFFSET, top, [(OFFSET + FOO, top)]),  # no entry arcs
    ]
    if cls is decoder.VectorGrammarFst:  # a ConstFst always has a start
        no_start = make_fst([(0, 1, 1, 0.0, 1)], {1: 0.0}, start=None)
        fatal.append((OFFSET, top, [(OFFSET + FOO, no_start)]))
        fatal.append((OFFSET, no_start, []))
    for args in fatal:
        with pytest.raises(KaldiFatalError):
            cls(*args)
    other = fstext.ConstFst(top) if cls is decoder.VectorGrammarFst else \
        fstext.VectorFst(top)
    type_errors = [
        (OFFSET, None, []), (OFFSET, other, []), (OFFSET, top, "ab"),
        (OFFSET, top, [(OFFSET + FOO,)]), (OFFSET, top, [(OFFSET + FOO, foo, 1)]),
        (OFFSET, top, [(OFFSET + FOO, other)]), (OFFSET, top, [(2**31, foo)]),
        (OFFSET, top, [(OFFSET + FOO, None)]), (2**31, top, []), (OFFSET, top, None),
    ]
    for args in type_errors:
        with pytest.raises(TypeError):
            cls(*args)
    with pytest.raises(TypeError):
        cls(None)


def test_caller_fst_changes_do_not_reach_the_grammar(tmp_path):
    top, foo = prepared(TOP), prepared(FOO_GRAPH)
    g = decoder.VectorGrammarFst(OFFSET, top, [(OFFSET + FOO, foo)])
    before = write_bytes(tmp_path, g.Write)
    top.SetStart(3)
    top.AddState()
    top.AddArc(0, fstext.StdArc(5, 5, 0.0, 1))
    foo.DeleteStates()
    assert g.Start() == 0
    assert write_bytes(tmp_path, g.Write) == before


def expected_layout(top, ifsts):
    """The binary stream (after its header) that Write writes."""
    def int32(v):
        return b"\x04" + struct.pack("<i", v)
    out = b"\0B<GrammarFst> " + int32(1) + int32(len(ifsts)) + int32(OFFSET)
    out += top.write_to_string()
    for nonterminal, f in ifsts:
        out += int32(nonterminal) + f.write_to_string()
    return out + b"</GrammarFst> "


def read_into(g, tmp_path, data, binary=True):
    p = tmp_path / "in"
    p.write_bytes(data)
    inp = util.Input()
    ok, _ = inp.Open(str(p), True)
    assert ok
    g.Read(os=inp.Stream(), binary=binary)


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
def test_write_layout_and_read(kind, tmp_path):
    g, top, foo = build(kind)
    data = write_bytes(tmp_path, g.Write)
    assert data == expected_layout(top, [(OFFSET + FOO, foo)])
    h = type(g)()
    read_into(h, tmp_path, data)
    assert write_bytes(tmp_path, h.Write) == data
    assert (h.Start(), h.Type(), h.nonterm_phones_offset_) == (0, "grammar", OFFSET)
    assert h.entry_arcs_ == [{3: 0, 4: 1}]
    assert [i.ifst_index for i in h.instances_] == [-1]
    assert [h.NumInputEpsilons(s) for s in range(4)] == [0, 1, 0, 0]
    # Without nonterminal graphs.
    plain = type(g)(OFFSET, top, [])
    assert write_bytes(tmp_path, plain.Write) == expected_layout(top, [])


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
def test_text_mode_is_refused(kind, tmp_path):
    g, _, _ = build(kind)
    with pytest.raises(KaldiFatalError, match="only supports binary mode"):
        write_bytes(tmp_path, g.Write, binary=False)
    with pytest.raises(KaldiFatalError, match="only supports binary mode"):
        read_into(type(g)(), tmp_path, b"", binary=False)


def damaged(data):
    """Inputs Read must refuse: cuts, a wrong format, a wrong count, an
    FST of the other class, a missing end token."""
    cut = [data[:n] for n in (0, 5, 13, 20, 30, len(data) // 2, len(data) - 3)]
    wrong_format = data.replace(b"\x04\x01\x00\x00\x00", b"\x04\x02\x00\x00\x00", 1)
    negative = data[:18] + struct.pack("<i", -1) + data[22:]
    more = data[:18] + struct.pack("<i", 2) + data[22:]
    no_end = data[:-len(b"</GrammarFst> ")] + b"<Other> "
    return cut + [wrong_format, negative, more, no_end]


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
def test_failed_read_keeps_the_content(kind, tmp_path):
    g, top, foo = build(kind)
    data = write_bytes(tmp_path, g.Write)
    view = g.instances_[0]
    other_kind = KINDS[1] if kind is KINDS[0] else KINDS[0]
    foreign = write_bytes(tmp_path, build(other_kind)[0].Write)
    for bad in damaged(data) + [foreign]:
        with pytest.raises(KaldiFatalError):
            read_into(g, tmp_path, bad)
        assert write_bytes(tmp_path, g.Write) == data
        assert g.entry_arcs_ == [{3: 0, 4: 1}]
        assert view.ifst_index == -1  # the list was not replaced


def test_views_write_through_and_go_stale(tmp_path):
    g, top, _ = build(KINDS[0])
    view = g.instances_[0]
    view.parent_state = 7
    assert g.instances_[0].parent_state == 7
    data = write_bytes(tmp_path, g.Write)
    read_into(g, tmp_path, data)
    with pytest.raises(KaldiFatalError, match="stale"):
        view.parent_state
    fresh = g.instances_[0]
    assert fresh.parent_state == -1
    g.instances_ = [fresh, type(g).FstInstance()]
    with pytest.raises(KaldiFatalError, match="stale"):
        fresh.ifst_index = 3
    assert [i.ifst_index for i in g.instances_] == [-1, 0]


def test_instance_list_assignment():
    g, _, _ = build(KINDS[0])
    old = g.instances_
    with pytest.raises(TypeError):
        g.instances_ = [decoder.ConstGrammarFst.FstInstance()]
    with pytest.raises(TypeError):
        g.instances_ = "ab"
    with pytest.raises(TypeError):
        g.instances_ = [old[0], 5]
    assert len(g.instances_) == 1 and old[0].ifst_index == -1
    # The copies are records of the grammar FST's own.
    mine = decoder.VectorGrammarFst.FstInstance()
    mine.parent_state = 4
    g.instances_ = [mine]
    mine.parent_state = 9
    assert g.instances_[0].parent_state == 4


def test_maps_are_copies():
    g, _, _ = build(KINDS[0])
    m = g.nonterminal_map_
    m[99] = 1
    assert g.nonterminal_map_ == {OFFSET + FOO: 0}
    g.nonterminal_map_ = m
    assert g.nonterminal_map_ == {OFFSET + FOO: 0, 99: 1}
    for bad in ({2**31: 1}, [(1, 2)], {1: "a"}):
        with pytest.raises(TypeError):
            g.nonterminal_map_ = bad
    inst = g.instances_[0]
    inst.child_instances = {2**40: 3}
    assert g.instances_[0].child_instances == {2**40: 3}
    with pytest.raises(TypeError):
        inst.parent_reentry_arcs = {2**40: 3}
    g.entry_arcs_ = [{1: 2}, {}]
    assert g.entry_arcs_ == [{1: 2}, {}]


def test_fst_properties_are_copies():
    g, top, foo = build(KINDS[0])
    a, b = g.top_fst_, g.top_fst_
    assert a is not b and a.write_to_string() == b.write_to_string()
    a.AddState()
    assert b.NumStates() == g.top_fst_.NumStates() == top.NumStates()
    with pytest.raises(TypeError):
        g.top_fst_ = None
    with pytest.raises(TypeError):
        g.top_fst_ = fstext.ConstFst(top)
    with pytest.raises(TypeError):
        g.ifsts_ = "ab"
    g.ifsts_ = [(OFFSET + BAR, foo), [OFFSET + FOO, foo]]
    assert [n for n, _ in g.ifsts_] == [OFFSET + BAR, OFFSET + FOO]


def test_expanded_states_are_shared():
    cls = decoder.VectorGrammarFst
    es, inst = cls.ExpandedState(), cls.FstInstance()
    assert (es.dest_fst_instance, es.arcs) == (0, [])
    assert (inst.ifst_index, inst.fst, inst.expanded_states, inst.child_instances,
            inst.parent_instance, inst.parent_state, inst.parent_reentry_arcs) == \
        (0, None, {}, {}, 0, 0, {})
    inst.expanded_states = {3: es}
    es.dest_fst_instance = 2
    assert inst.expanded_states[3].dest_fst_instance == 2
    es.arcs = [fstext.StdArc(1, 2, 0.5, 3)]
    (arc,) = inst.expanded_states[3].arcs
    assert (arc.ilabel, arc.olabel, arc.weight, arc.nextstate) == (1, 2, 0.5, 3)
    for bad in ({3: decoder.ConstGrammarFst.ExpandedState()}, {3: None},
                {"a": es}):
        with pytest.raises(TypeError):
            inst.expanded_states = bad
    with pytest.raises(TypeError):
        es.arcs = [1]


def test_grammar_fst_arc():
    a = decoder.GrammarFstArc()
    assert (a.ilabel, a.olabel, a.weight, a.nextstate) == (0, 0, 0.0, 0)
    a.nextstate = 2**40
    assert a.nextstate == 2**40
    with pytest.raises(TypeError):
        a.ilabel = 2**31
    b = decoder.GrammarFstArc(1, 2, 0.5, 2**33)
    assert (b.ilabel, b.olabel, b.weight, b.nextstate) == (1, 2, 0.5, 2**33)
    b.weight = math.inf
    assert b.weight == math.inf


def test_instance_fst_lives_with_the_instance():
    cls = decoder.VectorGrammarFst
    inst = cls.FstInstance()
    f = make_fst(*TOP)
    inst.fst = f
    del f
    gc.collect()
    assert inst.fst.NumStates() == 4
    inst.fst = None
    assert inst.fst is None
    with pytest.raises(TypeError):
        inst.fst = fstext.ConstFst(make_fst(*TOP))


def test_replaced_fsts_stay_alive_while_instances_use_them(tmp_path):
    g, top, foo = build(KINDS[1])
    seen = g.instances_[0].fst  # refers to the grammar FST's top FST
    g.top_fst_ = fstext.ConstFst(make_fst([(0, 1, 1, 0.0, 1)], {1: 0.0}))
    gc.collect()
    # Instance 0 still refers to the replaced FST, which the grammar holds.
    assert g.NumInputEpsilons(1) == 1
    assert g.instances_[0].fst.NumStates() == 4
    assert seen.NumStates() == 4
    # Once no instance refers to it, only the objects read from it keep it.
    g.instances_ = []
    gc.collect()
    assert seen.NumStates() == 4
    del g
    gc.collect()
    assert seen.write_to_string() == top.write_to_string()


def test_fst_set_through_a_view_lives_with_the_grammar():
    g, _, _ = build(KINDS[0])
    g.instances_[0].fst = make_fst([(0, 1, 1, 0.0, 1)], {1: 0.0})
    gc.collect()
    assert g.NumInputEpsilons(1) == 0  # the new FST, not the prepared top
    copy = decoder.VectorGrammarFst(g)
    del g
    gc.collect()
    assert copy.instances_[0].fst.NumStates() == 2
    # Final reads top_fst_ (where state 1 is special), as the toolkit does.
    assert (copy.Final(1), copy.Final(3)) == (math.inf, 0.0)


def big_grammar(num_arcs):
    """A ConstGrammarFst over a chain of num_arcs arcs."""
    n = num_arcs + 1
    f = make_fst([], {n - 1: 0.0}, num_states=n)
    data = bytearray(f.write_to_string())
    # Rebuild as an image: header counts, then per state its final weight,
    # arc count and one arc to the next state (vector FST body).
    head = data[:data.index(b"standard") + 8 + 8 + 8]  # version, flags, props
    body = np.zeros(n, dtype=[("final", "<f4"), ("narcs", "<i8"),
                              ("ilabel", "<i4"), ("olabel", "<i4"),
                              ("weight", "<f4"), ("next", "<i4")])
    body["final"] = np.inf
    body["narcs"] = 1
    body["ilabel"] = 1 + np.arange(n) % 50
    body["next"] = np.arange(1, n + 1)
    last = struct.pack("<fq", 0.0, 0)
    image = (bytes(head[:-8]) + struct.pack("<Q", 3) +
             struct.pack("<qqq", 0, n, num_arcs) + body[:-1].tobytes() + last)
    chain = fstext.VectorFst.from_string(image)
    assert chain.NumStates() == n
    return decoder.ConstGrammarFst(OFFSET, fstext.ConstFst(chain), [])


def test_write_and_read_release_the_lock(tmp_path):
    g = big_grammar(1_000_000)
    p = str(tmp_path / "big")

    def write():
        out = util.Output(p, True)
        g.Write(out.Stream(), True)
        assert out.Close()

    def read():
        inp, _ = opened(p)
        g.Read(inp.Stream(), True)

    assert any(longest_gap_fraction(write) < 0.5 for _ in range(5))
    assert any(longest_gap_fraction(read) < 0.5 for _ in range(5))
    assert g.top_fst_.NumStates() == 1_000_001


@pytest.mark.parametrize("kind", KINDS, ids=KIND_IDS)
def test_arguments_that_do_not_convert(kind):
    g, _, _ = build(kind)
    calls = [lambda: g.Write(None, True), lambda: g.Read(None, True),
             lambda: g.Final(2**63), lambda: g.NumInputEpsilons(None),
             lambda: g.NumInputEpsilons(-2**63 - 1),
             lambda: decoder.PrepareForGrammarFst(2**31, prepared(TOP))]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    other = decoder.ConstGrammarFst if kind is KINDS[0] else decoder.VectorGrammarFst
    assert other.FstInstance is not type(g).FstInstance
    assert other.ExpandedState is not type(g).ExpandedState
    with pytest.raises(TypeError):
        type(g)(other())
