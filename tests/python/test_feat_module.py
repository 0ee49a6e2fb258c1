import sys

import _zemba
from _zemba import feat


def test_submodule_identity():
    assert feat.__name__ == "_zemba.feat"
    assert feat.__doc__ == "feat pybind for Kaldi"
    assert sys.modules["_zemba.feat"] is feat
    import _zemba.feat as again
    assert again is feat
    assert _zemba.feat is feat


def test_wave_sample_max_is_a_float():
    assert type(feat.kWaveSampleMax) is float
    assert feat.kWaveSampleMax == 32768.0


def test_registration_order_of_the_option_and_computer_classes():
    names = [n for n in feat.__dict__ if not n.startswith("__")]
    expected = ["FrameExtractionOptions", "MelBanksOptions", "MfccOptions",
                "PlpOptions", "FbankOptions", "Mfcc", "Plp", "Fbank"]
    positions = [names.index(n) for n in expected]
    assert positions == sorted(positions)
    assert names.index("Fbank") < names.index("kWaveSampleMax")


def test_registration_order_of_the_rest():
    names = [n for n in feat.__dict__ if not n.startswith("__")]
    expected = [
        "kWaveSampleMax", "WaveInfo", "WaveData", "SequentialWaveReader",
        "SequentialWaveInfoReader", "RandomAccessWaveReader",
        "RandomAccessWaveInfoReader", "ComputePowerSpectrum",
        "DeltaFeaturesOptions", "DeltaFeatures", "ShiftedDeltaFeaturesOptions",
        "ShiftedDeltaFeatures", "ComputeDeltas", "compute_deltas",
        "ComputeShiftedDeltas", "SpliceFrames", "splice_frames",
        "ReverseFrames", "InitIdftBases", "paste_feats",
        "SlidingWindowCmnOptions", "SlidingWindowCmn", "sliding_window_cmn",
        "ConvolveSignals", "FFTbasedConvolveSignals",
        "FFTbasedBlockConvolveSignals", "select_voiced_frames",
        "subsample_feats"]
    positions = [names.index(n) for n in expected]
    assert positions == sorted(positions)
    assert names[-2:] == ["select_voiced_frames", "subsample_feats"]
    # The online features come before the wave classes, pitch after the
    # wave tables and before the deltas.
    for online in ("OnlineFeatureInterface", "OnlineAppendFeature"):
        if online in names:
            assert names.index(online) < names.index("kWaveSampleMax")
    for pitch in ("PitchExtractionOptions", "compute_pitch"):
        if pitch in names:
            assert (names.index("RandomAccessWaveInfoReader")
                    < names.index(pitch) < names.index("ComputePowerSpectrum"))


def test_signatures_name_registered_option_classes():
    assert "MfccOptions" in feat.Mfcc.__init__.__doc__
    assert "_zemba.feat.FbankOptions" in feat.Fbank.__init__.__doc__
