"""Tree building: build_tree against build-tree, question finding against
cluster-phones, roots files, BuildTree and the random trees."""
import os

import pytest

from _zemba import tree, util

from hmm_data import path, topology
from tree_build_data import golden_stats, int_lines, srand


def golden_questions():
    return int_lines("tree", "questions.int")


def read_bytes(p):
    with open(p, "rb") as f:
        return f.read()


def test_build_tree_golden(tmp_path):
    stats = golden_stats()
    out = str(tmp_path / "tree")
    assert tree.build_tree(topology(), golden_questions(), stats,
                           path("tree", "roots.int"), out, max_leaves=100,
                           cluster_thresh=-1) is None
    assert read_bytes(out) == read_bytes(path("tree", "built_tree"))
    ctx = tree.ContextDependency(out)
    assert (ctx.ContextWidth(), ctx.CentralPosition(), ctx.NumPdfs()) == (3, 1,
                                                                           40)
    with open(path("tree", "built_tree.txt")) as f:
        assert str(ctx) == f.read()


def test_build_tree_questions_in_any_order(tmp_path):
    questions = [list(reversed(q)) for q in reversed(golden_questions())]
    questions.append(list(questions[2]))
    copy = [list(q) for q in questions]
    out = str(tmp_path / "tree")
    tree.build_tree(topology(), questions, golden_stats(),
                    path("tree", "roots.int"), out, max_leaves=100)
    assert questions == copy
    assert read_bytes(out) == read_bytes(path("tree", "built_tree"))


@pytest.mark.parametrize("change,message", [
    (lambda q: q[0].append(q[0][0]), "Questions contain duplicate phones"),
    (lambda q: q.append([87]),
     "ProcessTopo: phones are asked about that are undefined in the topology."),
])
def test_build_tree_bad_questions(tmp_path, change, message):
    questions = golden_questions()
    change(questions)
    out = str(tmp_path / "tree")
    with pytest.raises(util.KaldiFatalError, match=message):
        tree.build_tree(topology(), questions, golden_stats(),
                        path("tree", "roots.int"), out)
    assert not os.path.exists(out)


def test_build_tree_stats_phone_not_in_roots(tmp_path):
    stats = golden_stats()
    # Phone 13 (which the statistics hold) as a root of its own first, then
    # left out of the roots file whose set held it.
    roots = tmp_path / "roots"
    with open(path("tree", "roots.int")) as f:
        lines = f.read().splitlines()
    lines = [l.replace(" 13", "") if l.startswith("shared split 11") else l
             for l in lines]
    roots.write_text("\n".join(lines) + "\n")
    out = str(tmp_path / "tree")
    with pytest.raises(util.KaldiFatalError):
        tree.build_tree(topology(), golden_questions(), stats, str(roots), out,
                        max_leaves=100)


@pytest.mark.parametrize("roots", ["", "shared split\n", "sharde split 1\n",
                                   "shared split 1 x\n"])
def test_build_tree_bad_roots(tmp_path, roots):
    p = tmp_path / "roots"
    p.write_text(roots)
    with pytest.raises(util.KaldiFatalError):
        tree.build_tree(topology(), golden_questions(), golden_stats(), str(p),
                        str(tmp_path / "tree"))
    with pytest.raises(util.KaldiFatalError):
        tree.build_tree(topology(), golden_questions(), golden_stats(),
                        str(tmp_path / "missing"), str(tmp_path / "tree"))


def test_build_tree_empty_stats_and_none(tmp_path):
    with pytest.raises(util.KaldiFatalError):
        tree.build_tree(topology(), golden_questions(), [],
                        path("tree", "roots.int"), str(tmp_path / "t"))
    with pytest.raises(TypeError):
        tree.build_tree(None, golden_questions(), [],
                        path("tree", "roots.int"), str(tmp_path / "t"))


