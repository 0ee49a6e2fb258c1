"""Objects of `feat` made by cls.__new__(cls) alone are refused, never used."""
import inspect
import pickle

import numpy as np
import pytest

from _zemba import feat, matrix

NO_VALUE = "the object holds no value"

CLASSES = [c for _, c in sorted(vars(feat).items()) if isinstance(c, type)]


def _self_only_methods(cls):
    for name, member in inspect.getmembers(cls):
        if name.startswith("_") or isinstance(member, property):
            continue
        first = (getattr(member, "__doc__", "") or "").split("\n")[0]
        if first.startswith(f"{name}(self: _zemba.feat.") and "," not in first:
            yield name


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_members_refuse_an_unconstructed_object(cls):
    obj = cls.__new__(cls)
    checked = 0
    for name, member in inspect.getmembers(cls):
        if isinstance(member, property):
            with pytest.raises(TypeError, match=NO_VALUE):
                getattr(obj, name)
            checked += 1
    for name in _self_only_methods(cls):
        with pytest.raises(TypeError, match=NO_VALUE):
            getattr(obj, name)()
        checked += 1
    assert checked > 0 or cls.__name__ in (
        "DeltaFeatures", "ShiftedDeltaFeatures", "OnlineCmvnState")


def test_unconstructed_objects_are_refused_as_arguments():
    src = feat.OnlineMfcc.__new__(feat.OnlineMfcc)
    with pytest.raises(TypeError, match=NO_VALUE):
        feat.OnlineCmvn(feat.OnlineCmvnOptions(), src)
    with pytest.raises(TypeError, match=NO_VALUE):
        feat.Mfcc(feat.MfccOptions.__new__(feat.MfccOptions))
    wave = feat.WaveData.__new__(feat.WaveData)
    for call in (feat.WaveData().CopyFrom, feat.WaveData().Swap):
        with pytest.raises(TypeError, match=NO_VALUE):
            call(wave)
    state = feat.OnlineCmvnState.__new__(feat.OnlineCmvnState)
    with pytest.raises(TypeError, match=NO_VALUE):
        feat.OnlineCmvnState(state)
    feats = matrix.FloatMatrix(5, 3)
    out = matrix.FloatMatrix(1, 9)
    deltas = feat.DeltaFeatures.__new__(feat.DeltaFeatures)
    with pytest.raises(TypeError, match=NO_VALUE):
        deltas.Process(feats, 0, out.Row(0))
    shifted = feat.ShiftedDeltaFeatures.__new__(feat.ShiftedDeltaFeatures)
    with pytest.raises(TypeError, match=NO_VALUE):
        shifted.Process(feats, 0, out.Row(0))


def test_unpickling_and_init_still_build_the_value():
    opts = feat.MfccOptions()
    opts.frame_opts.samp_freq = 8000
    copy = pickle.loads(pickle.dumps(opts))
    assert copy.frame_opts.samp_freq == 8000.0
    blank = feat.FrameExtractionOptions.__new__(feat.FrameExtractionOptions)
    blank.__init__()
    assert blank.window_type == "povey"
    fed = feat.OnlineFbank.__new__(feat.OnlineFbank)
    fed.__init__(feat.FbankOptions())
    samples = matrix.FloatVector(800)
    samples.numpy()[:] = 1.0
    fed.AcceptWaveform(16000.0, samples)
    assert fed.NumFramesReady() == 3
