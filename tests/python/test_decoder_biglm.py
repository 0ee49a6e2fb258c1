"""The big-language-model decoders: the recipe's utterances with a
difference language model that cancels out (G minus G) against the
toolkit's decodings, a word-bias difference against decoding a graph with
the same costs on its word arcs, a bigram difference against rescoring and
against decoding the graph composed with it,
options, lifetimes and the inputs they refuse."""
import gc
import random

import pytest

import decoder_data as dd
import gmm_data
from _zemba import decoder, fstext, gmm, lat, util
from lattice_paths import (assert_same_lattice, bigram_from_arpa, lm_cost,
                           read_compact_lattices_at)
from testkit import path

KaldiFatalError = util.KaldiFatalError
ACWT = dd.ACOUSTIC_SCALE


def golden_config():
    c = decoder.LatticeFasterDecoderConfig()
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def biglm_options(min_active=20):
    o = decoder.BiglmFasterDecoderOptions()
    o.beam = 13
    o.max_active = 7000
    o.min_active = min_active
    return o


def faster_options():
    o = decoder.FasterDecoderOptions()
    o.beam = 13
    o.max_active = 7000
    return o


def read_g(*parts):
    return fstext.VectorFst(fstext.ReadFstKaldiGeneric(path(*parts)))


def difference(old, new):
    """new minus old: the cached composition of -old and new, each followed
    through its back-off arcs."""
    minus = fstext.ScaleDeterministicOnDemandFst(
        -1.0, fstext.BackoffDeterministicOnDemandFst(old))
    plus = fstext.BackoffDeterministicOnDemandFst(new)
    return fstext.CacheDeterministicOnDemandFst(
        fstext.ComposeDeterministicOnDemandFst(minus, plus))


def zero_difference():
    g = read_g("fst", "G.fst")
    return difference(g, g)


def mapped(m):
    return decoder.DecodableMatrixScaledMapped(dd.transition_model(), m, ACWT)


def gmm_decodables():
    tm, am = gmm_data.model()
    return [(key, gmm.DecodableAmDiagGmmScaled(am, tm, feats, ACWT))
            for key, feats in gmm_data.features()]


def best_of(d):
    if isinstance(d, decoder.BiglmFasterDecoder):
        best = lat.Lattice()
        assert d.GetBestPath(best) is True
    else:
        ok, best = d.GetBestPath()
        assert ok is True
    return dd.path_of(best)


def test_options_defaults_and_base():
    o = decoder.BiglmFasterDecoderOptions()
    assert isinstance(o, decoder.FasterDecoderOptions)
    assert (o.beam, o.max_active, o.min_active, o.beam_delta,
            o.hash_ratio) == (16.0, 2147483647, 200, 0.5, 2.0)
    assert decoder.FasterDecoderOptions().min_active == 20
    # The base's __init__ on a derived instance raises (no crash).
    cls = decoder.BiglmFasterDecoderOptions
    with pytest.raises(TypeError):
        decoder.FasterDecoderOptions.__init__(cls.__new__(cls))
    with pytest.raises(TypeError):
        cls.__new__(cls).beam


@pytest.mark.parametrize("graph", [dd.const_graph, dd.vector_graph])
def test_zero_difference_gives_the_toolkit_decoding(graph):
    g, diff = graph(), zero_difference()
    lattice = decoder.LatticeBiglmFasterDecoder(g, golden_config(), diff)
    faster = decoder.BiglmFasterDecoder(g, biglm_options(), diff)
    words, alis = dd.words(), dd.alignments()
    golden = dict(read_compact_lattices_at(
        path("lat", "mono_lat_raw_detpruned.txt")))
    costs = dd.golden_costs("fst", "mono_lat.ark")
    for key, d in gmm_decodables():
        assert lattice.Decode(d) is True
        assert lattice.ReachedFinal() is True
        ali, wrd, cost = best_of(lattice)
        assert (wrd, ali) == (words[key], alis[key]), key
        assert cost == pytest.approx(costs[key], rel=1e-5)
        ok, raw = lattice.GetRawLattice()
        assert ok is True
        assert dd.best_cost(raw) == pytest.approx(costs[key], rel=1e-5)
        clat = lat.CompactLattice()
        assert lattice.GetLattice(clat) is True
        clat.ScaleLattice(acoustic_scale=1.0 / ACWT)
        assert_same_lattice(clat, golden[key])
        assert faster.Decode(d) is None
        assert faster.ReachedFinal() is True
        ali, wrd, cost = best_of(faster)
        assert (wrd, ali) == (words[key], alis[key]), key
        assert cost == pytest.approx(costs[key], rel=1e-5)


