"""Alignment conversion (ConvertAlignment, convert_alignments) between the
recipe's monophone and triphone systems, reordering, random alignments of a
phone, the phones of each pdf, and pronunciations from phones and words
(ConvertPhnxToProns, phones_to_prons) through a lexicon with word
boundaries."""
import pytest

from _zemba import fstext, hmm, tree, util

from hmm_data import archive, model, path

WORD_START, WORD_END = 88, 89


def ctx_dep(name):
    ctx = tree.ContextDependency()
    util.ReadKaldiObject(path("tree", name + "_tree"), ctx)
    return ctx


@pytest.fixture(scope="module")
def systems():
    return {name: (model(name), ctx_dep(name)) for name in ("mono", "tri1")}


@pytest.fixture(scope="module")
def alignments():
    return archive("mono_ali.txt")


def phone_of(tm, tid):
    return tm.TransitionIdToPhone(tid)


def phone_sequence(tm, ali):
    return [phone_of(tm, piece[0]) for piece in hmm.SplitToPhones(tm, ali)]


def check_tree_pdfs(tm, ctx, ali):
    """Every frame's pdf is the one the tree gives its phone in context."""
    phones = phone_sequence(tm, ali)
    width, centre = ctx.ContextWidth(), ctx.CentralPosition()
    frame = 0
    for i, piece in enumerate(hmm.SplitToPhones(tm, ali)):
        window = [phones[i - centre + o] if 0 <= i - centre + o < len(phones)
                  else 0 for o in range(width)]
        for tid in piece:
            ok, pdf = ctx.Compute(window, tm.TransitionIdToPdfClass(tid))
            assert ok and pdf == tm.TransitionIdToPdf(tid), (frame, tid)
            frame += 1


def test_mono_to_tri1_keeps_frames_and_phones_and_goes_back(systems,
                                                            alignments):
    (mono, mono_ctx), (tri1, tri1_ctx) = systems["mono"], systems["tri1"]
    for key, ali in alignments:
        ok, new = hmm.ConvertAlignment(mono, tri1, tri1_ctx, ali, 1, False,
                                       True, list(range(100)))
        assert ok and new == hmm.convert_alignments(mono, tri1, tri1_ctx, ali)
        assert len(new) == len(ali)
        assert all(1 <= t <= tri1.NumTransitionIds() for t in new)
        assert ([phone_of(mono, t) for t in ali] ==
                [phone_of(tri1, t) for t in new])
        # The path through each HMM is kept: same HMM states and transitions.
        assert ([mono.TransitionIdToHmmState(t) for t in ali] ==
                [tri1.TransitionIdToHmmState(t) for t in new])
        assert ([mono.IsSelfLoop(t) for t in ali] ==
                [tri1.IsSelfLoop(t) for t in new])
        check_tree_pdfs(tri1, tri1_ctx, new)
        # Back to the monophone system: the recipe's alignment again.
        assert hmm.convert_alignments(tri1, mono, mono_ctx, new) == ali, key
    ali = alignments[0][1]
    assert hmm.convert_alignments(mono, mono, mono_ctx, ali) == ali


def test_reordering(systems, alignments):
    mono, ctx = systems["mono"]
    for _, ali in alignments:
        plain = hmm.convert_alignments(mono, mono, ctx, ali, reorder=False)
        assert plain != ali and len(plain) == len(ali)
        assert hmm.ChangeReorderingOfAlignment(mono, plain) == ali
        assert hmm.ChangeReorderingOfAlignment(mono, ali) == plain
        assert hmm.SplitToPhones(mono, plain) == [
            hmm.ChangeReorderingOfAlignment(mono, p)
            for p in hmm.SplitToPhones(mono, ali)]
        # Non-reordered: each state's self-loops come before its forward
        # transition, so a phone never ends on a self-loop.
        assert not any(mono.IsSelfLoop(p[-1])
                       for p in hmm.SplitToPhones(mono, plain))
    ali = alignments[0][1]
    copy = list(ali)
    hmm.ChangeReorderingOfAlignment(mono, copy)
    assert copy == ali
    assert hmm.ChangeReorderingOfAlignment(mono, []) == []


