"""Deterministic on-demand FSTs: the base class, the six kinds, the objects
they keep alive, and composition with an ordinary FST."""
import gc
import math

import pytest

from graph_data import arcs, needs_tools, openfst_compose, random_equivalent
from _zemba import fstext, util

VectorFst = fstext.VectorFst
StdArc = fstext.StdArc
KaldiFatalError = util.KaldiFatalError
KINDS = ["BackoffDeterministicOnDemandFst", "ScaleDeterministicOnDemandFst",
         "UnweightedNgramFst", "ComposeDeterministicOnDemandFst",
         "CacheDeterministicOnDemandFst", "LmExampleDeterministicOnDemandFst"]


def backoff_lm():
    """State 0 the unigram state; state 1 (after word 1) backs off to it."""
    lm = VectorFst()
    lm.AddState()
    lm.AddState()
    lm.SetStart(0)
    lm.AddArc(0, StdArc(1, 1, 1.0, 1))
    lm.AddArc(0, StdArc(2, 2, 2.0, 0))
    lm.AddArc(1, StdArc(0, 0, 0.5, 0))
    lm.AddArc(1, StdArc(2, 2, 0.25, 0))
    lm.SetFinal(0, 3.0)
    return lm


def lookup(det, s, label):
    arc = StdArc()
    if not det.GetArc(s, label, arc):
        return None
    return (arc.ilabel, arc.olabel, arc.weight, arc.nextstate)


def test_base_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined"):
        fstext.DeterministicOnDemandFst()

    class Mine(fstext.DeterministicOnDemandFst):
        pass
    with pytest.raises(TypeError):
        Mine()
    for name in KINDS + ["InverseContextFst", "InverseLeftBiphoneContextFst"]:
        assert issubclass(getattr(fstext, name),
                          fstext.DeterministicOnDemandFst)


def test_backoff_lookups_and_keep_alive():
    det = fstext.BackoffDeterministicOnDemandFst(backoff_lm())
    gc.collect()  # the FST lives on in det
    assert det.Start() == 0
    assert lookup(det, 1, 2) == (2, 2, 0.25, 0)
    assert lookup(det, 1, 1) == (1, 1, 1.5, 1)  # backed off, +0.5
    assert lookup(det, 0, 7) is None
    assert det.Final(1) == pytest.approx(3.5)
    # The base class's methods reach the same object.
    assert fstext.DeterministicOnDemandFst.Final(det, 0) == 3.0
    for bad in (lambda: det.Final(2), lambda: det.GetArc(-1, 1, StdArc()),
                lambda: det.GetArc(0, 0, StdArc())):
        with pytest.raises(KaldiFatalError):
            bad()
    with pytest.raises(TypeError):
        det.GetArc(0, 1, None)
    assert fstext.BackoffDeterministicOnDemandFst(
        fstext.ConstFst(backoff_lm())).Final(1) == pytest.approx(3.5)


def test_scale_ngram_compose_cache_and_example():
    det = fstext.BackoffDeterministicOnDemandFst(backoff_lm())
    scaled = fstext.ScaleDeterministicOnDemandFst(0.5, det)
    del det
    gc.collect()
    assert lookup(scaled, 1, 1) == (1, 1, 0.75, 1)
    assert scaled.Final(0) == 1.5
    ngram = fstext.UnweightedNgramFst(2)
    a = lookup(ngram, 0, 5)
    b = lookup(ngram, a[3], 6)
    assert a[:3] == (5, 5, 0.0) and b[3] != a[3]
    assert lookup(ngram, a[3], 6) == b and ngram.Final(b[3]) == 0.0
    with pytest.raises(KaldiFatalError):
        ngram.Final(100)
    composed = fstext.ComposeDeterministicOnDemandFst(
        fstext.UnweightedNgramFst(3),
        fstext.BackoffDeterministicOnDemandFst(backoff_lm()))
    gc.collect()
    x = lookup(composed, composed.Start(), 1)
    assert x[:3] == (1, 1, 1.0)
    assert lookup(composed, x[3], 1)[2] == pytest.approx(1.5)
    cache = fstext.CacheDeterministicOnDemandFst(
        fstext.BackoffDeterministicOnDemandFst(backoff_lm()))
    for _ in range(2):  # from the toolkit object, then from the cache
        assert lookup(cache, 1, 1) == (1, 1, 1.5, 1)
    small = fstext.CacheDeterministicOnDemandFst(scaled, 1)
    assert lookup(small, 1, 1) == (1, 1, 0.75, 1)
    assert lookup(small, 0, 2) == (2, 2, 1.0, 0)
    ex = fstext.LmExampleDeterministicOnDemandFst(None, 1, 2)
    y = lookup(ex, 0, 5)
    assert y[:3] == (5, 5, 0.25) and ex.Final(y[3]) == 0.5
    # Any object holding a toolkit object passes its address.
    assert fstext.LmExampleDeterministicOnDemandFst(VectorFst(), 1, 2).Start() \
        == 0


