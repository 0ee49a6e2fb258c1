"""The incremental lattice decoder's configuration: defaults, the nested
determinisation options and the values its Check refuses."""
import math

import pytest

from _zemba import decoder, lat, util

KaldiFatalError = util.KaldiFatalError


def test_defaults():
    c = decoder.LatticeIncrementalDecoderConfig()
    assert (c.beam, c.max_active, c.min_active, c.lattice_beam,
            c.prune_interval, c.beam_delta, c.hash_ratio) == (
                16.0, 2147483647, 200, 10.0, 25, 0.5, 2.0)
    assert c.prune_scale == pytest.approx(0.01)
    assert (c.determinize_max_delay, c.determinize_min_chunk_size,
            c.determinize_max_active) == (60, 20, 200)
    d = c.det_opts
    assert isinstance(d, lat.DeterminizeLatticePhonePrunedOptions)
    assert (d.delta, d.max_mem, d.phone_determinize, d.word_determinize,
            d.minimize) == (1.0 / 1024, 50000000, True, True, False)
    assert c.Check() is None


BAD = [("beam", 0.0), ("max_active", 1), ("lattice_beam", 0.0),
       ("min_active", 2147483647 + 0), ("prune_interval", 0),
       ("beam_delta", 0.0), ("hash_ratio", 0.99), ("prune_scale", 1.0),
       ("prune_scale", 0.0), ("determinize_min_chunk_size", 60),
       ("determinize_min_chunk_size", 0), ("determinize_max_active", -1)]


@pytest.mark.parametrize("field,value", BAD)
def test_check_refuses(field, value):
    c = decoder.LatticeIncrementalDecoderConfig()
    if field == "min_active":
        c.max_active = 100
        value = 101
    setattr(c, field, value)
    with pytest.raises(KaldiFatalError, match="Invalid options given to "
                                              "decoder$"):
        c.Check()


def test_determinization_options_are_a_view_and_copied_in():
    c = decoder.LatticeIncrementalDecoderConfig()
    view = c.det_opts
    view.minimize = True
    with pytest.raises(KaldiFatalError,
                       match="Invalid determinization options given to "
                             "decoder."):
        c.Check()
    view.minimize = False
    c.Check()
    view.word_determinize = False
    with pytest.raises(KaldiFatalError, match="determinization options"):
        c.Check()
    other = lat.DeterminizeLatticePhonePrunedOptions()
    other.max_mem = 1234
    c.det_opts = other
    other.max_mem = 99
    assert c.det_opts.max_mem == 1234
    assert c.det_opts.word_determinize is True
    del c
    # The view shows the record's field (now the copied-in values) and keeps
    # the record alive.
    assert view.max_mem == 1234 and view.word_determinize is True


def test_field_types_are_checked():
    c = decoder.LatticeIncrementalDecoderConfig()
    with pytest.raises(TypeError):
        c.determinize_max_delay = "x"
    with pytest.raises(TypeError):
        c.det_opts = None
    assert c.determinize_max_delay == 60


# The decoder and the determiniser on the recipe's utterances.

import decoder_data as dd  # noqa: E402
import gmm_data  # noqa: E402
from _zemba import fstext, gmm  # noqa: E402
from lattice_paths import (assert_same_lattice, clat_paths,  # noqa: E402
                           content, read_compact_lattices)

ACWT = dd.ACOUSTIC_SCALE


def golden_config():
    c = decoder.LatticeIncrementalDecoderConfig()
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def lattice_faster_config():
    c = decoder.LatticeFasterDecoderConfig()
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def gmm_decodables():
    tm, am = gmm_data.model()
    return [(key, gmm.DecodableAmDiagGmmScaled(am, tm, feats, ACWT))
            for key, feats in gmm_data.features()]


def word_costs(clat):
    """{word sequence: best cost} of a compact lattice."""
    out = {}
    for words, _, g, a in clat_paths(clat):
        out[words] = min(out.get(words, math.inf), g + a)
    return out


def best_path(clat):
    c = lat.CompactLattice(clat)
    best = lat.CompactLattice()
    lat.CompactLatticeShortestPath(c, best)
    la = lat.Lattice()
    fstext.ConvertLattice(best, la)
    return dd.path_of(la)


def same_word_costs(got, want):
    got, want = word_costs(got), word_costs(want)
    assert sorted(got) == sorted(want)
    for k in want:
        assert got[k] == pytest.approx(want[k], rel=1e-4)


