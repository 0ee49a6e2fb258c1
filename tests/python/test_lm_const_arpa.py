"""Constant ARPA models: building, reading and writing, queries against the
file and against arpa2fst's grammar FST, damaged models."""
import gc
import math
import random
import re
import sys

import pytest

import fake_pywrapfst
from _zemba import fstext, lm, util
from lm_data import (BOS, DISAMBIG, EOS, G_ARPA, backoff_logprob, integer_arpa,
                     large_arpa, ngrams_of, words_table)
from test_fstext_fst_classes import arcs_of
from testkit import longest_gap_fraction  # noqa: F401


def id_options(**fields):
    o = lm.ArpaParseOptions()
    o.bos_symbol, o.eos_symbol = BOS, EOS
    for k, v in fields.items():
        setattr(o, k, v)
    return o


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def read_model(path):
    model = lm.ConstArpaLm()
    util.ReadKaldiObject(path, model)
    return model


def model_bytes(model, binary=True):
    import tempfile, os
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "m")
        out = util.Output(path, binary)
        model.Write(out.Stream(), binary)
        assert out.Close()
        return open(path, "rb").read()


@pytest.fixture(scope="module")
def digits(tmp_path_factory):
    d = tmp_path_factory.mktemp("carpa")
    arpa = d / "int.arpa"
    arpa.write_text(integer_arpa())
    path = str(d / "digits.carpa")
    assert lm.BuildConstArpaLm(id_options(), str(arpa), path) is True
    return path


@pytest.fixture(scope="module")
def large_model(large_arpa, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("carpa") / "large.carpa")
    o = lm.ArpaParseOptions()
    o.bos_symbol, o.eos_symbol = 1, 2
    lm.BuildConstArpaLm(o, large_arpa, path)
    return path


def table_of(text):
    return {tuple(ids): (lp, bo) for ids, lp, bo in ngrams_of(text)}


def g_logprob(g, seq, word):
    """-(weight of `word`, or of the final weight for </s>) after walking
    `seq` from the start of the grammar FST, taking back-off arcs on the
    disambiguation symbol where a word has no arc."""
    s = g.Start()

    def step(s, w):
        cost = 0.0
        while True:
            arcs = {a[0]: a for a in arcs_of(g, s)}
            if w == EOS and g.Final(s) != math.inf:
                return cost + g.Final(s), None
            if w in arcs:
                return cost + arcs[w][2], arcs[w][3]
            cost += arcs[DISAMBIG][2]
            s = arcs[DISAMBIG][3]

    for w in seq:
        s = step(s, w)[1]
    return -step(s, word)[0]


def test_fresh_model_is_uninitialised():
    model = lm.ConstArpaLm()
    assert model.Initialized() is False
    with pytest.raises(util.KaldiFatalError):
        model.GetNgramLogprob(3, [])


def test_every_ngram_and_back_off_case_agrees_with_the_file_and_the_fst(digits):
    model = read_model(digits)
    assert model.Initialized()
    assert (model.BosSymbol(), model.EosSymbol(), model.UnkSymbol(),
            model.NgramOrder()) == (BOS, EOS, -1, 3)
    table = table_of(integer_arpa())
    g = fstext.VectorFst.from_string(open(G_ARPA, "rb").read())
    vocab = [w for (w,) in (k for k in table if len(k) == 1) if w not in (BOS, EOS)]
    checked = 0
    for seq in [[]] + [[a] for a in vocab] + [[a, b] for a in vocab for b in vocab]:
        hist = ([BOS] + seq)[-2:]
        for word in vocab + [EOS]:
            want = backoff_logprob(table, word, hist)
            got = model.GetNgramLogprob(word, hist)
            assert got == pytest.approx(want, rel=1e-6, abs=1e-6), (hist, word)
            assert g_logprob(g, seq, word) == pytest.approx(want, rel=1e-5, abs=1e-5)
            checked += 1
    n = len(vocab)
    assert n == 11 and checked == (1 + n + n * n) * (n + 1)


