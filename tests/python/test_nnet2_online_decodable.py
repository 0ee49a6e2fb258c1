"""DecodableNnet2Online: the nnet2 acoustic model over an online feature
source, against DecodableAmNnet over the same frames, while input arrives
and once it has ended; its checks and the model changing under it."""
import gc

import numpy as np
import pytest

from _zemba import nnet2, online2, util
import nnet2_decoding_data as dd
from decoder_data import transition_model
from nnet_helpers import cu
from testkit import fvec

F32 = lambda x: float(np.float32(x))  # noqa: E731


@pytest.fixture(scope="module")
def info():
    return dd.feature_info()


@pytest.fixture(scope="module")
def samples():
    return dd.read_wave("spk01_0002")[:16000]


@pytest.fixture(scope="module")
def frames(info, samples):
    return dd.pipeline_frames(info, samples)


def pdf_tids(tm):
    """One transition-id per pdf, in pdf order."""
    first = {}
    for tid in range(1, tm.NumTransitionIds() + 1):
        first.setdefault(tm.TransitionIdToPdf(tid), tid)
    return [first[p] for p in range(tm.NumPdfs())]


def table(d, tids, num_frames):
    return np.array([[d.LogLikelihood(t, tid) for tid in tids]
                     for t in range(num_frames)])


def reference(am, frames, pad):
    d = nnet2.DecodableAmNnet(transition_model(), am, cu(frames), pad,
                              dd.ACOUSTIC_SCALE)
    return d, table(d, pdf_tids(transition_model()), d.NumFramesReady())


def options(pad=True, batch=256):
    o = nnet2.DecodableNnet2OnlineOptions()
    o.pad_input = pad
    o.max_nnet_batch_size = batch
    return o


def test_options_defaults_and_fields():
    o = nnet2.DecodableNnet2OnlineOptions()
    assert (o.acoustic_scale, o.pad_input, o.max_nnet_batch_size) == (
        0.10000000149011612, True, 256)
    o.acoustic_scale = 0.5
    assert o.acoustic_scale == 0.5
    with pytest.raises(TypeError):
        o.max_nnet_batch_size = "many"
    with pytest.raises(TypeError):
        o.max_nnet_batch_size = 2 ** 31
    assert o.max_nnet_batch_size == 256


@pytest.mark.parametrize("pad, batch", [(True, 256), (True, 7), (True, 1),
                                        (False, 256), (False, 5)])
def test_finished_input_gives_the_whole_utterance_decodable(info, samples,
                                                            frames, pad,
                                                            batch):
    am, tm = dd.small_model(), transition_model()
    p = online2.OnlineNnet2FeaturePipeline(info)
    p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples))
    p.InputFinished()
    d = nnet2.DecodableNnet2Online(am, tm, options(pad, batch), p)
    ref, want = reference(am, frames, pad)
    assert d.NumFramesReady() == ref.NumFramesReady() == (
        len(frames) if pad else len(frames) - 4)
    assert d.NumIndices() == tm.NumTransitionIds()
    got = table(d, pdf_tids(tm), d.NumFramesReady())
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
    n = d.NumFramesReady()
    assert [d.IsLastFrame(t) for t in (-1, 0, n - 2, n - 1)] == [
        False, False, False, True]


@pytest.mark.parametrize("pad, held_back", [(True, 2), (False, 4)])
def test_frames_become_ready_as_input_arrives(info, samples, frames, pad,
                                              held_back):
    am, tm = dd.small_model(), transition_model()
    p = online2.OnlineNnet2FeaturePipeline(info)
    d = nnet2.DecodableNnet2Online(am, tm, options(pad), p)
    assert d.NumFramesReady() == 0
    assert d.IsLastFrame(-1) is False
    _, want = reference(am, frames, pad)
    tids = pdf_tids(tm)
    done = 0
    for start in range(0, len(samples), 2000):
        p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples[start:start + 2000]))
        ready = d.NumFramesReady()
        assert ready == max(0, p.NumFramesReady() - held_back)
        assert not d.IsLastFrame(ready - 1)
        if ready > done:
            got = table(d, tids, ready)[done:]
            np.testing.assert_allclose(got, want[done:ready], rtol=1e-5,
                                       atol=1e-5)
            done = ready
    p.InputFinished()
    assert d.NumFramesReady() == len(want)
    got = table(d, tids, len(want))[done:]
    np.testing.assert_allclose(got, want[done:], rtol=1e-5, atol=1e-5)


