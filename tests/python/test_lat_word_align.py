"""Word and phone alignment of compact lattices."""
import itertools
import math

import pytest

from _zemba import fstext, hmm, lat, util
from decoder_data import transition_model
from testkit import opened, path

LW, CLW = fstext.LatticeWeight, fstext.CompactLatticeWeight
K_TOP_SORTED = 0x0000004000000000
Info = lat.WordBoundaryInfo


def boundary_info(opts=None):
    return Info(opts or lat.WordBoundaryInfoNewOpts(),
                path("lat", "word_boundary.int"))


def golden_lattices():
    reader = lat.SequentialCompactLatticeReader(
        "ark:" + path("fst", "mono_lat.ark"))
    out = []
    while not reader.Done():
        out.append((reader.Key(), lat.CompactLattice(reader.Value())))
        reader.Next()
    return out


def paths(clat):
    """[(words, transition-ids, graph cost, acoustic cost)] of every path of
    an acyclic compact lattice, epsilon words dropped, sorted."""
    out = []

    def walk(s, words, tids, g, a):
        fw = clat.Final(s)
        if fw.Weight().Value1() != math.inf:
            out.append((tuple(words), tuple(tids + fw.String()),
                        g + fw.Weight().Value1(), a + fw.Weight().Value2()))
        it = lat.CompactLatticeArcIterator(clat, s)
        while not it.Done():
            arc = it.Value()
            w = arc.weight.Weight()
            walk(arc.nextstate, words + ([arc.ilabel] if arc.ilabel else []),
                 tids + arc.weight.String(), g + w.Value1(), a + w.Value2())
            it.Next()

    if clat.Start() >= 0:
        walk(clat.Start(), [], [], 0.0, 0.0)
    return sorted(out)


def same_paths(a, b, words=True):
    """The same paths with the same costs (words compared unless told)."""
    strip = (lambda p: p) if words else (lambda p: ((),) + p[1:])
    pa, pb = sorted(map(strip, paths(a))), sorted(map(strip, paths(b)))
    assert [p[:2] for p in pa] == [p[:2] for p in pb]
    for x, y in zip(pa, pb):
        assert x[2] == pytest.approx(y[2], rel=1e-5, abs=1e-3)
        assert x[3] == pytest.approx(y[3], rel=1e-5, abs=1e-3)


def arcs(clat):
    for s in range(clat.NumStates()):
        it = lat.CompactLatticeArcIterator(clat, s)
        while not it.Done():
            yield it.Value()
            it.Next()


def test_word_alignment_matches_the_toolkit(tmp_path):
    tm, info = transition_model(), boundary_info()
    out_path = tmp_path / "aligned.txt"
    writer = lat.CompactLatticeWriter("ark,t:" + str(out_path))
    for key, clat in golden_lattices():
        aligned = lat.CompactLattice()
        assert lat.WordAlignLattice(clat, tm, info, 0, aligned) is True
        same_paths(clat, aligned)
        if not aligned.Properties(K_TOP_SORTED, True):
            aligned.TopSort()
        writer.Write(key, aligned)
    writer.Close()
    with open(path("lat", "mono_lat_word_aligned.txt")) as f:
        assert out_path.read_text() == f.read()


def test_aligned_arcs_hold_whole_words():
    tm, info = transition_model(), boundary_info()
    T = Info.PhoneType
    for _, clat in golden_lattices():
        aligned = lat.CompactLattice()
        lat.WordAlignLattice(clat, tm, info, 0, aligned)
        for arc in arcs(aligned):
            tids = arc.weight.String()
            if not tids:
                continue
            first = info.TypeOfPhone(tm.TransitionIdToPhone(tids[0]))
            last = info.TypeOfPhone(tm.TransitionIdToPhone(tids[-1]))
            if arc.ilabel == 0:
                assert first == last == T.kNonWordPhone
            else:
                assert first in (T.kWordBeginPhone, T.kWordBeginAndEndPhone)
                assert last in (T.kWordEndPhone, T.kWordBeginAndEndPhone)