def test_queries(digits):
    model = read_model(digits)
    # A longer history is cut to the model's order.
    assert model.GetNgramLogprob(11, [5, 8, 12]) == model.GetNgramLogprob(11, [8, 12])
    assert model.GetNgramLogprob(2, []) == -math.inf  # <UNK>: not in the model
    assert model.HistoryStateExists([])
    assert model.HistoryStateExists([8, 12])      # ONE TWO -> THREE
    assert not model.HistoryStateExists([3, 6])   # EIGHT NINE: no successors
    assert not model.HistoryStateExists([13])     # ZERO: no bigrams
    with pytest.raises(TypeError):
        model.GetNgramLogprob(3, "12")
    with pytest.raises(TypeError):
        model.GetNgramLogprob(3, [1.5])


@pytest.mark.parametrize("word, hist", [(-1, []), (3, [-2]), (3, [8, -1])])
def test_negative_ids_raise_without_an_unknown_word(digits, word, hist):
    with pytest.raises(util.KaldiFatalError):
        read_model(digits).GetNgramLogprob(word, hist)


def test_unknown_words_map_to_the_unknown_symbol(tmp_path):
    text = integer_arpa().replace("ngram 1=13", "ngram 1=14").replace(
        "-1.243038\t7\t-0.099385", "-1.243038\t7\t-0.099385\n-2.0\t2")
    path = str(tmp_path / "unk.carpa")
    lm.BuildConstArpaLm(id_options(unk_symbol=2), write(tmp_path, "u.arpa", text), path)
    model = read_model(path)
    assert model.UnkSymbol() == 2
    assert model.GetNgramLogprob(1000, [8]) == model.GetNgramLogprob(2, [8])
    assert model.GetNgramLogprob(12, [1000, 8]) == model.GetNgramLogprob(12, [2, 8])
    with pytest.raises(util.KaldiFatalError):
        model.GetNgramLogprob(-1, [])


def test_write_then_read_gives_the_same_bytes_and_values(digits, tmp_path):
    model = read_model(digits)
    data = model_bytes(model)
    assert data == open(digits, "rb").read()
    path = str(tmp_path / "again.carpa")
    open(path, "wb").write(data)
    again = read_model(path)
    assert model_bytes(again) == data
    for hist in ([], [BOS], [BOS, 7], [8, 12]):
        for w in range(3, 17):
            assert again.GetNgramLogprob(w, hist) == model.GetNgramLogprob(w, hist)


def test_write_arpa_rebuilds_the_same_model(digits, tmp_path):
    model = read_model(digits)
    path = str(tmp_path / "back.arpa")
    out = util.Output(path, False)
    model.WriteArpa(out.Stream())
    assert out.Close()
    text = open(path).read()
    assert sorted(map(str, ngrams_of(text))) == sorted(map(str, ngrams_of(text)))
    got = {tuple(i): (lp, bo) for i, lp, bo in ngrams_of(text)}
    want = table_of(integer_arpa())
    assert got.keys() == want.keys()
    for k in want:
        assert got[k] == pytest.approx(want[k], rel=1e-6, abs=1e-7)
    rebuilt = str(tmp_path / "rebuilt.carpa")
    lm.BuildConstArpaLm(id_options(), path, rebuilt)
    assert open(rebuilt, "rb").read() == open(digits, "rb").read()


def test_text_mode_is_refused(digits, tmp_path):
    model = read_model(digits)
    out = util.Output(str(tmp_path / "t"), False)
    with pytest.raises(util.KaldiFatalError) as info:
        model.Write(out.Stream(), False)
    assert str(info.value) == "text-mode writing is not implemented for ConstArpaLm."
    inp = util.Input(digits, False)
    with pytest.raises(util.KaldiFatalError,
                       match="text-mode reading is not implemented for ConstArpaLm."):
        lm.ConstArpaLm().Read(inp.Stream(), False)


def test_reading_twice_is_refused(digits):
    model = read_model(digits)
    with pytest.raises(util.KaldiFatalError):
        util.ReadKaldiObject(digits, model)
    assert model.Initialized()


