"""Minimum Bayes risk decoding and sentence-level confidence."""
import math

import pytest

from _zemba import fstext, lat, util
from testkit import path

LW, CLW = fstext.LatticeWeight, fstext.CompactLatticeWeight
ACOUSTIC_SCALE = 0.083333


def scaled_lattices():
    reader = lat.SequentialCompactLatticeReader(
        "ark:" + path("fst", "mono_lat.ark"))
    out = []
    while not reader.Done():
        clat = lat.CompactLattice(reader.Value())
        clat.ScaleLattice(acoustic_scale=ACOUSTIC_SCALE)
        out.append((reader.Key(), clat))
        reader.Next()
    return out


def golden_words():
    with open(path("lat", "mono_mbr_words.txt")) as f:
        return {k: [int(w) for w in ws]
                for k, *ws in (line.split() for line in f if line.strip())}


def linear(words, costs, frames=2):
    """A compact lattice of one path: word i over `frames` frames."""
    clat = lat.CompactLattice()
    s = clat.AddState()
    clat.SetStart(s)
    for w, c in zip(words, costs):
        t = clat.AddState()
        clat.AddArc(s, lat.CompactLatticeArc(w, w, CLW(LW(c, 0), [1] * frames),
                                             t))
        s = t
    clat.SetFinal(s, CLW(LW(0, 0), []))
    return clat


def two_paths(p):
    """Words [5, 6] or [5, 7] with posteriors p and 1 - p."""
    clat = lat.CompactLattice()
    s0, s1, s2 = clat.AddState(), clat.AddState(), clat.AddState()
    clat.SetStart(s0)
    clat.AddArc(s0, lat.CompactLatticeArc(5, 5, CLW(LW(0, 0), [1, 1]), s1))
    clat.AddArc(s1, lat.CompactLatticeArc(6, 6, CLW(LW(-math.log(p), 0),
                                                    [1, 1, 1]), s2))
    clat.AddArc(s1, lat.CompactLatticeArc(7, 7, CLW(LW(-math.log(1 - p), 0),
                                                    [1, 1, 1]), s2))
    clat.SetFinal(s2, CLW(LW(0, 0), []))
    return clat


def test_mbr_matches_the_toolkit():
    words = golden_words()
    risks = {"spk01_0001": 0.01028255, "spk01_0002": 0.04055208}
    for key, clat in scaled_lattices():
        mbr = lat.MinimumBayesRisk(clat)
        assert mbr.GetOneBest() == words[key]
        assert mbr.GetBayesRisk() == pytest.approx(risks.get(key, 0.0),
                                                   rel=1e-4, abs=1e-7)
        stats = mbr.GetSausageStats()
        if key == "spk01_0001":
            assert stats[2] == [(0, pytest.approx(0.9897174, rel=1e-4)),
                                (7, pytest.approx(0.01028255, rel=1e-4))]
            others = [b for i, b in enumerate(stats) if i != 2]
            assert all(len(b) == 1 and b[0][1] == pytest.approx(1.0)
                       for b in others)
        # The same with the options given, and results that are copies.
        again = lat.MinimumBayesRisk(clat, opts=lat.MinimumBayesRiskOptions())
        assert again.GetOneBest() == mbr.GetOneBest()
        a = mbr.GetSausageStats()
        a.clear()
        assert mbr.GetSausageStats() == stats


def test_one_path_gives_itself_with_certainty():
    clat = linear([4, 9, 3], [0.5, 0.25, 1.0], frames=3)
    mbr = lat.MinimumBayesRisk(clat)
    del clat
    assert mbr.GetOneBest() == [4, 9, 3]
    assert mbr.GetOneBestConfidences() == pytest.approx([1.0] * 3)
    assert mbr.GetBayesRisk() == pytest.approx(0.0, abs=1e-9)
    assert mbr.GetOneBestTimes() == [(0, 3), (3, 6), (6, 9)]


@pytest.mark.parametrize("p", [0.7, 0.9])
def test_two_paths_give_the_likelier_word(p):
    mbr = lat.MinimumBayesRisk(two_paths(p))
    assert mbr.GetOneBest() == [5, 6]
    assert mbr.GetOneBestConfidences() == pytest.approx([1.0, p], rel=1e-5)
    assert mbr.GetBayesRisk() == pytest.approx(1 - p, rel=1e-4)
    # MAP decoding starting from the other word keeps it, with its
    # statistics.
    opts = lat.MinimumBayesRiskOptions()
    opts.decode_mbr = False
    kept = lat.MinimumBayesRisk(two_paths(p), [5, 7], opts)
    assert kept.GetOneBest() == [5, 7]
    assert kept.GetOneBestConfidences() == pytest.approx([1.0, 1 - p],
                                                         rel=1e-5)


