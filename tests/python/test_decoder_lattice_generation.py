"""Lattice generation of the monophone recipe's six utterances against the
toolkit's gmm-latgen-faster and gmm-latgen-simple: gmm_latgen_faster, the
decode-utterance wrappers writing to tables, the deferred decoder class and
LatticeSimpleDecoder.GetLattice."""
import gc
import math
import re
import sys

import pytest

import decoder_data as dd
import gmm_data
from _zemba import decoder, fstext, gmm, lat, util
from lattice_paths import (arcs_of, assert_same_lattice,
                           read_compact_lattices, read_compact_lattices_at)
from testkit import fmat, path

ACWT = dd.ACOUSTIC_SCALE


def golden_config():
    c = decoder.LatticeFasterDecoderConfig()
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def simple_config():
    c = decoder.LatticeSimpleDecoderConfig()
    c.beam = 13
    c.lattice_beam = 6
    return c


def decodable(am, tm, feats):
    return gmm.DecodableAmDiagGmmScaled(am, tm, feats, ACWT)


def per_frame_likes():
    """{utt: (log-likelihood per frame, frames)} of the toolkit's log."""
    out = {}
    with open(path("lat", "mono_latgen.log")) as f:
        for line in f:
            m = re.search(r"utterance (\S+) is (\S+) over (\d+) frames", line)
            if m:
                out[m.group(1)] = (float(m.group(2)), int(m.group(3)))
    return out


@pytest.fixture(scope="module")
def model():
    return gmm_data.model()


@pytest.fixture(scope="module")
def golden():
    return dict(read_compact_lattices("fst", "mono_lat.ark"))


def test_gmm_latgen_faster_gives_the_toolkit_lattices(model, golden):
    tm, am = model
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    words, alis = dd.words(), dd.alignments()
    for key, feats in gmm_data.features():
        ok, ali, wrd, clat = decoder.gmm_latgen_faster(
            d, decodable(am, tm, feats), tm, ACWT, True, True)
        assert ok
        assert isinstance(clat, lat.CompactLattice)
        assert ali == alis[key] and wrd == words[key], key
        assert len(ali) == d.NumFramesDecoded()
        assert_same_lattice(clat, golden[key])


def test_gmm_latgen_faster_raw_lattice_and_scales(model):
    tm, am = model
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    key, feats = gmm_data.features()[0]
    ok, ali, wrd, raw = decoder.gmm_latgen_faster(
        d, decodable(am, tm, feats), tm, ACWT, False, True)
    assert ok and isinstance(raw, lat.Lattice)
    assert wrd == dd.words()[key]
    # The best path of the unscaled raw lattice, rescaled, is the search's.
    scaled = lat.Lattice(raw)
    scaled.ScaleLattice(acoustic_scale=ACWT)
    assert dd.best_cost(scaled) == pytest.approx(
        dd.golden_costs("fst", "mono_lat.ark")[key], rel=1e-5)
    # acoustic_scale 0 leaves the search's costs, 0.1 multiplies them by 10.
    results = {}
    for scale in (0.0, 0.1):
        results[scale] = decoder.gmm_latgen_faster(
            d, decodable(am, tm, feats), tm, scale, True, True)[3]
    for s in range(results[0.0].NumStates()):
        for a0, a1 in zip(arcs_of(results[0.0], s), arcs_of(results[0.1], s)):
            assert a1[2][0] == a0[2][0]
            assert a1[2][1] == pytest.approx(10 * a0[2][1], rel=1e-5)


def graph_without_finals():
    g = dd.vector_graph()
    for s in range(g.NumStates()):
        g.SetFinal(s, math.inf)
    return g


@pytest.mark.parametrize("determinize", [True, False])
def test_no_final_state_without_allow_partial_fails(model, determinize):
    tm, am = model
    d = decoder.LatticeFasterDecoder(graph_without_finals(), golden_config())
    key, feats = gmm_data.features()[0]
    ok, ali, wrd, result = decoder.gmm_latgen_faster(
        d, decodable(am, tm, feats), tm, ACWT, determinize, False)
    assert (ok, ali, wrd) == (False, [], [])
    assert isinstance(result, lat.Lattice) and result.NumStates() == 0
    ok, ali, wrd, result = decoder.gmm_latgen_faster(
        d, decodable(am, tm, feats), tm, ACWT, determinize, True)
    assert ok and len(ali) == feats.NumRows()
    assert result.NumStates() > 0
    assert isinstance(result, lat.CompactLattice if determinize
                      else lat.Lattice)