@pytest.fixture(scope="module")
def golden():
    out = {}
    for key, clat in read_compact_lattices("fst", "mono_lat.ark"):
        clat.ScaleLattice(acoustic_scale=ACWT)  # the search's costs
        out[key] = clat
    return out


def test_decode_gives_the_toolkit_lattices(golden):
    tm, _ = gmm_data.model()
    d = decoder.LatticeIncrementalDecoder(dd.const_graph(), tm,
                                          golden_config())
    for key, dec in gmm_decodables():
        assert d.Decode(dec) is True
        assert d.ReachedFinal() is True
        n = d.NumFramesDecoded()
        assert d.NumFramesInLattice() == n
        clat = d.GetLattice(n, True)
        ali, words, cost = best_path(clat)
        assert words == dd.words()[key] and ali == dd.alignments()[key]
        same_word_costs(clat, golden[key])
        with pytest.raises(KaldiFatalError,
                           match="You cannot get the lattice without "
                                 "final-probs after calling "
                                 "FinalizeDecoding()."):
            d.GetLattice(n)


@pytest.mark.parametrize("step", [1, 7, 50])
def test_chunked_decoding_gives_the_same_lattice(golden, step):
    tm, _ = gmm_data.model()
    d = decoder.LatticeIncrementalDecoder(dd.const_graph(), tm,
                                          golden_config())
    for key, dec in gmm_decodables()[:3]:
        d.InitDecoding()
        kept = []
        d.AdvanceDecoding(dec, step)
        while d.NumFramesDecoded() < dec.NumFramesReady():
            # Between the steps: the last chunk waits for the final costs.
            n = d.NumFramesDecoded()
            part = d.GetLattice(n)
            assert d.NumFramesInLattice() == n
            kept.append((n, lat.CompactLattice(part), part))
            d.AdvanceDecoding(dec, step)
        d.FinalizeDecoding()
        n = d.NumFramesDecoded()
        clat = d.GetLattice(n, True)
        clat.Connect()
        ali, words, _ = best_path(clat)
        assert words == dd.words()[key] and ali == dd.alignments()[key]
        same_word_costs(clat, golden[key])
        for frames, before, part in kept[-3:]:
            # Copies: later decoding changed none of them.
            assert_same_lattice(part, before, rel=0)
            connected = lat.CompactLattice(part)
            connected.Connect()
            connected.TopSort()
            length, _ = lat.CompactLatticeStateTimes(connected)
            assert length == frames


def test_call_order_is_checked():
    tm, _ = gmm_data.model()
    key, dec = gmm_decodables()[0]
    d = decoder.LatticeIncrementalDecoder(dd.const_graph(), tm,
                                          golden_config())
    assert d.NumFramesInLattice() == 0
    assert d.ReachedFinal() is False
    for call in (lambda: d.AdvanceDecoding(dec), d.FinalizeDecoding,
                 lambda: d.GetLattice(0)):
        with pytest.raises(KaldiFatalError):
            call()
    d.InitDecoding()
    d.AdvanceDecoding(dec, 30)
    for n in (-1, 31):
        with pytest.raises(KaldiFatalError, match="outside"):
            d.GetLattice(n)
    with pytest.raises(KaldiFatalError, match="use-final-probs"):
        d.GetLattice(20, True)
    d.GetLattice(20)
    with pytest.raises(KaldiFatalError, match="outside"):
        d.GetLattice(19)
    d.AdvanceDecoding(dec, 0)
    assert d.NumFramesDecoded() == 30
    d.FinalizeDecoding()
    with pytest.raises(KaldiFatalError):
        d.AdvanceDecoding(dec)
    with pytest.raises(KaldiFatalError):
        d.FinalizeDecoding()


def test_options_are_copies_and_checked():
    tm, _ = gmm_data.model()
    c = golden_config()
    d = decoder.LatticeIncrementalDecoder(dd.const_graph(), tm, c)
    c.beam = 1.0
    assert d.GetOptions().beam == 13
    got = d.GetOptions()
    got.beam = 2.0
    assert d.GetOptions().beam == 13
    bad = golden_config()
    bad.prune_interval = 0
    with pytest.raises(KaldiFatalError, match="Invalid options"):
        d.SetOptions(bad)
    with pytest.raises(KaldiFatalError, match="Invalid options"):
        decoder.LatticeIncrementalDecoder(dd.const_graph(), tm, bad)
    bad = golden_config()
    bad.det_opts.minimize = True
    with pytest.raises(KaldiFatalError, match="determinization options"):
        d.SetOptions(bad)
    c = golden_config()
    c.determinize_max_delay = 25
    c.determinize_min_chunk_size = 5
    d.SetOptions(c)
    assert d.GetOptions().determinize_max_delay == 25
    key, dec = gmm_decodables()[1]
    d.InitDecoding()
    d.AdvanceDecoding(dec, 40)
    assert 0 < d.NumFramesInLattice() <= 40


