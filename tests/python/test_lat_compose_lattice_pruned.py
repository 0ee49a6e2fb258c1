"""ComposeLatticePrunedOptions and ComposeCompactLatticePruned: the golden
monophone lattices rescored by language models built from the test recipe's
grammars, small lattices whose paths are enumerated, and the inputs the
composition refuses."""
import math

import pytest

from _zemba import fstext, lat, util
from lattice_paths import (arc_multiset, best_cost, bigram_from_arpa,
                           clat_paths,
                           compact_lattice, lm_cost, lm_fst,
                           read_compact_lattices, same_paths)
from testkit import path

ACOUSTIC_SCALE = 0.083333
Options = lat.ComposeLatticePrunedOptions
compose = lat.ComposeCompactLatticePruned


def unpruned():
    opts = Options()
    opts.lattice_compose_beam = math.inf
    opts.max_arcs = 2**31 - 1
    return opts


def golden_scaled():
    out = []
    for key, clat in read_compact_lattices("fst", "mono_lat.ark"):
        clat.ScaleLattice(acoustic_scale=ACOUSTIC_SCALE)
        clat.TopSort()
        out.append((key, clat))
    return out


def backoff(p):
    g = fstext.ReadFstKaldi(path(*p))
    return g, fstext.BackoffDeterministicOnDemandFst(g)


def test_options_defaults_and_types():
    o = Options()
    assert (o.lattice_compose_beam, o.max_arcs, o.initial_num_arcs,
            o.growth_ratio) == (6.0, 100000, 100, 1.5)
    with pytest.raises(TypeError):
        o.max_arcs = 2**31
    o.growth_ratio = 2
    assert o.growth_ratio == 2.0 and isinstance(o.growth_ratio, float)
    o.lattice_compose_beam = 0.2
    assert o.lattice_compose_beam == 0.20000000298023224
    assert not hasattr(o, "__getstate__") or \
        Options.__getstate__ is object.__getstate__
    assert Options.__doc__ is None
    assert Options.max_arcs.__doc__


def test_subtracting_and_adding_one_grammar_keeps_every_lattice():
    g, add = backoff(("fst", "G.fst"))
    sub = fstext.ScaleDeterministicOnDemandFst(-1.0, fstext.
                                               BackoffDeterministicOnDemandFst(g))
    both = fstext.ComposeDeterministicOnDemandFst(sub, add)
    for key, clat in golden_scaled():
        out = lat.CompactLattice()
        compose(unpruned(), clat, both, out)
        # The grammar has one state, so the composition is the lattice
        # itself, renumbered, with the same weights to the bit.
        assert out.NumStates() == clat.NumStates(), key
        assert arc_multiset(out) == arc_multiset(clat), key


def test_bigram_rescoring_of_the_golden_lattices():
    """Every path keeps its acoustic cost and string; its graph cost loses
    the unigram's costs and gains the bigram's."""
    g, _ = backoff(("fst", "G.fst"))
    g_arpa = bigram_from_arpa()
    sub = fstext.ScaleDeterministicOnDemandFst(
        -1.0, fstext.BackoffDeterministicOnDemandFst(g))
    add = fstext.BackoffDeterministicOnDemandFst(g_arpa)
    both = fstext.ComposeDeterministicOnDemandFst(sub, add)
    num_paths = 0
    for key, clat in golden_scaled():
        want = []
        for words, tids, gc, ac in clat_paths(clat):
            want.append((words, tids, gc + lm_cost(both, words), ac))
        want.sort()
        assert all(p[2] < math.inf for p in want)
        num_paths += len(want)
        out = lat.CompactLattice()
        compose(unpruned(), clat, both, out)
        same_paths(clat_paths(out), want)
        pruned = lat.CompactLattice()
        compose(Options(), clat, both, pruned)
        kept = clat_paths(pruned)
        assert kept and set(p[:2] for p in kept) <= set(p[:2] for p in want)
        assert best_cost(kept) == pytest.approx(best_cost(want), rel=1e-5)
    assert num_paths > 6  # some lattices have several paths


def small():
    # Two words in either order, and an epsilon arc.
    return compact_lattice(
        4, [(0, 1, 1.0, 2.0, [1, 2], 1), (0, 2, 0.5, 3.0, [3], 2),
            (1, 2, 0.0, 1.0, [4], 3), (2, 1, 0.25, 0.5, [5, 6], 3),
            (1, 0, 0.0, 0.0, [7], 3)],
        {3: (0.5, 0.0, [8])})


def bigram():
    # State w remembers the last word; word 1 after word 2 is cheap.
    arcs = [(0, 1, 1, 1.0, 1), (0, 2, 2, 2.0, 2),
            (1, 1, 1, 3.0, 1), (1, 2, 2, 0.5, 2),
            (2, 1, 1, -1.0, 1), (2, 2, 2, 4.0, 2)]
    return lm_fst(arcs, {0: 0.0, 1: 0.25, 2: 1.0}, 3)


