"""Keyword search: intervals, lattice clustering, terms, the aligner and the
term-weighted values of a hand-made set of references and hits, computed
from the NIST formulas."""
import math

import numpy as np
import pytest

from _zemba import fstext, kws, lat, util
from lattice_paths import compact_lattice


def test_intervals():
    assert kws.Interval(3, 8).Overlap(kws.Interval(5, 20)) == 3
    assert kws.Interval(0, 5).Overlap(kws.Interval(5, 9)) == 0
    assert kws.Interval(0, 2).Overlap(kws.Interval(7, 9)) == 0
    copy = kws.Interval(kws.Interval(2, 4))
    assert (copy.Start(), copy.End()) == (2, 4)
    assert kws.Interval(7, 3).Overlap(kws.Interval(0, 100)) == 0
    assert (kws.Interval().Start(), kws.Interval().End()) == (0, 0)
    cases = [((1, 5), (2, 3), True), ((2, 3), (1, 5), False),
             ((1, 3), (1, 5), True), ((1, 5), (1, 5), False)]
    for a, b, want in cases:
        assert kws.CompareInterval(kws.Interval(*a), kws.Interval(*b)) is want
    with pytest.raises(TypeError):
        kws.Interval(1, 2).Overlap(None)


def test_cluster_lattice_merges_overlapping_arcs_of_one_word():
    # Word 5 twice over overlapping times, then word 5 later and word 6.
    arcs = [(0, 5, 1.0, 2.0, [1, 1], 1), (0, 5, 0.5, 1.0, [1], 2),
            (1, 6, 0.0, 0.0, [2], 3), (2, 5, 0.0, 0.0, [2, 2, 2], 3),
            (1, 0, 0.0, 0.0, [], 3)]
    clat = compact_lattice(4, arcs, {3: (0.0, 0.0, [])})
    state_times = [0, 10, 8, 30]
    assert kws.ClusterLattice(clat, state_times)
    olabels = {}
    for s in range(4):
        it = lat.CompactLatticeArcIterator(clat, s)
        while not it.Done():
            a = it.Value()
            olabels[(s, a.ilabel, a.nextstate)] = a.olabel
            it.Next()
    assert olabels[(0, 5, 1)] == olabels[(0, 5, 2)] == 1
    assert olabels[(2, 5, 3)] == 2  # Word 5 again, at frames 8 to 30.
    assert olabels[(1, 6, 3)] == 1
    assert olabels[(1, 0, 3)] == 0  # Epsilon arcs are left alone.
    # state_times must give one frame per state.
    again = compact_lattice(4, arcs, {3: (0.0, 0.0, [])})
    assert not kws.ClusterLattice(again, [0, 10, 8])
    assert not kws.ClusterLattice(again, [0, 10, 8, 30, 40])


def test_mapper_and_unbound_index_functions():
    m = kws.KwsProductFstToKwsLexicographicFstMapper()
    assert m.FinalAction() == fstext.MapFinalAction.MAP_NO_SUPERFINAL
    assert m.InputSymbolsAction() == fstext.MapSymbolsAction.MAP_COPY_SYMBOLS
    assert m.OutputSymbolsAction() == fstext.MapSymbolsAction.MAP_COPY_SYMBOLS
    assert m.Properties(0) == 0 and m.Properties(2**64 - 1) == 2**64 - 1
    with pytest.raises(TypeError):
        m.Properties(-1)
    # The factor-transducer steps take FSTs that have no Python class.
    clat = compact_lattice(2, [(0, 5, 0.0, 0.0, [1], 1)], {1: (0.0, 0.0, [])})
    for call in (lambda: kws.CreateFactorTransducer(clat, [0, 1], 1, None),
                 lambda: kws.CreateFactorTransducer(clat, [0, 1], 1, clat),
                 lambda: kws.RemoveLongSilences(50, [0, 1], None),
                 lambda: kws.DoFactorMerging(None, None),
                 lambda: kws.DoFactorDisambiguation(clat),
                 lambda: kws.OptimizeFactorTransducer(None, -1, False),
                 lambda: kws.MaybeDoSanityCheck(clat)):
        with pytest.raises(TypeError):
            call()
    doc = kws.MaybeDoSanityCheck.__doc__
    assert doc.index("factor_transducer: fst::VectorFst<fst::ArcTpl<fst::Product") < \
        doc.index("index_transducer: fst::VectorFst<fst::ArcTpl<fst::Lexico")