@pytest.mark.parametrize("factor", [2, 3])
def test_subsampled_conversion(systems, alignments, factor):
    (mono, _), (tri1, ctx) = systems["mono"], systems["tri1"]
    for _, ali in alignments:
        short = hmm.convert_alignments(mono, tri1, ctx, ali, factor)
        assert len(short) == (len(ali) + factor - 1) // factor
        assert phone_sequence(tri1, short) == phone_sequence(mono, ali)
        check_tree_pdfs(tri1, ctx, short)
        # Each phone gets the subsampled frames of its own span, then frames
        # borrowed from the nearest phone with one to spare.
        topo = tri1.GetTopo()
        wanted = subsampled_lengths(
            [topo.MinLength(p) for p in phone_sequence(mono, ali)],
            [len(p) for p in hmm.SplitToPhones(mono, ali)], factor - 1,
            factor)
        assert [len(p) for p in hmm.SplitToPhones(tri1, short)] == wanted
        full = hmm.convert_alignments(mono, tri1, ctx, ali, factor, True)
        assert len(full) == len(ali)
        assert ([phone_of(tri1, t) for t in full][::factor] ==
                [phone_of(tri1, t) for t in short])
        # Phones whose length changes get random paths: the frames' phones
        # are the same from call to call, the transition-ids need not be.
        ok, again = hmm.ConvertAlignment(mono, tri1, ctx, ali, factor, True,
                                         True, list(range(100)))
        assert ok and ([phone_of(tri1, t) for t in again] ==
                       [phone_of(tri1, t) for t in full])


def subsampled_lengths(min_lengths, lengths, shift, factor):
    """The phone lengths at the lower frame rate: each phone's span
    subsampled, then, pass by pass, a frame for each phone below its minimum
    from the nearest phone (in frames between) with one to spare, the left
    one on a tie."""
    ends = [sum(lengths[:i + 1]) for i in range(len(lengths))]
    starts = [0] + ends[:-1]
    out = [(e + shift) // factor - (s + shift) // factor
           for s, e in zip(starts, ends)]
    changed = True
    while changed:
        changed = False
        for i in range(len(out)):
            if out[i] >= min_lengths[i]:
                continue
            changed = True
            best = None
            for step in (-1, 1):
                j, distance = i + step, 0
                while 0 <= j < len(out) and out[j] <= min_lengths[j]:
                    distance += out[j]
                    j += step
                if 0 <= j < len(out) and (best is None or distance < best[0]):
                    best = (distance, j)
            assert best is not None
            out[i] += 1
            out[best[1]] -= 1
    return out


def test_failed_conversion(systems, alignments):
    (mono, _), (tri1, ctx) = systems["mono"], systems["tri1"]
    ali = alignments[0][1]
    truncated = ali[:-3]
    ok, new = hmm.ConvertAlignment(mono, tri1, ctx, truncated, 1, False, True,
                                   list(range(100)))
    assert (ok, new) == (False, [])
    with pytest.raises(util.KaldiFatalError, match="could not convert"):
        hmm.convert_alignments(mono, tri1, ctx, truncated)
    # Too few frames for the phones at a quarter of the frame rate.
    long_one = max((a for _, a in alignments),
                   key=lambda a: len(phone_sequence(mono, a)) / len(a))
    assert hmm.ConvertAlignment(mono, tri1, ctx, long_one, 8, False, True,
                                list(range(100))) == (False, [])
    assert hmm.ConvertAlignment(mono, tri1, ctx, long_one, 8, True, True,
                                list(range(100))) == (False, [])
    with pytest.raises(util.KaldiFatalError):
        hmm.convert_alignments(mono, tri1, ctx, long_one, 8)
    # Factors beyond the number of frames fail at once, whatever their size.
    for factor in (len(ali) + 1, 2 ** 31 - 1):
        for repeat in (False, True):
            assert hmm.ConvertAlignment(mono, tri1, ctx, ali, factor, repeat,
                                        True, list(range(100))) == (False, [])
    for factor in (1, 3, 2 ** 31 - 1):
        for repeat in (False, True):
            assert hmm.convert_alignments(mono, tri1, ctx, [], factor,
                                          repeat) == []