def test_zero_difference_equals_the_plain_decoders():
    g, diff = dd.const_graph(), zero_difference()
    pairs = [(decoder.LatticeBiglmFasterDecoder(g, golden_config(), diff),
              decoder.LatticeFasterDecoder(g, golden_config())),
             (decoder.BiglmFasterDecoder(g, biglm_options(), diff),
              decoder.FasterDecoder(g, faster_options()))]
    for key, m in dd.loglikes():
        for big, plain in pairs:
            big.Decode(mapped(m))
            plain.Decode(mapped(m))
            got, want = best_of(big), best_of(plain)
            assert got[:2] == want[:2], key
            assert got[2] == pytest.approx(want[2], rel=1e-6)


def word_ids(graph):
    out = set()
    for s in range(graph.NumStates()):
        it = fstext.VectorFstArcIterator(graph, s)
        while not it.Done():
            if it.Value().olabel:
                out.add(it.Value().olabel)
            it.Next()
    return sorted(out)


def biased(graph, bias):
    """A copy of `graph` with bias[word] added to every arc with that word."""
    out = fstext.VectorFst(graph)
    for s in range(out.NumStates()):
        it = fstext.VectorFstMutableArcIterator(out, s)
        while not it.Done():
            a = it.Value()
            if a.olabel:
                it.SetValue(fstext.StdArc(a.ilabel, a.olabel,
                                          a.weight + bias[a.olabel],
                                          a.nextstate))
            it.Next()
    return out


def bias_lm(bias):
    """One final state with a loop per word costing bias[word]."""
    g = fstext.VectorFst()
    g.AddState()
    g.SetStart(0)
    g.SetFinal(0, 0.0)
    for w, c in sorted(bias.items()):
        g.AddArc(0, fstext.StdArc(w, w, c, 0))
    return fstext.BackoffDeterministicOnDemandFst(g)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_word_bias_difference_equals_the_biased_graph(seed):
    g = dd.vector_graph()
    rng = random.Random(seed)
    # Within the beam: with word costs far above it, the searches prune
    # differently (the big-LM lattice search ignores min_active).
    bias = {w: rng.uniform(0.0, 6.0) for w in word_ids(g)}
    bg = biased(g, bias)
    diff = bias_lm(bias)
    pairs = [(decoder.LatticeBiglmFasterDecoder(g, golden_config(), diff),
              decoder.LatticeFasterDecoder(bg, golden_config())),
             (decoder.BiglmFasterDecoder(g, biglm_options(), diff),
              decoder.FasterDecoder(bg, faster_options()))]
    changed = 0
    for key, m in dd.loglikes():
        for big, plain in pairs:
            big.Decode(mapped(m))
            plain.Decode(mapped(m))
            got, want = best_of(big), best_of(plain)
            assert got[:2] == want[:2], key
            assert got[2] == pytest.approx(want[2], rel=1e-5)
            changed += got[1] != dd.words()[key]
    assert changed > 0 or seed == 1


def test_bigram_difference_rescores_the_plain_paths():
    g = dd.const_graph()
    old, new = read_g("fst", "G.fst"), bigram_from_arpa()
    diff = difference(old, new)
    check = difference(old, new)
    big = decoder.LatticeBiglmFasterDecoder(g, golden_config(), diff)
    plain = decoder.LatticeFasterDecoder(g, golden_config())
    for key, m in dd.loglikes():
        assert big.Decode(mapped(m)) is True
        ok, best = big.GetBestPath()
        ali, wrd, cost = dd.path_of(best)
        # Its cost is the plain graph's for its path plus the difference.
        plain.Decode(mapped(m))
        ok, raw = plain.GetRawLattice()
        p_ali, p_wrd, p_cost = dd.path_of(plain.GetBestPath()[1])
        rescored = p_cost + lm_cost(check, p_wrd)
        assert cost <= rescored + 1e-3
        assert len(ali) == len(p_ali)


def test_getters_before_decoding_and_after_no_frames():
    g, diff = dd.const_graph(), zero_difference()
    d = decoder.LatticeBiglmFasterDecoder(g, golden_config(), diff)
    f = decoder.BiglmFasterDecoder(g, biglm_options(), diff)
    key, m = dd.loglikes()[0]
    for decode_nothing in (False, True):
        if decode_nothing:
            d.Decode(empty_likes())
            f.Decode(empty_likes())
        assert d.ReachedFinal() is False
        for getter in (d.GetBestPath, d.GetRawLattice):
            ok, out = getter()
            assert ok is False and out.NumStates() == 0
        clat = lat.CompactLattice()
        clat.AddState()
        assert d.GetLattice(clat) is False and clat.NumStates() == 0
        best = lat.Lattice()
        best.AddState()
        assert f.GetBestPath(best) is False and best.NumStates() == 0
    # A decode of frames afterwards works as ever.
    d.Decode(mapped(m))
    assert best_of(d)[1] == dd.words()[key]