def test_overloads_options_and_refusals():
    clat = two_paths(0.8)
    o = lat.MinimumBayesRiskOptions()
    assert (o.decode_mbr, o.print_silence) == (True, False)
    o.decode_mbr, o.print_silence = False, True
    assert (o.decode_mbr, o.print_silence) == (False, True)
    with pytest.raises(TypeError):
        o.decode_mbr = "yes"
    # With print_silence the <eps> bins stay in the one-best.
    o = lat.MinimumBayesRiskOptions()
    o.print_silence = True
    assert lat.MinimumBayesRisk(clat, opts=o).GetOneBest() == [0, 5, 0, 6, 0]
    assert lat.MinimumBayesRisk(clat, []).GetOneBest() == [5, 6]
    third = lat.MinimumBayesRisk(clat, [3, 7], [(0.0, 0.5), (0.5, 1.2)])
    assert third.GetOneBest() == [5, 6]
    for args, kw in [((clat, [3, 7], [(0.0, 0.5, 1.0)]), {}),
                     ((None,), {}), ((clat,), {"opts": None}),
                     ((lat.Lattice(),), {})]:
        with pytest.raises(TypeError):
            lat.MinimumBayesRisk(*args, **kw)


def test_bad_lattices_raise():
    with pytest.raises(util.KaldiFatalError, match="no start state"):
        lat.MinimumBayesRisk(lat.CompactLattice())
    cyclic = linear([4], [0.0])
    cyclic.AddArc(1, lat.CompactLatticeArc(4, 4, CLW(LW(1, 0), [1]), 0))
    with pytest.raises(util.KaldiFatalError, match="Cycles detected"):
        lat.MinimumBayesRisk(cyclic)
    # Two paths to one state with different lengths: inconsistent times.
    bad = lat.CompactLattice()
    s0, s1, s2 = bad.AddState(), bad.AddState(), bad.AddState()
    bad.SetStart(s0)
    bad.AddArc(s0, lat.CompactLatticeArc(4, 4, CLW(LW(0, 0), [1, 1]), s1))
    bad.AddArc(s0, lat.CompactLatticeArc(5, 5, CLW(LW(0, 0), [1]), s2))
    bad.AddArc(s2, lat.CompactLatticeArc(6, 6, CLW(LW(0, 0), [1, 1]), s1))
    bad.SetFinal(s1, CLW(LW(0, 0), []))
    with pytest.raises(util.KaldiFatalError):
        lat.MinimumBayesRisk(bad)


def test_sentence_confidence_matches_the_toolkit():
    got = [lat.SentenceLevelConfidence(c) for _, c in scaled_lattices()]
    assert [g[0] for g in got[:2]] == pytest.approx([4.566895, 3.559937],
                                                    rel=1e-4)
    assert [g[0] for g in got[2:]] == [math.inf] * 4
    assert [g[1] for g in got] == [2, 2, 1, 1, 1, 1]
    assert all(g[3] == [] for g in got[2:])


def test_sentence_confidence_of_state_level_lattices():
    # The raw lattices, scaled alike, give the confidences of the
    # determinized ones.
    reader = lat.SequentialLatticeReader(
        "ark:" + path("lat", "mono_lat_raw.txt"))
    got = []
    while not reader.Done():
        raw = lat.Lattice(reader.Value())
        raw.ScaleLattice(acoustic_scale=ACOUSTIC_SCALE)
        got.append(lat.SentenceLevelConfidence(raw))
        reader.Next()
    assert [g[0] for g in got[:2]] == pytest.approx([4.566895, 3.559937],
                                                    rel=1e-4)
    assert [g[0] for g in got[2:]] == [math.inf] * 4
    for (_, clat), g in zip(scaled_lattices(), got):
        assert lat.SentenceLevelConfidence(clat)[1:] == g[1:]
    assert lat.SentenceLevelConfidence(lat.Lattice()) == (0.0, 0, [], [])


def test_sentence_confidence_small_cases():
    assert lat.SentenceLevelConfidence(lat.CompactLattice()) == \
        (0.0, 0, [], [])
    c, n, best, second = lat.SentenceLevelConfidence(
        linear([4, 9], [0.5, 0.25]))
    assert (c, n, best, second) == (math.inf, 1, [4, 9], [])
    c, n, best, second = lat.SentenceLevelConfidence(two_paths(0.8))
    assert n == 2 and best == [5, 6] and second == [5, 7]
    assert c == pytest.approx(math.log(0.8 / 0.2), rel=1e-5)
