"""ARPA parse options, n-grams, the ARPA parser subclassed in Python, the
ARPA-to-FST compiler and the conversion procedures of lm."""
import gc
import math
import sys

import pytest

import fake_pywrapfst
from _zemba import fstext, lm, util
from lm_data import (ARPA, BOS, DISAMBIG, EOS, G_ARPA, WORDS, digits_ngrams,
                     integer_arpa, large_arpa, ngrams_of)
from test_fstext_fst_classes import arcs_of, content
from testkit import longest_gap_fraction  # noqa: F401

Opts = lm.ArpaParseOptions


def golden_bytes():
    with open(G_ARPA, "rb") as f:
        return f.read()


def stand_in_table(path=WORDS, drop=()):
    t = fake_pywrapfst.SymbolTable()
    with open(path) as f:
        for line in f:
            sym, key = line.split()
            if sym not in drop:
                t.add_symbol(sym, int(key))
    return t


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def id_options(**fields):
    o = Opts()
    o.bos_symbol, o.eos_symbol = BOS, EOS
    for k, v in fields.items():
        setattr(o, k, v)
    return o


class Recorder(lm.ArpaFileParser):
    def __init__(self, options, symbols):
        super().__init__(options, symbols)
        self.seen = []

    def ConsumeNGram(self, ngram):
        self.seen.append(ngram)


def read(parser, path):
    inp = util.Input(path, False)
    parser.Read(inp.Stream())
    return parser


def assert_ngrams_equal(got, want):
    assert len(got) == len(want)
    for g, (ids, lp, bo) in zip(got, want):
        assert g.words == ids
        assert g.logprob == pytest.approx(lp, rel=1e-6)
        assert g.backoff == pytest.approx(bo, rel=1e-6, abs=1e-7)


# --- ArpaParseOptions, OovHandling, NGram ------------------------------------

def test_parse_options_defaults():
    o = Opts()
    assert (o.bos_symbol, o.eos_symbol, o.unk_symbol, o.oov_handling,
            o.max_warnings) == (-1, -1, -1, Opts.kRaiseError, 30)


@pytest.mark.parametrize("name, value", [("kRaiseError", 0), ("kAddToSymbols", 1),
                                         ("kReplaceWithUnk", 2), ("kSkipNGram", 3)])
def test_oov_handling_values(name, value):
    member = getattr(Opts.OovHandling, name)
    assert getattr(Opts, name) == member and int(member) == value == member.value
    assert Opts.OovHandling(value) == member


def test_oov_handling_refers_into_the_options():
    o = Opts()
    seen = o.oov_handling
    o.oov_handling = Opts.kSkipNGram
    assert seen == Opts.kSkipNGram
    del o
    gc.collect()
    assert seen == Opts.kSkipNGram  # keeps its options alive
    with pytest.raises(TypeError):
        Opts().oov_handling = 3


def test_option_fields_are_32_bit_integers():
    o = Opts()
    o.max_warnings = -(2 ** 31)
    assert o.max_warnings == -(2 ** 31)
    with pytest.raises(TypeError):
        o.bos_symbol = 2 ** 31
    with pytest.raises(TypeError):
        o.eos_symbol = "1"


def test_ngram_record():
    n = lm.NGram()
    assert (n.words, n.logprob, n.backoff) == ([], 0.0, 0.0)
    n.words.append(3)
    assert n.words == []
    n.words = (4, 5)
    assert n.words == [4, 5]
    n.logprob = 0.1
    assert n.logprob == pytest.approx(0.1) and n.logprob != 0.1  # 32-bit float
    with pytest.raises(TypeError):
        n.words = ["a"]


# --- ArpaFileParser ----------------------------------------------------------

def test_parser_gets_each_ngram_once_in_file_order():
    table = fstext.SymbolTable.ReadText(WORDS)
    r = read(Recorder(id_options(), table), ARPA)
    assert_ngrams_equal(r.seen, digits_ngrams())
    assert len({id(n) for n in r.seen}) == len(r.seen)  # a fresh NGram each


