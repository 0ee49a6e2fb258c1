"""The module's lattice procedures against the toolkit's lattice programs on
the monophone recipe's lattices (lattice-best-path, lattice-to-post,
lattice-determinize-pruned, lattice-scale and lattice-add-penalty), and on
small lattices whose paths are enumerated."""
import math

import pytest

from _zemba import fstext, lat, util
from lattice_paths import (arc_multiset, assert_same_lattice, best_cost,
                           clat_paths, compact_lattice, content, lm_cost, lm_fst,
                           read_compact_lattices, same_paths, wkey)
from testkit import path

ACWT = 0.083333


def golden():
    return read_compact_lattices("fst", "mono_lat.ark")


def int_table(name):
    out = {}
    with open(path("lat", name)) as f:
        for line in f:
            x = line.split()
            if x:
                out[x[0]] = [int(v) for v in x[1:]]
    return out


def posterior_table(name):
    """{utt: [{tid: weight}]} of a text posterior archive."""
    out = {}
    with open(path("lat", name)) as f:
        for line in f:
            x = line.split()
            if not x:
                continue
            frames, cur = [], None
            for tok in x[1:]:
                if tok == "[":
                    cur = []
                elif tok == "]":
                    frames.append(dict(zip(cur[::2], cur[1::2])))
                else:
                    cur.append(int(tok) if len(cur) % 2 == 0 else float(tok))
            out[x[0]] = frames
    return out


def test_linear_to_lattice():
    clat = lat.linear_to_lattice([], [])
    assert clat.NumStates() == 1 and clat.Start() == 0
    assert wkey(clat.Final(0)) == (0.0, 0.0, ())
    clat = lat.linear_to_lattice([5, 6, 7], [3], 1.5, 2.5)
    assert clat_paths(clat) == [((3,), (5, 6, 7), 1.5, 2.5)]
    clat = lat.linear_to_lattice([5], [3, 4])
    assert clat_paths(clat) == [((3, 4), (5,), 0.0, 0.0)]


def test_lattice_best_path_gives_the_toolkit_best_paths():
    words, alis = int_table("mono_best_words.txt"), \
        int_table("mono_best_ali.txt")
    for key, clat in golden():
        before = clat_paths(clat)
        best = lat.lattice_best_path(clat, 1.0, ACWT)
        assert isinstance(best, lat.Lattice)
        ali, wrd, _ = fstext.GetLinearSymbolSequence(best)
        assert wrd == words[key] and ali == alis[key], key
        # The caller's lattice keeps the scale.
        for b, a in zip(before, clat_paths(clat)):
            assert a[3] == pytest.approx(b[3] * ACWT, rel=1e-5)
            assert a[2] == pytest.approx(b[2], rel=1e-6)


def test_lattice_best_path_at_lm_weight_and_penalty():
    want = int_table("mono_best_words_lmwt12_wip0.5.txt")
    for key, clat in read_compact_lattices("lat",
                                           "mono_lat_inv_acwt12_wip0.5.txt"):
        _, wrd, _ = fstext.GetLinearSymbolSequence(lat.lattice_best_path(clat))
        assert wrd == want[key]


def test_lattice_best_path_scales_in_place():
    clat = golden()[0][1]
    image = content(clat)
    lat.lattice_best_path(clat)
    assert content(clat) == image
    lat.lattice_best_path(clat, 0.5)
    lat.lattice_best_path(clat, 0.5)
    orig = clat_paths(golden()[0][1])
    for b, a in zip(orig, clat_paths(clat)):
        assert a[2] == pytest.approx(b[2] / 4, rel=1e-5)


@pytest.mark.parametrize("acwt,name", [(ACWT, "mono_lat_post.txt"),
                                       (0.1, "mono_lat_post_acwt0.1.txt")])
def test_lattice_determinize_pruned_gives_the_toolkit_posteriors(acwt, name):
    want = posterior_table(name)
    for key, clat in golden():
        lattice = lat.Lattice()
        fstext.ConvertLattice(clat, lattice)
        lattice.ScaleLattice(acoustic_scale=acwt)
        lattice.TopSort()
        image = content(lattice)
        post, logprob = lat.lattice_determinize_pruned(lattice)
        assert content(lattice) == image
        assert isinstance(logprob, float) and math.isfinite(logprob)
        assert len(post) == len(want[key])
        for frame, ref in zip(post, want[key]):
            got = {}
            for tid, w in frame:
                got[tid] = got.get(tid, 0.0) + w
            assert sorted(got) == sorted(ref)
            for tid in ref:
                assert got[tid] == pytest.approx(ref[tid], rel=1e-4,
                                                 abs=1e-6)


def test_lattice_to_post_gives_the_toolkit_determinisation():
    want = dict(read_compact_lattices("lat", "mono_lat_detpruned_beam4.txt"))
    for key, clat in golden():
        image = content(clat)
        out = lat.lattice_to_post(clat, 4.0, ACWT)
        assert content(clat) == image
        assert_same_lattice(out, want[key])
    want = dict(read_compact_lattices("lat", "mono_lat_raw_detpruned.txt"))
    for key, clat in read_compact_lattices("lat", "mono_lat_raw.txt"):
        assert_same_lattice(lat.lattice_to_post(clat, 6.0, ACWT), want[key])