def test_terms():
    t = kws.KwsTerm()
    assert (t.utt_id(), t.kw_id(), t.start_time(), t.end_time(), t.score(),
            t.valid()) == (0, "", 0, 0, 0.0, False)
    t.set_kw_id("k")
    assert t.valid()
    t.set_score(0.1)
    assert t.score() == float(np.float32(0.1)) != 0.1
    for vec in ([3, 10.9, -2.5, 0.25], [3, 10.9, -2.5, 0.25, 99]):
        u = kws.KwsTerm("kw", vec)
        assert (u.utt_id(), u.start_time(), u.end_time(), u.score()) == (
            3, 10, -2, 0.25)
    for bad in ([1, 2, 3], [], [2.0**40, 1, 2, 0.5], [float("nan"), 1, 2, 3]):
        with pytest.raises(ValueError):
            kws.KwsTerm("kw", bad)
    b = kws.KwsTerm()
    b.set_kw_id(b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        b.kw_id()
    assert b.valid()
    assert kws.kKwsCorr == kws.DetectionDecision.kKwsCorr
    assert kws.kKwsCorr.value == 2 and kws.kKwsCorr == 2


def test_aligned_pair_views_and_copies():
    pair = kws.AlignedTermsPair()
    pair.ref.set_score(1.5)
    assert pair.ref.score() == 1.5
    term = kws.KwsTerm("x", [1, 2, 3, 0.5])
    pair.hyp = term
    term.set_score(0.75)
    assert pair.hyp.score() == 0.5
    assert kws.KwsAlignment().size() == 0
    assert kws.KwsTermsAlignerOptions().max_distance == 50
    with pytest.raises(TypeError):
        kws.KwsAlignment().begin()
    with pytest.raises(TypeError):
        kws.KwsAlignment().WriteCsv(None, 100.0)


def term(kw, utt, start, end, score=0.0):
    return kws.KwsTerm(kw, [utt, start, end, score])


def scored_alignment():
    aligner = kws.KwsTermsAligner(kws.KwsTermsAlignerOptions())
    for r in [term("a", 1, 10, 20), term("a", 1, 50, 60), term("b", 2, 30, 40),
              term("c", 3, 0, 10)]:
        aligner.AddRef(r)
    for h in [term("a", 1, 11, 21, 0.93), term("a", 1, 200, 210, 0.62),
              term("b", 2, 31, 41, 0.33)]:
        aligner.AddHyp(h)
    assert (aligner.nof_refs(), aligner.nof_hyps()) == (4, 3)
    ali = aligner.AlignTerms()
    assert ali.size() == 5  # Three hypotheses, two references unmatched.
    return ali


def test_twv_metrics_by_hand():
    opts = kws.TwvMetricsOptions()
    assert (opts.cost_fa, opts.value_corr, opts.prior_probability,
            opts.score_threshold, opts.sweep_step, opts.audio_duration) == (
        pytest.approx(0.1), 1.0, pytest.approx(1e-4), 0.5,
        pytest.approx(0.05), 0.0)
    opts.audio_duration = 100.0
    beta = opts.beta()
    assert beta == pytest.approx(0.1 * (1 / 1e-4 - 1), rel=1e-6)
    metrics = kws.TwvMetrics(opts)
    assert metrics.GetOracleMeasures() == (0.0, 0.0, 0.0)
    metrics.AddAlignment(scored_alignment())
    # a: 2 targets, 1 correct and 1 false alarm at 0.5; b: its hit is below
    # 0.5; c: never hypothesised.
    twv_a = 1 - 0.5 - beta * 1 / (100 - 2)
    assert metrics.Atwv() == pytest.approx((twv_a + 0 + 0) / 3, rel=1e-5)
    assert metrics.Stwv() == pytest.approx((0.5 + 1 + 0) / 3, rel=1e-6)
    mtwv, threshold, otwv = metrics.GetOracleMeasures()
    assert otwv == pytest.approx((0.5 + 1 + 0) / 3, rel=1e-6)
    assert mtwv == pytest.approx(0.5 / 3, rel=1e-6)
    assert threshold == pytest.approx(0.65, abs=1e-5)
    metrics.Reset()
    assert metrics.Atwv() == 0.0


def test_audio_duration_not_beyond_the_targets():
    opts = kws.TwvMetricsOptions()
    opts.audio_duration = 2.0
    metrics = kws.TwvMetrics(opts)
    metrics.AddAlignment(scored_alignment())
    for call in (metrics.Atwv, metrics.GetOracleMeasures):
        with pytest.raises(util.KaldiFatalError, match="keyword a .*2 targets"):
            call()
    # Without false alarms such a keyword counts no false-alarm probability.
    aligner = kws.KwsTermsAligner(kws.KwsTermsAlignerOptions())
    aligner.AddRef(term("a", 1, 10, 20))
    aligner.AddRef(term("a", 1, 50, 60))
    aligner.AddHyp(term("a", 1, 11, 21, 0.93))
    metrics = kws.TwvMetrics(opts)
    metrics.AddAlignment(aligner.AlignTerms())
    assert metrics.Atwv() == pytest.approx(0.5)
    assert metrics.GetOracleMeasures()[2] == pytest.approx(0.5)


def test_sweep_steps():
    opts = kws.TwvMetricsOptions()
    opts.audio_duration = 100.0
    opts.sweep_step = 1e-8
    with pytest.raises(util.KaldiFatalError, match="sweep_step"):
        kws.TwvMetrics(opts)
    opts.sweep_step = 0.0
    metrics = kws.TwvMetrics(opts)
    metrics.AddAlignment(scored_alignment())
    assert math.isfinite(metrics.Atwv())
    with pytest.raises(util.KaldiFatalError, match="Assertion failed"):
        metrics.GetOracleMeasures()
