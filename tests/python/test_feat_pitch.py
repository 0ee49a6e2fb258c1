import gc
import os
import pickle
import struct
import wave

import numpy as np
import pytest

from _zemba import feat, matrix, util

if not hasattr(feat, "PitchExtractionOptions"):
    pytest.skip("pitch bindings not registered", allow_module_level=True)

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")

PITCH_DEFAULTS = (16000.0, 10.0, 25.0, 0.0, 50.0, 400.0, 10.0, 0.10000000149011612,
                  1000.0, 4000.0, 0.004999999888241291, 7000.0, 1, 5, 0, 0, False,
                  500, False, True)
PROCESS_DEFAULTS = (2.0, 2.0, 0.0, 10.0, 0.004999999888241291, 75, 75, 2, 0, True,
                    True, True, False)


def read_wave(utt="spk01_0001"):
    with wave.open(os.path.join(DATA, "wav", utt + ".wav"), "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32)


def read_raw_pitch():
    """The toolkit's raw pitch archive: {key: (frames, 2) float32}."""
    ans = {}
    with open(os.path.join(DATA, "pitch", "pitch_raw_default.ark"), "rb") as f:
        data = f.read()
    pos = 0
    while pos < len(data):
        space = data.index(b" ", pos)
        key = data[pos:space].decode()
        assert data[space + 1:space + 7] == b"\0BFM \4"
        rows, = struct.unpack("<i", data[space + 7:space + 11])
        cols, = struct.unpack("<i", data[space + 12:space + 16])
        start = space + 16
        ans[key] = np.frombuffer(data[start:start + 4 * rows * cols],
                                 dtype="<f4").reshape(rows, cols)
        pos = start + 4 * rows * cols
    return ans


def vector(values):
    v = matrix.FloatVector()
    v.from_numpy(np.asarray(values, dtype=np.float32))
    return v


def as_matrix(values):
    m = matrix.FloatMatrix()
    m.from_numpy(np.ascontiguousarray(values, dtype=np.float32))
    return m


def test_option_defaults_and_pickling():
    p, q = feat.PitchExtractionOptions(), feat.ProcessPitchOptions()
    assert p.__getstate__() == PITCH_DEFAULTS
    assert q.__getstate__() == PROCESS_DEFAULTS
    assert p.NccfWindowSize() == 100 and p.NccfWindowShift() == 40
    assert feat.PitchExtractionOptions.frame_shift_ms.__doc__ == "Frame shift in milliseconds"
    assert feat.PitchExtractionOptions.frame_length_ms.__doc__ == "Frame length in milliseconds"
    assert feat.PitchExtractionOptions.NccfWindowSize.__doc__.startswith(
        "NccfWindowSize(self: _zemba.feat.PitchExtractionOptions) -> int\n\n"
        "Returns the window-size in samples, after resampling.")
    p.min_f0, p.frames_per_chunk, p.snip_edges = 60, 10, False
    q.delay, q.add_raw_log_pitch = 3, True
    for obj in (p, q):
        back = pickle.loads(pickle.dumps(obj))
        assert back.__getstate__() == obj.__getstate__()
    p.soft_min_f0 = 100.0  # stored as is
    assert p.soft_min_f0 == 100.0
    for cls, n in ((feat.PitchExtractionOptions, 20), (feat.ProcessPitchOptions, 13)):
        fresh = cls.__new__(cls)
        for size in (n - 1, n + 1):
            with pytest.raises(RuntimeError, match="Invalid state!"):
                fresh.__setstate__(tuple([0] * size))
        with pytest.raises(TypeError):
            fresh.__setstate__(list(cls().__getstate__()))
    fresh = feat.ProcessPitchOptions.__new__(feat.ProcessPitchOptions)
    state = list(PROCESS_DEFAULTS)
    state[5] = 1.5  # a float for an int field
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type"):
        fresh.__setstate__(tuple(state))


def test_compute_pitch_shapes_and_conversions():
    samples = read_wave()
    p, q = feat.PitchExtractionOptions(), feat.ProcessPitchOptions()
    out = feat.compute_pitch(samples, p, q)
    assert isinstance(out, matrix.FloatMatrix)
    ref = out.numpy().copy()
    assert ref.shape[1] == 3
    q.add_raw_log_pitch = True
    assert feat.compute_pitch(samples, p, q).numpy().shape[1] == 4
    only = feat.ProcessPitchOptions()
    only.add_normalized_log_pitch = only.add_delta_pitch = False
    assert feat.compute_pitch(samples, p, only).numpy().shape[1] == 1
    q = feat.ProcessPitchOptions()
    q.delta_pitch_noise_stddev = 0.0
    quiet = feat.compute_pitch(samples, p, q).numpy().copy()
    for form in (samples.astype(np.float64), [float(x) for x in samples]):
        np.testing.assert_array_equal(feat.compute_pitch(form, p, q).numpy(), quiet)
    np.testing.assert_array_equal(
        feat.compute_pitch(np.repeat(samples, 2)[::2], p, q).numpy(), quiet)
    with pytest.raises(ValueError, match="array has incorrect number of dimensions: 2; expected 1"):
        feat.compute_pitch(samples.reshape(2, -1), p, q)
    with pytest.raises(TypeError):
        feat.compute_pitch(None, p, q)
    out = matrix.FloatMatrix()
    feat.ComputeAndProcessKaldiPitch(p, q, vector(samples), out)
    np.testing.assert_array_equal(out.numpy(), quiet)


def test_waves_too_short_for_a_frame_give_empty_matrices():
    p, q = feat.PitchExtractionOptions(), feat.ProcessPitchOptions()
    short = np.zeros(100, dtype=np.float32)
    assert feat.compute_pitch(short, p, q).numpy().shape == (0, 0)
    for fn, args in ((feat.ComputeKaldiPitch, (p,)),
                     (feat.ComputeAndProcessKaldiPitch, (p, q))):
        out = matrix.FloatMatrix()
        fn(*args, vector(short), out)
        assert out.numpy().shape == (0, 0)


def test_raw_pitch_against_toolkit():
    ref = read_raw_pitch()
    p = feat.PitchExtractionOptions()
    for utt in ("spk01_0001", "spk02_0003"):
        out = matrix.FloatMatrix()
        feat.ComputeKaldiPitch(p, vector(read_wave(utt)), out)
        got = out.numpy().copy()
        assert got.shape == ref[utt].shape
        np.testing.assert_allclose(got[:, 0], ref[utt][:, 0], atol=1e-3)
        steps = np.abs(np.log(got[:, 1] / ref[utt][:, 1])) / np.log(1.005)
        assert (steps < 0.5).all()
        processed = matrix.FloatMatrix()
        feat.ProcessPitch(feat.ProcessPitchOptions(), out, processed)
        assert processed.numpy().shape == (got.shape[0], 3)


def test_output_with_views_is_not_reallocated():
    out = matrix.FloatMatrix(2, 2)
    view = out.numpy()
    with pytest.raises(BufferError):
        feat.ComputeKaldiPitch(feat.PitchExtractionOptions(), vector(read_wave()), out)
    del view


def test_online_classes():
    p = feat.PitchExtractionOptions()
    pitch = feat.OnlinePitchFeature(opts=p)
    assert not isinstance(pitch, feat.OnlineFeatureInterface)
    assert pitch.Dim() == 2 and pitch.FrameShiftInSeconds() == pytest.approx(0.01)
    samples = read_wave()
    pitch.AcceptWaveform(sampling_rate=16000.0, waveform=vector(samples))
    pitch.InputFinished()
    n = pitch.NumFramesReady()
    assert pitch.IsLastFrame(frame=n - 1)
    frame = matrix.FloatVector(2)
    pitch.GetFrame(frame=0, feat=frame)
    assert 50.0 <= frame.numpy()[1] <= 400.0
    with pytest.raises(TypeError):
        pitch.GetFrame(0, None)
    with pytest.raises(util.KaldiFatalError):
        pitch.GetFrame(n, frame)
    bad = feat.PitchExtractionOptions()
    bad.min_f0 = 0.0
    with pytest.raises(util.KaldiFatalError, match="min_f0"):
        feat.OnlinePitchFeature(bad)
    with pytest.raises(TypeError):
        feat.OnlineProcessPitch(feat.ProcessPitchOptions(), pitch)
    with pytest.raises(TypeError):
        feat.OnlineProcessPitch(feat.ProcessPitchOptions(), None)
    mfcc = finished_mfcc(samples)
    with pytest.raises(util.KaldiFatalError, match="dimension 2"):
        feat.OnlineProcessPitch(feat.ProcessPitchOptions(), mfcc)


def finished_mfcc(samples):
    o = feat.MfccOptions()
    o.frame_opts.dither = 0.0
    m = feat.OnlineMfcc(o)
    m.AcceptWaveform(16000.0, vector(samples))
    m.InputFinished()
    return m


def constant_pitch_processor(q, nccf, pitch_hz):
    # Frames (nccf, pitch_hz) from an affine transform of MFCC frames; only
    # the processor is returned, and it keeps its source alive.
    t = np.zeros((2, 14), dtype=np.float32)
    t[:, 13] = (nccf, pitch_hz)
    transform = feat.OnlineTransform(as_matrix(t), finished_mfcc(read_wave()))
    return feat.OnlineProcessPitch(opts=q, src=transform)


def test_online_process_pitch_over_a_source():
    q = feat.ProcessPitchOptions()
    q.delta_pitch_noise_stddev = 0.0
    q.add_raw_log_pitch = True
    proc = constant_pitch_processor(q, 0.5, 120.0)
    gc.collect()
    assert isinstance(proc, feat.OnlineFeatureInterface)
    n = proc.NumFramesReady()
    assert proc.Dim() == 4 and proc.IsLastFrame(n - 1)
    assert proc.FrameShiftInSeconds() == pytest.approx(0.01)
    expected = matrix.FloatMatrix()
    feat.ProcessPitch(q, as_matrix(np.tile([0.5, 120.0], (n, 1))), expected)
    ref = expected.numpy().copy()
    row = matrix.FloatVector(4)
    for t in (0, n // 2, n - 1):
        proc.GetFrame(t, row)
        np.testing.assert_array_equal(row.numpy(), ref[t])
    np.testing.assert_allclose(ref[:, 3], np.log(120.0), rtol=1e-6)
    rows = matrix.FloatMatrix(2, 4)
    proc.GetFrames([0, n - 1], rows)
    np.testing.assert_array_equal(rows.numpy(), ref[[0, n - 1]])
    with pytest.raises(TypeError):
        proc.GetFrame(0, None)
    with pytest.raises(util.KaldiFatalError):
        proc.GetFrame(n, row)