def test_gmm_latgen_faster_refuses_none(model):
    tm, am = model
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    feats = gmm_data.features()[0][1]
    for args in [(None, decodable(am, tm, feats), tm),
                 (d, None, tm), (d, decodable(am, tm, feats), None)]:
        with pytest.raises(TypeError):
            decoder.gmm_latgen_faster(*args, ACWT, True, True)


class Tables:
    """The four writers of a decode-utterance wrapper on files of tmp_path,
    and what they hold once closed."""

    def __init__(self, tmp_path, name="out"):
        self.p = {k: str(tmp_path / f"{name}_{k}.ark")
                  for k in ("ali", "words", "clat", "lat")}
        self.ali = util.Int32VectorWriter("ark:" + self.p["ali"])
        self.words = util.Int32VectorWriter("ark:" + self.p["words"])
        self.clat = lat.CompactLatticeWriter("ark:" + self.p["clat"])
        self.lat = lat.LatticeWriter("ark:" + self.p["lat"])

    def args(self):
        return (self.ali, self.words, self.clat, self.lat)

    def close(self):
        for w in self.args():
            w.Close()

    def ints(self, k):
        r = util.SequentialInt32VectorReader("ark:" + self.p[k])
        out = {}
        while not r.Done():
            out[r.Key()] = list(r.Value())
            r.Next()
        return out

    def lattices(self):
        return dict(read_compact_lattices_at(self.p["clat"]))


def words_table():
    t = fstext.SymbolTable.ReadText(path("fst", "words.txt"))
    return t


def test_decode_utterance_lattice_faster_writes_the_toolkit_outputs(
        model, golden, tmp_path):
    tm, am = model
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    t = Tables(tmp_path)
    likes = per_frame_likes()
    syms = words_table()
    for i, (key, feats) in enumerate(gmm_data.features()):
        ok, like = decoder.DecodeUtteranceLatticeFaster(
            d, decodable(am, tm, feats), tm, syms if i % 2 else None, key,
            ACWT, True, True, *t.args())
        assert ok
        per_frame, frames = likes[key]
        assert like / frames == pytest.approx(per_frame, abs=1e-4)
    t.close()
    assert t.ints("words") == dd.words() and t.ints("ali") == dd.alignments()
    got = t.lattices()
    assert list(got) == list(golden)
    for key in golden:
        assert_same_lattice(got[key], golden[key])


def test_decode_utterance_failures_write_nothing(model, tmp_path):
    tm, am = model
    d = decoder.LatticeFasterDecoder(graph_without_finals(), golden_config())
    key, feats = gmm_data.features()[0]
    t = Tables(tmp_path)
    assert decoder.DecodeUtteranceLatticeFaster(
        d, decodable(am, tm, feats), tm, None, key, ACWT, True, False,
        *t.args()) == (False, 0.0)
    # A word the symbol table lacks raises before anything is written.
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    with pytest.raises(util.KaldiFatalError, match="not in symbol table"):
        decoder.DecodeUtteranceLatticeFaster(
            d, decodable(am, tm, feats), tm, fstext.SymbolTable(), key, ACWT,
            True, True, *t.args())
    t.close()
    assert t.ints("words") == {} and t.lattices() == {}


def test_decode_utterance_refuses_none(model, tmp_path):
    tm, am = model
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    feats = gmm_data.features()[0][1]
    t = Tables(tmp_path)
    w = list(t.args())
    for i in range(4):
        bad = w[:i] + [None] + w[i + 1:]
        with pytest.raises(TypeError):
            decoder.DecodeUtteranceLatticeFaster(
                d, decodable(am, tm, feats), tm, None, "u", ACWT, True, True,
                *bad)
    with pytest.raises(TypeError):
        decoder.DecodeUtteranceLatticeFaster(
            None, decodable(am, tm, feats), tm, None, "u", ACWT, True, True,
            *w)