@pytest.mark.parametrize("bad", [
    dict(old_alignment=[0]), dict(old_alignment=[10 ** 6]),
    dict(frame_subsampling_factor=0), dict(frame_subsampling_factor=-2)])
def test_conversion_refuses_bad_input(systems, alignments, bad):
    (mono, _), (tri1, ctx) = systems["mono"], systems["tri1"]
    args = dict(old_trans_model=mono, new_trans_model=tri1, new_ctx_dep=ctx,
                old_alignment=alignments[0][1])
    args.update(bad)
    with pytest.raises(util.KaldiFatalError):
        hmm.convert_alignments(**args)


def test_phone_map(systems, alignments):
    mono, ctx = systems["mono"]
    ali = alignments[0][1]
    phones = phone_sequence(mono, ali)
    # AH_B (11) for AH_E (12) and the other way round: same topology.
    swap = list(range(100))
    swap[11], swap[12] = 12, 11
    target = [swap[p] for p in phones]
    ok, new = hmm.ConvertAlignment(mono, mono, ctx, ali, 1, False, True, swap)
    assert ok and len(new) == len(ali)
    assert phone_sequence(mono, new) == target
    assert hmm.ConvertAlignment(mono, mono, ctx, ali, 1, False, True,
                                list(range(100))) == (True, ali)
    unmapped = list(range(100))
    unmapped[phones[1]] = -1
    for phone_map in (unmapped, [], list(range(phones[1]))):
        with pytest.raises(util.KaldiFatalError, match="could not map phone"):
            hmm.ConvertAlignment(mono, mono, ctx, ali, 1, False, True,
                                 phone_map)


def test_none_and_wrong_kinds(systems, alignments):
    (mono, _), (tri1, ctx) = systems["mono"], systems["tri1"]
    ali = alignments[0][1]
    for args in [(None, tri1, ctx, ali), (mono, None, ctx, ali),
                 (mono, tri1, None, ali), (mono, tri1, ctx, None),
                 (mono, tri1, ctx, [1.5])]:
        with pytest.raises(TypeError):
            hmm.convert_alignments(*args)
    with pytest.raises(TypeError):
        hmm.ConvertAlignment(mono, tri1, ctx, ali, 1, False, True, None)
    with pytest.raises(TypeError):
        hmm.ChangeReorderingOfAlignment(None, ali)
    with pytest.raises(TypeError):
        hmm.GetRandomAlignmentForPhone(ctx, tri1, None, [0] * 5)
    with pytest.raises(TypeError):
        hmm.GetPdfToPhonesMap(None)
    with pytest.raises(TypeError):
        hmm.ConvertPhnxToProns(None, [], WORD_START, WORD_END)


def test_random_alignment_for_phone(systems):
    tri1, ctx = systems["tri1"]
    window = [1, 20, 63]
    _, pdfs = zip(*[ctx.Compute(window, c) for c in range(3)])
    seen = set()
    for length in (3, 4, 10, 30):
        for _ in range(40):
            given = [7] * length
            ali = hmm.GetRandomAlignmentForPhone(ctx, tri1, window, given)
            assert given == [7] * length and len(ali) == length
            assert all(phone_of(tri1, t) == 20 for t in ali)
            assert all(tri1.TransitionIdToPdf(t) in pdfs for t in ali)
            # One whole phone, self-loops before each forward transition.
            assert hmm.SplitToPhones(tri1, ali) == [ali]
            assert not tri1.IsSelfLoop(ali[-1]) and tri1.IsFinal(ali[-1])
            seen.add(tuple(ali))
    assert len(seen) > 20
    # Silence: five states with skips, at least three frames.
    sil = hmm.GetRandomAlignmentForPhone(ctx, tri1, [0, 1, 20], [0] * 3)
    assert len(sil) == 3 and hmm.SplitToPhones(tri1, sil) == [sil]
    for length in (0, 1, 2):
        with pytest.raises(util.KaldiFatalError,
                           match="requested length is %d" % length):
            hmm.GetRandomAlignmentForPhone(ctx, tri1, window, [0] * length)
    for bad_window in ([20], [1, 0, 63], [1, 20, 63, 1]):
        with pytest.raises(util.KaldiFatalError):
            hmm.GetRandomAlignmentForPhone(ctx, tri1, bad_window, [0] * 5)