def test_labels_for_silence_and_partial_words_stay_when_given():
    tm = transition_model()
    opts = lat.WordBoundaryInfoNewOpts()
    opts.silence_label = 1000
    info = boundary_info(opts)
    _, clat = golden_lattices()[0]
    aligned = lat.CompactLattice()
    assert lat.WordAlignLattice(clat, tm, info, 0, aligned)
    labels = {a.ilabel for a in arcs(aligned)}
    assert 1000 in labels and 0 not in labels


def test_max_states_stops_with_an_empty_output():
    tm, info = transition_model(), boundary_info()
    _, clat = golden_lattices()[1]
    aligned = lat.CompactLattice()
    aligned.AddState()
    assert lat.WordAlignLattice(clat, tm, info, 2, aligned) is False
    assert aligned.NumStates() == 0
    # 0 places no limit.
    assert lat.WordAlignLattice(clat, tm, info, 0, aligned) is True


def test_empty_lattice_gives_false():
    aligned = lat.CompactLattice()
    assert lat.WordAlignLattice(lat.CompactLattice(), transition_model(),
                                boundary_info(), 0, aligned) is False
    assert aligned.NumStates() == 0


def cycle_without_phone_end(tm):
    """A self-loop on a transition-id that never ends its phone."""
    tid = next(t for t in range(1, tm.NumTransitionIds() + 1)
               if not tm.IsFinal(t))
    clat = lat.CompactLattice()
    s = clat.AddState()
    clat.SetStart(s)
    clat.AddArc(s, lat.CompactLatticeArc(0, 0, CLW(LW(0, 1), [tid]), s))
    clat.SetFinal(s, CLW(LW(0, 0), []))
    return clat


def test_a_cycle_that_never_ends_a_phone_raises():
    tm = transition_model()
    clat, out = cycle_without_phone_end(tm), lat.CompactLattice()
    with pytest.raises(util.KaldiFatalError, match="grows without bound"):
        lat.WordAlignLattice(clat, tm, boundary_info(), 0, out)
    with pytest.raises(util.KaldiFatalError, match="grows without bound"):
        lat.PhoneAlignLattice(clat, tm, lat.PhoneAlignLatticeOptions(), out)


def test_transition_ids_the_model_lacks_raise():
    tm = transition_model()
    clat = lat.CompactLattice()
    s, t = clat.AddState(), clat.AddState()
    clat.SetStart(s)
    clat.AddArc(s, lat.CompactLatticeArc(
        5, 5, CLW(LW(0, 0), [tm.NumTransitionIds() + 1]), t))
    clat.SetFinal(t, CLW(LW(0, 0), []))
    with pytest.raises(util.KaldiFatalError, match="not in the model"):
        lat.WordAlignLattice(clat, tm, boundary_info(), 0,
                             lat.CompactLattice())


def test_wrong_classes_and_none_are_type_errors():
    tm, info = transition_model(), boundary_info()
    clat = golden_lattices()[0][1]
    for args in [(lat.Lattice(), tm, info, 0, lat.CompactLattice()),
                 (clat, tm, info, 0, lat.Lattice()),
                 (clat, tm, info, 0, None),
                 (None, tm, info, 0, lat.CompactLattice()),
                 (clat, tm, None, 0, lat.CompactLattice())]:
        with pytest.raises(TypeError):
            lat.WordAlignLattice(*args)


