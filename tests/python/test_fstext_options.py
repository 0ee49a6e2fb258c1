import pickle

import pytest

from _zemba import fstext


def test_defaults():
    m = fstext.TableMatcherOptions()
    assert (m.table_ratio, m.min_table_size) == (0.25, 4)
    c = fstext.CacheOptions()
    assert isinstance(c.gc, bool) and c.gc_limit >= 0
    a = fstext.ArcMapFstOptions()
    assert (a.gc, a.gc_limit) == (True, 0)
    assert isinstance(a, fstext.CacheOptions)
    b = fstext.ArcMapFstOptions(fstext.CacheOptions(False, 123))
    assert (b.gc, b.gc_limit) == (False, 123)
    assert fstext.ArcMapFstOptions(a).gc_limit == 0
    t = fstext.TableComposeOptions()
    assert isinstance(t, fstext.TableMatcherOptions)
    assert (t.table_ratio, t.min_table_size, t.connect) == (0.25, 4, True)
    assert int(t.filter_type) == 3 and int(t.table_match_type) == 2
    assert t.filter_type == fstext.ComposeFilter.SEQUENCE_FILTER


def test_refusals():
    c = fstext.CacheOptions()
    with pytest.raises(TypeError):
        c.gc_limit = -1
    with pytest.raises(TypeError):
        fstext.TableMatcherOptions().min_table_size = "x"
    with pytest.raises(TypeError, match=r"fstext\.LmMappedFst: No constructor defined!"):
        fstext.LmMappedFst()


def test_table_compose_options_pickle_all_fields():
    t = fstext.TableComposeOptions()
    t.table_ratio = 0.5
    t.min_table_size = 7
    t.connect = False
    t.filter_type = fstext.ComposeFilter.MATCH_FILTER
    t.table_match_type = fstext.MatchType.MATCH_INPUT
    state = t.__getstate__()
    assert len(state) == 5
    u = pickle.loads(pickle.dumps(t))
    assert (u.table_ratio, u.min_table_size, u.connect) == (0.5, 7, False)
    assert u.filter_type == fstext.ComposeFilter.MATCH_FILTER
    assert u.table_match_type == fstext.MatchType.MATCH_INPUT


@pytest.mark.parametrize("state", [(1, 2), (), (1, 2, 3, 4), (1,) * 6])
def test_set_state_other_lengths(state):
    t = fstext.TableComposeOptions.__new__(fstext.TableComposeOptions)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        t.__setstate__(state)


def test_set_state_three_fields():
    t = fstext.TableComposeOptions.__new__(fstext.TableComposeOptions)
    t.__setstate__((False, fstext.ComposeFilter.AUTO_FILTER,
                    fstext.MatchType.MATCH_INPUT))
    assert (t.table_ratio, t.min_table_size, t.connect) == (0.25, 4, False)
    with pytest.raises(TypeError):
        fstext.TableComposeOptions.__new__(
            fstext.TableComposeOptions).__setstate__([1, 2, 3])