def test_parser_without_a_table_reads_integer_ids(tmp_path):
    path = write(tmp_path, "int.arpa", integer_arpa())
    r = read(Recorder(id_options(), None), path)
    assert_ngrams_equal(r.seen, digits_ngrams())


def test_changing_a_received_ngram_changes_nothing_in_the_parser(tmp_path):
    class Spoiler(Recorder):
        def ConsumeNGram(self, ngram):
            ngram.words = [99]
            ngram.logprob = 5.0
            self.seen.append(ngram.words)

    path = write(tmp_path, "int.arpa", integer_arpa())
    s = read(Spoiler(id_options(), None), path)
    assert s.seen == [[99]] * len(digits_ngrams())
    r = read(Recorder(id_options(), None), path)
    assert_ngrams_equal(r.seen, digits_ngrams())


OOV_ARPA = ("\\data\\\nngram 1=4\nngram 2=1\n\n\\1-grams:\n-1\t<s>\n-1\t</s>\n"
            "-1\tONE\n-1\tFOO\n\n\\2-grams:\n-0.5\tONE FOO\n\n\\end\\\n")


@pytest.mark.parametrize("mode, unk, words", [
    (Opts.kSkipNGram, -1, [[15], [16], [8]]),
    (Opts.kReplaceWithUnk, 2, [[15], [16], [8], [2], [8, 2]]),
    (Opts.kAddToSymbols, -1, [[15], [16], [8], [17], [8, 17]]),
])
def test_oov_modes(tmp_path, mode, unk, words):
    table = fstext.SymbolTable.ReadText(WORDS)
    r = read(Recorder(id_options(oov_handling=mode, unk_symbol=unk), table),
             write(tmp_path, "oov.arpa", OOV_ARPA))
    assert [n.words for n in r.seen] == words
    assert table.Find("FOO") == (17 if mode == Opts.kAddToSymbols else -1)


def test_unknown_word_raises_under_raise_error(tmp_path):
    table = fstext.SymbolTable.ReadText(WORDS)
    with pytest.raises(util.KaldiFatalError,
                       match=r"line 9 \[-1\tFOO\]: word 'FOO' not in symbol table"):
        read(Recorder(id_options(), table), write(tmp_path, "oov.arpa", OOV_ARPA))


BAD_ARPA = [
    ("no header\n", "\\data\\ section missing or empty."),
    ("\\data\\\nngram 1=x\n", "cannot parse ngram count"),
    ("\\data\\\nngram 0=2\n\\1-grams:\n", "is not positive"),
    ("\\data\\\nngram -2=2\n\\1-grams:\n", "is not positive"),
    ("\\data\\\nngram 2000000000=1\n\\1-grams:\n", "is too large"),
    ("\\data\\\nngram 1=1\n\n\\1-grams:\n-1\t15\n-1\t16\n\\end\\\n",
     "header said there would be 1 n-grams of order 1, but we saw more already."),
    ("\\data\\\nngram 1=2\n\n\\1-grams:\n-1\t15\nx\t16\n\\end\\\n",
     "line 6 [x\t16]: invalid n-gram logprob 'x'"),
    ("\\data\\\nngram 1=2\nngram 2=1\n\n\\1-grams:\n-1\t15\t-y\n",
     "invalid backoff weight '-y'"),
    ("\\data\\\nngram 1=1\n\n\\1-grams:\n-1\tA\n", "invalid symbol 'A'"),
    ("\\data\\\nngram 1=1\n\n\\1-grams:\n-1\t0\n",
     "epsilon symbol '0' is illegal in ARPA LM"),
    ("\\data\\\nngram 1=1\n\n\\2-grams:\n", "invalid directive, expecting '\\1-grams:'"),
    ("\\data\\\nngram 1=1\n\n\\1-grams:\n-1\t15\n",
     "invalid or unexpected directive line, expecting \\end\\"),
    ("\\data\\\nngram 1=1\n\n\\1-grams:\n-1\t15 16\n\\end\\\n", "Invalid n-gram data line"),
]