def deferred(d, dec, tm, key, t, determinize=True, syms=None):
    return decoder.DecodeUtteranceLatticeFasterClass(
        d, dec, tm, syms, key, ACWT, determinize, True, *t.args(),
        0.0, 0, 0, 0, 0)


def test_deferred_decoding_writes_at_destruction(model, golden, tmp_path):
    tm, am = model
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    t = Tables(tmp_path)
    feats = dict(gmm_data.features())
    keys = list(feats)
    objs = []
    for key in keys[:3]:
        job = deferred(d, decodable(am, tm, feats[key]), tm, key, t)
        job()
        objs.append(job)
    # The decoder is borrowed: it decodes on, and the jobs keep their own
    # results.
    d.Decode(decodable(am, tm, feats[keys[4]]))
    t.words.Flush()
    assert t.ints("words") == {}
    del job
    objs.clear()
    gc.collect()
    t.close()
    want = dd.words()
    assert t.ints("words") == {k: want[k] for k in keys[:3]}
    got = t.lattices()
    for key in keys[:3]:
        assert_same_lattice(got[key], golden[key])


def test_deferred_decoding_without_call_or_twice(model, tmp_path):
    tm, am = model
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    t = Tables(tmp_path)
    key, feats = gmm_data.features()[0]
    job = deferred(d, decodable(am, tm, feats), tm, key, t)
    del job  # never called: writes nothing and raises nothing
    gc.collect()
    job = deferred(d, decodable(am, tm, feats), tm, key, t)
    job()
    with pytest.raises(util.KaldiFatalError, match="decoded already"):
        job()
    del job
    gc.collect()
    t.close()
    assert list(t.ints("words")) == [key]


def test_deferred_decoding_write_failure_goes_to_the_unraisable_hook(
        model, tmp_path):
    tm, am = model
    d = decoder.LatticeFasterDecoder(dd.const_graph(), golden_config())
    t = Tables(tmp_path)
    key, feats = gmm_data.features()[0]
    job = deferred(d, decodable(am, tm, feats), tm, key, t)
    job()
    t.close()  # the writers are closed before the job is destroyed
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        del job
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert isinstance(seen[0].exc_value, util.KaldiFatalError)
    assert "empty TableWriter" in str(seen[0].exc_value)


def test_deferred_decoding_keeps_its_arguments_alive(model, tmp_path):
    tm, am = model
    t = Tables(tmp_path)
    key, feats = gmm_data.features()[1]
    job = deferred(decoder.LatticeFasterDecoder(dd.const_graph(),
                                                golden_config()),
                   decodable(am, tm, feats), gmm_data.model()[0], key, t)
    job()
    writers = t.args()
    t.ali = t.words = t.clat = t.lat = None
    gc.collect()
    del job
    gc.collect()
    for w in writers:
        w.Close()
    assert list(t.ints("words")) == [key]


def test_decode_utterance_lattice_simple(model, tmp_path):
    tm, am = model
    golden = dict(read_compact_lattices("decoder", "mono_latsimple.ark"))
    d = decoder.LatticeSimpleDecoder(dd.const_graph(), simple_config())
    t = Tables(tmp_path)
    likes = per_frame_likes()
    for key, feats in gmm_data.features():
        ok, like = decoder.DecodeUtteranceLatticeSimple(
            d, decodable(am, tm, feats), tm, None, key, ACWT, True, True,
            *t.args(), 7.5)
        assert ok
        per_frame, frames = likes[key]
        assert like / frames == pytest.approx(per_frame, abs=1e-4)
    t.close()
    assert t.ints("words") == dd.words() and t.ints("ali") == dd.alignments()
    got = t.lattices()
    for key in golden:
        assert_same_lattice(got[key], golden[key])
    d = decoder.LatticeSimpleDecoder(graph_without_finals(), simple_config())
    t = Tables(tmp_path, "fail")
    assert decoder.DecodeUtteranceLatticeSimple(
        d, decodable(am, tm, feats), tm, None, "u", ACWT, True, False,
        *t.args(), 7.5) == (False, 7.5)