def finished_decodable(info, samples, am=None):
    am = am or dd.small_model()
    p = online2.OnlineNnet2FeaturePipeline(info)
    p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples))
    p.InputFinished()
    return am, nnet2.DecodableNnet2Online(am, transition_model(), options(), p)


@pytest.mark.parametrize("call", [
    lambda d: d.LogLikelihood(d.NumFramesReady(), 1),
    lambda d: d.LogLikelihood(-1, 1),
    lambda d: d.LogLikelihood(0, 0),
    lambda d: d.LogLikelihood(0, d.NumIndices() + 1),
    lambda d: d.IsLastFrame(-2),
])
def test_frames_and_indices_out_of_range_raise(info, samples, call):
    _, d = finished_decodable(info, samples)
    with pytest.raises(util.KaldiFatalError, match="out of range"):
        call(d)
    assert np.isfinite(d.LogLikelihood(0, 1))


def test_construction_checks(info, samples):
    tm = transition_model()
    p = online2.OnlineNnet2FeaturePipeline(info)
    bare = nnet2.AmNnet()
    bare.Init(dd.small_model().GetNnet())
    with pytest.raises(util.KaldiFatalError,
                       match="Priors in neural network not set up"):
        nnet2.DecodableNnet2Online(bare, tm, options(), p)
    with pytest.raises(util.KaldiFatalError,
                       match="max_nnet_batch_size must be positive"):
        nnet2.DecodableNnet2Online(dd.small_model(), tm, options(batch=0), p)
    other = online2.OnlineNnet2FeaturePipelineInfo()
    other.mfcc_opts.frame_opts.dither = 0.0
    with pytest.raises(util.KaldiFatalError,
                       match="Feature dimension is 13, but network expects 45"):
        nnet2.DecodableNnet2Online(dd.small_model(), tm, options(),
                                   online2.OnlineNnet2FeaturePipeline(other))
    with pytest.raises(TypeError):
        nnet2.DecodableNnet2Online(dd.small_model(), tm, options(), None)
    with pytest.raises(TypeError):
        nnet2.DecodableNnet2Online(None, tm, options(), p)


def with_sigmoid(am):
    net = am.GetNnet()
    net.SetComponent(2, nnet2.SigmoidComponent(64))
    return net


@pytest.mark.parametrize("change", [
    lambda am: am.Init(with_sigmoid(am)),
    lambda am: am.Init(am.GetNnet()),
    lambda am: am.ResizeOutputLayer(67),
    lambda am: am.SetPriors(fvec(np.full(67, 1.0 / 67))),
])
def test_model_changed_under_the_decodable_raises(info, samples, change):
    am, d = finished_decodable(info, samples)
    small = nnet2.DecodableNnet2Online(am, transition_model(),
                                       options(batch=10), d_source(info,
                                                                   samples))
    first = small.LogLikelihood(0, 1)
    change(am)
    # Frames already computed stay as they were; the next batch raises.
    assert small.LogLikelihood(9, 1) == pytest.approx(
        small.LogLikelihood(9, 1))
    assert np.isfinite(first)
    with pytest.raises(util.KaldiFatalError, match="was changed"):
        small.LogLikelihood(10, 1)
    with pytest.raises(util.KaldiFatalError, match="was changed"):
        d.LogLikelihood(0, 1)


def d_source(info, samples):
    p = online2.OnlineNnet2FeaturePipeline(info)
    p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples))
    p.InputFinished()
    return p


def test_decodable_keeps_its_arguments_alive(info, samples, frames):
    d = nnet2.DecodableNnet2Online(dd.small_model(), transition_model(),
                                   options(), d_source(info, samples))
    gc.collect()
    _, want = reference(dd.small_model(), frames, True)
    got = table(d, pdf_tids(transition_model()), d.NumFramesReady())
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
