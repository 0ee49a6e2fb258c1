"""The single-utterance nnet2 decoder of online2 and its configuration:
decoding the nnet2 feature pipeline as audio arrives, against the lattice
decoder over the pipeline's frames, partial and final results, endpoints,
lifetimes and refusals."""
import gc

import pytest

from _zemba import decoder, fstext, lat, nnet2, online2, util
import nnet2_decoding_data as dd
from decoder_data import best_cost, transition_model


@pytest.fixture(scope="module")
def info():
    return dd.feature_info()


@pytest.fixture(scope="module")
def am():
    return dd.small_model()


@pytest.fixture(scope="module")
def graph():
    return dd.graph()


def config():
    c = online2.OnlineNnet2DecodingConfig()
    c.decoder_opts = dd.decoder_config()
    return c


def make(info, am, graph, c=None):
    p = online2.OnlineNnet2FeaturePipeline(info)
    d = online2.SingleUtteranceNnet2Decoder(c or config(), transition_model(),
                                            am, graph, p)
    return p, d


def decode(info, am, graph, samples, chunk=None):
    """(words, cost, frames) of the decoder fed `chunk` samples at a time,
    AdvanceDecoding after each, then finalised."""
    p, d = make(info, am, graph)
    chunk = chunk or len(samples)
    for s in range(0, len(samples), chunk):
        p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples[s:s + chunk]))
        d.AdvanceDecoding()
    p.InputFinished()
    d.AdvanceDecoding()
    d.FinalizeDecoding()
    best = lat.Lattice()
    d.GetBestPath(True, best)
    return dd.best_path_result(best) + (d.NumFramesDecoded(),)


def test_config_defaults():
    c = online2.OnlineNnet2DecodingConfig()
    o = c.decoder_opts
    assert isinstance(o, decoder.LatticeFasterDecoderConfig)
    assert (o.beam, o.max_active, o.min_active, o.lattice_beam,
            o.prune_interval, o.determinize_lattice, o.beam_delta,
            o.hash_ratio) == (16.0, 2147483647, 200, 10.0, 25, True, 0.5,
                              2.0)
    assert o.prune_scale == pytest.approx(0.1)
    det = o.det_opts
    assert (det.delta, det.max_mem, det.phone_determinize,
            det.word_determinize, det.minimize) == (0.0009765625, 50000000,
                                                    True, True, False)
    a = c.decodable_opts
    assert isinstance(a, nnet2.DecodableNnet2OnlineOptions)
    assert (a.acoustic_scale, a.pad_input, a.max_nnet_batch_size) == (
        0.10000000149011612, True, 256)


def test_config_fields_are_views_and_assignments_copies():
    c = online2.OnlineNnet2DecodingConfig()
    view = c.decoder_opts
    view.beam = 12.0
    assert c.decoder_opts.beam == 12.0
    assert c.decodable_opts.acoustic_scale == 0.10000000149011612
    o = nnet2.DecodableNnet2OnlineOptions()
    o.max_nnet_batch_size = 7
    c.decodable_opts = o
    o.max_nnet_batch_size = 9
    assert c.decodable_opts.max_nnet_batch_size == 7
    held = c.decodable_opts
    del c
    gc.collect()
    assert held.max_nnet_batch_size == 7


@pytest.mark.parametrize("utt", dd.UTTERANCES)
def test_equals_the_lattice_decoder_over_the_pipeline_frames(info, am, graph,
                                                             utt):
    samples = dd.read_wave(utt)
    want_words, want_cost, frames = dd.reference_decoding(info, am, graph,
                                                          samples)
    words, cost, decoded = decode(info, am, graph, samples)
    assert decoded == frames
    assert words == want_words
    assert cost == pytest.approx(want_cost, rel=1e-4)


@pytest.mark.parametrize("chunk", [1, 160, 1000])
def test_chunks_equal_one_whole_wave_call(info, am, graph, chunk):
    samples = dd.read_wave("spk02_0001")
    if chunk == 1:
        samples = samples[:12000]
    words, cost, frames = decode(info, am, graph, samples)
    got = decode(info, am, graph, samples, chunk)
    assert got[0] == words and got[2] == frames
    assert got[1] == pytest.approx(cost, rel=1e-4)


