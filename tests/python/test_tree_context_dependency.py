"""ContextDependency, the monophone trees and ReadKaldiObject for trees."""
import pickle

import pytest

from _zemba import hmm, tree, util
from hmm_data import path, read_with, text, write_with

TREES = ["mono_tree", "tri1_tree", "tri2_tree", "tri3_tree", "built_tree"]


@pytest.mark.parametrize("name", TREES)
def test_golden_bytes_and_text(tmp_path, name):
    ctx = tree.ContextDependency(path("tree", name))
    p = write_with(tmp_path, "t", True, ctx.Write)
    assert open(p, "rb").read() == open(path("tree", name), "rb").read()
    assert str(ctx) == text("tree", name + ".txt")
    again = pickle.loads(pickle.dumps(ctx))
    assert again.__getstate__() == ctx.__getstate__()
    other = tree.ContextDependency()
    util.ReadKaldiObject(path("tree", name + ".txt"), other)
    assert str(other) == str(ctx)


@pytest.mark.parametrize("binary", [False, True])
def test_write_then_open_by_name(tmp_path, binary):
    ctx = tree.ContextDependency(path("tree", "tri1_tree"))
    p = write_with(tmp_path, "t", binary, ctx.Write)
    back = tree.ContextDependency(p)
    assert (back.ContextWidth(), back.CentralPosition(), back.NumPdfs()) == (
        3, 1, ctx.NumPdfs())
    assert str(back) == str(ctx)


def test_queries():
    ctx = tree.ContextDependency(path("tree", "tri1_tree"))
    ok, pdf = ctx.Compute([20, 30, 40], 0)
    assert ok == 1 and 0 <= pdf < ctx.NumPdfs()
    m = ctx.ToPdfMap()
    assert type(m) is tree.SplitEventMap or isinstance(m, tree.EventMap)
    del m
    assert ctx.Compute([20, 30, 40], 0) == [1, pdf]
    copy = ctx.Copy()
    assert type(copy) is tree.ContextDependency and str(copy) == str(ctx)
    with pytest.raises(util.KaldiFatalError):
        ctx.Compute([20, 30], 0)


def test_without_map_refuses():
    ctx = tree.ContextDependency()
    assert (ctx.ContextWidth(), ctx.CentralPosition()) == (0, 0)
    calls = [ctx.NumPdfs, ctx.ToPdfMap, ctx.__str__, ctx.__getstate__,
             ctx.Copy, lambda: ctx.Compute([], 0),
             lambda: ctx.GetPdfInfo([1], [0, 1])]
    for call in calls:
        with pytest.raises(util.KaldiFatalError):
            call()
    assert tree.ContextDependency(1, 0, None).ContextWidth() == 1


def test_monophone_trees():
    ctx = tree.MonophoneContextDependency([1, 2, 3], [0, 3, 3, 5])
    assert ctx.NumPdfs() == 11
    assert ctx.Compute([3], 4)[0] == 1
    shared = tree.MonophoneContextDependencyShared([[1, 2], [3]], [0, 3, 3, 5])
    assert shared.Compute([1], 2) == shared.Compute([2], 2)
    with pytest.raises(util.KaldiFatalError):
        tree.MonophoneContextDependency([1, 4], [0, 3, 3, 5])


def test_setstate_and_bad_files(tmp_path):
    ctx = tree.ContextDependency(path("tree", "mono_tree"))
    state = ctx.__getstate__()
    fresh = tree.ContextDependency.__new__(tree.ContextDependency)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        fresh.__setstate__((state[0], state[0]))
    with pytest.raises(util.KaldiFatalError):
        fresh.__setstate__((state[0][:20],))
    with pytest.raises(TypeError):
        fresh.ContextWidth()
    cut = tmp_path / "cut"
    cut.write_bytes(open(path("tree", "tri1_tree"), "rb").read()[:500])
    with pytest.raises(util.KaldiFatalError):
        tree.ContextDependency(str(cut))
    with pytest.raises(util.KaldiFatalError):
        tree.ContextDependency(str(tmp_path / "missing"))


def test_transition_model_from_python_tree():
    class Leaf(tree.EventMap):
        def Map(self, event, answer):
            return (True, dict(event)[-1])

        def MultiMap(self, event, answers):
            pdf_class = dict(event).get(-1)
            return answers + ([pdf_class] if pdf_class is not None
                              else [0, 1, 2, 3, 4])

        def MaxResult(self):
            return 4

    leaf = Leaf()
    ctx = tree.ContextDependency(1, 0, leaf)
    assert ctx.ToPdfMap() is leaf
    del leaf
    assert ctx.Compute([7], 2) == [1, 2]
    topo = hmm.TransitionModel()
    util.ReadKaldiObject(path("hmm", "mono_trans.mdl"), topo)
    tm = hmm.TransitionModel(ctx, topo.GetTopo())
    assert tm.NumPdfs() == 5