def test_phone_types_and_options():
    T = Info.PhoneType
    assert int(T.kWordBeginAndEndPhone) == 3
    assert Info.kNonWordPhone == T.kNonWordPhone and int(Info.kNonWordPhone) == 5
    assert T(0).name == "kNoPhone"
    o = lat.WordBoundaryInfoOpts()
    assert [o.wbegin_phones, o.wend_phones, o.wbegin_and_end_phones,
            o.winternal_phones, o.silence_phones] == [""] * 5
    assert (o.silence_label, o.partial_word_label, o.reorder,
            o.silence_may_be_word_internal, o.silence_has_olabels) == \
        (0, 0, True, False, False)
    n = lat.WordBoundaryInfoNewOpts()
    assert (n.silence_label, n.partial_word_label, n.reorder) == (0, 0, True)
    with pytest.raises(TypeError):
        n.silence_label = 2 ** 31
    p = lat.PhoneAlignLatticeOptions()
    p.replace_output_symbols = True
    assert (p.reorder, p.remove_epsilon, p.replace_output_symbols) == \
        (True, True, True)


def test_type_of_phone_bounds():
    info = boundary_info()
    with open(path("lat", "word_boundary.int")) as f:
        table = [line.split() for line in f if line.strip()]
    n = max(int(p) for p, _ in table) + 1
    assert info.TypeOfPhone(1) == Info.kNonWordPhone
    assert info.TypeOfPhone(0) == Info.kNoPhone
    for p in (-1, n):
        with pytest.raises(util.KaldiFatalError,
                           match=f"Phone {p} was not specified in "
                                 r"word-boundary file \(or options\)"):
            info.TypeOfPhone(p)
    # Built from options and never initialised: no phone is known, and the
    # aligner refuses every phone it meets.
    bare = Info(lat.WordBoundaryInfoNewOpts())
    with pytest.raises(util.KaldiFatalError, match="Phone 1 was not"):
        bare.TypeOfPhone(1)
    with pytest.raises(util.KaldiFatalError, match="was not specified"):
        lat.WordAlignLattice(golden_lattices()[0][1], transition_model(),
                             bare, 0, lat.CompactLattice())


def info_from_text(tmp_path, text):
    p = tmp_path / "wb.txt"
    p.write_text(text)
    info = Info(lat.WordBoundaryInfoNewOpts())
    inp, _ = opened(str(p))
    info.Init(inp.Stream())
    return info


@pytest.mark.parametrize("text,message", [
    ("", "Empty word-boundary file"),
    ("1 nonword\n2 middle\n", "Invalid line in word-boundary file: 2 middle"),
    ("1 nonword extra\n", "Invalid line in word-boundary file"),
    ("x begin\n", "Invalid line in word-boundary file"),
    ("0 begin\n", "Invalid line in word-boundary file"),
    ("-3 begin\n", "Invalid line in word-boundary file"),
])
def test_bad_word_boundary_files(tmp_path, text, message):
    with pytest.raises(util.KaldiFatalError, match=message):
        info_from_text(tmp_path, text)


def test_a_huge_phone_id_does_not_size_a_table(tmp_path):
    info = info_from_text(tmp_path, "1 nonword\n2000000000 begin\n")
    assert info.TypeOfPhone(2000000000) == Info.kWordBeginPhone
    assert info.TypeOfPhone(1999999999) == Info.kNoPhone
    with pytest.raises(util.KaldiFatalError):
        info.TypeOfPhone(2000000001)


def test_a_binary_word_boundary_file_is_refused(tmp_path):
    p = tmp_path / "wb.bin"
    p.write_bytes(b"\0B1 nonword\n")
    with pytest.raises(util.KaldiFatalError, match="binary"):
        Info(lat.WordBoundaryInfoNewOpts(), str(p))


def test_phone_alignment_puts_one_phone_on_each_arc():
    tm = transition_model()
    opts = lat.PhoneAlignLatticeOptions()
    opts.replace_output_symbols = True
    for _, clat in golden_lattices():
        before = paths(clat)
        aligned = lat.CompactLattice()
        assert lat.PhoneAlignLattice(clat, tm, opts, aligned) is True
        assert paths(clat) == before  # the input is left alone
        for arc in arcs(aligned):
            tids = arc.weight.String()
            phones = {tm.TransitionIdToPhone(t) for t in tids}
            assert phones == {arc.ilabel}
        # Concatenated strings and costs are kept; the labels are the
        # phones of each path's alignment.
        same_paths(clat, aligned, words=False)
        for words, tids, _, _ in paths(aligned):
            split = hmm.SplitToPhones(tm, list(tids))
            assert list(words) == [tm.TransitionIdToPhone(s[0])
                                   for s in split]