@pytest.mark.parametrize("text, message", [
    ("\\data\\\nngram 1=2\n\n\\1-grams:\n-1\t15\n-1\t15\n\\end\\\n",
     "N-gram [ 15 ] appears twice in the arpa file"),
    ("\\data\\\nngram 1=2\nngram 2=1\n\n\\1-grams:\n-1\t15\n-1\t16\n\n"
     "\\2-grams:\n-1\t3 16\n\\end\\\n",
     "2-gram [3 16] does not have a parent model 2-gram."),
    ("\\data\\\nngram 1=2\n\n\\1-grams:\n-1\tONE\n-1\t16\n\\end\\\n",
     "invalid symbol 'ONE'"),
    # The model has a table entry for every id up to the largest unigram.
    ("\\data\\\nngram 1=3\n\n\\1-grams:\n-1\t15\n-1\t16\n-1\t100000000\n\\end\\\n",
     "In line 7: word id 100000000 is too large (unigram ids up to 67108863"),
])
def test_builder_refuses_with_the_toolkits_text(tmp_path, text, message):
    with pytest.raises(util.KaldiFatalError) as info:
        lm.BuildConstArpaLm(id_options(), write(tmp_path, "b.arpa", text),
                            str(tmp_path / "out.carpa"))
    assert message in str(info.value)


def test_builder_file_errors(tmp_path, digits):
    with pytest.raises(util.KaldiFatalError):
        lm.BuildConstArpaLm(id_options(), str(tmp_path / "missing.arpa"),
                            str(tmp_path / "o"))
    path = write(tmp_path, "int.arpa", integer_arpa())
    with pytest.raises(util.KaldiFatalError):
        lm.BuildConstArpaLm(id_options(), path, str(tmp_path / "no" / "dir" / "o"))
    with pytest.raises(TypeError):
        lm.BuildConstArpaLm(None, path, str(tmp_path / "o"))


def test_damaged_models_are_refused_or_read(digits, tmp_path):
    # Cut short at every length, and with random bytes changed: each read
    # either succeeds or raises KaldiFatalError, and a model that reads
    # answers every query without leaving its tables.
    data = open(digits, "rb").read()
    path = str(tmp_path / "damaged")
    rng = random.Random(5)
    cases = [data[:n] for n in range(0, len(data), 7)]
    for _ in range(300):
        b = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        cases.append(bytes(b))
    refused = 0
    for case in cases:
        open(path, "wb").write(case)
        model = lm.ConstArpaLm()
        try:
            util.ReadKaldiObject(path, model)
        except util.KaldiFatalError:
            refused += 1
            continue
        for hist in ([], [BOS], [BOS, 7], [8, 12], [40000, 5]):
            for w in (3, 7, 12, 16, 100000):
                try:
                    model.GetNgramLogprob(w, hist)
                    model.HistoryStateExists(hist + [w])
                except util.KaldiFatalError:
                    pass
    assert refused >= len(data) // 7


def test_offset_outside_the_model_is_refused(digits, tmp_path):
    data = bytearray(open(digits, "rb").read())
    # The unigram table's first entry after its size: point it past the end.
    start = data.index(b"<LmUnigram>")
    pos = start + len(b"<LmUnigram> ") + 5 + 1 + 8  # size, then word 0's entry
    data[pos:pos + 8] = (10 ** 9).to_bytes(8, "little")
    path = str(tmp_path / "bad")
    open(path, "wb").write(bytes(data))
    with pytest.raises(util.KaldiFatalError, match="ConstArpaLm"):
        read_model(path)


def test_read_kaldi_object_refuses_none(digits):
    with pytest.raises(TypeError):
        util.ReadKaldiObject(digits, None)


def test_read_write_and_write_arpa_release_the_lock(large_model, tmp_path):
    # Each timed call runs the method on several objects in turn, so that it
    # is long next to the thread switches around it.
    model = read_model(large_model)

    def read_call():
        pairs = [(lm.ConstArpaLm(), util.Input(large_model, True)) for _ in range(8)]
        return lambda: [m.Read(i.Stream(), True) for m, i in pairs]

    def write_call():
        outs = [util.Output(str(tmp_path / ("w%d" % k)), True) for k in range(8)]
        return lambda: [model.Write(o.Stream(), True) for o in outs]

    def write_arpa_call():
        out = util.Output(str(tmp_path / "a"), False)
        return lambda: model.WriteArpa(out.Stream())

    for make in (read_call, write_call, write_arpa_call):
        assert any(longest_gap_fraction(make()) < 0.5 for _ in range(5)), make


# --- ConstArpaLmDeterministicFst ----------------------------------------------