def test_pdf_to_phones_map(systems):
    mono, _ = systems["mono"]
    pdf2phones = hmm.GetPdfToPhonesMap(mono)
    assert len(pdf2phones) == mono.NumPdfs()
    # The monophone tree shares each root's pdfs among the root's phones.
    roots = []
    with open(path("tree", "roots.int")) as f:
        for line in f:
            roots.append({int(p) for p in line.split()[2:]})
    for pdf, phones in enumerate(pdf2phones):
        assert isinstance(phones, set) and phones in roots, pdf
    tri1, _ = systems["tri1"]
    tri_map = hmm.GetPdfToPhonesMap(tri1)
    assert len(tri_map) == tri1.NumPdfs()
    for tid in range(1, tri1.NumTransitionIds() + 1):
        assert phone_of(tri1, tid) in tri_map[tri1.TransitionIdToPdf(tid)]
    assert set().union(*tri_map) == set(tri1.GetPhones())


@pytest.mark.parametrize("phnx,words,expected", [
    ([], [], (True, [])),
    ([88, 5, 6, 89, 1], [3], (True, [[3, 5, 6], [0, 1]])),
    ([1, 2, 88, 5, 89, 88, 6, 7, 89], [3, 4],
     (True, [[0, 1, 2], [3, 5], [4, 6, 7]])),
    ([88, 89], [9], (True, [[9]])),
    ([], [3], (False, [])),
    ([88, 5, 6, 89], [], (False, [])),
    ([88, 5, 6, 89, 88, 7, 89], [3], (False, [[3, 5, 6]])),
    ([88, 5, 6, 89], [3, 4], (False, [[3, 5, 6]])),
    ([88, 5, 6], [3], (False, [])),
    ([88, 5, 88, 6, 89], [3, 4], (False, [])),
    ([1, 89], [], (False, [])),
    ([88, 5, 0, 89], [3], (False, [])),
    ([2, 0], [], (False, [])),
    ([88, 5, 89], [0], (False, [])),
])
def test_phnx_to_prons(phnx, words, expected):
    assert hmm.ConvertPhnxToProns(phnx, words, WORD_START, WORD_END) == \
        expected


def word_positions():
    with open(path("hmm", "word_boundary.int")) as f:
        return {int(p): kind for p, kind in (l.split() for l in f if l.strip())}


def recipe_prons():
    """Each utterance's phones, words and pronunciations, read from the
    position-dependent phones of its alignment (begin ... end, singleton;
    silence outside words)."""
    kinds = word_positions()
    words = dict(archive("../align/text.int"))
    out = []
    for key, phones in archive("mono_phones.txt"):
        prons, cur = [], None
        ws = iter(words[key])
        for p in phones:
            kind = kinds[p]
            if kind == "nonword":
                if prons and prons[-1][0] == 0 and cur is None:
                    prons[-1].append(p)
                else:
                    prons.append([0, p])
            elif kind in ("begin", "singleton"):
                cur = [next(ws), p]
                if kind == "singleton":
                    prons.append(cur)
                    cur = None
            else:
                cur.append(p)
                if kind == "end":
                    prons.append(cur)
                    cur = None
        out.append((phones, words[key], prons))
    return out