@pytest.mark.parametrize("text, message", BAD_ARPA)
def test_bad_arpa_raises_the_toolkits_text(tmp_path, text, message):
    path = write(tmp_path, "bad.arpa", text)
    for parser in (Recorder(id_options(), None),
                   lm.ArpaLmCompiler(id_options(), 0, None)):
        with pytest.raises(util.KaldiFatalError) as info:
            read(parser, path)
        assert message in str(info.value)
        assert "arpa-file-parser" not in str(info.value)  # no file prefix


def test_boundary_symbols_are_required(tmp_path):
    with pytest.raises(util.KaldiFatalError, match="BOS and EOS symbols are required"):
        read(Recorder(Opts(), None), write(tmp_path, "int.arpa", integer_arpa()))


def test_subclass_without_consume_ngram_raises(tmp_path):
    class Bare(lm.ArpaFileParser):
        pass

    with pytest.raises(RuntimeError, match="ArpaFileParser::ConsumeNGram"):
        read(Bare(id_options(), None), write(tmp_path, "int.arpa", integer_arpa()))


def test_exception_in_consume_ngram_ends_read_and_parser_stays_usable(tmp_path):
    class Stop(Exception):
        pass

    class Failing(Recorder):
        fail_at = 5

        def ConsumeNGram(self, ngram):
            if len(self.seen) == self.fail_at:
                raise Stop("at five")
            super().ConsumeNGram(ngram)

    path = write(tmp_path, "int.arpa", integer_arpa())
    p = Failing(id_options(), None)
    with pytest.raises(Stop, match="at five"):
        read(p, path)
    assert len(p.seen) == 5
    p.seen, p.fail_at = [], -1
    read(p, path)
    assert_ngrams_equal(p.seen, digits_ngrams())


def test_options_is_a_copy_fixed_at_construction():
    o = id_options(max_warnings=7)
    p = Recorder(o, None)
    o.bos_symbol = 1
    got = p.Options()
    assert (got.bos_symbol, got.eos_symbol, got.max_warnings) == (BOS, EOS, 7)
    got.eos_symbol = 3
    assert p.Options().eos_symbol == EOS


def test_parser_keeps_its_symbol_table_alive(tmp_path):
    table = fstext.SymbolTable.ReadText(WORDS)
    r = Recorder(id_options(oov_handling=Opts.kAddToSymbols), table)
    del table
    gc.collect()
    read(r, write(tmp_path, "oov.arpa", OOV_ARPA))
    assert [n.words for n in r.seen][-1] == [8, 17]


@pytest.mark.parametrize("bad", ["words", 3, fake_pywrapfst.SymbolTable()])
def test_parser_refuses_other_tables(bad):
    with pytest.raises(TypeError):
        Recorder(id_options(), bad)


def test_abstract_parser_cannot_read_without_a_subclass(tmp_path):
    with pytest.raises(RuntimeError, match="ArpaFileParser::ConsumeNGram"):
        read(lm.ArpaFileParser(id_options(), None),
             write(tmp_path, "int.arpa", integer_arpa()))


def test_read_releases_the_lock(large_arpa):
    opts = Opts()
    opts.bos_symbol, opts.eos_symbol = 1, 2

    def call():
        c = lm.ArpaLmCompiler(opts, 0, None)
        inp = util.Input(large_arpa, False)
        return lambda: c.Read(inp.Stream())

    assert any(longest_gap_fraction(call()) < 0.5 for _ in range(5))


def test_python_consume_ngram_runs_with_the_lock_between_ngrams(large_arpa):
    # Each n-gram takes the lock back for the Python method: other threads
    # still get to run between them.
    class Counter(lm.ArpaFileParser):
        count = 0

        def ConsumeNGram(self, ngram):
            self.count += 1

    opts = Opts()
    opts.bos_symbol, opts.eos_symbol = 1, 2
    c = Counter(opts, None)
    inp = util.Input(large_arpa, False)
    assert longest_gap_fraction(lambda: c.Read(inp.Stream())) < 0.5
    assert c.count == 3002 + 60000 + 60000


