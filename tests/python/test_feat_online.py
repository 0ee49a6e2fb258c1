import gc
import os
import wave

import numpy as np
import pytest

from _zemba import feat, matrix, util

if not hasattr(feat, "OnlineMfcc"):
    pytest.skip("online features not registered", allow_module_level=True)

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")


def read_wave(utt="spk01_0001"):
    with wave.open(os.path.join(DATA, "wav", utt + ".wav"), "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32)


def vector(values):
    v = matrix.FloatVector()
    v.from_numpy(np.asarray(values, dtype=np.float32))
    return v


def mfcc_opts():
    o = feat.MfccOptions()
    o.frame_opts.dither = 0.0
    return o


def read_all(f):
    out = np.zeros((f.NumFramesReady(), f.Dim()), dtype=np.float32)
    row = matrix.FloatVector(f.Dim())
    for t in range(out.shape[0]):
        f.GetFrame(t, row)
        out[t] = row.numpy()
    return out


def finished_mfcc(samples=None, chunk=1000):
    samples = read_wave() if samples is None else samples
    m = feat.OnlineMfcc(mfcc_opts())
    for start in range(0, len(samples), chunk):
        m.AcceptWaveform(16000.0, vector(samples[start:start + chunk]))
    m.InputFinished()
    return m


def test_class_hierarchy():
    for cls in (feat.OnlineMfcc, feat.OnlinePlp, feat.OnlineFbank):
        assert issubclass(cls, feat.OnlineBaseFeature)
    assert issubclass(feat.OnlineBaseFeature, feat.OnlineFeatureInterface)
    for cls in (feat.OnlineCmvn, feat.OnlineSpliceFrames, feat.OnlineTransform,
                feat.OnlineCacheFeature, feat.OnlineAppendFeature):
        assert issubclass(cls, feat.OnlineFeatureInterface)
    for cls in (feat.OnlineFeatureInterface, feat.OnlineBaseFeature):
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()


def test_online_mfcc_equals_offline():
    samples = read_wave()
    ref = feat.Mfcc(mfcc_opts()).compute(samples).numpy()
    for chunk in (160, 1000, len(samples)):
        m = finished_mfcc(samples, chunk)
        np.testing.assert_array_equal(read_all(m), ref)
        assert m.IsLastFrame(m.NumFramesReady() - 1)
        assert m.Dim() == 13
        assert m.FrameShiftInSeconds() == pytest.approx(0.01)


def test_options_by_keyword_and_copied():
    opts = mfcc_opts()
    a = feat.OnlineMfcc(opts=opts)
    opts.num_ceps = 5
    assert a.Dim() == 13
    assert feat.OnlinePlp(feat.PlpOptions()).Dim() == 13
    assert feat.OnlineFbank(feat.FbankOptions()).Dim() == 23


def test_positional_only_and_none():
    m = finished_mfcc()
    assert m.IsLastFrame(m.NumFramesReady() - 1)
    with pytest.raises(TypeError):
        m.IsLastFrame(frame=0)
    with pytest.raises(TypeError):
        m.GetFrame(0, None)
    with pytest.raises(TypeError):
        m.GetFrames([0], None)
    with pytest.raises(TypeError):
        feat.OnlineMfcc(mfcc_opts()).AcceptWaveform(16000.0, None)
    with pytest.raises(TypeError):
        feat.OnlineMfcc(None)
    empty = matrix.FloatMatrix()
    assert m.GetFrames([], empty) is None
    rows = matrix.FloatMatrix(2, 13)
    m.GetFrames([3, 1], rows)
    got = rows.numpy().copy()
    all_frames = read_all(m)
    np.testing.assert_array_equal(got, all_frames[[3, 1]])


def test_toolkit_errors():
    m = finished_mfcc()
    with pytest.raises(util.KaldiFatalError, match="AcceptWaveform called after InputFinished"):
        m.AcceptWaveform(16000.0, vector(read_wave()[:100]))
    with pytest.raises(util.KaldiFatalError):
        m.GetFrame(m.NumFramesReady(), matrix.FloatVector(13))
    with pytest.raises(util.KaldiFatalError):
        m.GetFrame(0, matrix.FloatVector(12))
    with pytest.raises(util.KaldiFatalError, match="Sampling frequency mismatch"):
        feat.OnlineMfcc(mfcc_opts()).AcceptWaveform(8000.0, vector(read_wave()[:1000]))


def test_cmvn_options():
    o = feat.OnlineCmvnOptions()
    assert (o.cmn_window, o.speaker_frames, o.global_frames, o.normalize_mean,
            o.normalize_variance, o.modulus, o.ring_buffer_size, o.skip_dims) == \
        (600, 600, 200, True, False, 20, 20, "")
    o.speaker_frames = 700
    o.modulus = 0
    assert o.Check() is None
    o.skip_dims = "13:14:15"
    assert o.skip_dims == "13:14:15"
    with pytest.raises(TypeError):
        o.cmn_window = "x"
    assert o.cmn_window == 600


def global_stats(dim=13, count=1000.0):
    stats = matrix.DoubleMatrix(2, dim + 1)
    a = np.zeros((2, dim + 1))
    a[0, :dim] = count * 3.0
    a[1, :dim] = count * 25.0
    a[0, dim] = count
    stats.from_numpy(a)
    return stats


def test_cmvn_state_and_source_lifetime():
    opts = feat.OnlineCmvnOptions()
    stats = global_stats()
    state = feat.OnlineCmvnState(stats)
    stats.from_numpy(np.zeros((2, 14)))  # the state keeps its own copy
    src = finished_mfcc()
    ref = read_all(src)
    a = feat.OnlineCmvn(opts, state, src)
    b = feat.OnlineCmvn(opts=opts, stat=state, src=src)
    np.testing.assert_array_equal(read_all(a), read_all(b))
    # Frame 0 is normalised with 200 global frames of mean 3 and itself.
    expected0 = ref[0] - (ref[0] + 200 * 3.0) / 201.0
    np.testing.assert_allclose(read_all(a)[0], expected0, rtol=1e-4, atol=1e-3)
    with pytest.raises(TypeError):
        feat.OnlineCmvn(src, opts)
    with pytest.raises(TypeError):
        feat.OnlineCmvn(opts, None)
    with pytest.raises(TypeError):
        feat.OnlineCmvn(opts, feat.OnlinePitchFeature(feat.PitchExtractionOptions()))
    del src
    gc.collect()
    assert read_all(a).shape == ref.shape  # the source is still alive

    out = feat.OnlineCmvnState()
    a.GetState(10, out)
    c = feat.OnlineCmvn(opts, out, finished_mfcc())
    assert c.NumFramesReady() == ref.shape[0]
    assert not np.allclose(read_all(c)[0], read_all(a)[0])
    copy = feat.OnlineCmvnState(out)
    d = feat.OnlineCmvn(opts, finished_mfcc())
    d.SetState(copy)
    np.testing.assert_array_equal(read_all(c), read_all(d))
    d.Freeze(5)
    with pytest.raises(util.KaldiFatalError):
        d.SetState(copy)
    bad = feat.OnlineCmvnOptions()
    bad.modulus = 0
    with pytest.raises(util.KaldiFatalError):
        feat.OnlineCmvn(bad, finished_mfcc())


def make_chain():
    m = finished_mfcc()
    cmvn = feat.OnlineCmvn(feat.OnlineCmvnOptions(), feat.OnlineCmvnState(global_stats()), m)
    splice = feat.OnlineSpliceFrames(feat.OnlineSpliceOptions(), cmvn)
    t = matrix.FloatMatrix(40, 13 * 9 + 1)
    t.from_numpy(np.random.RandomState(0).randn(40, 13 * 9 + 1).astype(np.float32))
    return feat.OnlineTransform(t, splice)


def test_chain_outlives_its_names():
    last = make_chain()
    gc.collect()
    out = read_all(last)
    assert out.shape == (finished_mfcc().NumFramesReady(), 40)
    assert np.isfinite(out).all()


def test_splice_transform_cache_append():
    o = feat.OnlineSpliceOptions()
    assert (o.left_context, o.right_context) == (4, 4)
    src = finished_mfcc()
    ref = read_all(src)
    o.left_context, o.right_context = 1, 2
    splice = feat.OnlineSpliceFrames(opts=o, src=src)
    o.left_context = 5
    assert splice.Dim() == 13 * 4
    got = read_all(splice)
    np.testing.assert_array_equal(got[10], np.concatenate(ref[9:13]))
    np.testing.assert_array_equal(got[0, :13], ref[0])

    t = matrix.FloatMatrix(2, 13)
    t.from_numpy(np.eye(2, 13, dtype=np.float32))
    lin = feat.OnlineTransform(t, src)
    np.testing.assert_allclose(read_all(lin), ref[:, :2], rtol=1e-6)
    with pytest.raises(TypeError):
        feat.OnlineTransform(transform=t, src=src)
    with pytest.raises(TypeError):
        feat.OnlineTransform(t, None)
    with pytest.raises(util.KaldiFatalError):
        feat.OnlineTransform(matrix.FloatMatrix(2, 5), src)

    cache = feat.OnlineCacheFeature(src=src)
    first = read_all(cache)
    cache.ClearCache()
    np.testing.assert_array_equal(read_all(cache), first)

    app = feat.OnlineAppendFeature(src1=src, src2=lin)
    swapped = feat.OnlineAppendFeature(lin, src)
    a, b = read_all(app), read_all(swapped)
    np.testing.assert_array_equal(a[:, :13], b[:, 2:])
    np.testing.assert_array_equal(a[:, 13:], b[:, :2])
    with pytest.raises(TypeError):
        feat.OnlineAppendFeature(src, None)
    shared = finished_mfcc()
    x, y = feat.OnlineAppendFeature(shared, shared), feat.OnlineCacheFeature(shared)
    del shared, x
    gc.collect()
    assert read_all(y).shape[1] == 13
