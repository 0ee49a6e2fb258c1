"""HTransducerConfig, GetHmmAsFsa with and without its dict cache,
GetHTransducer and make_h_transducer, AddTransitionProbs on graphs and
lattices, SplitToPhones on the recipe's alignments."""
import pytest

from _zemba import fstext, hmm, lat, tree, util
from testkit import path


def mono():
    tm = hmm.TransitionModel()
    util.ReadKaldiObject(path("hmm", "mono_trans.mdl"), tm)
    ctx = tree.ContextDependency()
    util.ReadKaldiObject(path("tree", "mono_tree"), ctx)
    return tm, ctx


def int_archive(*parts):
    with open(path(*parts)) as f:
        return [(l.split()[0], [int(x) for x in l.split()[1:]]) for l in f
                if l.strip()]


def same(a, b):
    return a.write_to_string() == b.write_to_string()


def test_config_defaults():
    c = hmm.HTransducerConfig()
    assert (c.transition_scale, c.nonterm_phones_offset) == (1.0, -1)
    c.transition_scale = 0.5
    assert c.transition_scale == 0.5


def test_hmm_as_fsa_and_its_cache():
    tm, ctx = mono()
    cfg = hmm.HTransducerConfig()
    a = hmm.GetHmmAsFsa([5], ctx, tm, cfg)
    b = hmm.GetHmmAsFsa([5], ctx, tm, cfg)
    assert a is not b and same(a, b) and a.NumStates() > 1
    cache = {}
    first = hmm.GetHmmAsFsa([5], ctx, tm, cfg, cache)
    assert list(cache.values()) == [first] and same(first, a)
    key, = cache
    assert isinstance(key, tuple) and key[0] == 5 and isinstance(key[1], tuple)
    again = hmm.GetHmmAsFsa([5], ctx, tm, cfg, cache)
    assert again is first and len(cache) == 1
    for bad in ([], {1: 2}):
        with pytest.raises(TypeError):
            hmm.GetHmmAsFsa([5], ctx, tm, cfg, bad)
    with pytest.raises(TypeError):
        hmm.GetHmmAsFsa([5], ctx, None, cfg)


def test_h_transducer_forms_agree():
    tm, ctx = mono()
    ilabel_info = [[]] + [[p] for p in tm.GetPhones()] + [[-87]]
    h1, d1 = hmm.GetHTransducer(ilabel_info, ctx, tm, hmm.HTransducerConfig())
    h2, d2 = hmm.make_h_transducer(ctx, tm, ilabel_info)
    assert same(h1, h2) and d1 == d2
    assert len(d1) == 1 and d1[0] > tm.NumTransitionIds()


def test_add_transition_probs_and_split_to_phones():
    tm, _ = mono()
    empty = fstext.VectorFst()
    hmm.AddTransitionProbs(tm, [], 1.0, 1.0, empty)
    assert empty.NumStates() == 0
    g = fstext.VectorFst()
    g.AddState()
    g.AddState()
    g.SetStart(0)
    g.AddArc(0, fstext.StdArc(1, 0, 0.0, 1))
    g.SetFinal(1, 0.0)
    hmm.AddTransitionProbs(tm, [], 1.0, 1.0, g)
    it = fstext.VectorFstArcIterator(g, 0)
    assert abs(float(it.Value().weight) +
               tm.GetTransitionLogProb(1)) < 1e-5
    bad = fstext.VectorFst(g)
    bad.AddArc(0, fstext.StdArc(tm.NumTransitionIds() + 5, 0, 0.0, 1))
    with pytest.raises(util.KaldiFatalError):
        hmm.AddTransitionProbs(tm, [], 1.0, 1.0, bad)
    hmm.AddTransitionProbs(tm, [tm.NumTransitionIds() + 5], 1.0, 1.0, bad)
    phones = dict(int_archive("hmm", "mono_phones.txt"))
    for key, ali in int_archive("hmm", "mono_ali.txt"):
        split = hmm.SplitToPhones(tm, ali)
        assert sum(split, []) == ali
        assert [tm.TransitionStateToPhone(tm.TransitionIdToTransitionState(s[0]))
                for s in split] == phones[key]


def test_simple_acceptor_mapping_and_pdf_transducer():
    tm, ctx = mono()
    simple = hmm.GetHmmAsFsaSimple([5], ctx, tm, 1.0)
    plain = hmm.GetHmmAsFsa([5], ctx, tm, hmm.HTransducerConfig())
    assert simple.NumStates() >= plain.NumStates() - 1
    loops = sum(1 for s in range(simple.NumStates())
                for a in arcs_of(simple, s) if a[3] == s)
    assert loops >= 3
    with pytest.raises(util.KaldiFatalError):
        hmm.GetHmmAsFsaSimple([5, 5], ctx, tm, 1.0)
    phones = tm.GetPhones()
    info = [[]] + [[p] for p in phones] + [[phones[0]], [-3]]
    mapping = hmm.GetIlabelMapping(info, ctx, tm)
    assert len(mapping) == len(info)
    assert mapping[:len(phones) + 1] == list(range(len(phones) + 1))
    assert mapping[len(phones) + 1] == mapping[1]
    assert mapping[-1] == len(phones) + 1
    t = hmm.GetPdfToTransitionIdTransducer(tm)
    out = arcs_of(t, 0)
    assert t.NumStates() == 1 and len(out) == tm.NumTransitionIds()
    assert all(a[0] == tm.TransitionIdToPdf(a[1]) + 1 for a in out)


def arcs_of(f, s):
    it = fstext.VectorFstArcIterator(f, s)
    out = []
    while not it.Done():
        a = it.Value()
        out.append((a.ilabel, a.olabel, a.weight, a.nextstate))
        it.Next()
    return out


@pytest.mark.skipif(not __import__("graph_data").HAVE_TOOLS,
                    reason="OpenFst's command-line tools missing")
def test_hclg_recipe_with_make_h_transducer(tmp_path):
    from graph_data import DISAMBIG, random_equivalent, read_fst
    from test_fstext_fst_tools import lg_stage
    tm, ctx = mono()
    clg, _, ilab = fstext.fst_compose_context(lg_stage(), DISAMBIG, 1, 0)
    h, disambig_tid = hmm.make_h_transducer(ctx, tm, ilab)
    fstext.fst_arc_sort(clg, "ilabel")
    hclg = fstext.fst_table_compose(h, clg)
    fstext.fst_determinize_star(hclg, use_log=True)
    fstext.fst_rm_symbols(hclg, disambig_tid)
    fstext.fst_rm_eps_local(hclg)
    fstext.fst_minimize_encoded(hclg)
    fstext.fst_add_self_loops(hclg, tm, [], 0.1, True)
    assert random_equivalent(hclg, read_fst("HCLG_mono.fst"), tmp_path) == 0