def empty_likes():
    from _zemba import matrix
    return decoder.DecodableMatrixScaled(matrix.FloatMatrix(), 1.0)


def test_best_path_overwrites_the_given_lattice():
    g, diff = dd.const_graph(), zero_difference()
    f = decoder.BiglmFasterDecoder(g, biglm_options(), diff)
    key, m = dd.loglikes()[1]
    f.Decode(mapped(m))
    out = lat.Lattice()
    for _ in range(5):
        out.AddState()
    assert f.GetBestPath(out) is True
    assert dd.path_of(out)[1] == dd.words()[key]
    no_final = lat.Lattice()
    assert f.GetBestPath(no_final, False) is True
    assert dd.path_of(no_final)[2] <= dd.path_of(out)[2]


def test_options_are_copies_and_checked():
    g, diff = dd.const_graph(), zero_difference()
    c = golden_config()
    d = decoder.LatticeBiglmFasterDecoder(g, c, diff)
    c.beam = 1.0
    assert d.GetOptions().beam == 13
    got = d.GetOptions()
    got.beam = 2.0
    assert d.GetOptions().beam == 13
    c.lattice_beam = 3.0
    d.SetOptions(c)
    assert d.GetOptions().lattice_beam == 3.0
    for field, value in [("prune_interval", 0), ("beam", 0.0),
                         ("max_active", 1), ("hash_ratio", 0.5)]:
        bad = golden_config()
        setattr(bad, field, value)
        with pytest.raises(KaldiFatalError):
            decoder.LatticeBiglmFasterDecoder(g, bad, diff)
        with pytest.raises(KaldiFatalError):
            d.SetOptions(bad)
    assert d.GetOptions().lattice_beam == 3.0
    f = decoder.BiglmFasterDecoder(g, biglm_options(), diff)
    for field, value in [("hash_ratio", 0.9), ("max_active", 1),
                         ("min_active", -1)]:
        bad = biglm_options()
        setattr(bad, field, value)
        with pytest.raises(KaldiFatalError):
            decoder.BiglmFasterDecoder(g, bad, diff)
        with pytest.raises(KaldiFatalError):
            f.SetOptions(bad)
    with pytest.raises(TypeError):
        decoder.BiglmFasterDecoder(g, faster_options(), diff)
    with pytest.raises(TypeError):
        f.SetOptions(faster_options())


def test_no_start_state_is_refused():
    g, diff = dd.const_graph(), zero_difference()
    empty = fstext.VectorFst()
    no_start_lm = fstext.BackoffDeterministicOnDemandFst(fstext.VectorFst())
    for graph, lm in [(empty, diff), (g, no_start_lm)]:
        with pytest.raises(KaldiFatalError, match="no start state"):
            decoder.LatticeBiglmFasterDecoder(graph, golden_config(), lm)
        with pytest.raises(KaldiFatalError, match="no start state"):
            decoder.BiglmFasterDecoder(graph, biglm_options(), lm)
    # A graph that loses its start state after construction.
    v = dd.vector_graph()
    d = decoder.LatticeBiglmFasterDecoder(v, golden_config(), diff)
    f = decoder.BiglmFasterDecoder(v, biglm_options(), diff)
    v.DeleteStates()
    m = dd.loglikes()[0][1]
    with pytest.raises(KaldiFatalError, match="no start state"):
        d.Decode(mapped(m))
    with pytest.raises(KaldiFatalError, match="no start state"):
        f.Decode(mapped(m))


def test_decoders_keep_graph_and_difference_alive():
    key, m = dd.loglikes()[3]
    d = decoder.LatticeBiglmFasterDecoder(dd.vector_graph(), golden_config(),
                                          zero_difference())
    f = decoder.BiglmFasterDecoder(dd.vector_graph(), biglm_options(),
                                   zero_difference())
    gc.collect()
    assert d.Decode(mapped(m)) is True
    assert best_of(d)[1] == dd.words()[key]
    f.Decode(mapped(m))
    assert best_of(f)[1] == dd.words()[key]


def test_none_and_wrong_types_are_refused():
    g, diff = dd.const_graph(), zero_difference()
    d = decoder.LatticeBiglmFasterDecoder(g, golden_config(), diff)
    f = decoder.BiglmFasterDecoder(g, biglm_options(), diff)
    make = decoder.LatticeBiglmFasterDecoder
    for call in [lambda: make(None, golden_config(), diff),
                 lambda: make(g, None, diff),
                 lambda: make(g, golden_config(), None),
                 lambda: decoder.BiglmFasterDecoder(g, biglm_options(), None),
                 lambda: d.Decode(None), lambda: f.Decode(None),
                 lambda: f.GetBestPath(None), lambda: d.GetLattice(None),
                 lambda: d.GetLattice(lat.Lattice()),
                 lambda: f.GetBestPath(lat.CompactLattice())]:
        with pytest.raises(TypeError):
            call()


