"""DecodableDiagGmmScaledOnline over an online feature chain (MFCC, splice,
LDA) of a golden wave: the scale times the model's log-likelihood, frame by
frame, with its arguments, class and lifetimes."""
import gc
import wave

import numpy as np
import pytest

import _zemba
import gmm_data
from testkit import path

online2 = _zemba.online2
feat = _zemba.feat
matrix = _zemba.matrix
util = _zemba.util
D = online2.DecodableDiagGmmScaledOnline


def read_wave(utt):
    with wave.open(path("wav", utt + ".wav"), "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    v = matrix.FloatVector()
    v.from_numpy(data.astype(np.float32))
    return v


def lda_chain(utt="spk01_0002", finished=True):
    """MFCC (the recipe's options, no dither), spliced +-4, times the tri3
    LDA matrix: the 40-dimensional input of model/tri3."""
    opts = feat.MfccOptions()
    opts.use_energy = False
    opts.frame_opts.dither = 0.0
    mfcc = feat.OnlineMfcc(opts)
    mfcc.AcceptWaveform(16000, read_wave(utt))
    if finished:
        mfcc.InputFinished()
    splice = feat.OnlineSpliceFrames(feat.OnlineSpliceOptions(), mfcc)
    inp = util.Input()
    ok, binary = inp.Open(path("transform", "final.mat"), True)
    assert ok
    lda = matrix.FloatMatrix()
    lda.Read(inp.Stream(), binary)
    return feat.OnlineTransform(lda, splice)


@pytest.mark.parametrize("scale", [0.083333, 1.0, 2])
def test_scaled_log_likelihoods_of_the_model(scale):
    tm, am = gmm_data.model("tri3_final.mdl")
    src = lda_chain()
    d = D(am, tm, scale, src)
    assert d.NumIndices() == tm.NumTransitionIds()
    n = src.NumFramesReady()
    assert d.NumFramesReady() == n > 100
    assert not d.IsLastFrame(n - 2) and d.IsLastFrame(n - 1)
    frame = matrix.FloatVector(src.Dim())
    rng = np.random.default_rng(0)
    tids = rng.integers(1, tm.NumTransitionIds() + 1, 40)
    s32 = float(np.float32(scale))
    for t in list(range(0, n, 17)) + [n - 1]:
        src.GetFrame(t, frame)
        for tid in tids:
            want = s32 * am.LogLikelihood(tm.TransitionIdToPdf(int(tid)),
                                          frame)
            # The same pdf twice, and after another frame, from the cache.
            assert d.LogLikelihood(t, int(tid)) == pytest.approx(want,
                                                                 rel=1e-5)
            assert d.LogLikelihood(frame=t, index=int(tid)) == \
                pytest.approx(want, rel=1e-5)


def test_frames_become_ready_as_the_source_grows():
    tm, am = gmm_data.model("tri3_final.mdl")
    src = lda_chain(finished=False)
    d = D(am, tm, 0.1, src)
    ready = d.NumFramesReady()
    assert ready == src.NumFramesReady()
    assert not d.IsLastFrame(ready - 1)
    for bad in (-1, ready):
        with pytest.raises(util.KaldiFatalError, match="frames are ready"):
            d.LogLikelihood(bad, 1)
    with pytest.raises(util.KaldiFatalError):
        d.LogLikelihood(0, tm.NumTransitionIds() + 1)
    with pytest.raises(util.KaldiFatalError):
        d.LogLikelihood(0, 0)


def test_arguments_class_and_lifetimes():
    tm, am = gmm_data.model("tri3_final.mdl")
    src = lda_chain()
    with pytest.raises(TypeError):
        D(am, tm, 0.1, None)
    with pytest.raises(TypeError):
        D(None, tm, 0.1, src)
    with pytest.raises(TypeError):
        D(am, None, 0.1, src)
    d = D(am=am, trans_model=tm, scale=1, input_feats=src)
    assert not isinstance(d, _zemba.itf.DecodableInterface)
    with pytest.raises(TypeError):
        d.LogLikelihood(0.0, 1)
    with pytest.raises(TypeError):
        d.LogLikelihood(2 ** 31, 1)
    with pytest.raises(TypeError):
        _zemba.decoder.FasterDecoder(
            _zemba.fstext.ReadFstKaldiGeneric(path("fst", "HCLG_mono.fst")),
            _zemba.decoder.FasterDecoderOptions()).Decode(d)
    frame = matrix.FloatVector(src.Dim())
    src.GetFrame(5, frame)
    want = am.LogLikelihood(tm.TransitionIdToPdf(7), frame)
    n = src.NumFramesReady()
    del tm, am, src
    gc.collect()
    assert d.NumFramesReady() == n
    assert d.NumIndices() > 0
    assert d.LogLikelihood(5, 7) == pytest.approx(want, rel=1e-5)