def test_lattice_simple_get_lattice(model):
    tm, am = model
    golden = dict(read_compact_lattices_at(path("lat",
                                                  "mono_lat_raw_detpruned.txt")))
    d = decoder.LatticeSimpleDecoder(dd.const_graph(), simple_config())
    for key, feats in gmm_data.features():
        assert d.Decode(decodable(am, tm, feats))
        clat = lat.CompactLattice()
        assert d.GetLattice(clat)
        clat.ScaleLattice(acoustic_scale=1.0 / ACWT)
        assert_same_lattice(clat, golden[key])
    with pytest.raises(TypeError):
        d.GetLattice(None)


def test_gmm_rescore_lattice_gives_the_model_costs(model, golden):
    tm, am = model
    from lattice_paths import clat_paths
    feats = dict(gmm_data.features())
    for key, clat in golden.items():
        before = clat_paths(clat)
        ok, copy = gmm.gmm_rescore_lattice(clat, feats[key], am, tm)
        assert ok
        after = clat_paths(clat)
        for b, a in zip(before, after):
            assert a[:2] == b[:2]
            assert a[2] == pytest.approx(b[2], rel=1e-5)
            assert a[3] == pytest.approx(b[3], rel=1e-4)
        assert clat_paths(copy) == after
        copy.DeleteStates()
        assert clat.NumStates() > 0


def test_gmm_rescore_lattice_on_few_frames_keeps_the_lattice(model, golden):
    tm, am = model
    key, feats = gmm_data.features()[0]
    clat = golden[key]
    from lattice_paths import content
    before = content(clat)
    ok, copy = gmm.gmm_rescore_lattice(clat, fmat(feats.numpy()[:10]), am, tm)
    assert not ok
    assert content(copy) == before and content(clat) == before


def test_gmm_rescore_lattice_is_minus_the_summed_likelihoods(model):
    """Each path's acoustic cost becomes minus the sum, over its frames, of
    the log-likelihood of its transition-id's pdf; graph costs stay."""
    from lattice_paths import clat_paths, compact_lattice
    tm, am = model
    feats = fmat(gmm_data.features()[2][1].numpy()[:6])
    likes = gmm.gmm_compute_likes(am, feats).numpy()
    # Two paths of six frames through an epsilon-free diamond, with a string
    # on the final weight too.
    clat = compact_lattice(
        4, [(0, 3, 1.0, 9.0, [2, 2], 1), (0, 5, 0.5, 9.0, [4, 4], 2),
            (1, 0, 0.25, 9.0, [10, 11, 11], 3), (2, 7, 0.0, 9.0, [40, 41, 41], 3)],
        {3: (0.125, 9.0, [12])})
    ok, copy = gmm.gmm_rescore_lattice(clat, feats, am, tm)
    assert ok
    got = clat_paths(clat)
    assert len(got) == 2
    for words, tids, graph, acoustic in got:
        assert len(tids) == 6
        want = -sum(likes[t, tm.TransitionIdToPdf(tid)]
                    for t, tid in enumerate(tids))
        assert acoustic == pytest.approx(want, rel=1e-5)
    assert sorted(p[2] for p in got) == pytest.approx(
        sorted([1.0 + 0.25 + 0.125, 0.5 + 0.125]))
    assert clat_paths(copy) == got


def test_gmm_rescore_lattice_releases_the_lock(model, golden):
    from testkit import longest_gap_fraction
    tm, am = model
    feats = dict(gmm_data.features())
    key = max(golden, key=lambda k: feats[k].NumRows())
    big = [lat.CompactLattice(golden[key]) for _ in range(40)]

    def run():
        for c in big:
            gmm.gmm_rescore_lattice(c, feats[key], am, tm)
    # Retried: on a busy machine the stamping thread itself can wait for a
    # core as long as a call.
    assert any(longest_gap_fraction(run) < 0.5 for _ in range(5))