# --- ArpaLmCompiler ----------------------------------------------------------

def compiled(symbols=None, path=ARPA, sub_eps=DISAMBIG, **fields):
    opts = id_options(oov_handling=Opts.kSkipNGram, **fields)
    c = lm.ArpaLmCompiler(opts, sub_eps, symbols)
    return read(c, path)


def sorted_content(f):
    start, states = content(f)
    return start, [(final, sorted(arcs)) for final, arcs in states]


def test_compiler_with_a_table_gives_the_golden_fst():
    c = compiled(fstext.SymbolTable.ReadText(WORDS))
    golden = fstext.VectorFst.from_string(golden_bytes())
    assert sorted_content(c.Fst()) == sorted_content(golden)
    assert c.Fst().InputSymbols().Find(DISAMBIG) == "#0"


def test_compiler_without_a_table_reads_integer_files(tmp_path):
    c = compiled(None, write(tmp_path, "int.arpa", integer_arpa()))
    golden = fstext.VectorFst.from_string(golden_bytes())
    assert sorted_content(c.Fst()) == sorted_content(golden)
    assert c.Fst().InputSymbols() is None


def test_fst_copies_and_mutable_fst_views():
    c = compiled(fstext.SymbolTable.ReadText(WORDS))
    a, b = c.Fst(), c.Fst()
    a.DeleteStates()
    assert b.NumStates() == c.Fst().NumStates() > 0
    v1, v2 = c.MutableFst(), c.MutableFst()
    n = v1.NumStates()
    v1.AddState()
    assert v2.NumStates() == c.Fst().NumStates() == n + 1
    del c
    gc.collect()
    v2.AddState()
    assert v1.NumStates() == n + 2


def test_compiler_keeps_its_symbol_table_alive():
    table = fstext.SymbolTable.ReadText(WORDS)
    opts = id_options(oov_handling=Opts.kSkipNGram)
    c = lm.ArpaLmCompiler(opts, DISAMBIG, table)
    del table
    gc.collect()
    read(c, ARPA)
    assert c.Fst().NumStates() == fstext.VectorFst.from_string(golden_bytes()).NumStates()


def test_compiler_has_no_python_override():
    class Mine(lm.ArpaLmCompiler):
        def ConsumeNGram(self, ngram):
            raise AssertionError("not called")

    c = Mine(id_options(oov_handling=Opts.kSkipNGram), DISAMBIG,
             fstext.SymbolTable.ReadText(WORDS))
    read(c, ARPA)
    assert c.Fst().NumStates() > 0


# --- arpa_to_fst -------------------------------------------------------------

def test_arpa_to_fst_gives_arpa2fsts_bytes(monkeypatch):
    fake_pywrapfst.install(monkeypatch)
    table = stand_in_table()
    g = lm.arpa_to_fst(ARPA, table)
    assert type(g) is fstext.VectorFst
    assert g.write_to_string() == golden_bytes()
    assert table.num_symbols() == 17 and list(table)[-1] == (16, "</s>")


def test_arpa_to_fst_adds_boundary_symbols_in_order(monkeypatch):
    fake_pywrapfst.install(monkeypatch)
    calls = []

    class Watched(fake_pywrapfst.SymbolTable):
        def add_symbol(self, symbol, key=-1):
            calls.append(symbol)
            return super().add_symbol(symbol, key)

    table = Watched()
    for key, sym in stand_in_table(drop=("<s>", "</s>")):
        fake_pywrapfst.SymbolTable.add_symbol(table, sym, key)
    g = lm.arpa_to_fst(ARPA, table)
    assert calls == ["<s>", "</s>"]
    assert (table.find("<s>"), table.find("</s>")) == (15, 16)
    assert g.write_to_string() == golden_bytes()


