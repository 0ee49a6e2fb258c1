"""The decoders of `decoder` against the toolkit's decoding of the recipe's
six utterances (from its log-likelihood matrices), their configurations,
their lifecycles and the inputs they refuse."""
import gc
import math
import pickle
import threading

import pytest

from _zemba import decoder, fstext, lat, matrix, util

import decoder_data as dd

KaldiFatalError = util.KaldiFatalError


def golden_config():
    c = decoder.LatticeFasterDecoderConfig()
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def faster_options():
    o = decoder.FasterDecoderOptions()
    o.beam = 13
    o.max_active = 7000
    return o


def simple_config():
    c = decoder.LatticeSimpleDecoderConfig()
    c.beam = 13
    c.lattice_beam = 6
    return c


def mapped(m):
    return decoder.DecodableMatrixScaledMapped(dd.transition_model(), m,
                                               dd.ACOUSTIC_SCALE)


DECODERS = {
    "lattice_faster": lambda g: decoder.LatticeFasterDecoder(g, golden_config()),
    "faster": lambda g: decoder.FasterDecoder(g, faster_options()),
    "simple": lambda g: decoder.SimpleDecoder(g, 13),
    "lattice_simple": lambda g: decoder.LatticeSimpleDecoder(g, simple_config()),
}


@pytest.mark.parametrize("graph", [dd.const_graph, dd.vector_graph])
@pytest.mark.parametrize("name", sorted(DECODERS))
def test_golden_words_alignments_and_costs(name, graph):
    d = DECODERS[name](graph())
    words, ali = dd.words(), dd.alignments()
    lattices = {"lattice_faster": ("decoder", "mono_lat_mapped.ark"),
                "lattice_simple": ("decoder", "mono_latsimple.ark")}
    for key, m in dd.loglikes():
        result = d.Decode(mapped(m))
        assert result is (None if name == "faster" else True)
        assert d.ReachedFinal()
        ok, best = d.GetBestPath()
        assert ok is True and isinstance(best, lat.Lattice)
        got_ali, got_words, cost = dd.path_of(best)
        assert got_words == words[key], key
        assert got_ali == ali[key], key
        if name in lattices:
            want = dd.golden_costs(*lattices[name])[key]
            assert cost == pytest.approx(want, rel=1e-5)
            ok, raw = d.GetRawLattice()
            assert ok is True
            assert dd.best_cost(raw) == pytest.approx(want, rel=1e-5)


@pytest.mark.parametrize("name", ["lattice_faster", "faster", "simple"])
def test_frame_by_frame_equals_whole_utterance(name):
    key, m = dd.loglikes()[2]
    whole = DECODERS[name](dd.const_graph())
    whole.Decode(mapped(m))
    steps = DECODERS[name](dd.const_graph())
    d = mapped(m)
    steps.InitDecoding()
    steps.AdvanceDecoding(d, 0)
    assert steps.NumFramesDecoded() == 0
    while steps.NumFramesDecoded() < m.NumRows():
        before = steps.NumFramesDecoded()
        steps.AdvanceDecoding(d, 7)
        assert 0 < steps.NumFramesDecoded() - before <= 7
    steps.AdvanceDecoding(d)  # nothing left
    assert steps.NumFramesDecoded() == m.NumRows()
    if name == "lattice_faster":
        steps.FinalizeDecoding()
        with pytest.raises(KaldiFatalError):
            steps.AdvanceDecoding(d)
        with pytest.raises(KaldiFatalError, match="use_final_probs == false"):
            steps.GetRawLattice(False)
    a, b = whole.GetBestPath()[1], steps.GetBestPath()[1]
    assert dd.path_of(a) == dd.path_of(b)
    assert dd.path_of(b)[1] == dd.words()[key]


def test_lattice_faster_options_are_a_live_view():
    key, m = dd.loglikes()[0]
    config = golden_config()
    d = decoder.LatticeFasterDecoder(dd.const_graph(), config)
    config.beam = 0.5  # not the decoder's
    assert d.GetOptions().beam == 13
    view = d.GetOptions()
    view.beam = 14.5
    assert d.GetOptions().beam == 14.5
    del d
    gc.collect()
    assert view.beam == 14.5  # the view keeps its decoder alive
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    d.GetOptions().max_active = 1  # checked at the next InitDecoding
    with pytest.raises(KaldiFatalError, match="max_active"):
        d.Decode(mapped(m))
    d.SetOptions(golden_config())
    assert d.Decode(mapped(m))
    assert dd.path_of(d.GetBestPath()[1])[1] == dd.words()[key]


