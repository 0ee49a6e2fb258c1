import copy
import pickle

import numpy as np
import pytest

from _zemba import feat

FRAME_DEFAULTS = [
    ("samp_freq", 16000.0), ("frame_shift_ms", 10.0),
    ("frame_length_ms", 25.0), ("dither", 1.0),
    ("preemph_coeff", 0.9700000286102295), ("remove_dc_offset", True),
    ("window_type", "povey"), ("round_to_power_of_two", True),
    ("blackman_coeff", 0.41999998688697815), ("snip_edges", True),
    ("allow_downsample", False), ("allow_upsample", False),
    ("max_feature_vectors", -1),
]
MEL_DEFAULTS = [("low_freq", 20.0), ("high_freq", 0.0), ("vtln_low", 100.0),
                ("vtln_high", -500.0), ("debug_mel", False),
                ("htk_mode", False)]
MFCC_DEFAULTS = [("num_ceps", 13), ("use_energy", True), ("energy_floor", 0.0),
                 ("raw_energy", True), ("cepstral_lifter", 22.0),
                 ("htk_compat", False)]
PLP_DEFAULTS = [("lpc_order", 12), ("num_ceps", 13), ("use_energy", True),
                ("energy_floor", 0.0), ("raw_energy", True),
                ("compress_factor", 0.3333300054073334),
                ("cepstral_lifter", 22), ("cepstral_scale", 1.0),
                ("htk_compat", False)]
FBANK_DEFAULTS = [("use_energy", False), ("energy_floor", 0.0),
                  ("raw_energy", True), ("use_log_fbank", True),
                  ("use_power", True), ("htk_compat", False)]


def flat_state(obj):
    out = []
    for v in obj.__getstate__():
        out.extend(flat_state(v) if hasattr(v, "__getstate__") and
                   not isinstance(v, (int, float, str, bool)) else [v])
    return out


def check_defaults(obj, table):
    for name, value in table:
        got = getattr(obj, name)
        assert got == value and type(got) is type(value), name


def test_frame_extraction_defaults_and_state():
    o = feat.FrameExtractionOptions()
    check_defaults(o, FRAME_DEFAULTS)
    state = o.__getstate__()
    assert state == tuple(v for _, v in FRAME_DEFAULTS)
    assert state[6] == "povey"


def test_mel_banks_constructor():
    with pytest.raises(TypeError):
        feat.MelBanksOptions()
    with pytest.raises(TypeError):
        feat.MelBanksOptions(num_bins=40)
    o = feat.MelBanksOptions(40)
    assert o.num_bins == 40
    check_defaults(o, MEL_DEFAULTS)
    assert o.__getstate__() == (40,) + tuple(v for _, v in MEL_DEFAULTS)


@pytest.mark.parametrize("cls, table", [
    (feat.MfccOptions, MFCC_DEFAULTS), (feat.PlpOptions, PLP_DEFAULTS),
    (feat.FbankOptions, FBANK_DEFAULTS)])
def test_feature_option_defaults(cls, table):
    o = cls()
    check_defaults(o, table)
    check_defaults(o.frame_opts, FRAME_DEFAULTS)
    assert o.mel_opts.num_bins == 23
    check_defaults(o.mel_opts, MEL_DEFAULTS)


def test_property_conversions():
    o = feat.FrameExtractionOptions()
    o.samp_freq = 8000
    assert o.samp_freq == 8000.0 and type(o.samp_freq) is float
    o.dither = 0.1
    assert o.dither == np.float32(0.1)
    for bad in (2.0, 2147483648, "3"):
        with pytest.raises(TypeError):
            o.max_feature_vectors = bad
    assert o.max_feature_vectors == -1
    o.max_feature_vectors = np.int64(7)
    assert o.max_feature_vectors == 7
    o.snip_edges = 0
    assert o.snip_edges is False
    o.snip_edges = np.bool_(True)
    assert o.snip_edges is True
    o.window_type = b"hamming"
    assert o.window_type == "hamming"
    o.window_type = "hanning"
    assert o.window_type == "hanning"
    o.window_type = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        o.window_type
    with pytest.raises(UnicodeDecodeError):
        o.__getstate__()
    p = feat.PlpOptions()
    with pytest.raises(TypeError):
        p.cepstral_lifter = 22.5
    m = feat.MfccOptions()
    m.cepstral_lifter = 22.5
    assert m.cepstral_lifter == 22.5