def lexicon_fst(prons, marked=True, silence_cost=0.0, costs=None):
    """A lexicon: from its loop state 0, one path per pronunciation (the
    word-start symbol with the word on its output and the pronunciation's
    cost, the phones, the word-end symbol), and optional silence (phone 1)
    outside words."""
    lex = fstext.VectorFst()
    lex.AddState()
    lex.SetStart(0)
    lex.SetFinal(0, 0.0)
    for n, (word, *phones) in enumerate(prons):
        cost = costs[n] if costs else 0.0
        labels = ([WORD_START] + phones + [WORD_END]) if marked else phones
        outs = [word] + [0] * (len(labels) - 1)
        cur = 0
        for i, (ilabel, olabel) in enumerate(zip(labels, outs)):
            nxt = 0 if i + 1 == len(labels) else lex.AddState()
            lex.AddArc(cur, fstext.StdArc(ilabel, olabel,
                                          cost if i == 0 else 0.0, nxt))
            cur = nxt
    lex.AddArc(0, fstext.StdArc(1, 0, silence_cost, 0))
    return lex


def arcs(f):
    out = []
    for s in range(f.NumStates()):
        it = fstext.VectorFstArcIterator(f, s)
        row = []
        while not it.Done():
            a = it.Value()
            row.append((a.olabel, a.ilabel))
            it.Next()
        out.append(row)
    return out


def test_phones_to_prons_on_the_recipe():
    utts = recipe_prons()
    lexicon = sorted({tuple(p) for _, _, prons in utts for p in prons
                      if p[0] != 0})
    lex = lexicon_fst([list(p) for p in lexicon])
    for phones, words, prons in utts:
        got = hmm.phones_to_prons(phones, words, lex, WORD_START, WORD_END)
        assert got == prons
        assert all(row == sorted(row) for row in arcs(lex))
        assert hmm.phones_to_prons(phones, words, lex, WORD_START,
                                   WORD_END) == got


def test_phones_to_prons_failures():
    utts = recipe_prons()
    phones, words, prons = utts[0]
    lex = lexicon_fst([p for p in prons if p[0] != 0])
    # Words the lexicon cannot spell with these phones: no path.
    assert hmm.phones_to_prons(phones, words[::-1], lex, WORD_START,
                               WORD_END) == []
    assert hmm.phones_to_prons(phones[:-2], words, lex, WORD_START,
                               WORD_END) == []
    assert hmm.phones_to_prons([], [], lex, WORD_START, WORD_END) == []
    # A lexicon without word boundaries: the path exists but does not split
    # into the words; nothing of it is returned.
    unmarked = lexicon_fst([p for p in prons if p[0] != 0], marked=False)
    assert hmm.phones_to_prons(phones, words, unmarked, WORD_START,
                               WORD_END) == []
    assert all(row == sorted(row) for row in arcs(unmarked))
    for args in [(None, words, lex), (phones, None, lex),
                 (phones, words, None)]:
        with pytest.raises(TypeError):
            hmm.phones_to_prons(*args, WORD_START, WORD_END)


def test_phones_to_prons_takes_the_cheapest_path():
    # Phone 1 as silence outside words or within a word.
    lex = lexicon_fst([[4, 20], [5, 1], [5, 1, 1]], costs=[0.0, 0.0, 3.0],
                      silence_cost=4.0)
    assert hmm.phones_to_prons([1, 20], [5, 4], lex, WORD_START,
                               WORD_END) == [[5, 1], [4, 20]]
    assert hmm.phones_to_prons([1, 20], [4], lex, WORD_START,
                               WORD_END) == [[0, 1], [4, 20]]
    assert hmm.phones_to_prons([1, 1], [5], lex, WORD_START,
                               WORD_END) == [[5, 1, 1]]
    cheap_silence = lexicon_fst([[4, 20], [5, 1], [5, 1, 1]],
                                costs=[0.0, 0.0, 3.0], silence_cost=2.0)
    assert hmm.phones_to_prons([1, 1], [5], cheap_silence, WORD_START,
                               WORD_END) in ([[0, 1], [5, 1]], [[5, 1], [0, 1]])