def test_faster_and_simple_options_are_copies():
    o = faster_options()
    d = decoder.FasterDecoder(dd.const_graph(), o)
    o.beam = 0.001
    key, m = dd.loglikes()[1]
    d.Decode(mapped(m))
    assert dd.path_of(d.GetBestPath()[1])[1] == dd.words()[key]
    c = simple_config()
    s = decoder.LatticeSimpleDecoder(dd.const_graph(), c=c)
    c.beam = 1.0
    got = s.GetOptions()
    assert got.beam == 13
    got.beam = 2.0
    assert s.GetOptions().beam == 13
    with pytest.raises(TypeError):
        decoder.LatticeSimpleDecoder(dd.const_graph(), config=c)


def test_decoders_keep_their_graph_alive():
    key, m = dd.loglikes()[0]
    made = [f(dd.const_graph()) for f in DECODERS.values()]
    gc.collect()
    for d in made:
        d.Decode(mapped(m))
        assert dd.path_of(d.GetBestPath()[1])[1] == dd.words()[key]


LATTICE_FASTER_BAD = [("beam", 0.0), ("max_active", 1), ("lattice_beam", -1.0),
                      ("min_active", 2147483647), ("prune_interval", 0),
                      ("beam_delta", 0.0), ("hash_ratio", 0.5),
                      ("prune_scale", 1.0), ("beam", float("nan"))]


@pytest.mark.parametrize("field,value", LATTICE_FASTER_BAD)
def test_lattice_faster_refuses_what_the_toolkit_checks(field, value):
    c = decoder.LatticeFasterDecoderConfig()
    if field == "min_active":
        c.max_active = 5
        value = 6
    setattr(c, field, value)
    assert c.Check() is None  # validates nothing itself
    g = dd.const_graph()
    with pytest.raises(KaldiFatalError, match="LatticeFasterDecoderConfig"):
        decoder.LatticeFasterDecoder(g, c)
    d = decoder.LatticeFasterDecoder(g, decoder.LatticeFasterDecoderConfig())
    with pytest.raises(KaldiFatalError):
        d.SetOptions(c)
    setattr(d.GetOptions(), field, value)
    if field == "min_active":
        d.GetOptions().max_active = 5
    with pytest.raises(KaldiFatalError):
        d.InitDecoding()


@pytest.mark.parametrize("field,value", [("hash_ratio", 0.9), ("max_active", 1),
                                         ("min_active", -1),
                                         ("min_active", 2147483647)])
def test_faster_refuses_what_its_constructor_checks(field, value):
    o = decoder.FasterDecoderOptions()
    setattr(o, field, value)
    g = dd.const_graph()
    with pytest.raises(KaldiFatalError, match="FasterDecoder"):
        decoder.FasterDecoder(g, o)
    d = decoder.FasterDecoder(g, decoder.FasterDecoderOptions())
    with pytest.raises(KaldiFatalError):
        d.SetOptions(o)


@pytest.mark.parametrize("field", ["beam", "lattice_beam", "prune_interval"])
def test_lattice_simple_refuses_what_the_toolkit_checks(field):
    c = decoder.LatticeSimpleDecoderConfig()
    setattr(c, field, 0)
    assert c.Check() is None
    with pytest.raises(KaldiFatalError, match="LatticeSimpleDecoderConfig"):
        decoder.LatticeSimpleDecoder(dd.const_graph(), c)


def no_start_graph():
    g = fstext.VectorFst()
    g.AddState()
    return g


@pytest.mark.parametrize("name", sorted(DECODERS))
def test_graph_without_start_state_is_refused(name):
    d = DECODERS[name](no_start_graph())
    likes = matrix.FloatMatrix(3, 2)
    with pytest.raises(KaldiFatalError, match="no start state"):
        d.Decode(decoder.DecodableMatrixScaled(likes, 1.0))
    if name != "lattice_simple":
        with pytest.raises(KaldiFatalError, match="no start state"):
            d.InitDecoding()


def test_online_decoder_refuses_a_graph_without_start_state():
    # It has no Decode; its InitDecoding runs inside other objects, so the
    # check is the toolkit layer's (tests/toolkit/decoder_test.cc).
    d = decoder.LatticeFasterOnlineDecoder(no_start_graph(),
                                           decoder.LatticeFasterDecoderConfig())
    with pytest.raises(KaldiFatalError):
        d.BestPathEnd(True)