def test_nested_records_are_views_and_assignment_copies():
    m = feat.MfccOptions()
    fo = m.frame_opts
    fo.samp_freq = 8000
    assert m.frame_opts.samp_freq == 8000.0
    separate = feat.FrameExtractionOptions()
    separate.dither = 0.0
    m.frame_opts = separate
    separate.dither = 5.0
    assert m.frame_opts.dither == 0.0
    with pytest.raises(TypeError):
        m.frame_opts = feat.MelBanksOptions(23)
    mel = feat.FbankOptions().mel_opts  # owner dropped at once
    mel.num_bins = 40
    assert mel.num_bins == 40
    del m
    # The earlier view shows the record inside the (still alive) owner.
    assert fo.dither == 0.0 and fo.samp_freq == 16000.0


@pytest.mark.parametrize("make", [
    lambda: feat.FrameExtractionOptions(), lambda: feat.MelBanksOptions(31),
    lambda: feat.MfccOptions()])
def test_pickle_and_deepcopy_round_trip(make):
    o = make()
    if isinstance(o, feat.MfccOptions):
        o.frame_opts.window_type = "hamming"
        o.mel_opts.low_freq = 64
        o.num_ceps = 20
        o.cepstral_lifter = 0.0
    elif isinstance(o, feat.FrameExtractionOptions):
        o.window_type = "blackman"
        o.max_feature_vectors = 5
    else:
        o.htk_mode = True
    for clone in (pickle.loads(pickle.dumps(o)), copy.deepcopy(o)):
        assert clone is not o
        assert flat_state(clone) == flat_state(o)


def test_mfcc_state_nests_independent_copies():
    o = feat.MfccOptions()
    state = o.__getstate__()
    assert len(state) == 8
    assert isinstance(state[0], feat.FrameExtractionOptions)
    assert isinstance(state[1], feat.MelBanksOptions)
    state[0].samp_freq = 1.0
    state[1].num_bins = 3
    assert o.frame_opts.samp_freq == 16000.0
    assert o.mel_opts.num_bins == 23


def fresh(cls):
    return cls.__new__(cls)


@pytest.mark.parametrize("cls, size", [
    (feat.FrameExtractionOptions, 13), (feat.MelBanksOptions, 7),
    (feat.MfccOptions, 8)])
def test_bad_states(cls, size):
    for n in (size - 1, size + 1):
        with pytest.raises(RuntimeError, match="^Invalid state!$"):
            fresh(cls).__setstate__(tuple(range(n)))
    with pytest.raises(TypeError):
        fresh(cls).__setstate__([0] * size)


def test_state_elements_that_do_not_convert():
    good = feat.MfccOptions().__getstate__()
    bad = (tuple(good[0].__getstate__()),) + good[1:]
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        fresh(feat.MfccOptions).__setstate__(bad)
    state = list(feat.FrameExtractionOptions().__getstate__())
    state[12] = 2.0  # a float for the int field
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        fresh(feat.FrameExtractionOptions).__setstate__(tuple(state))
    state = list(feat.FrameExtractionOptions().__getstate__())
    state[0] = 8000  # an int for a float field is fine
    o = fresh(feat.FrameExtractionOptions)
    o.__setstate__(tuple(state))
    assert o.samp_freq == 8000.0


@pytest.mark.parametrize("cls", [feat.PlpOptions, feat.FbankOptions])
def test_plp_and_fbank_options_do_not_pickle(cls):
    with pytest.raises(TypeError):
        pickle.dumps(cls())
    with pytest.raises(TypeError):
        copy.copy(cls())