def test_on_demand_arguments_refuse_none_and_bad_sizes():
    det = fstext.BackoffDeterministicOnDemandFst(backoff_lm())
    for make in (lambda: fstext.ScaleDeterministicOnDemandFst(1.0, None),
                 lambda: fstext.ComposeDeterministicOnDemandFst(det, None),
                 lambda: fstext.ComposeDeterministicOnDemandFst(None, det),
                 lambda: fstext.CacheDeterministicOnDemandFst(None),
                 lambda: fstext.BackoffDeterministicOnDemandFst(None),
                 lambda: fstext.LmExampleDeterministicOnDemandFst("x", 1, 2)):
        with pytest.raises(TypeError):
            make()
    with pytest.raises(ValueError, match="positive"):
        fstext.CacheDeterministicOnDemandFst(det, 0)
    with pytest.raises(ValueError,
                       match="cannot create std::vector larger than max_size"):
        fstext.CacheDeterministicOnDemandFst(det, -1)


def test_context_fsts_are_on_demand_fsts():
    c = fstext.InverseContextFst(9, [1, 2, 3], [7], 3, 1)
    scaled = fstext.ScaleDeterministicOnDemandFst(2.0, c)
    arc = lookup(scaled, 0, 1)
    assert arc[:3] == (1, 1, 0.0)
    composed = fstext.ComposeDeterministicOnDemandFst(
        c, fstext.UnweightedNgramFst(2))
    assert composed.Start() == 0


def plain_lm():
    lm = VectorFst()
    lm.AddState()
    lm.SetStart(0)
    lm.SetFinal(0, 0.5)
    for label in range(1, 7):
        lm.AddArc(0, StdArc(label, label, 0.1 * label, 0))
    return lm


@needs_tools
@pytest.mark.parametrize("seed", range(4))
def test_composition_with_an_on_demand_fst(tmp_path, seed):
    import random
    from test_fstext_fst_classes import random_fst
    f = random_fst(random.Random(seed))
    fstext.fst_arc_sort(f, "olabel")
    out = VectorFst()
    fstext.ComposeDeterministicOnDemand(
        f, fstext.BackoffDeterministicOnDemandFst(plain_lm()), out)
    assert random_equivalent(out, openfst_compose(f, plain_lm(), tmp_path),
                             tmp_path) == 0
    g = random_fst(random.Random(seed + 50))
    fstext.fst_arc_sort(g, "ilabel")
    inv = VectorFst()
    fstext.ComposeDeterministicOnDemandInverse(
        g, fstext.BackoffDeterministicOnDemandFst(plain_lm()), inv)
    assert random_equivalent(inv, openfst_compose(plain_lm(), g, tmp_path),
                             tmp_path) == 0
    with pytest.raises(TypeError):
        fstext.ComposeDeterministicOnDemand(f, None, out)
    with pytest.raises(TypeError):
        fstext.ComposeDeterministicOnDemand(
            f, fstext.UnweightedNgramFst(2), None)
