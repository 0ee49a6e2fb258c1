"""Tree-statistics accumulation: options, info, AccumulateTreeStats,
accumulate_tree_stats and ReadPhoneMap."""
import struct

import pytest

from _zemba import hmm, matrix, tree, util

from hmm_data import model, path, write_with
from tree_build_data import golden_info, utterances


def test_options_defaults_and_info():
    opts = hmm.AccumulateTreeStatsOptions()
    assert opts.var_floor == struct.unpack("f", struct.pack("f", 0.01))[0]
    assert (opts.ci_phones_str, opts.phone_map_rxfilename) == ("", "")
    assert opts.collapse_pdf_classes is False
    assert (opts.context_width, opts.central_position) == (3, 1)
    opts.ci_phones_str = b"3:1:2"
    info = hmm.AccumulateTreeStatsInfo(opts)
    assert info.ci_phones == [1, 2, 3]
    got = info.ci_phones
    got.append(9)
    assert info.ci_phones == [1, 2, 3]
    info.ci_phones = (4, 5)
    assert info.ci_phones == [4, 5]
    assert info.phone_map == []


@pytest.mark.parametrize("field,value", [("central_position", 3),
                                         ("central_position", -1),
                                         ("ci_phones_str", "0:1"),
                                         ("ci_phones_str", "1:x"),
                                         ("phone_map_rxfilename", "/nonexistent")])
def test_info_refuses_bad_options(field, value):
    opts = hmm.AccumulateTreeStatsOptions()
    setattr(opts, field, value)
    with pytest.raises(util.KaldiFatalError):
        hmm.AccumulateTreeStatsInfo(opts)


def test_golden_treeacc_bytes(tmp_path):
    tm, info = model(), golden_info()
    stats = {}
    frames = 0
    for ali, feats in utterances():
        result = hmm.AccumulateTreeStats(tm, info, ali, feats, stats)
        stats = {tuple(tuple(p) for p in e): c for e, c in result}
        frames += feats.NumRows()
    assert frames == 1412
    assert len(stats) == 198
    listed = sorted([list(e), c] for e, c in stats.items())
    assert tree.SumNormalizer(listed) == 1412
    p = write_with(tmp_path, "treeacc", True,
                   lambda s, b: tree.WriteBuildTreeStats(s, b, listed))
    with open(p, "rb") as f, open(path("tree", "treeacc"), "rb") as g:
        assert f.read() == g.read()


def test_accumulate_returns_sorted_and_adds_in_place():
    tm, info = model(), golden_info()
    (ali1, f1), (ali2, f2) = utterances()[:2]
    first = hmm.accumulate_tree_stats(tm, info, ali1, f1)
    events = [e for e, _ in first]
    assert events == sorted(events)
    assert len(set(map(tuple, events))) == len(events)
    assert all(isinstance(c, tree.GaussClusterable) for _, c in first)
    before = {tuple(e): c.Normalizer() for e, c in first}
    given = {tuple(tuple(p) for p in e): c for e, c in first}
    second = hmm.AccumulateTreeStats(tm, info, ali2, f2, given)
    by_event = {tuple(tuple(p) for p in e): c for e, c in second}
    for key, c in given.items():
        assert by_event[key] is c
    assert sum(c.Normalizer() for _, c in second) == len(ali1) + len(ali2)
    assert any(c.Normalizer() > before[tuple(key)] for key, c in given.items())
    # The dict itself is unchanged.
    assert len(given) == len(first)


def test_empty_alignment_and_errors():
    tm, info = model(), golden_info()
    ali, feats = utterances()[0]
    assert hmm.accumulate_tree_stats(tm, info, [], matrix.FloatMatrix()) == []
    first = hmm.accumulate_tree_stats(tm, info, ali, feats)
    given = {tuple(tuple(p) for p in e): c for e, c in first}
    again = hmm.AccumulateTreeStats(tm, info, [], matrix.FloatMatrix(), given)
    assert [c for _, c in again] == [c for _, c in first]
    with pytest.raises(util.KaldiFatalError):
        hmm.accumulate_tree_stats(tm, info, ali, matrix.FloatMatrix(3, 39))
    cut = ali[:2]
    with pytest.raises(util.KaldiFatalError, match="alignment appears to be bad"):
        hmm.accumulate_tree_stats(tm, info, cut, matrix.FloatMatrix(2, 39))
    with pytest.raises(TypeError):
        hmm.AccumulateTreeStats(tm, info, ali, feats, {((0, 1),): None})
    with pytest.raises(TypeError):
        hmm.AccumulateTreeStats(tm, info, ali, feats, [])
    with pytest.raises(TypeError):
        hmm.accumulate_tree_stats(None, info, ali, feats)


def test_read_phone_map(tmp_path):
    p = tmp_path / "map"
    p.write_text("1 1\n3 2\n2 2\n")
    assert hmm.ReadPhoneMap(str(p)) == [-1, 1, 2, 2]
    p.write_text("1 2\n1 3\n")
    with pytest.raises(util.KaldiFatalError):
        hmm.ReadPhoneMap(str(p))