def test_small_lattice_paths_gain_the_model_costs():
    g = bigram()
    det = fstext.BackoffDeterministicOnDemandFst(g)
    clat = small()
    want = sorted((w, t, gc + lm_cost(det, w), ac)
                  for w, t, gc, ac in clat_paths(clat))
    out = lat.CompactLattice()
    compose(unpruned(), clat, det, out)
    same_paths(clat_paths(out), want)
    # Sorted topologically, starting at 0.
    assert out.Start() == 0
    for s in range(out.NumStates()):
        it = lat.CompactLatticeArcIterator(out, s)
        while not it.Done():
            assert it.Value().nextstate > s
            it.Next()


def test_input_may_be_the_output():
    det = fstext.BackoffDeterministicOnDemandFst(bigram())
    clat = small()
    want = sorted((w, t, gc + lm_cost(det, w), ac)
                  for w, t, gc, ac in clat_paths(clat))
    compose(unpruned(), clat, det, clat)
    same_paths(clat_paths(clat), want)


def test_empty_input_empties_the_output():
    det = fstext.BackoffDeterministicOnDemandFst(fstext.VectorFst())
    out = small()
    compose(Options(), lat.CompactLattice(), det, out)
    assert out.NumStates() == 0


def test_a_word_the_model_lacks_drops_its_paths():
    g = lm_fst([(0, 1, 1, 0.5, 0)], {0: 0.0}, 1)  # knows word 1 only
    det = fstext.BackoffDeterministicOnDemandFst(g)
    out = lat.CompactLattice()
    compose(unpruned(), small(), det, out)
    assert [p[0] for p in clat_paths(out)] == [(1,)]
    nothing = lm_fst([], {0: 0.0}, 1)
    compose(unpruned(), small(),
            fstext.BackoffDeterministicOnDemandFst(nothing), out)
    assert out.NumStates() == 0


def test_changed_options_change_the_next_composition_only():
    opts = Options()
    det = fstext.UnweightedNgramFst(3)
    clat = compact_lattice(
        31, [(s, w, 0.1 * w, 0.0, [], s + 1) for s in range(30)
             for w in range(1, 11)], {30: (0.0, 0.0, [])})
    big = lat.CompactLattice()
    compose(opts, clat, det, big)
    opts.max_arcs = 200
    little = lat.CompactLattice()
    compose(opts, clat, det, little)
    count = lambda f: sum(f.NumArcs(s) for s in range(f.NumStates()))
    assert count(little) <= 200 < count(big)
    assert best_cost(clat_paths(little, limit=10**6)) == pytest.approx(3.0) \
        if count(little) < 60 else True
    assert opts.max_arcs == 200


def bad(**fields):
    o = Options()
    for k, v in fields.items():
        setattr(o, k, v)
    return o


@pytest.mark.parametrize("opts,text", [
    (bad(initial_num_arcs=0), "initial_num_arcs must be at least 1"),
    (bad(initial_num_arcs=-5), "initial_num_arcs must be at least 1"),
    (bad(growth_ratio=1.0), "growth_ratio must be greater than 1"),
    (bad(growth_ratio=0.5), "growth_ratio must be greater than 1"),
    (bad(growth_ratio=math.nan), "growth_ratio must be greater than 1"),
])
def test_options_that_would_never_end_are_refused(opts, text):
    det = fstext.BackoffDeterministicOnDemandFst(bigram())
    out = small()
    with pytest.raises(util.KaldiFatalError, match=text):
        compose(opts, small(), det, out)
    assert arc_multiset(out) == arc_multiset(small())


def unsorted():
    c = small()
    c.AddArc(3, lat.CompactLatticeArc(1, 1, fstext.CompactLatticeWeight(), 1))
    return c


def late_start():
    c = small()
    c.SetStart(1)
    return c


def dead_end():
    c = small()
    s = c.AddState()
    c.AddArc(0, lat.CompactLatticeArc(2, 2, fstext.CompactLatticeWeight(), s))
    return c


@pytest.mark.parametrize("make,text", [
    (unsorted, "not topologically sorted"),
    (late_start, "must start at state 0"),
    (dead_end, "reaches no final state"),
])
def test_lattices_it_cannot_compose_are_refused(make, text):
    det = fstext.BackoffDeterministicOnDemandFst(bigram())
    out = small()
    with pytest.raises(util.KaldiFatalError, match=text):
        compose(Options(), make(), det, out)
    assert arc_multiset(out) == arc_multiset(small())


def test_models_it_cannot_compose_with_are_refused():
    out = lat.CompactLattice()
    no_start = fstext.BackoffDeterministicOnDemandFst(fstext.VectorFst())
    with pytest.raises(util.KaldiFatalError, match="has no start state"):
        compose(Options(), small(), no_start, out)
    transducer = lm_fst([(0, 1, 2, 0.0, 0), (0, 2, 2, 0.0, 0)], {0: 0.0}, 1)
    with pytest.raises(util.KaldiFatalError, match="not an acceptor"):
        compose(Options(), small(),
                fstext.BackoffDeterministicOnDemandFst(transducer), out)


def test_none_and_wrong_types():
    det = fstext.UnweightedNgramFst(2)
    out = lat.CompactLattice()
    for args in [(None, small(), det, out), (Options(), None, det, out),
                 (Options(), small(), None, out),
                 (Options(), small(), det, None),
                 (Options(), lat.Lattice(), det, out)]:
        with pytest.raises(TypeError):
            compose(*args)
