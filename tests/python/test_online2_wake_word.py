"""The wake-word decoder of online2 against gmm-decode-faster's words and
alignments of the six utterances, fed in pieces of 1, 7 and 50 frames and
traced back between them, with its options, arguments and lifetimes."""
import gc

import pytest

import _zemba
import decoder_data as dd
import gmm_data
from testkit import path

online2 = _zemba.online2
decoder = _zemba.decoder
fstext = _zemba.fstext
gmm = _zemba.gmm
lat = _zemba.lat
D = online2.OnlineWakeWordFasterDecoder
Opts = online2.OnlineWakeWordFasterDecoderOpts


def golden(name):
    return dd.int_archive("online", name)


def golden_opts():
    o = Opts()
    o.beam = 13
    o.max_active = 7000
    return o


def decodable(tm, am, feats):
    return gmm.DecodableAmDiagGmmScaled(am, tm, feats, dd.ACOUSTIC_SCALE)


def decode_in_steps(d, dec, steps):
    """The joined pieces (alignment, words, cost) of one utterance decoded
    by `steps` frames at a time, traced back after each step."""
    d.InitDecoding()
    ali, words, cost, pieces = [], [], 0.0, 0
    frames = dec.NumFramesReady()
    done = 0
    while done < frames:
        d.AdvanceDecoding(dec, steps)
        done = min(frames, done + steps)
        piece = lat.Lattice()
        if d.PartialTraceback(piece):
            a, w, c = dd.path_of(piece)
            ali, words, cost, pieces = ali + a, words + w, cost + c, pieces + 1
    piece = lat.Lattice()
    d.FinishTraceBack(piece)
    a, w, c = dd.path_of(piece)
    return ali + a, words + w, cost + c, pieces


@pytest.mark.parametrize("steps", [1, 7, 50])
def test_joined_pieces_give_the_toolkit_words_and_alignments(steps):
    tm, am = gmm_data.model()
    d = D(dd.const_graph(), golden_opts())
    words, alis = golden("faster_words.txt"), golden("faster_ali.txt")
    for key, feats in gmm_data.features():
        ali, w, cost, pieces = decode_in_steps(d, decodable(tm, am, feats),
                                               steps)
        assert w == words[key], key
        assert ali == alis[key], key
        assert len(ali) == feats.NumRows()
        # The last piece ends where the whole best path does.
        whole = decoder.FasterDecoder(dd.const_graph(), golden_opts())
        whole.Decode(decodable(tm, am, feats))
        ok, best = whole.GetBestPath()
        assert ok and dd.path_of(best)[:2] == (ali, w)
        if steps == 1:
            assert pieces > 1


def test_one_call_decodes_everything_and_max_frames_limits():
    tm, am = gmm_data.model()
    key, feats = gmm_data.features()[0]
    d = D(fst=dd.vector_graph(), opts=golden_opts())
    d.InitDecoding()
    dec = decodable(tm, am, feats)
    d.AdvanceDecoding(dec, max_num_frames=0)
    d.AdvanceDecoding(decodable=dec)
    piece = lat.Lattice()
    d.FinishTraceBack(fst_out=piece)
    ali, w, _ = dd.path_of(piece)
    assert (ali, w) == (golden("faster_ali.txt")[key],
                        golden("faster_words.txt")[key])


def test_traceback_before_and_right_after_init_decoding():
    d = D(dd.const_graph(), golden_opts())
    piece = lat.Lattice()
    for call in (d.PartialTraceback, d.FinishTraceBack):
        with pytest.raises(_zemba.util.KaldiFatalError,
                           match="call InitDecoding"):
            call(piece)
    tm, am = gmm_data.model()
    feats = gmm_data.features()[0][1]
    with pytest.raises(_zemba.util.KaldiFatalError, match="InitDecoding"):
        d.AdvanceDecoding(decodable(tm, am, feats))
    d.InitDecoding()
    assert d.PartialTraceback(piece) is False
    d.FinishTraceBack(piece)
    assert piece.NumStates() == 1
    assert piece.Start() == 0
    assert dd.path_of(piece)[:2] == ([], [])
    # A new search after a decoded utterance starts from nothing again.
    d.AdvanceDecoding(decodable(tm, am, feats))
    d.InitDecoding()
    d.FinishTraceBack(piece)
    assert piece.NumStates() == 1


def test_options_are_the_base_ones_and_are_copied():
    o = Opts()
    assert isinstance(o, decoder.FasterDecoderOptions)
    assert (o.beam, o.max_active, o.min_active, o.beam_delta, o.hash_ratio) \
        == (16.0, 2147483647, 20, 0.5, 2.0)
    o.beam = 13.5
    o.min_active = 3
    assert (o.beam, o.min_active) == (13.5, 3)
    assert Opts.__doc__ is None or "Opts" not in Opts.__doc__
    tm, am = gmm_data.model()
    key, feats = gmm_data.features()[1]
    o = golden_opts()
    d = D(dd.const_graph(), o)
    o.beam = 0.01
    o.max_active = 2
    ali, w, _, _ = decode_in_steps(d, decodable(tm, am, feats), 50)
    assert w == golden("faster_words.txt")[key]


def test_arguments_and_lifetimes():
    graph = dd.vector_graph()
    with pytest.raises(TypeError):
        D(golden_opts(), graph)
    with pytest.raises(TypeError):
        D(graph, decoder.FasterDecoderOptions())
    with pytest.raises(TypeError):
        D(None, golden_opts())
    with pytest.raises(TypeError):
        D(graph, None)
    d = D(graph, golden_opts())
    assert not isinstance(d, decoder.FasterDecoder)
    for name in ("Decode", "GetBestPath", "ReachedFinal", "NumFramesDecoded"):
        assert not hasattr(d, name)
    d.InitDecoding()
    for call in (d.PartialTraceback, d.FinishTraceBack):
        with pytest.raises(TypeError):
            call(None)
    with pytest.raises(TypeError):
        d.AdvanceDecoding(None)
    del graph
    gc.collect()
    tm, am = gmm_data.model()
    key, feats = gmm_data.features()[2]
    ali, w, _, _ = decode_in_steps(d, decodable(tm, am, feats), 7)
    assert w == golden("faster_words.txt")[key]
    assert path("online", "faster_words.txt")