def test_partial_and_final_lattices(info, am, graph):
    samples = dd.read_wave("spk01_0003")
    p, d = make(info, am, graph)
    assert d.NumFramesDecoded() == 0
    clat = lat.CompactLattice()
    with pytest.raises(util.KaldiFatalError,
                       match="You cannot get a lattice if you decoded no "
                             "frames."):
        d.GetLattice(False, clat)
    best = lat.Lattice()
    with pytest.raises(util.KaldiFatalError, match="no frames were decoded"):
        d.GetBestPath(False, best)
    p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples[:16000]))
    d.AdvanceDecoding()
    partial = d.NumFramesDecoded()
    # Frames whose right context has not arrived wait.
    assert 0 < partial == p.NumFramesReady() - 2
    d.GetLattice(False, clat)
    assert clat.NumStates() > 1
    p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples[16000:]))
    p.InputFinished()
    d.AdvanceDecoding()
    assert d.NumFramesDecoded() == p.NumFramesReady()
    d.FinalizeDecoding()
    d.GetLattice(True, clat)
    d.GetBestPath(True, best)
    lattice = lat.Lattice()
    fstext.ConvertLattice(clat, lattice)
    _, cost = dd.best_path_result(best)
    assert best_cost(lattice) == pytest.approx(cost, rel=1e-4)


def test_lattice_without_determinization_is_refused(info, am, graph):
    c = config()
    c.decoder_opts.determinize_lattice = False
    p, d = make(info, am, graph, c)
    p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(dd.read_wave("spk01_0001")))
    d.AdvanceDecoding()
    with pytest.raises(util.KaldiFatalError,
                       match="--determinize-lattice=false option is not "
                             "supported at the moment"):
        d.GetLattice(False, lat.CompactLattice())


def test_endpoint_detection(info, am, graph):
    endpoint = online2.OnlineEndpointConfig()
    endpoint.silence_phones = "1:2:3:4:5:6:7:8:9:10"
    p, d = make(info, am, graph)
    assert d.EndpointDetected(endpoint) is False
    # A rule that fires once 0.5 s are decoded, whatever the path.
    endpoint.rule5.min_utterance_length = 0.5
    samples = dd.read_wave("spk01_0001")
    fired_at = None
    for s in range(0, len(samples), 1600):
        p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples[s:s + 1600]))
        d.AdvanceDecoding()
        if fired_at is None and d.EndpointDetected(endpoint):
            fired_at = d.NumFramesDecoded()
    assert fired_at is not None and 50 <= fired_at < 70


def test_decoder_keeps_its_arguments_alive(info, am, graph):
    samples = dd.read_wave("spk01_0002")
    want = decode(info, am, graph, samples)
    p = online2.OnlineNnet2FeaturePipeline(dd.feature_info())
    d = online2.SingleUtteranceNnet2Decoder(config(), transition_model(),
                                            dd.small_model(), dd.graph(), p)
    p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples))
    p.InputFinished()
    del p
    gc.collect()
    d.AdvanceDecoding()
    inner = d.Decoder()
    assert inner is d.Decoder()
    assert isinstance(inner, decoder.LatticeFasterOnlineDecoder)
    del d
    gc.collect()
    ok, best = inner.GetBestPath(True)
    assert ok and dd.best_path_result(best)[0] == want[0]
    assert fstext.GetLinearSymbolSequence(best)[0] != []


def test_none_is_refused(info, am, graph):
    p, d = make(info, am, graph)
    with pytest.raises(TypeError):
        online2.SingleUtteranceNnet2Decoder(config(), transition_model(), am,
                                            graph, None)
    with pytest.raises(TypeError):
        online2.SingleUtteranceNnet2Decoder(None, transition_model(), am,
                                            graph, p)
    with pytest.raises(TypeError):
        d.GetLattice(True, None)
    with pytest.raises(TypeError):
        d.GetBestPath(True, None)
    with pytest.raises(TypeError):
        d.EndpointDetected(None)
    assert d.NumFramesDecoded() == 0
