"""EventMap, its Python subclasses, the concrete maps and GetTreeStructure."""
import gc

import pytest

from _zemba import tree, util
from hmm_data import read_with, write_with


def read_map(tmp_path, text):
    p = tmp_path / "map.txt"
    p.write_text(text)
    return read_with(str(p), tree.EventMap.Read)


def test_read_write_concrete_maps(tmp_path):
    m = read_map(tmp_path, "SE 0 [ 1 2 ]\n{ TE -1 2 ( CE 0 CE 1 ) \nCE 2 } \n")
    assert type(m) is tree.SplitEventMap
    p = write_with(tmp_path, "out", False,
                   lambda s, b: tree.EventMap.Write(s, b, m))
    assert open(p).read() == "SE 0 [ 1 2 ]\n{ TE -1 2 ( CE 0 CE 1 ) \nCE 2 } \n"
    assert tree.GetTreeStructure(m) == (True, 3, [3, 3, 4, 4, 4])
    p = write_with(tmp_path, "null", False,
                   lambda s, b: tree.EventMap.Write(s, b, None))
    assert open(p).read() == "NULL "
    assert read_map(tmp_path, "NULL ") is None
    with pytest.raises(util.KaldiFatalError):
        read_map(tmp_path, "XE 3 ")
    with pytest.raises(TypeError):
        tree.ConstantEventMap()


def test_not_a_tree(tmp_path):
    m = read_map(tmp_path, "SE 0 [ 1 ]\n{ CE 0 CE 0 } \n")
    ok, _, _ = tree.GetTreeStructure(m)
    assert ok is False
    with pytest.raises(TypeError):
        tree.GetTreeStructure(None)


def test_missing_override_raises():
    ctx = tree.ContextDependency(1, 0, tree.EventMap())
    with pytest.raises(RuntimeError, match='"EventMap::Map"'):
        ctx.Compute([1], 0)


def test_python_map_answers():
    class Always(tree.EventMap):
        def __init__(self, answer):
            super().__init__()
            self.answer = answer
            self.seen = []

        def Map(self, event, answer):
            self.seen.append(event)
            return self.answer

    plain = Always(True)
    ctx = tree.ContextDependency(2, 1, plain)
    ok, _ = ctx.Compute([3, 4], 1)
    assert ok == 1
    assert plain.seen == [[(-1, 1), (0, 3), (1, 4)]]
    ctx = tree.ContextDependency(1, 0, Always((True, 42)))
    assert ctx.Compute([3], 0) == [1, 42]
    ctx = tree.ContextDependency(1, 0, Always([1]))
    with pytest.raises(RuntimeError):
        ctx.Compute([3], 0)


def test_python_copy_returns_maps_the_toolkit_keeps(tmp_path):
    class Copying(tree.EventMap):
        def Copy(self, new_leaves):
            return read_map(tmp_path, "CE 9 ")

        def Map(self, event, answer):
            return (True, 1)

    ctx = tree.ContextDependency(1, 0, Copying())
    copy = ctx.Copy()
    gc.collect()
    assert copy.Compute([1], 0) == [1, 9]
    assert type(copy.ToPdfMap()).__name__ == "ConstantEventMap"


def test_python_write_reaches_only_python_streams(tmp_path):
    class Writing(tree.EventMap):
        def Write(self, os, binary):
            tree.EventMap.Write(os, binary, read_map(tmp_path, "CE 5 "))

    ctx = tree.ContextDependency(1, 0, Writing())
    p = write_with(tmp_path, "ctx", False, ctx.Write)
    assert "CE 5" in open(p).read()
    with pytest.raises(RuntimeError):
        str(ctx)


def test_python_children_reach_the_toolkit(tmp_path):
    leaves = [read_map(tmp_path, "CE %d " % i) for i in range(2)]

    class Node(tree.EventMap):
        def GetChildren(self, out):
            assert out == []
            return leaves

    node = Node()
    assert tree.GetTreeStructure(node) == (True, 2, [2, 2, 2])
    ctx = tree.ContextDependency(1, 0, node)
    with pytest.raises(RuntimeError, match='"EventMap::MaxResult"'):
        ctx.NumPdfs()
