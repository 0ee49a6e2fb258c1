import math

import pytest

import _zemba
import decoder_data as dd
import gmm_data

online = _zemba.online
decoder = _zemba.decoder
fstext = _zemba.fstext
gmm = _zemba.gmm
lat = _zemba.lat
D = online.OnlineFasterDecoder


def f32(x):
    import numpy as np
    return float(np.float32(x))


def test_options_defaults_and_base():
    o = online.OnlineFasterDecoderOpts()
    assert isinstance(o, decoder.FasterDecoderOptions)
    assert (o.beam, o.max_active, o.min_active, o.beam_delta, o.hash_ratio) \
        == (16.0, 2147483647, 20, 0.5, 2.0)
    assert (o.batch_size, o.inter_utt_sil, o.max_utt_len_,
            o.update_interval) == (27, 50, 1500, 3)
    assert o.rt_min == 0.699999988079071 and o.rt_max == 0.75
    assert o.beam_update == 0.009999999776482582
    assert o.max_beam_update == 0.05000000074505806
    o.rt_min = 0.3
    assert o.rt_min == 0.30000001192092896
    o.rt_min = 1
    assert o.rt_min == 1.0
    with pytest.raises(TypeError):
        o.batch_size = 27.0
    assert online.OnlineFasterDecoderOpts.__doc__.startswith(
        "Extends the definition of FasterDecoder's options")


def test_decode_state():
    assert [int(D.kEndFeats), int(D.kEndUtt), int(D.kEndBatch)] == [1, 2, 4]
    assert D.kEndBatch is D.DecodeState.kEndBatch
    assert D.DecodeState(2) == D.kEndUtt


def golden_opts(batch):
    o = online.OnlineFasterDecoderOpts()
    o.beam = 13
    o.max_active = 7000
    o.max_beam_update = 0
    o.batch_size = batch
    return o


def decode_joined(d, decodable):
    words, ali, states = [], [], []
    while True:
        s = d.Decode(decodable)
        states.append(s)
        piece = lat.Lattice()
        if s == D.kEndBatch:
            if not d.PartialTraceback(piece):
                continue
        else:
            d.FinishTraceBack(fst_out=piece)
        a, w, _ = dd.path_of(piece)
        words += w
        ali += a
        if s == D.kEndFeats:
            return words, ali, states


@pytest.mark.parametrize("batch", [1, 27, 1000])
@pytest.mark.parametrize("init_first", [False, True])
def test_golden_words_and_alignments(batch, init_first):
    tm, am = gmm_data.model()
    d = D(dd.const_graph(), golden_opts(batch), [], tm)
    assert d.frame() == 0
    if init_first:
        d.InitDecoding()
    words, alis = dd.words(), dd.alignments()
    for key, feats in gmm_data.features():
        decodable = gmm.DecodableAmDiagGmmScaled(am, tm, feats,
                                                 dd.ACOUSTIC_SCALE)
        w, a, states = decode_joined(d, decodable)
        assert w == words[key] and a == alis[key], key
        assert len(states) == math.ceil(feats.NumRows() / batch)
        assert states[-1] == D.kEndFeats
        assert all(s == D.kEndBatch for s in states[:-1])
        assert d.frame() == feats.NumRows()


def test_silence_ends_an_utterance_and_the_words_stay():
    tm, am = gmm_data.model()
    sil = tuple(range(1, 11))
    d = D(fst=dd.vector_graph(), opts=golden_opts(27), sil_phones=sil,
          trans_model=tm)
    words = dd.words()
    for key, feats in gmm_data.features():
        w, _, states = decode_joined(
            d, gmm.DecodableAmDiagGmmScaled(am, tm, feats, dd.ACOUSTIC_SCALE))
        assert w == words[key]
        if key == "spk01_0001":
            assert D.kEndUtt in states


def test_keeps_its_inputs_and_copies_its_options():
    tm, am = gmm_data.model()
    opts = golden_opts(27)
    d = D(dd.const_graph(), opts, [], tm)
    opts.batch_size = 1
    del tm
    key, feats = gmm_data.features()[0]
    tm2, _ = gmm_data.model()
    w, _, states = decode_joined(
        d, gmm.DecodableAmDiagGmmScaled(am, tm2, feats, dd.ACOUSTIC_SCALE))
    assert len(states) == math.ceil(feats.NumRows() / 27)
    assert w == dd.words()[key]
    assert isinstance(d, decoder.FasterDecoder)


def test_refusals():
    tm, am = gmm_data.model()
    g = dd.const_graph()
    with pytest.raises(TypeError):
        D(g, golden_opts(27), "abc", tm)
    for bad in ({"opts": None}, {"fst": None}, {"trans_model": None}):
        args = dict(fst=g, opts=golden_opts(27), sil_phones=[], trans_model=tm)
        args.update(bad)
        with pytest.raises(TypeError):
            D(**args)
    for field in ("batch_size", "update_interval", "max_utt_len_"):
        o = golden_opts(27)
        setattr(o, field, 0)
        with pytest.raises(_zemba.util.KaldiFatalError, match=field):
            D(g, o, [], tm)
    d = D(g, golden_opts(27), [1], tm)
    for method in (d.Decode, d.PartialTraceback, d.FinishTraceBack):
        with pytest.raises(TypeError):
            method(None)
    # Nothing decoded yet: no partial traceback, an empty final one.
    piece = lat.Lattice()
    assert d.PartialTraceback(piece) is False
    d.FinishTraceBack(piece)
    assert piece.NumStates() == 0


def test_the_bases_search_leaves_the_tracebacks_sound():
    tm, am = gmm_data.model()
    key, feats = gmm_data.features()[1]
    decodable = gmm.DecodableAmDiagGmmScaled(am, tm, feats, dd.ACOUSTIC_SCALE)
    for how in ("init", "decode", "advance"):
        d = D(dd.const_graph(), golden_opts(27), [], tm)
        d.Decode(decodable)
        d.Decode(decodable)
        piece = lat.Lattice()
        d.PartialTraceback(piece)
        if how == "init":
            d.InitDecoding()
        elif how == "decode":
            decoder.FasterDecoder.Decode(d, decodable)
        else:
            d.AdvanceDecoding(decodable, 10)
        d.PartialTraceback(piece)
        d.FinishTraceBack(piece)
        assert piece.NumStates() > 0
        d.EndOfUtterance()
        w, _, states = decode_joined(d, decodable)
        assert states[-1] == D.kEndFeats
        if how == "init":
            assert w == dd.words()[key]