def test_a_word_the_difference_lacks_only_warns():
    g = dd.const_graph()
    lm = bias_lm({3: 0.5})  # only EIGHT has an arc
    d = decoder.LatticeBiglmFasterDecoder(g, golden_config(), lm)
    f = decoder.BiglmFasterDecoder(g, biglm_options(), lm)
    key, m = dd.loglikes()[0]
    d.Decode(mapped(m))
    f.Decode(mapped(m))
    for dec in (d, f):
        # Paths through other words cost infinity: what survives, if
        # anything, says EIGHT only.
        if dec.ReachedFinal():
            assert set(best_of(dec)[1]) <= {3}


def test_decodable_sums_work_with_decode():
    """Both decoders stop at IsLastFrame, so a sum (which has no
    NumFramesReady) decodes as its parts would."""
    key, m = dd.loglikes()[3]
    tm = dd.transition_model()
    a = decoder.DecodableMatrixScaledMapped(tm, m, ACWT * 0.25)
    b = decoder.DecodableMatrixScaledMapped(tm, m, ACWT * 0.75)
    total = decoder.DecodableSum(a, 1.0, b, 1.0)
    g, diff = dd.const_graph(), zero_difference()
    for d in (decoder.LatticeBiglmFasterDecoder(g, golden_config(), diff),
              decoder.BiglmFasterDecoder(g, biglm_options(), diff)):
        d.Decode(total)
        ali, wrd, _ = best_of(d)
        assert wrd == dd.words()[key] and ali == dd.alignments()[key]


def test_best_path_without_final_costs():
    g, diff = dd.const_graph(), zero_difference()
    d = decoder.LatticeBiglmFasterDecoder(g, golden_config(), diff)
    key, m = dd.loglikes()[2]
    d.Decode(mapped(m))
    ok, with_final = d.GetBestPath()
    ok2, without = d.GetBestPath(False)
    assert ok and ok2
    assert dd.path_of(without)[2] <= dd.path_of(with_final)[2] + 1e-3
    ok, raw = d.GetRawLattice(False)
    assert ok and dd.best_cost(raw) == pytest.approx(dd.path_of(without)[2],
                                                     rel=1e-6)


def scaled_difference(old, new, scale):
    """scale times new minus old, as difference() builds it."""
    minus = fstext.ScaleDeterministicOnDemandFst(
        -1.0, fstext.BackoffDeterministicOnDemandFst(old))
    plus = fstext.ScaleDeterministicOnDemandFst(
        scale, fstext.BackoffDeterministicOnDemandFst(new))
    return fstext.CacheDeterministicOnDemandFst(
        fstext.ComposeDeterministicOnDemandFst(minus, plus))


def widened(options, beam):
    options.beam = beam
    options.max_active = 10**8
    return options


# (name, bigram scale, beam or None for the golden options): the recipe's
# bigram at the golden options; thirty times the bigram, which changes the
# words of some utterances, with a beam that prunes nothing.
BIGRAM_CASES = [("bigram", 1.0, None), ("bigram x30, no pruning", 30.0, 1e4)]


@pytest.mark.parametrize("name, scale, beam", BIGRAM_CASES,
                         ids=[c[0] for c in BIGRAM_CASES])
def test_bigram_difference_equals_the_composed_graph(name, scale, beam):
    # The big-LM search over pairs (graph state, LM state) is the plain
    # search over the graph composed with the difference.
    g = dd.const_graph()
    old, new = read_g("fst", "G.fst"), bigram_from_arpa()
    composed = fstext.VectorFst()
    fstext.ComposeDeterministicOnDemand(
        fstext.VectorFst(g), scaled_difference(old, new, scale), composed)
    config, big_opts, plain_opts = golden_config(), biglm_options(), \
        faster_options()
    if beam is not None:
        config, big_opts, plain_opts = (widened(o, beam) for o in
                                        (config, big_opts, plain_opts))
    pairs = [(decoder.LatticeBiglmFasterDecoder(
                 g, config, scaled_difference(old, new, scale)),
              decoder.LatticeFasterDecoder(composed, config)),
             (decoder.BiglmFasterDecoder(
                 g, big_opts, scaled_difference(old, new, scale)),
              decoder.FasterDecoder(composed, plain_opts))]
    changed = 0
    for key, m in dd.loglikes():
        for big, plain in pairs:
            big.Decode(mapped(m))
            plain.Decode(mapped(m))
            got, want = best_of(big), best_of(plain)
            assert got[:2] == want[:2], (key, type(big).__name__)
            assert got[2] == pytest.approx(want[2], rel=1e-5)
            changed += got[1] != dd.words()[key]
    assert (changed > 0) == (scale > 1)