def test_lattice_to_post_minimised_keeps_the_paths():
    for key, clat in golden():
        plain = lat.lattice_to_post(clat, 6.0, ACWT)
        small = lat.lattice_to_post(clat, 6.0, ACWT, True)
        assert small.NumStates() <= plain.NumStates()
        got, want = clat_paths(small), clat_paths(plain)
        assert [p[:2] for p in got] == [p[:2] for p in want]
        for g, w in zip(got, want):
            assert g[2] + g[3] == pytest.approx(w[2] + w[3], rel=1e-5)


def test_zero_acoustic_scale_is_refused_before_anything_changes():
    clat = golden()[0][1]
    image = content(clat)
    with pytest.raises(util.KaldiFatalError,
                       match=r"Do not use a zero acoustic scale \(cannot be "
                             r"inverted\)"):
        lat.lattice_to_post(clat, 6.0, 0.0)
    g = unigram_transducer()
    g_image = content(g)
    with pytest.raises(util.KaldiFatalError,
                       match="Acoustic scale cannot be zero."):
        lat.lm_rescore(clat, g, unigram(), lat.ComposeLatticePrunedOptions(),
                       1.0, 0.0)
    assert content(clat) == image
    assert content(g) == g_image


def unigram():
    return fstext.ReadFstKaldi(path("fst", "G.fst"))


def unigram_transducer():
    """The recipe's unigram with input labels moved up by 100: a transducer
    whose output side is the grammar."""
    g = unigram()
    out = fstext.VectorFst()
    for _ in range(g.NumStates()):
        out.AddState()
    out.SetStart(g.Start())
    for s in range(g.NumStates()):
        it = fstext.VectorFstArcIterator(g, s)
        while not it.Done():
            a = it.Value()
            out.AddArc(s, fstext.StdArc(a.ilabel + 100, a.olabel, a.weight,
                                        a.nextstate))
            it.Next()
        out.SetFinal(s, g.Final(s))
    return out


def scaled_golden(acwt=ACWT):
    out = []
    for key, clat in golden():
        clat.TopSort()
        out.append((key, clat))
    return out


def test_lm_rescore_subtracting_and_adding_the_grammar_keeps_every_path():
    opts = lat.ComposeLatticePrunedOptions()
    opts.lattice_compose_beam = math.inf
    for key, clat in scaled_golden():
        want = clat_paths(clat)
        sub, add = unigram_transducer(), unigram_transducer()
        out = lat.lm_rescore(clat, sub, add, opts, 1.0, ACWT)
        same_paths(clat_paths(out), want)
        # The caller's lattice keeps the acoustic scale; the LM FSTs are
        # acceptors on their output labels now, and stay so.
        for b, a in zip(want, clat_paths(clat)):
            assert a[3] == pytest.approx(b[3] * ACWT, rel=1e-5)
        assert sub.Properties(0x10000, True) & 0x10000  # kAcceptor
        out2 = lat.lm_rescore(lat.CompactLattice(clat), sub, add, opts)
        assert out2.NumStates() > 0


def test_lm_scale_scales_the_subtracted_model_only():
    g = unigram()
    det = fstext.BackoffDeterministicOnDemandFst(g)
    opts = lat.ComposeLatticePrunedOptions()
    opts.lattice_compose_beam = math.inf
    for key, clat in scaled_golden():
        want = sorted((w, t, gc + 0.5 * lm_cost(det, w), ac)
                      for w, t, gc, ac in clat_paths(clat))
        out = lat.lm_rescore(clat, unigram(), unigram(), opts, 0.5, 1.0)
        same_paths(clat_paths(out), want)


def test_lm_rescore_with_unit_scale_leaves_the_weights():
    key, clat = scaled_golden()[1]
    image = content(clat)
    lat.lm_rescore(clat, unigram(), unigram(),
                   lat.ComposeLatticePrunedOptions())
    assert content(clat) == image


def test_lm_rescore_with_an_empty_composition():
    clat = compact_lattice(2, [(0, 3, 1.0, 1.0, [1], 1)], {1: (0, 0, [])})
    nothing = lm_fst([(0, 4, 4, 1.0, 0)], {0: 0.0}, 1)  # lacks word 3
    out = lat.lm_rescore(clat, unigram(), nothing,
                         lat.ComposeLatticePrunedOptions(), 1.0, 0.5)
    assert isinstance(out, lat.CompactLattice) and out.NumStates() == 0