@pytest.mark.parametrize("name", ["lattice_faster", "faster", "simple"])
def test_advance_decoding_needs_an_open_utterance(name):
    d = DECODERS[name](dd.const_graph())
    key, m = dd.loglikes()[0]
    with pytest.raises(KaldiFatalError, match="InitDecoding"):
        d.AdvanceDecoding(mapped(m))
    if name == "lattice_faster":
        with pytest.raises(KaldiFatalError):
            d.FinalizeDecoding()
        assert d.NumFramesDecoded() == -1
        assert d.FinalRelativeCost() == math.inf
    if name == "simple":
        assert d.NumFramesDecoded() == -1


def test_undecoded_lattice_simple_decoder():
    d = decoder.LatticeSimpleDecoder(dd.const_graph(), simple_config())
    assert d.NumFramesDecoded() == -1


def test_index_the_decodable_lacks_is_refused():
    likes = matrix.FloatMatrix(5, 10)  # fewer columns than transition-ids
    for name in sorted(DECODERS):
        d = DECODERS[name](dd.const_graph())
        with pytest.raises(KaldiFatalError, match="Invalid"):
            d.Decode(decoder.DecodableMatrixScaled(likes, 1.0))
    # The decoder starts afresh after the error.
    key, m = dd.loglikes()[0]
    d.Decode(mapped(m))
    assert dd.path_of(d.GetBestPath()[1])[1] == dd.words()[key]


def test_no_final_state_reached_is_no_error():
    # State 1, the only final one, is reached by label 2 only, which every
    # frame scores far outside the beam.
    g = fstext.VectorFst()
    g.AddState()
    g.AddState()
    g.SetStart(0)
    g.AddArc(0, fstext.StdArc(1, 0, 0.0, 0))
    g.AddArc(0, fstext.StdArc(2, 0, 0.0, 1))
    g.SetFinal(1, 0.0)
    likes = matrix.FloatMatrix(4, 2)
    for t in range(4):
        likes[t, 1] = -100.0
    c = decoder.LatticeFasterDecoderConfig()
    c.beam = 5
    c.min_active = 0
    o = decoder.FasterDecoderOptions()
    o.beam = 5
    o.min_active = 0
    for d in [decoder.LatticeFasterDecoder(g, c), decoder.FasterDecoder(g, o),
              decoder.SimpleDecoder(g, 5)]:
        d.Decode(decoder.DecodableMatrixScaled(likes, 1.0))
        assert d.ReachedFinal() is False
        if not isinstance(d, decoder.FasterDecoder):
            assert d.FinalRelativeCost() == math.inf
        ok, best = d.GetBestPath()
        assert ok is True
        assert dd.path_of(best)[0] == [1, 1, 1, 1]


def test_sums_need_num_frames_ready_except_in_the_lattice_simple_decoder():
    key, m = dd.loglikes()[3]
    tm = dd.transition_model()
    a = decoder.DecodableMatrixScaledMapped(tm, m, dd.ACOUSTIC_SCALE * 0.25)
    b = decoder.DecodableMatrixScaledMapped(tm, m, dd.ACOUSTIC_SCALE * 0.75)
    total = decoder.DecodableSum(a, 1.0, b, 1.0)
    message = "NumFramesReady() not implemented for this decodable type."
    for name in ["lattice_faster", "faster", "simple"]:
        d = DECODERS[name](dd.const_graph())
        with pytest.raises(KaldiFatalError) as info:
            d.Decode(total)
        assert message in str(info.value)
    d = decoder.LatticeSimpleDecoder(dd.const_graph(), simple_config())
    assert d.Decode(total)
    ali, wrd, _ = dd.path_of(d.GetBestPath()[1])
    assert wrd == dd.words()[key] and ali == dd.alignments()[key]


def test_lattice_simple_decoder_refuses_frames_that_never_came():
    key, m = dd.loglikes()[0]
    offset = decoder.DecodableMatrixMappedOffset(dd.transition_model())
    offset.AcceptLoglikes(matrix.FloatMatrix(m.Range(0, 20, 0, m.NumCols())), 0)
    d = decoder.LatticeSimpleDecoder(dd.const_graph(),
                                     decoder.LatticeSimpleDecoderConfig())
    with pytest.raises(KaldiFatalError, match="frame 20"):
        d.Decode(offset)
    offset.InputIsFinished()
    assert d.Decode(offset) is False  # twenty frames reach no final state
    assert d.NumFramesDecoded() == 20


def test_results_are_independent_lattices():
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    (k1, m1), (k2, m2) = dd.loglikes()[:2]
    d.Decode(mapped(m1))
    first = d.GetBestPath()[1]
    before = first.write_to_string()
    d.Decode(mapped(m2))
    assert first.write_to_string() == before
    assert dd.path_of(first)[1] == dd.words()[k1]
    assert dd.path_of(d.GetBestPath()[1])[1] == dd.words()[k2]