def test_boundary_symbols_under_other_ids(monkeypatch):
    # The table gives the boundary symbols ids 20 and 21: without a
    # disambiguation symbol they label arcs, under those ids.
    fake_pywrapfst.install(monkeypatch)
    table = stand_in_table(drop=("<s>", "</s>"))
    table.add_symbol("X", 19)
    g = lm.arpa_to_fst(ARPA, table, disambig_symbol="")
    assert (table.find("<s>"), table.find("</s>")) == (20, 21)
    labels = {a[0] for s in range(g.NumStates()) for a in arcs_of(g, s)}
    assert {20, 21} <= labels and not {15, 16} & labels
    assert [a[0] for a in arcs_of(g, g.Start())] == [20]


def test_missing_disambiguation_symbol_leaves_the_table(monkeypatch, tmp_path):
    fake_pywrapfst.install(monkeypatch)
    table = stand_in_table(drop=("#0", "<s>", "</s>"))
    before = list(table)
    with pytest.raises(util.KaldiFatalError) as info:
        lm.arpa_to_fst(str(tmp_path / "never-opened.arpa"), table)
    assert str(info.value) == "Symbol table has no symbol for #0"
    assert list(table) == before


def test_empty_disambiguation_symbol_backs_off_on_epsilon(monkeypatch):
    # The table has no "#0" and is not asked for it; back-off arcs are
    # epsilons, and the boundary symbols label arcs.
    fake_pywrapfst.install(monkeypatch)
    table = stand_in_table(drop=("#0",))
    g = lm.arpa_to_fst(ARPA, table, disambig_symbol="")
    arcs = [a for s in range(g.NumStates()) for a in arcs_of(g, s)]
    labels = {a[0] for a in arcs}
    assert DISAMBIG not in labels and 0 in labels
    assert all(a[1] == 0 for a in arcs if a[0] == 0)
    assert [a[0] for a in arcs_of(g, g.Start())] == [BOS]
    assert sum(a[0] == EOS for a in arcs) == 3  # </s>, NINE </s>, SIX </s>
    assert sum(g.Final(s) != math.inf for s in range(g.NumStates())) == 1


def test_words_the_table_lacks_are_skipped(monkeypatch):
    fake_pywrapfst.install(monkeypatch)
    table = stand_in_table(drop=("OH",))
    g = lm.arpa_to_fst(ARPA, table)
    labels = {a[0] for s in range(g.NumStates()) for a in arcs_of(g, s)}
    assert 7 not in labels and 8 in labels
    assert g.NumStates() < fstext.VectorFst.from_string(golden_bytes()).NumStates()


def test_ilabel_sort(monkeypatch):
    fake_pywrapfst.install(monkeypatch)
    unsorted_fst = lm.arpa_to_fst(ARPA, stand_in_table(), ilabel_sort=False)
    c = compiled(fstext.SymbolTable.ReadText(WORDS))
    assert content(unsorted_fst) == content(c.Fst())
    sorted_fst = lm.arpa_to_fst(ARPA, stand_in_table())
    for s in range(sorted_fst.NumStates()):
        labels = [a[0] for a in arcs_of(sorted_fst, s)]
        assert labels == sorted(labels)
    assert any([a[0] for a in arcs_of(unsorted_fst, s)]
               != sorted(a[0] for a in arcs_of(unsorted_fst, s))
               for s in range(unsorted_fst.NumStates()))


def test_result_is_independent(monkeypatch):
    fake_pywrapfst.install(monkeypatch)
    a = lm.arpa_to_fst(ARPA, stand_in_table())
    b = lm.arpa_to_fst(ARPA, stand_in_table())
    a.DeleteStates()
    assert b.write_to_string() == golden_bytes()


@pytest.mark.parametrize("obj", [None, "table", {"<s>": 1},
                                 fstext.SymbolTable.ReadText(WORDS)])