def test_questions_golden_after_srand():
    stats = golden_stats()
    sets = int_lines("tree", "sets.int")
    srand(1)
    questions = tree.automatically_obtain_questions(stats, sets, [1], 1)
    golden = golden_questions()
    assert questions == golden[:len(questions)]
    assert len(questions) > len(sets)
    srand(1)
    assert tree.AutomaticallyObtainQuestions(stats, sets, [1], 1) == questions


def test_kmeans_cluster_phones():
    stats = golden_stats()
    sets = int_lines("tree", "sets.int")
    srand(2)
    classes = tree.KMeansClusterPhones(stats, sets, [1], 1, 4)
    assert len(classes) == 4
    assert sorted(p for c in classes for p in c) == sorted(
        p for s in sets for p in s)


def test_read_roots_file(tmp_path):
    p = tmp_path / "roots"
    p.write_text("shared split 1 2 3 4\nnot-shared not-split 5\n")
    inp = util.Input()
    assert inp.Open(str(p), False)[0]
    sets, shared, split = tree.ReadRootsFile(inp.Stream())
    assert sets == [[1, 2, 3, 4], [5]]
    assert (shared, split) == ([True, False], [True, False])


def test_read_symbol_table(tmp_path):
    p = tmp_path / "syms"
    p.write_text("<eps> 0\na 1\nb 3\n")
    assert tree.ReadSymbolTableAsIntegers(str(p), False) == [1, 3]
    assert tree.ReadSymbolTableAsIntegers(str(p), True) == [0, 1, 3]
    p.write_text("a 1 \nb 2\n")
    assert tree.ReadSymbolTableAsIntegers(str(p), True) == [1, 2]
    for bad in ("a 1\nb 1\n", "a\n", "a 1 2\n", "a x\n"):
        p.write_text(bad)
        with pytest.raises(util.KaldiFatalError):
            tree.ReadSymbolTableAsIntegers(str(p), True)
    p.write_text("a 1\nb 1\n")
    with pytest.raises(util.KaldiFatalError):
        tree.ReadSymbolTableAsIntegers(str(p), True)


def test_build_tree_and_two_level_on_random_stats():
    srand(4)
    phones = [1, 2, 3, 4, 5]
    stats = tree.GenRandStats(3, 60, 3, 1, phones, [0, 3, 3, 3, 3, 3],
                              [False, True, True, True, True, True], True)
    assert all(isinstance(c, tree.GaussClusterable) for _, c in stats)
    q = tree.Questions()
    q.InitRand(stats, 5, 2, tree.AllKeysType.kAllKeysUnion)
    sets = [[p] for p in phones]
    args = (q, sets, [0, 3, 3, 3, 3, 3], [True] * 5, [True] * 5, stats)
    with pytest.raises(TypeError):
        tree.BuildTree(*args, 10.0, 30, -1.0, 1)
    m = tree.BuildTree(*args, 10.0, 30, -1.0, 1, True)
    assert isinstance(m, tree.EventMap)
    big, leaf_map = tree.BuildTreeTwoLevel(*args, 4, 20, True, 1)
    # Leaves of the big tree ordered by their first-level leaf, every
    # first-level leaf (one per phone here) reached.
    assert leaf_map == sorted(leaf_map)
    assert set(leaf_map) == set(range(5))
    assert len(leaf_map) <= 20


def test_gen_rand_context_dependency():
    srand(3)
    ctx, lengths = tree.GenRandContextDependency([1, 2, 4], True)
    assert isinstance(ctx, tree.ContextDependency)
    assert len(lengths) == 5 and all(lengths[p] in (1, 2, 3) for p in (1, 2, 4))
    ctx, lengths = tree.GenRandContextDependencyLarge([1, 2, 3], 3, 1, True)
    assert (ctx.ContextWidth(), ctx.CentralPosition()) == (3, 1)
    with pytest.raises(util.KaldiFatalError):
        tree.GenRandContextDependency([2, 1], True)
