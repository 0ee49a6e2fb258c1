"""Recurrent language models: the library's network read from its text and
binary files against a forward pass written here, the wrapper over a word
table, its on-demand FST, and damaged or missing models."""
import gc
import math
import os

import pytest

from _zemba import fstext, lm, util
from rnnlm_model import SMALL, TINY, f32

WORDS = "<eps> 0\nhello 1\nworld 2\nfoo 3\n"  # the sentence end gets id 4


def model_file(tmp_path, data, name="model"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def restored(path, unk="<RNN_UNK>"):
    net = lm.CRnnLM()
    net.setRnnLMFile(path)
    net.setUnkSym(unk)
    net.restoreNet()
    return net


def index(model, word):
    return [w for w, _ in model.words].index(word)


@pytest.fixture(params=["text", "binary"])
def small(request, tmp_path):
    data = SMALL.text() if request.param == "text" else SMALL.binary()
    model = SMALL if request.param == "text" else SMALL.f32()
    return model, model_file(tmp_path, data)


def f32_list(values):
    return [f32(v) for v in values]


# --- the library -------------------------------------------------------------

def test_file_types_and_record_classes():
    for name, value in [("TEXT", 0), ("BINARY", 1), ("COMPRESSED", 2)]:
        assert getattr(lm.FileTypeEnum, name) == getattr(lm, name) == value
        assert int(getattr(lm, name)) == value
    for cls in (lm.neuron, lm.synapse, lm.vocab_word):
        with pytest.raises(TypeError):
            cls()


def test_default_network():
    net = lm.CRnnLM()
    assert net.getHiddenLayerSize() == 30
    assert net.searchVocab("hello") == -1 and net.isUnk("hello")
    assert net.getUnkPenalty("x") == pytest.approx(-16.118)


@pytest.mark.parametrize("call", [
    lambda n: n.netReset(), lambda n: n.computeNet(0, 0),
    lambda n: n.copyHiddenLayerToInput(), lambda n: n.saveWeights(),
    lambda n: n.saveContextToVector(), lambda n: n.restoreContextFromVector([0.0] * 30),
    lambda n: n.computeConditionalLogprob("a", [], [0.0] * 30),
])
def test_calls_before_a_network_exists_raise(call):
    with pytest.raises(util.KaldiFatalError, match="has not been restored"):
        call(lm.CRnnLM())


def test_tiny_model_against_the_forward_pass(tmp_path):
    net = restored(model_file(tmp_path, TINY.text()))
    assert net.getHiddenLayerSize() == 2
    assert net.searchVocab("</s>") == 0 and net.searchVocab("hello") == 1
    for context in ([1.0, 1.0], [0.25, -0.5], [0.0, 0.75]):
        for history, last in (([], 0), (["hello"], 1), (["hello", "</s>"], 0)):
            for word in ("</s>", "hello"):
                want, hidden = TINY.forward(last, index(TINY, word), context)
                got, new_context = net.computeConditionalLogprob(word, history, context)
                assert got == pytest.approx(want, rel=1e-6)
                assert new_context == pytest.approx(f32_list(hidden), abs=1e-7)
                assert len(new_context) == 2


def test_two_classes_text_and_binary(small):
    model, path = small
    assert model.classes == [0, 0, 1, 1]
    net = restored(path)
    context = f32_list(model.hidden)
    for history in ([], ["hello"], ["world", "hello"], ["world"]):
        last = index(model, history[-1]) if history else 0
        for word in ("</s>", "hello", "world", "<RNN_UNK>"):
            want, hidden = model.forward(last, index(model, word), context)
            if word == "<RNN_UNK>":
                want += -16.118  # the symbol itself gets the fixed penalty too
            got, new_context = net.computeConditionalLogprob(word, history, context)
            assert got == pytest.approx(want, rel=1e-6), (history, word)
            assert new_context == pytest.approx(f32_list(hidden), abs=1e-7)
        context = new_context


def test_the_distribution_sums_to_one(small):
    _, path = small
    net = restored(path)
    context = [0.5, -0.25, 1.0]
    total = sum(math.exp(net.computeConditionalLogprob(w, ["hello"], context)[0])
                for w in ("</s>", "hello", "world"))
    total += math.exp(net.computeConditionalLogprob("<RNN_UNK>", ["hello"], context)[0]
                      + 16.118)
    assert total == pytest.approx(1.0, rel=1e-6)


def test_unknown_words_and_penalties(small, tmp_path):
    model, path = small
    net = restored(path)
    context = [0.0, 0.0, 0.0]
    unk, _ = net.computeConditionalLogprob("<RNN_UNK>", ["hello"], context)
    # An unknown word is scored as the unknown-word symbol plus its penalty
    # (the fixed one without a table, which the symbol itself gets too).
    oov, _ = net.computeConditionalLogprob("zebra", ["hello"], context)
    assert oov == unk
    table = tmp_path / "unk.txt"
    table.write_text("zebra 0.25\nquagga 0.5\n")
    net.setUnkPenalty("ark,t:" + str(table))
    assert net.getUnkPenalty("zebra") == pytest.approx(math.log(0.25))
    oov, _ = net.computeConditionalLogprob("zebra", ["hello"], context)
    assert oov == pytest.approx(unk + 16.118 + math.log(0.25), rel=1e-6)
    # An unknown history word counts as the unknown-word symbol.
    a, _ = net.computeConditionalLogprob("hello", ["quagga"], context)
    b, _ = net.computeConditionalLogprob("hello", ["<RNN_UNK>"], context)
    assert a == b
    assert net.isUnk("zebra") and not net.isUnk("world")
    # Without the unknown-word symbol in the vocabulary: the fixed value.
    net.setUnkSym("<other>")
    oov, _ = net.computeConditionalLogprob("zebra", ["hello"], context)
    assert oov == pytest.approx(math.log(0.25) - 16.118, rel=1e-6)


def test_context_vectors(small):
    _, path = small
    net = restored(path)
    saved = net.saveContextToVector()
    assert saved == pytest.approx(f32_list(SMALL.hidden), abs=1e-7)
    net.restoreContextFromVector([0.5, 0.25, -1.0])
    assert net.saveContextToVector() == [0.5, 0.25, -1.0]
    net.restoreContextFromVector(saved)
    assert net.saveContextToVector() == saved
    for bad in ([], [1.0, 2.0], [0.0] * 4):
        with pytest.raises(util.KaldiFatalError, match="a context of"):
            net.restoreContextFromVector(bad)
        with pytest.raises(util.KaldiFatalError, match="a context of"):
            net.computeConditionalLogprob("hello", [], bad)
    with pytest.raises(TypeError):
        net.restoreContextFromVector(["a", "b", "c"])


def test_compute_net_and_reset(small):
    _, path = small
    net = restored(path)
    net.netReset()
    assert net.saveContextToVector() == [1.0, 1.0, 1.0]
    net.computeNet(1, 2)
    after = net.saveContextToVector()
    assert after != [1.0, 1.0, 1.0] and all(0 < v < 1 for v in after)
    net.copyHiddenLayerToInput()
    net.saveWeights()
    net.computeNet(-1, -1)
    for last, word in ((4, 0), (0, 4), (-2, 0), (0, -2)):
        with pytest.raises(util.KaldiFatalError, match="outside the vocabulary"):
            net.computeNet(last, word)


def test_word_hash_random_and_seed():
    net = lm.CRnnLM()
    h = 0
    for ch in b"hello":
        h = (h * 237 + ch) % 2 ** 32
    assert net.getWordHash("hello") == h % 100000000
    net.setRandSeed(7)
    a = [net.random(-1.0, 1.0) for _ in range(5)]
    net.setRandSeed(7)
    assert [net.random(-1.0, 1.0) for _ in range(5)] == a
    assert all(-1.0 <= v <= 1.0 for v in a)
    with pytest.raises(TypeError):
        net.getWordHash(None)


def test_init_net_makes_a_usable_default_network():
    net = lm.CRnnLM()
    net.initNet()
    assert len(net.saveContextToVector()) == 30
    net.netReset()
    logprob, context = net.computeConditionalLogprob("x", [], [0.0] * 30)
    assert logprob == pytest.approx(-16.118 * 2, rel=1e-6)  # penalty + no word
    assert len(context) == 30


@pytest.mark.parametrize("name", ["readWord", "goToDelimiter", "matrixXvector"])
def test_stdio_and_array_operations_refuse_every_call(name):
    net = lm.CRnnLM()
    for args in ((), (1, 2), ("x",)):
        with pytest.raises(TypeError):
            getattr(net, name)(*args)


def test_long_file_names_and_names_in_the_model(tmp_path):
    # The model's name is longer than the library's 300-byte buffer, and so
    # are the file names stored in it.
    d = tmp_path / ("d" * 200)
    d.mkdir()
    long = "x" * 5000
    path = model_file(d, TINY.text(**{"training data file": long,
                                      "validation data file": long}),
                      name="m" * 200)
    assert len(path) > 300
    net = restored(path)
    assert net.computeConditionalLogprob("hello", [], [1.0, 1.0])[0] == \
        pytest.approx(TINY.forward(0, 1, [1.0, 1.0])[0], rel=1e-6)


def damaged_cases():
    text = TINY.text()
    binary = TINY.binary()
    cut = text.index(b"Weights 1->2:")
    return [
        ("missing", None, "not found"),
        ("empty", b"", "Unexpected end of file"),
        ("version", text.replace(b"version: 10", b"version: 9"), "Unknown version"),
        ("file type", text.replace(b"file format: 0", b"file format: 2"), "file type 2"),
        ("cut in the header", text[:text.index(b"hidden layer size")], "Unexpected end"),
        ("cut in the weights", text[:cut + 20], "cut short"),
        ("cut binary", binary[:-3], "cut short"),
        ("no number", text.replace(b"bptt: 0", b"bptt: x"), "reading bptt"),
        ("negative vocabulary", text.replace(b"vocabulary size: 2", b"vocabulary size: -2"),
         "bad vocabulary size"),
        ("huge hidden layer", text.replace(b"hidden layer size: 2", b"hidden layer size: 2000000000"),
         "bad hidden layer size"),
        ("huge weights", text.replace(b"hidden layer size: 2", b"hidden layer size: 200"),
         "cut short"),
        ("no classes", text.replace(b"class size: 1", b"class size: 0"), "no word classes"),
        ("one direct weight", text.replace(b"direct connections: 0", b"direct connections: 1"),
         "one direct connection"),
        ("direct order", text.replace(b"direct order: 0", b"direct order: 21"), "direct order 21"),
        ("vocabulary", text.replace(b"         3\thello", b"         x\thello"), "vocabulary"),
    ]


@pytest.mark.parametrize("name, data, message", damaged_cases(),
                         ids=[c[0] for c in damaged_cases()])
def test_bad_models_raise(tmp_path, name, data, message):
    path = str(tmp_path / "missing") if data is None else model_file(tmp_path, data)
    net = lm.CRnnLM()
    net.setRnnLMFile(path)
    with pytest.raises(util.KaldiFatalError, match=message):
        net.restoreNet()
    with pytest.raises(util.KaldiFatalError, match="has not been restored"):
        net.netReset()


def test_a_failed_restore_leaves_no_half_network(tmp_path):
    net = restored(model_file(tmp_path, SMALL.text(), "good"))
    net.setRnnLMFile(model_file(tmp_path, TINY.text()[:-200], "bad"))
    with pytest.raises(util.KaldiFatalError):
        net.restoreNet()
    with pytest.raises(util.KaldiFatalError, match="has not been restored"):
        net.saveContextToVector()
    # Restoring another model replaces the network with its sizes.
    net.setRnnLMFile(model_file(tmp_path, TINY.text(), "tiny"))
    net.restoreNet()
    assert net.getHiddenLayerSize() == 2 and net.searchVocab("world") == -1


# --- the wrapper and its FST -------------------------------------------------

@pytest.fixture
def wrapper_files(tmp_path):
    words = tmp_path / "words.txt"
    words.write_text(WORDS)
    unk = tmp_path / "unk.txt"
    unk.write_text("foo 0.125\n")
    return str(words), "ark,t:" + str(unk), model_file(tmp_path, SMALL.text())


def test_wrapper_options():
    o = lm.KaldiRnnlmWrapperOpts()
    assert (o.unk_symbol, o.eos_symbol) == ("<RNN_UNK>", "</s>")
    o.unk_symbol = "<unk>"
    assert o.unk_symbol == "<unk>"
    with pytest.raises(TypeError):
        o.eos_symbol = 3


def test_wrapper_scores_word_ids(wrapper_files):
    words, unk, model = wrapper_files
    w = lm.KaldiRnnlmWrapper(lm.KaldiRnnlmWrapperOpts(), unk, words, model)
    net = restored(model)
    net.setUnkPenalty(unk)
    assert w.GetHiddenLayerSize() == 3 and w.GetEos() == 4
    # hello (1) after the empty history, from the start context of ones.
    want, hidden = SMALL.forward(0, 1, [1.0, 1.0, 1.0])
    got, out = w.GetLogProb(1, [], [1.0, 1.0, 1.0])
    assert got == pytest.approx(want, rel=1e-6)
    assert out == pytest.approx(f32_list(hidden), abs=1e-7)
    names = ["<eps>", "hello", "world", "foo", "</s>"]
    context = [1.0, 1.0, 1.0]
    for wseq in ([], [1], [2, 1], [3]):
        for word in range(5):
            got, out = w.GetLogProb(word, wseq, context)
            want, want_out = net.computeConditionalLogprob(
                names[word], [names[i] for i in wseq], context)
            assert (got, out) == (pytest.approx(want), want_out)
            assert len(out) == 3
        context = out  # the returned context is taken back
    foo, _ = w.GetLogProb(3, [1], context)
    sym, _ = w.GetLogProb(4, [1], context)
    assert foo != sym
    for bad in ((5, []), (-1, []), (1, [5]), (1, [-1])):
        with pytest.raises(util.KaldiFatalError, match="outside the word list"):
            w.GetLogProb(bad[0], bad[1], context)
    with pytest.raises(util.KaldiFatalError, match="a context of"):
        w.GetLogProb(1, [], [1.0])


def test_wrapper_errors(wrapper_files, tmp_path):
    words, unk, model = wrapper_files
    opts = lm.KaldiRnnlmWrapperOpts()
    with pytest.raises(util.KaldiFatalError, match="not found"):
        lm.KaldiRnnlmWrapper(opts, unk, words, str(tmp_path / "none"))
    with pytest.raises(util.KaldiFatalError, match="Could not read symbol table"):
        lm.KaldiRnnlmWrapper(opts, unk, str(tmp_path / "none"), model)
    gappy = tmp_path / "gappy.txt"
    gappy.write_text("<eps> 0\nhello 2\n")
    with pytest.raises(util.KaldiFatalError, match="Could not find word for integer 1"):
        lm.KaldiRnnlmWrapper(opts, unk, str(gappy), model)
    with pytest.raises(util.KaldiFatalError):
        lm.KaldiRnnlmWrapper(opts, "ark:" + str(tmp_path / "none"), words, model)


def test_on_demand_fst_follows_the_wrapper(wrapper_files):
    words, unk, model = wrapper_files
    w = lm.KaldiRnnlmWrapper(lm.KaldiRnnlmWrapperOpts(), unk, words, model)
    f = lm.RnnlmDeterministicFst(0, w)
    s = f.Start()
    assert s == 0
    context, wseq = [1.0, 1.0, 1.0], []
    arc = fstext.StdArc()
    for word in (1, 2, 1, 3, 1):
        assert f.GetArc(s, word, arc) is True
        logprob, context = w.GetLogProb(word, wseq, context)
        wseq.append(word)
        assert (arc.ilabel, arc.olabel) == (word, word)
        assert arc.weight == pytest.approx(-logprob, rel=1e-6)
        s = arc.nextstate
        assert f.Final(s) == pytest.approx(-w.GetLogProb(4, wseq, context)[0], rel=1e-6)
    assert s == 5  # every history is a new state
    assert f.GetArc(0, 1, arc) and arc.nextstate == 1  # the same state again


def test_bounded_histories_share_states(wrapper_files):
    words, unk, model = wrapper_files
    w = lm.KaldiRnnlmWrapper(lm.KaldiRnnlmWrapperOpts(), unk, words, model)
    f = lm.RnnlmDeterministicFst(2, w)  # states keep one word
    arc = fstext.StdArc()
    f.GetArc(0, 1, arc)
    hello = arc.nextstate
    f.GetArc(hello, 2, arc)
    f.GetArc(arc.nextstate, 1, arc)
    assert arc.nextstate == hello


def test_on_demand_fst_state_checks_and_keep_alive(wrapper_files):
    words, unk, model = wrapper_files
    w = lm.KaldiRnnlmWrapper(lm.KaldiRnnlmWrapperOpts(), unk, words, model)
    f = lm.RnnlmDeterministicFst(3, w)
    del w
    gc.collect()
    arc = fstext.StdArc()
    assert f.GetArc(0, 2, arc)
    assert math.isfinite(f.Final(arc.nextstate))
    for s in (2, -1, 100):
        with pytest.raises(util.KaldiFatalError):
            f.Final(s)
        with pytest.raises(util.KaldiFatalError):
            f.GetArc(s, 1, arc)
    with pytest.raises(TypeError):
        f.GetArc(0, 1, None)
    with pytest.raises(TypeError):
        lm.RnnlmDeterministicFst(3, None)


def test_direct_connections_keep_the_distribution_normalised(tmp_path):
    text = SMALL.text(**{"direct connections": "40", "direct order": "3"})
    text = text[:-1] + b"".join(b"%.2f\n" % (0.05 * i - 1) for i in range(40))
    with_direct = restored(model_file(tmp_path, text, "direct"))
    plain = restored(model_file(tmp_path, SMALL.text(), "plain"))
    context = [0.5, -0.25, 1.0]
    for history in ([], ["hello"], ["world", "hello"], ["zebra", "world"]):
        probs = [math.exp(with_direct.computeConditionalLogprob(w, history, context)[0])
                 for w in ("</s>", "hello", "world")]
        probs.append(math.exp(with_direct.computeConditionalLogprob(
            "<RNN_UNK>", history, context)[0] + 16.118))
        assert sum(probs) == pytest.approx(1.0, rel=1e-6)
        assert with_direct.computeConditionalLogprob("hello", history, context)[0] != \
            plain.computeConditionalLogprob("hello", history, context)[0]


def test_on_demand_fst_is_not_a_deterministic_on_demand_fst(wrapper_files):
    words, unk, model = wrapper_files
    w = lm.KaldiRnnlmWrapper(lm.KaldiRnnlmWrapperOpts(), unk, words, model)
    f = lm.RnnlmDeterministicFst(3, w)
    assert not isinstance(f, fstext.DeterministicOnDemandFst)
    a = fstext.VectorFst()
    a.AddState()
    a.SetStart(0)
    a.SetFinal(0, 0.0)
    with pytest.raises(TypeError):
        fstext.ComposeDeterministicOnDemand(a, f, fstext.VectorFst())
    assert isinstance(f.Final(0), float)
