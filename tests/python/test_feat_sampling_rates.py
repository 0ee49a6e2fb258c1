"""ComputeFeatures refuses sampling rates that no resampler can use."""
import math

import numpy as np
import pytest

from _zemba import feat, matrix
from _zemba.util import KaldiFatalError


@pytest.mark.parametrize("rate", [0.0, -16000.0, math.nan, math.inf, 3e9])
def test_compute_features_refuses_unusable_rates(rate):
    opts = feat.MfccOptions()
    opts.frame_opts.allow_upsample = True
    opts.frame_opts.allow_downsample = True
    wave = matrix.FloatVector(1600)
    wave.numpy()[:] = np.sin(np.arange(1600))
    out = matrix.FloatMatrix()
    with pytest.raises(KaldiFatalError, match="sampling rates must be in"):
        feat.Mfcc(opts).ComputeFeatures(wave, rate, 1.0, out)
    feat.Mfcc(opts).ComputeFeatures(wave, 8000.0, 1.0, out)
    assert out.NumRows() == 18


@pytest.mark.parametrize("rate", [math.inf, 3e9])
def test_online_features_refuse_unusable_rates(rate):
    opts = feat.MfccOptions()
    opts.frame_opts.allow_downsample = True
    online = feat.OnlineMfcc(opts)
    wave = matrix.FloatVector(1600)
    with pytest.raises(KaldiFatalError, match="sampling rates must be in"):
        online.AcceptWaveform(rate, wave)