# A model of our own: back-offs at every order below the highest (on the
# n-grams that have extensions: from a history without extensions the
# constant model's FST moves on to its suffix, where the compiled FST folds
# that history's back-off into the arc, so that only sentence costs would
# agree), and a word (BANANA) that the table lacks.
OWN_ARPA = """
\\data\\
ngram 1=8
ngram 2=8
ngram 3=3

\\1-grams:
-99\t<s>\t-0.5
-1.2\t</s>
-0.9\tONE\t-0.3
-1.1\tTWO\t-0.25
-0.8\tTHREE\t-0.4
-1.3\tFOUR
-1.5\tFIVE\t-0.1
-2.0\tBANANA

\\2-grams:
-0.3\t<s> ONE\t-0.2
-0.6\t<s> TWO
-0.4\tONE TWO\t-0.35
-0.7\tONE THREE
-0.3\tONE BANANA
-0.2\tTWO THREE
-0.5\tTHREE </s>
-0.45\tFIVE ONE\t-0.05

\\3-grams:
-0.1\t<s> ONE TWO
-0.25\tONE TWO THREE
-0.05\tFIVE ONE THREE

\\end\\
"""


def to_ids(text, drop):
    """The ARPA text in the ids of words.txt, without the n-grams that hold
    a word of `drop` (and with the counts to match)."""
    ids = words_table()
    out, counts, order = [], {}, 0
    for line in text.split("\n"):
        if line.startswith("\\") and line.endswith("-grams:"):
            order = int(line[1])
        if order and line.strip() and not line.startswith("\\"):
            fields = line.split("\t")
            words = fields[1].split()
            if any(w in drop for w in words):
                continue
            fields[1] = " ".join(str(ids[w]) for w in words)
            line = "\t".join(fields)
            counts[order] = counts.get(order, 0) + 1
        out.append(line)
    text = "\n".join(out)
    for n, c in counts.items():
        text = re.sub(r"ngram %d=\d+" % n, "ngram %d=%d" % (n, c), text)
    return text


def epsilon_backoff(g):
    """The grammar FST with its back-off arcs on epsilon, each state's arcs
    sorted on input labels (what the back-off on-demand FST reads)."""
    out = fstext.VectorFst()
    for _ in range(g.NumStates()):
        out.AddState()
    out.SetStart(g.Start())
    for s in range(g.NumStates()):
        out.SetFinal(s, g.Final(s))
        arcs = [(0 if i == DISAMBIG else i, 0 if o == DISAMBIG else o, w, n)
                for i, o, w, n in arcs_of(g, s)]
        for i, o, w, n in sorted(arcs):
            out.AddArc(s, fstext.StdArc(i, o, w, n))
    return out


def walk_both(c, b, sentences):
    """Both on-demand FSTs along every sentence: the same arcs and finals;
    the number of arcs compared."""
    arcs = 0
    for sent in sentences:
        cs, bs = c.Start(), b.Start()
        for w in sent:
            ca, ba = fstext.StdArc(), fstext.StdArc()
            found = c.GetArc(cs, w, ca)
            assert found == b.GetArc(bs, w, ba), (sent, w)
            if not found:
                break
            assert (ca.ilabel, ca.olabel) == (w, w)
            assert ca.weight == pytest.approx(ba.weight, abs=1e-5)
            cs, bs = ca.nextstate, ba.nextstate
            assert c.Final(cs) == pytest.approx(b.Final(bs), abs=1e-5)
            arcs += 1
    return arcs


def sentences(vocab, missing, seed, n=200):
    rng = random.Random(seed)
    return [[rng.choice(vocab + missing if rng.random() < 0.1 else vocab)
             for _ in range(rng.randint(0, 8))] for _ in range(n)]


@pytest.fixture(scope="module")
def own(tmp_path_factory):
    d = tmp_path_factory.mktemp("own")
    words = d / "own.arpa"
    words.write_text(OWN_ARPA)
    ids = d / "own.int.arpa"
    ids.write_text(to_ids(OWN_ARPA, {"BANANA"}))
    carpa = str(d / "own.carpa")
    lm.BuildConstArpaLm(id_options(), str(ids), carpa)
    saved = sys.modules.get("pywrapfst")
    sys.modules["pywrapfst"] = fake_pywrapfst
    try:
        table = fake_pywrapfst.SymbolTable()
        for sym, key in words_table().items():
            table.add_symbol(sym, key)
        g = lm.arpa_to_fst(str(words), table)
    finally:
        if saved is None:
            del sys.modules["pywrapfst"]
        else:
            sys.modules["pywrapfst"] = saved
    return read_model(carpa), g