def test_copying_constructor_owns_its_graph():
    tm, _ = gmm_data.model()
    g = dd.vector_graph()
    d = decoder.LatticeIncrementalDecoder(golden_config(), g, tm)
    g.DeleteStates()
    del g
    key, dec = gmm_decodables()[2]
    assert d.Decode(dec)
    assert best_path(d.GetLattice(d.NumFramesDecoded(), True))[1] == \
        dd.words()[key]
    with pytest.raises(TypeError):
        decoder.LatticeIncrementalDecoder(golden_config(), None, tm)


def test_one_chunk_equals_the_phone_pruned_determinisation():
    tm, am = gmm_data.model()
    plain = decoder.LatticeFasterDecoder(dd.const_graph(),
                                         lattice_faster_config())
    c = golden_config()
    det = decoder.LatticeIncrementalDeterminizer(tm, c)
    for key, dec in gmm_decodables()[:3]:
        ok, _, _, raw = decoder.gmm_latgen_faster(plain, dec, tm, 0.0, False,
                                                  True)
        ok, _, _, want = decoder.gmm_latgen_faster(plain, dec, tm, 0.0, True,
                                                   True)
        det.Init()
        before = content(raw)
        assert det.AcceptRawLatticeChunk(raw) is True
        assert content(raw) == before  # the caller's lattice is kept
        got = det.GetLattice()
        assert_same_lattice(got, want)
        assert_same_lattice(det.GetDeterminizedLattice(), want)


def test_determiniser_reads_its_live_options_and_stops_after_a_refusal():
    tm, _ = gmm_data.model()
    plain = decoder.LatticeFasterDecoder(dd.const_graph(),
                                         lattice_faster_config())
    key, dec = gmm_decodables()[0]
    ok, _, _, raw = decoder.gmm_latgen_faster(plain, dec, tm, 0.0, False, True)
    c = golden_config()
    det = decoder.LatticeIncrementalDeterminizer(tm, c)
    det.Init()
    c.det_opts.minimize = True
    with pytest.raises(KaldiFatalError, match="determinization options"):
        det.AcceptRawLatticeChunk(raw)
    c.det_opts.minimize = False
    assert det.AcceptRawLatticeChunk(raw) is True
    # A chunk whose token labels break the layout is refused, and so is
    # every chunk after it until Init.
    bad = lat.Lattice(raw)
    s = bad.AddState()
    bad.AddArc(bad.Start(), lat.LatticeArc(0, 200000001,
                                           fstext.LatticeWeight(0, 0), s))
    bad.SetFinal(s, fstext.LatticeWeight(1.0, 2.0))
    det.Init()
    with pytest.raises(KaldiFatalError):
        det.AcceptRawLatticeChunk(bad)
    with pytest.raises(KaldiFatalError, match="refused"):
        det.AcceptRawLatticeChunk(raw)
    det.Init()
    assert det.AcceptRawLatticeChunk(raw) is True


def test_determiniser_chunk_calls():
    tm, _ = gmm_data.model()
    det = decoder.LatticeIncrementalDeterminizer(tm, golden_config())
    det.Init()
    olat = lat.Lattice()
    labels = {5: 7}
    det.InitializeRawLatticeChunk(olat, labels)
    assert labels == {}  # filled in place: no token labels yet
    assert olat.NumStates() == 1
    det.SetFinalCosts()
    det.SetFinalCosts(None)
    det.SetFinalCosts({})
    with pytest.raises(TypeError):
        det.SetFinalCosts({"a": 1.0})
    with pytest.raises(TypeError):
        det.InitializeRawLatticeChunk(olat, {"a": 1})
    with pytest.raises(TypeError):
        det.AcceptRawLatticeChunk(None)
    empty = lat.Lattice()
    assert det.AcceptRawLatticeChunk(empty) is False
    assert det.GetLattice().NumStates() == 0