def test_arpa_to_fst_refuses_other_objects(monkeypatch, obj):
    fake_pywrapfst.install(monkeypatch)
    with pytest.raises(TypeError):
        lm.arpa_to_fst(ARPA, obj)
    if isinstance(obj, fstext.SymbolTable):
        assert obj.Find("<s>") == BOS and obj.NumSymbols() == 17


def test_a_table_that_iterates_badly_is_refused_unchanged(monkeypatch):
    fake_pywrapfst.install(monkeypatch)

    class Odd(fake_pywrapfst.SymbolTable):
        def __iter__(self):
            return iter([(0, "<eps>"), "junk"])

    table = Odd()
    table.add_symbol("<eps>", 0)
    with pytest.raises(TypeError, match="no \\(key, symbol\\) pair"):
        lm.arpa_to_fst(ARPA, table, disambig_symbol="")
    assert table.num_symbols() == 1


def test_arpa_to_fst_without_the_wrapper(monkeypatch):
    monkeypatch.setitem(sys.modules, "pywrapfst", None)
    with pytest.raises(ImportError):
        lm.arpa_to_fst(ARPA, stand_in_table())


def test_arpa_to_fst_file_errors(monkeypatch, tmp_path):
    fake_pywrapfst.install(monkeypatch)
    table = stand_in_table(drop=("<s>", "</s>"))
    with pytest.raises(util.KaldiFatalError):
        lm.arpa_to_fst(str(tmp_path / "missing.arpa"), table)
    # The boundary symbols were added before the file was opened.
    assert table.find("</s>") == 16
    with pytest.raises(util.KaldiFatalError, match="section missing"):
        lm.arpa_to_fst(write(tmp_path, "bad.arpa", "junk\n"), table)


def test_arpa_to_fst_argument_types(monkeypatch):
    fake_pywrapfst.install(monkeypatch)
    with pytest.raises(TypeError):
        lm.arpa_to_fst(3, stand_in_table())
    with pytest.raises(TypeError):
        lm.arpa_to_fst(ARPA, stand_in_table(), disambig_symbol=None)


# --- arpa_to_const_arpa --------------------------------------------------------

def test_arpa_to_const_arpa_equals_build_const_arpa_lm(tmp_path):
    path = write(tmp_path, "int.arpa", integer_arpa())
    a, b = str(tmp_path / "a.carpa"), str(tmp_path / "b.carpa")
    assert lm.arpa_to_const_arpa(path, a, None, -1, BOS, EOS) is True
    assert lm.BuildConstArpaLm(id_options(), path, b) is True
    assert open(a, "rb").read() == open(b, "rb").read()
    model = lm.ConstArpaLm()
    util.ReadKaldiObject(a, model)
    assert (model.BosSymbol(), model.EosSymbol(), model.UnkSymbol(),
            model.NgramOrder()) == (BOS, EOS, -1, 3)


def test_arpa_to_const_arpa_does_not_read_its_table(tmp_path):
    path = write(tmp_path, "int.arpa", integer_arpa())
    out = str(tmp_path / "a.carpa")
    table = fstext.SymbolTable()
    assert lm.arpa_to_const_arpa(path, out, table, 2, BOS, EOS)
    assert table.NumSymbols() == 0
    with pytest.raises(util.KaldiFatalError, match="invalid symbol '<s>'"):
        lm.arpa_to_const_arpa(ARPA, out, fstext.SymbolTable.ReadText(WORDS),
                              -1, BOS, EOS)


def test_integer_ngrams_read_back_from_the_const_model(tmp_path):
    path = write(tmp_path, "int.arpa", integer_arpa())
    out = str(tmp_path / "a.carpa")
    lm.arpa_to_const_arpa(path, out, None, -1, BOS, EOS)
    model = lm.ConstArpaLm()
    util.ReadKaldiObject(out, model)
    for ids, lp, _ in ngrams_of(integer_arpa()):
        if ids != [BOS]:
            assert model.GetNgramLogprob(ids[-1], ids[:-1]) == pytest.approx(lp, rel=1e-6)