def test_phone_alignment_keeps_words():
    tm = transition_model()
    for _, clat in golden_lattices():
        aligned = lat.CompactLattice()
        assert lat.PhoneAlignLattice(clat, tm, lat.PhoneAlignLatticeOptions(),
                                     aligned)
        same_paths(clat, aligned)


def test_phone_alignment_with_a_wrong_reorder_reports_false():
    tm = transition_model()
    opts = lat.PhoneAlignLatticeOptions()
    opts.reorder = False
    results = []
    for _, clat in golden_lattices():
        results.append(lat.PhoneAlignLattice(clat, tm, opts,
                                             lat.CompactLattice()))
    assert not all(results)


def lexicon_from_l_fst():
    """[word, word, phones...] of each pronunciation of fst/L.fst (read from
    its loop state), and [0, 0, SIL] for the optional silence."""
    L = fstext.VectorFst(fstext.ReadFstKaldiGeneric(path("fst", "L.fst")))

    def out_arcs(s):
        it = fstext.VectorFstArcIterator(L, s)
        while not it.Done():
            yield it.Value()
            it.Next()

    loop, sil = 1, 2
    entries = []
    for a in out_arcs(loop):
        phones, s = [a.ilabel], a.nextstate
        while s not in (loop, sil):
            (b,) = list(out_arcs(s))[:1]
            phones.append(b.ilabel)
            s = b.nextstate
        entry = [a.olabel, a.olabel] + phones
        if entry not in entries:
            entries.append(entry)
    (silence,) = list(out_arcs(sil))
    entries.append([0, 0, silence.ilabel])
    return entries


def test_lexicon_alignment_matches_the_toolkit(tmp_path):
    lexicon = lexicon_from_l_fst()
    assert len(lexicon) == 15
    info = lat.WordAlignLatticeLexiconInfo(lexicon)
    out_path = tmp_path / "aligned.txt"
    writer = lat.CompactLatticeWriter("ark,t:" + str(out_path))
    for key, clat in golden_lattices():
        before = paths(clat)
        ok, aligned = lat.word_align_lattice_lexicon(
            clat, transition_model(), info, lat.WordAlignLatticeLexiconOpts())
        assert ok is True
        assert paths(clat) == before
        if not aligned.Properties(K_TOP_SORTED, True):
            aligned.TopSort()
        writer.Write(key, aligned)
    writer.Close()
    with open(path("lat", "mono_lat_word_aligned.txt")) as f:
        assert out_path.read_text() == f.read()


def test_lexicon_alignment_into_a_given_lattice_and_max_expand():
    info = lat.WordAlignLatticeLexiconInfo(lexicon_from_l_fst())
    _, clat = golden_lattices()[1]
    opts = lat.WordAlignLatticeLexiconOpts()
    assert (opts.partial_word_label, opts.reorder, opts.max_expand) == \
        (0, True, -1.0)
    out = lat.CompactLattice()
    assert lat.WordAlignLatticeLexicon(clat, transition_model(), info, opts,
                                       out) is True
    same_paths(clat, out)
    # The limit is 1000 states plus max_expand times the phone-aligned
    # lattice's: a tiny factor still aligns these small lattices.
    opts.max_expand = 0.001
    assert lat.WordAlignLatticeLexicon(clat, transition_model(), info, opts,
                                       out) is True
    with pytest.raises(TypeError):
        lat.WordAlignLatticeLexicon(clat, transition_model(), info, opts, None)


