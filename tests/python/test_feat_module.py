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


def test_signatures_name_registered_option_classes():
    assert "MfccOptions" in feat.Mfcc.__init__.__doc__
    assert "_zemba.feat.FbankOptions" in feat.Fbank.__init__.__doc__
