"""Table matchers, table composition with options or a cache, and the tool
fst_table_compose."""
import random

import pytest

from graph_data import needs_tools, openfst_compose, random_equivalent
from test_fstext_fst_classes import content, random_fst
from _zemba import fstext, util

VectorFst = fstext.VectorFst
KaldiFatalError = util.KaldiFatalError


def sorted_pair(seed):
    rng = random.Random(seed)
    a, b = random_fst(rng), random_fst(rng)
    fstext.fst_arc_sort(a, "olabel")
    fstext.fst_arc_sort(b, "ilabel")
    return a, b


@needs_tools
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("side", ["left", "right"])
@pytest.mark.parametrize("filt", ["sequence", "alt_sequence", "auto", "match"])
def test_matches_openfst_compose(tmp_path, seed, side, filt):
    a, b = sorted_pair(seed)
    out = fstext.fst_table_compose(a, b, side, filt)
    assert type(out) is VectorFst
    assert random_equivalent(out, openfst_compose(a, b, tmp_path), tmp_path,
                             npath=200) == 0


def test_defaults_and_unsorted_inputs():
    a, b = sorted_pair(7)
    assert content(fstext.fst_table_compose(a, b)) == content(
        fstext.fst_table_compose(a, b, "left", "sequence", None))
    # Unsorted inputs compose as their sorted forms do (warnings only).
    rng = random.Random(8)
    u1, u2 = random_fst(rng, 6), random_fst(rng, 6)
    s1, s2 = VectorFst(u1), VectorFst(u2)
    fstext.fst_arc_sort(s1, "olabel")
    fstext.fst_arc_sort(s2, "ilabel")
    for side in ("left", "right"):
        assert content(fstext.fst_table_compose(u1, u2, side)) == content(
            fstext.fst_table_compose(s1, s2, side))


@pytest.mark.parametrize("side,filt,message", [
    ("middle", "sequence", "Invalid match-side option: middle"),
    ("Left", "sequence", "Invalid match-side option: Left"),
    ("left", "Sequence", "Invalid compose-filter option: Sequence"),
    ("left", "null", "Invalid compose-filter option: null"),
    ("up", "down", "Invalid match-side option: up"),
])
def test_option_strings(side, filt, message):
    a, b = sorted_pair(1)
    with pytest.raises(KaldiFatalError, match=message):
        fstext.fst_table_compose(a, b, side, filt)
    cache = fstext.TableComposeCache(fstext.TableComposeOptions())
    with pytest.raises(KaldiFatalError, match=message):
        fstext.fst_table_compose(a, b, side, filt, cache)


def test_cache_keeps_its_matcher_and_options():
    a, b = sorted_pair(2)
    opts = fstext.TableComposeOptions()
    opts.table_match_type = fstext.MatchType.MATCH_INPUT
    cache = fstext.TableComposeCache(opts)
    assert cache.matcher is None
    # The cache's options (matching on fst2) govern, whatever the strings.
    first = fstext.fst_table_compose(a, b, "left", "sequence", cache)
    m = cache.matcher
    assert isinstance(m, fstext.TableMatcher)
    assert isinstance(m, fstext.MatcherBase)
    second = fstext.fst_table_compose(a, b, "right", "auto", cache)
    assert content(first) == content(second)
    assert content(first) == content(fstext.fst_table_compose(a, b, "right"))
    # The matcher shared with Python stays valid after the cache drops it.
    cache.matcher = None
    assert cache.matcher is None
    m.SetState(b.Start())
    m.Find(1)
    m.Done()
    with pytest.raises(TypeError):
        cache.matcher = m
    # opts is a view of the cache's options; writing copies.
    cache.opts.connect = False
    assert cache.opts.connect is False
    cache.opts = fstext.TableComposeOptions()
    assert cache.opts.connect is True and opts.connect is True


def test_table_compose_forms():
    a, b = sorted_pair(3)
    expected = fstext.fst_table_compose(a, b)
    out = VectorFst()
    fstext.TableCompose(a, b, out)
    assert content(out) == content(expected)
    cache = fstext.TableComposeCache(fstext.TableComposeOptions())
    for _ in range(2):
        out = VectorFst()
        fstext.TableCompose(a, b, out, cache)
        assert content(out) == content(expected)
    assert cache.matcher is not None
    with pytest.raises(TypeError):
        fstext.TableCompose(a, b, out, None)
    with pytest.raises(TypeError):
        fstext.TableCompose(a, b, None)
    with pytest.raises(TypeError):
        fstext.TableCompose(None, b, out)


def test_table_matcher_lookups_and_misuse():
    f = VectorFst()
    f.AddState()
    f.AddState()
    f.SetStart(0)
    f.SetFinal(1, 0.0)
    for label in range(1, 9):
        f.AddArc(0, fstext.StdArc(label, label, 0.5, 1))
        f.AddArc(0, fstext.StdArc(label + 10, label, 1.5, 1))
    fstext.fst_arc_sort(f, "olabel")
    m = fstext.TableMatcher(f, fstext.MatchType.MATCH_OUTPUT,
                            fstext.TableMatcherOptions())
    for call in (lambda: m.Find(1), m.Next, m.Done):
        with pytest.raises(KaldiFatalError, match="before SetState"):
            call()
    m.SetState(0)
    for label in range(1, 9):
        assert m.Find(label)
        n = 0
        while not m.Done():
            n += 1
            m.Next()
        assert n == 2
    assert not m.Find(9)
    with pytest.raises(KaldiFatalError):
        m.SetState(5)
    with pytest.raises(KaldiFatalError):
        fstext.TableMatcher(f, fstext.MatchType.MATCH_BOTH,
                            fstext.TableMatcherOptions())
    with pytest.raises(TypeError):
        fstext.MatcherBase()