def test_own_model_both_on_demand_fsts_agree(own):
    model, g = own
    c = lm.ConstArpaLmDeterministicFst(model)
    b = fstext.BackoffDeterministicOnDemandFst(epsilon_backoff(g))
    # ONE 8, TWO 12, THREE 11, FOUR 5, FIVE 4; SIX (10) and <UNK> (2) are in
    # the table but not in the model.
    assert walk_both(c, b, sentences([8, 12, 11, 5, 4], [10, 2], seed=1)) > 500


def test_digits_both_on_demand_fsts_agree(digits):
    c = lm.ConstArpaLmDeterministicFst(read_model(digits))
    g = fstext.VectorFst.from_string(open(G_ARPA, "rb").read())
    b = fstext.BackoffDeterministicOnDemandFst(epsilon_backoff(g))
    assert walk_both(c, b, sentences(list(range(3, 14)), [2, 1], seed=2)) > 500


def test_on_demand_fst_forms_and_states(digits):
    c = lm.ConstArpaLmDeterministicFst(read_model(digits))
    assert isinstance(c, fstext.DeterministicOnDemandFst)
    assert c.Start() == 0
    arc = fstext.StdArc()
    assert c.GetArc(0, 7, arc) is True  # <s> OH
    assert (arc.ilabel, arc.olabel, arc.nextstate) == (7, 7, 1)
    assert arc.weight == pytest.approx(0.69897 * math.log(10), rel=1e-6)
    assert isinstance(c.Final(1), float)
    assert c.GetArc(0, 2, arc) is False  # <UNK>: not in the model
    assert (arc.ilabel, arc.nextstate) == (7, 1)  # left as it was
    for s in (2, -1, 10 ** 6):
        with pytest.raises(util.KaldiFatalError):
            c.Final(s)
        with pytest.raises(util.KaldiFatalError):
            c.GetArc(s, 7, arc)
    with pytest.raises(TypeError):
        c.GetArc(0, 7, None)
    # A call through the base class runs the constant model's own lookup.
    assert fstext.DeterministicOnDemandFst.Final(c, 0) == c.Final(0)


def test_on_demand_fst_keeps_its_model_alive(digits):
    model = read_model(digits)
    want = model.GetNgramLogprob(EOS, [BOS, 7])
    c = lm.ConstArpaLmDeterministicFst(model)
    del model
    gc.collect()
    arc = fstext.StdArc()
    assert c.GetArc(c.Start(), 7, arc)
    assert c.Final(arc.nextstate) == pytest.approx(-want)


def test_on_demand_fst_over_an_uninitialised_model_raises():
    c = lm.ConstArpaLmDeterministicFst(lm.ConstArpaLm())
    with pytest.raises(util.KaldiFatalError):
        c.GetArc(0, 3, fstext.StdArc())
    with pytest.raises(TypeError):
        lm.ConstArpaLmDeterministicFst(None)


def test_composition_takes_the_constant_model(digits):
    # ONE TWO THREE as a linear acceptor composed with the model: one path
    # whose cost is the sentence's.
    c = lm.ConstArpaLmDeterministicFst(read_model(digits))
    a = fstext.VectorFst()
    for _ in range(4):
        a.AddState()
    a.SetStart(0)
    for i, w in enumerate((8, 12, 11)):
        a.AddArc(i, fstext.StdArc(w, w, 0.0, i + 1))
    a.SetFinal(3, 0.0)
    out = fstext.VectorFst()
    fstext.ComposeDeterministicOnDemand(a, c, out)
    model = read_model(digits)
    want = -(model.GetNgramLogprob(8, [BOS]) + model.GetNgramLogprob(12, [BOS, 8])
             + model.GetNgramLogprob(11, [8, 12]) + model.GetNgramLogprob(EOS, [12, 11]))
    s, cost = out.Start(), 0.0
    while out.Final(s) == math.inf:
        (_, _, w, s), = arcs_of(out, s)
        cost += w
    assert cost + out.Final(s) == pytest.approx(want, rel=1e-6)