def test_decoding_releases_the_lock_for_other_threads():
    graph = dd.const_graph()
    utts = dd.loglikes()
    results = {}

    def run(key, m):
        d = decoder.LatticeFasterDecoder(graph, golden_config())
        d.Decode(mapped(m))
        results[key] = dd.path_of(d.GetBestPath()[1])[1]

    threads = [threading.Thread(target=run, args=u) for u in utts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == dd.words()


def test_configuration_text_and_records():
    c = decoder.LatticeFasterDecoderConfig()
    want = ("beam: 16\nmax_active: 2147483647\nlattice_beam: 10\n"
            "prune_interval: 25\ndeterminize_lattice: 1\nbeam_delta: 0.5\n"
            "hash_ratio: 2\nprune_scale: 0.1\ndet_opts:\n  delta: 0.000976562\n"
            "  max_mem: 50000000\n  phone_determinize: 1\n"
            "  word_determinize: 1\n  minimize: 0\n")
    assert str(c) == want
    c.min_active = 3
    assert str(c) == want
    c.det_opts.max_mem = 7
    assert c.det_opts.max_mem == 7 and "  max_mem: 7\n" in str(c)
    other = lat.DeterminizeLatticePhonePrunedOptions()
    other.delta = 0.5
    c.det_opts = other
    other.delta = 0.25
    assert c.det_opts.delta == 0.5
    with pytest.raises((TypeError, pickle.PicklingError)):
        pickle.dumps(c)
    c.beam = -1.0
    assert c.Check() is None
    with pytest.raises(TypeError):
        c.max_active = 2**31
    assert c.max_active == 2147483647

    s = decoder.LatticeSimpleDecoderConfig()
    assert (s.beam, s.lattice_beam, s.prune_interval) == (16.0, 10.0, 25)
    assert s.determinize_lattice is True and s.prune_lattice is True
    assert s.beam_ratio == 0.8999999761581421
    assert s.prune_scale == 0.10000000149011612
    assert (s.det_opts.delta, s.det_opts.max_mem) == (0.0009765625, 50000000)
    view = s.det_opts
    del s
    gc.collect()
    assert view.minimize is False  # keeps its configuration alive

    o = decoder.FasterDecoderOptions()
    assert (o.beam, o.max_active, o.min_active, o.beam_delta,
            o.hash_ratio) == (16.0, 2147483647, 20, 0.5, 2.0)
    o.beam = 10
    assert o.beam == 10.0
    with pytest.raises(TypeError):
        o.max_active = 2147483648
    assert o.max_active == 2147483647


def test_determinization_option_records():
    p = lat.DeterminizeLatticePrunedOptions()
    assert str(p) == ("delta: 0.000976562\nmax_mem: -1\nmax_loop: -1\n"
                      "max_states: -1\nmax_arcs: -1\nretry_cutoff: 0.5\n")
    with pytest.raises(TypeError):
        p.max_arcs = 2**31
    assert p.max_arcs == -1
    q = lat.DeterminizeLatticePhonePrunedOptions()
    assert str(q) == ("delta: 0.000976562\nmax_mem: 50000000\n"
                      "phone_determinize: 1\nword_determinize: 1\n"
                      "minimize: 0\n")
    assert lat.DeterminizeLatticePrunedOptions.delta.__doc__ == (
        "A small offset used to measure equality of weights.")


@pytest.mark.parametrize("cls", [decoder._StdToken, decoder._BackpointerToken,
                                 decoder._ForwardLinkStdToken,
                                 decoder._ForwardLinkBackpointerToken])
def test_token_classes_cannot_be_made(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        cls()


def test_none_is_refused():
    g = dd.const_graph()
    with pytest.raises(TypeError):
        decoder.LatticeFasterDecoder(None, golden_config())
    d = decoder.LatticeFasterDecoder(g, golden_config())
    with pytest.raises(TypeError):
        d.Decode(None)
    s = decoder.LatticeSimpleDecoder(g, simple_config())
    with pytest.raises(TypeError):
        s.Decode(None)
    with pytest.raises(TypeError):
        decoder.FasterDecoder(g, None)


@pytest.mark.parametrize("name", sorted(DECODERS))
def test_golden_decoding_of_gmm_likelihoods(name):
    import gmm_data
    from _zemba import gmm
    tm, am = gmm_data.model()
    d = DECODERS[name](dd.const_graph())
    words, ali = dd.words(), dd.alignments()
    lattices = {"lattice_faster": ("fst", "mono_lat.ark"),
                "lattice_simple": ("decoder", "mono_latsimple.ark")}
    for key, feats in gmm_data.features():
        d.Decode(gmm.DecodableAmDiagGmmScaled(am, tm, feats, dd.ACOUSTIC_SCALE))
        assert d.ReachedFinal()
        got_ali, got_words, cost = dd.path_of(d.GetBestPath()[1])
        assert got_words == words[key], key
        assert got_ali == ali[key], key
        if name in lattices:
            want = dd.golden_costs(*lattices[name])[key]
            assert cost == pytest.approx(want, rel=1e-5)
            assert dd.best_cost(d.GetRawLattice()[1]) == pytest.approx(
                want, rel=1e-5)


def test_bad_input_never_hangs_nor_crashes():
    # The refusals above, in a fresh interpreter under a timeout: each must
    # come back as KaldiFatalError, none may hang or end the process.
    import os
    import subprocess
    import sys
    import conftest
    code = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "import ctypes\n"
        "from _zemba import decoder, fstext, matrix, util\n"
        "import decoder_data as dd\n"
        "tm, g = dd.transition_model(), dd.const_graph()\n"
        "m = dd.loglikes()[0][1]\n"
        "empty = fstext.VectorFst()\n"
        "offset = decoder.DecodableMatrixMappedOffset(tm)\n"
        "offset.AcceptLoglikes(matrix.FloatMatrix(m.Range(0, 9, 0, 67)), 0)\n"
        "bad = decoder.LatticeFasterDecoderConfig()\n"
        "bad.beam = -1\n"
        "online = decoder.LatticeFasterOnlineDecoder(\n"
        "    g, decoder.LatticeFasterDecoderConfig())\n"
        "caps = ctypes.pythonapi.PyCapsule_New\n"
        "caps.restype = ctypes.py_object\n"
        "caps.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]\n"
        "It = decoder.LatticeFasterOnlineDecoder.BestPathIterator\n"
        "calls = [\n"
        "  lambda: decoder.LatticeFasterDecoder(empty, decoder."
        "LatticeFasterDecoderConfig()).Decode(decoder.DecodableMatrixScaled(m, 1)),\n"
        "  lambda: decoder.SimpleDecoder(empty, 5).Decode("
        "decoder.DecodableMatrixScaled(m, 1)),\n"
        "  lambda: decoder.LatticeFasterDecoder(g, bad),\n"
        "  lambda: decoder.LatticeSimpleDecoder(g, decoder."
        "LatticeSimpleDecoderConfig()).Decode(offset),\n"
        "  lambda: decoder.FasterDecoder(g, decoder.FasterDecoderOptions())"
        ".Decode(decoder.DecodableMatrixScaled(matrix.FloatMatrix(5, 3), 1)),\n"
        "  lambda: online.TraceBackBestPath(It(caps(8, None, None), 0), "
        "__import__('_zemba').lat.LatticeArc()),\n"
        "]\n"
        "n = 0\n"
        "for call in calls:\n"
        "    try:\n"
        "        call()\n"
        "    except util.KaldiFatalError:\n"
        "        n += 1\n"
        "print(n)\n") % os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=conftest._module_dir)
    r = subprocess.run([sys.executable, "-c", code], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.stdout.strip() == "6", r.stderr


@pytest.mark.parametrize("answer", ["const", "vector"])
def test_python_graph_is_searched_through_its_own_methods(answer):
    # A Python graph answering Type() "const" or "vector" is not read as
    # that class: the search asks the object itself, which here lacks arcs.
    methods = dict(InputSymbols=lambda self: None,
                   OutputSymbols=lambda self: None, Start=lambda self: 0,
                   Properties=lambda self, mask, test: 0,
                   NumStates=lambda self: 1, Type=lambda self: answer,
                   Final=lambda self, s: 0.0,
                   NumInputEpsilons=lambda self, s: 0,
                   NumOutputEpsilons=lambda self, s: 0,
                   NumArcs=lambda self, s: 0)
    g = type("PyGraph", (fstext.VectorFstBase,), methods)()
    assert g.Type() == answer
    d = decoder.LatticeFasterDecoder(g, decoder.LatticeFasterDecoderConfig())
    with pytest.raises(RuntimeError, match="Fst<A>::InitArcIterator"):
        d.Decode(decoder.DecodableMatrixScaled(matrix.FloatMatrix(3, 2), 1.0))