def test_a_lattice_cut_off_inside_a_word_is_forced_out():
    info = lat.WordAlignLatticeLexiconInfo(lexicon_from_l_fst())
    _, clat = golden_lattices()[0]
    cut = lat.CompactLattice(clat)
    for s in range(cut.NumStates()):
        cut.SetFinal(s, CLW(LW(math.inf, math.inf), []))
    # The end of the first arc, with part of the next word's phones on it.
    it = lat.CompactLatticeArcIterator(cut, cut.Start())
    first = it.Value()
    it2 = lat.CompactLatticeArcIterator(cut, first.nextstate)
    arc = it2.Value()
    s = cut.AddState()
    half = arc.weight.String()[: len(arc.weight.String()) // 2]
    cut.AddArc(first.nextstate, lat.CompactLatticeArc(
        arc.ilabel, arc.ilabel, CLW(arc.weight.Weight(), half), s))
    cut.SetFinal(s, CLW(LW(0, 0), []))
    cut.Connect()
    ok, aligned = lat.word_align_lattice_lexicon(
        cut, transition_model(), info, lat.WordAlignLatticeLexiconOpts())
    assert ok is False
    assert aligned.NumStates() > 0


def test_a_word_missing_from_the_lexicon_raises():
    lexicon = [e for e in lexicon_from_l_fst() if e[0] != 4]
    info = lat.WordAlignLatticeLexiconInfo(lexicon)
    words = {}
    for key, clat in golden_lattices():
        for p in paths(clat):
            words.setdefault(key, set()).update(p[0])
    key = next(k for k, w in words.items() if 4 in w)
    clat = dict(golden_lattices())[key]
    with pytest.raises(util.KaldiFatalError,
                       match="Word 4 is not present in the lexicon"):
        lat.word_align_lattice_lexicon(clat, transition_model(), info,
                                       lat.WordAlignLatticeLexiconOpts())


def test_read_lexicon_for_word_align(tmp_path):
    def read(text):
        p = tmp_path / "lex.txt"
        p.write_text(text)
        inp, _ = opened(str(p))
        return lat.ReadLexiconForWordAlign(inp.Stream())

    assert read("1 1 5 6\n0 0 3\n") == (True, [[1, 1, 5, 6], [0, 0, 3]])
    assert read("")[0] is False
    assert read("1 1 5\n7\n")[0] is False
    assert read("1 x 5\n")[0] is False


def test_lexicon_info_classes_and_entries():
    info = lat.WordAlignLatticeLexiconInfo(
        [[1, 1, 5, 6], [2, 1, 7], [3, 3, 8], [0, 0, 9]])
    assert info.EquivalenceClassOf(2) == 1
    assert info.EquivalenceClassOf(3) == 3
    assert info.IsValidEntry([1, 5, 6]) is True
    assert info.IsValidEntry([1, 7]) is True   # output word 1 from word 2
    assert info.IsValidEntry([2, 7]) is False
    assert info.IsValidEntry([0, 9]) is True
    with pytest.raises(util.KaldiFatalError):
        info.IsValidEntry([])


@pytest.mark.parametrize("lexicon,message", [
    ([[1]], "needs a word"),
    ([[1, 1, -3]], "negative"),
    ([[1, 1, 5], [1, 2, 5]], "Duplicate entry in lexicon map for word 1 "
                             "with inconsistent to-word."),
    ([[0, 0, 1], [0, 0]], "Zero word with empty pronunciation is not "
                          "allowed."),
])
def test_bad_lexicons_are_refused(lexicon, message):
    with pytest.raises(util.KaldiFatalError, match=message):
        lat.WordAlignLatticeLexiconInfo(lexicon)
    with pytest.raises(TypeError):
        lat.WordAlignLatticeLexiconInfo([["a", 1]])


def test_lexicon_alignment_of_a_phone_cycle_raises():
    tm = transition_model()
    info = lat.WordAlignLatticeLexiconInfo(lexicon_from_l_fst())
    with pytest.raises(util.KaldiFatalError, match="grow"):
        lat.word_align_lattice_lexicon(cycle_without_phone_end(tm), tm, info,
                                       lat.WordAlignLatticeLexiconOpts())
