"""The update-flag enumerations and functions of gmm."""
import pickle

import pytest

from _zemba import gmm, matrix, util

ENUMS = [
    ("GmmUpdateFlags", [("kGmmMeans", 1), ("kGmmVariances", 2), ("kGmmWeights", 4),
                        ("kGmmTransitions", 8), ("kGmmAll", 15)]),
    ("SgmmUpdateFlags", [("kSgmmPhoneVectors", 1), ("kSgmmPhoneProjections", 2),
                         ("kSgmmPhoneWeightProjections", 4),
                         ("kSgmmCovarianceMatrix", 8), ("kSgmmSubstateWeights", 16),
                         ("kSgmmSpeakerProjections", 32), ("kSgmmTransitions", 64),
                         ("kSgmmSpeakerWeightProjections", 128), ("kSgmmAll", 255)]),
    ("SgmmWriteFlags", [("kSgmmGlobalParams", 1), ("kSgmmStateParams", 2),
                        ("kSgmmNormalizers", 4), ("kSgmmBackgroundGmms", 8),
                        ("kSgmmWriteAll", 15)]),
]


@pytest.mark.parametrize("enum_name, members", ENUMS)
def test_enumerations(enum_name, members):
    enum = getattr(gmm, enum_name)
    assert [(k, int(v)) for k, v in enum.__members__.items()] == members
    for name, value in members:
        member = getattr(enum, name)
        assert getattr(gmm, name) is member
        assert member.name == name and member.value == value
        assert int(member) == value and member == value
        assert enum(value) == member
        assert pickle.loads(pickle.dumps(member)) == member
    with pytest.raises(TypeError):
        enum(1) | enum(2)


@pytest.mark.parametrize("text, flags", [
    ("mvwt", 15), ("a", 15), ("m", 1), ("v", 2), ("w", 4), ("t", 8), ("mw", 5),
    ("", 0)])
def test_string_to_flags(text, flags):
    assert gmm.StringToGmmFlags(text) == flags
    if text not in ("a",):
        assert gmm.StringToGmmFlags(gmm.GmmFlagsToString(flags)) == flags


def test_flags_to_string_and_augment():
    assert gmm.GmmFlagsToString(15) == "mvwt"
    assert gmm.GmmFlagsToString(gmm.kGmmAll) == "mvwt"
    assert gmm.AugmentGmmFlags(gmm.kGmmVariances) & int(gmm.kGmmMeans)
    # Means bring weights; weights are added to empty flags.
    assert gmm.AugmentGmmFlags(1) == 5
    assert gmm.AugmentGmmFlags(0) == 4
    assert gmm.AugmentGmmFlags(f=2) == gmm.AugmentGmmFlags(flags=2) == 7


def test_flag_errors():
    with pytest.raises(util.KaldiFatalError):
        gmm.StringToGmmFlags("mx")
    with pytest.raises(util.KaldiFatalError):
        gmm.AugmentGmmFlags(16)
    for bad in (65536, -1, 1.0, "m"):
        with pytest.raises(TypeError):
            gmm.GmmFlagsToString(bad)
    with pytest.raises(TypeError):
        gmm.StringToGmmFlags(5)


def test_split_targets():
    occs = matrix.FloatVector(3)
    for i, x in enumerate([100.0, 400.0, 1000.0]):
        occs[i] = x
    targets = gmm.GetSplitTargets(occs, 20, 1.0, 1.0)
    assert isinstance(targets, list) and len(targets) == 3
    assert all(isinstance(t, int) and t >= 1 for t in targets)
    assert targets == sorted(targets) and sum(targets) == 20
    # A state is split only while each component keeps more than min_count.
    assert gmm.GetSplitTargets(occs, 1000, 1.0, 100.0) == [1, 3, 9]
