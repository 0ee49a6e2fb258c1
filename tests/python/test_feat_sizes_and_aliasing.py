"""Spliced dimensions that overflow, and pitch processing in place."""
import numpy as np
import pytest

from _zemba import feat, matrix
from _zemba.util import KaldiFatalError


def _vector(values):
    v = matrix.FloatVector(len(values))
    v.numpy()[:] = values
    return v


def _mfcc_source():
    src = feat.OnlineMfcc(feat.MfccOptions())
    rng = np.random.default_rng(3)
    src.AcceptWaveform(16000.0, _vector(rng.uniform(-100, 100, 8000)))
    return src


@pytest.mark.parametrize(
    "left, right",
    [(330382099, 0), (2**30, 2**30), (0, 2**31 - 1), (165191049, 165191050)])
def test_splice_refuses_a_dimension_that_does_not_fit(left, right):
    opts = feat.OnlineSpliceOptions()
    opts.left_context, opts.right_context = left, right
    with pytest.raises(KaldiFatalError, match="exceed the largest feature"):
        feat.OnlineSpliceFrames(opts, _mfcc_source())


def test_wide_splice_that_fits_still_works():
    opts = feat.OnlineSpliceOptions()
    opts.left_context, opts.right_context = 1000, 1000
    src = _mfcc_source()
    src.InputFinished()
    splice = feat.OnlineSpliceFrames(opts=opts, src=src)
    assert splice.Dim() == 13 * 2001
    assert splice.NumFramesReady() == src.NumFramesReady()
    splice.GetFrame(0, matrix.FloatVector(splice.Dim()))


def test_process_pitch_with_output_as_input():
    t = np.arange(16000)
    wave = _vector(np.sin(2 * np.pi * 200 * t / 16000) * 1000)
    raw = matrix.FloatMatrix()
    feat.ComputeKaldiPitch(feat.PitchExtractionOptions(), wave, raw)
    opts = feat.ProcessPitchOptions()
    opts.delta_pitch_noise_stddev = 0.0
    expected = matrix.FloatMatrix()
    feat.ProcessPitch(opts, raw, expected)
    feat.ProcessPitch(opts, raw, raw)
    assert (raw.NumRows(), raw.NumCols()) == (expected.NumRows(), 3)
    np.testing.assert_array_equal(raw.numpy(), expected.numpy())