def test_loaded_models_compose_as_lm_rescore_does():
    opts = lat.ComposeLatticePrunedOptions()
    g_sub, g_add = unigram_transducer(), unigram_transducer()
    sub = lat.load_fst_for_subtract(g_sub, 0.5)
    add = lat.load_fst_for_add(g_add)
    assert type(sub) is fstext.ScaleDeterministicOnDemandFst
    assert type(add) is fstext.BackoffDeterministicOnDemandFst
    del g_sub, g_add  # the results keep the FSTs alive
    both = fstext.ComposeDeterministicOnDemandFst(sub, add)
    for key, clat in scaled_golden():
        out = lat.CompactLattice()
        lat.ComposeCompactLatticePruned(opts, clat, both, out)
        ref = lat.lm_rescore(lat.CompactLattice(clat), unigram(), unigram(),
                             opts, 0.5, 1.0)
        same_paths(clat_paths(out), clat_paths(ref))


def test_names_stay_as_the_module_has_them():
    # lattice_to_post takes a compact lattice and determinises it;
    # lattice_determinize_pruned takes a lattice and gives posteriors.
    clat = golden()[0][1]
    with pytest.raises(TypeError):
        lat.lattice_determinize_pruned(clat)
    with pytest.raises(TypeError):
        lat.lattice_to_post(lat.Lattice())
    assert isinstance(lat.lattice_to_post(clat, 6.0, ACWT), lat.CompactLattice)


@pytest.mark.parametrize("call", [
    lambda: lat.lattice_best_path(None),
    lambda: lat.lattice_to_post(None),
    lambda: lat.lattice_determinize_pruned(None),
    lambda: lat.lm_rescore(None, unigram(), unigram(),
                           lat.ComposeLatticePrunedOptions()),
    lambda: lat.lm_rescore(lat.CompactLattice(), None, unigram(),
                           lat.ComposeLatticePrunedOptions()),
    lambda: lat.lm_rescore(lat.CompactLattice(), unigram(), unigram(), None),
    lambda: lat.load_fst_for_subtract(None),
    lambda: lat.load_fst_for_add(None),
])
def test_none_is_refused(call):
    with pytest.raises(TypeError):
        call()


def const_arpa_digits(tmp_path):
    """The recipe's bigram (digits.arpa, words as ids) as a ConstArpaLm."""
    from _zemba import lm
    from lm_data import BOS, EOS, integer_arpa
    arpa = tmp_path / "int.arpa"
    arpa.write_text(integer_arpa())
    o = lm.ArpaParseOptions()
    o.bos_symbol, o.eos_symbol = BOS, EOS
    carpa = str(tmp_path / "digits.carpa")
    assert lm.BuildConstArpaLm(o, str(arpa), carpa) is True
    model = lm.ConstArpaLm()
    util.ReadKaldiObject(carpa, model)
    return model


def g_arpa():
    return fstext.ReadFstKaldi(path("lm", "G_arpa.fst"))


@pytest.mark.parametrize("lm_scale,acoustic_scale", [(1.0, 1.0), (0.5, ACWT)])
def test_lm_rescore_carpa_is_lm_rescore_with_the_same_model(
        tmp_path, lm_scale, acoustic_scale):
    carpa = const_arpa_digits(tmp_path)
    opts = lat.ComposeLatticePrunedOptions()
    for key, clat in golden():
        by_fst = lat.lm_rescore(lat.CompactLattice(clat), g_arpa(), g_arpa(),
                                opts, lm_scale, acoustic_scale)
        sub = g_arpa()
        work = lat.CompactLattice(clat)
        by_carpa = lat.lm_rescore_carpa(work, sub, carpa, opts, lm_scale,
                                        acoustic_scale)
        assert by_carpa.NumStates() > 0
        assert_same_lattice(by_carpa, by_fst)
        # The caller's lattice is sorted (and scaled) in place, the
        # subtracted model prepared in place.
        assert work.Properties(0x0000004000000000, True)
        assert sub.Properties(0x10000, True) & 0x10000  # kAcceptor


def test_lm_rescore_carpa_subtracting_its_own_fst_keeps_every_path(tmp_path):
    # The constant ARPA model and G_arpa.fst are the same bigram: taking one
    # away and adding the other leaves every path and cost.
    carpa = const_arpa_digits(tmp_path)
    opts = lat.ComposeLatticePrunedOptions()
    opts.lattice_compose_beam = math.inf
    for key, clat in scaled_golden():
        want = clat_paths(clat)
        out = lat.lm_rescore_carpa(clat, g_arpa(), carpa, opts)
        same_paths(clat_paths(out), want)


def test_lm_rescore_carpa_refusals(tmp_path):
    carpa = const_arpa_digits(tmp_path)
    key, clat = golden()[0]
    image = content(clat)
    with pytest.raises(util.KaldiFatalError,
                       match="Acoustic scale cannot be zero."):
        lat.lm_rescore_carpa(clat, g_arpa(), carpa,
                             lat.ComposeLatticePrunedOptions(), 1.0, 0.0)
    assert content(clat) == image
    for args in [(None, g_arpa(), carpa), (clat, None, carpa),
                 (clat, g_arpa(), None), (clat, g_arpa(), g_arpa())]:
        with pytest.raises(TypeError):
            lat.lm_rescore_carpa(*args, lat.ComposeLatticePrunedOptions())
