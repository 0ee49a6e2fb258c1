"""Build-tree statistics utilities and event-map construction."""
import tempfile

import pytest

from _zemba import tree, util

from hmm_data import path, read_with, write_with
from tree_build_data import gauss_example, golden_stats, int_lines


@pytest.fixture(scope="module")
def stats():
    return golden_stats()


def file_bytes(p):
    with open(p, "rb") as f:
        return f.read()


@pytest.mark.parametrize("binary", [True, False])
def test_write_read_round_trip(tmp_path, stats, binary):
    p = write_with(tmp_path, "acc", binary,
                   lambda s, b: tree.WriteBuildTreeStats(s, b, stats))
    if binary:
        assert file_bytes(p) == file_bytes(path("tree", "treeacc"))
    again = read_with(p, lambda s, b: tree.ReadBuildTreeStats(
        s, b, gauss_example()))
    assert [e for e, _ in again] == [e for e, _ in stats]
    for (_, a), (_, b) in zip(again, stats):
        assert a.Objf() == pytest.approx(b.Objf(), rel=1e-2, abs=0.5)


def test_sums_and_values(stats):
    assert tree.SumStats([]) is None
    assert tree.SumStats([([(0, 1)], None)]) is None
    sums = tree.SumStatsVec([[], stats])
    assert sums[0] is None and sums[1].Normalizer() == pytest.approx(1412)
    assert tree.SumNormalizer(stats) == pytest.approx(1412)
    all_present, values = tree.PossibleValues(1, stats)
    assert all_present and values[0] >= 1
    assert tree.PossibleValues(0, stats)[0] is False  # CI phones lack key 0
    assert tree.FindAllKeys(stats, tree.AllKeysType.kAllKeysUnion) == [-1, 0,
                                                                        1, 2]
    assert tree.FindAllKeys(stats,
                            tree.AllKeysType.kAllKeysIntersection) == [-1, 1]
    with pytest.raises(util.KaldiFatalError):
        tree.FindAllKeys(stats, tree.AllKeysType.kAllKeysInsistIdentical)


def test_split_filter_convert_share_objects(stats):
    kept = tree.FilterStatsByKey(stats, -1, [0], True)
    ids = {id(c) for _, c in stats}
    assert kept and all(id(c) in ids for _, c in kept)
    assert all(dict(e)[-1] == 0 for e, _ in kept)
    by_phone = tree.SplitStatsByKey(stats, 1)
    assert sum(len(s) for s in by_phone) == len(stats)
    ok, converted = tree.ConvertStats(3, 1, 1, 0, stats)
    assert ok and all(k in (-1, 0) for e, _ in converted for k, _ in e)
    assert converted[0][1] is stats[0][1]
    assert tree.ConvertStats(1, 0, 3, 1, converted)[0] is False
    with pytest.raises(TypeError):
        tree.SplitStatsByKey([([(0, "x")], None)], 0)
    assert tree.DeleteBuildTreeStats(stats) is None
    assert stats[0][1].Normalizer() > 0  # nothing was freed


def test_maps(stats):
    m, n = tree.TrivialTree(4)
    assert isinstance(m, tree.ConstantEventMap) and n == 5
    stub, n = tree.GetStubMap(1, [[1, 2], [3]], [0, 3, 3, 3], [True, False], 0)
    assert n == 4
    k = len(tree.PossibleValues(-1, stats)[1])  # pdf-classes seen
    table, n = tree.DoTableSplit(tree.TrivialTree(0)[0], -1, stats, 1)
    assert n == k
    split = tree.SplitStatsByMap(stats, table, [])
    assert len(split) == k
    longer = tree.SplitStatsByMap(stats, table, [[stats[0]]] * (k + 2))
    assert len(longer) == k + 2 and longer[0][0][1] is stats[0][1]
    with pytest.raises(util.KaldiFatalError):
        tree.DoTableSplit(table, 0, stats, n)  # CI phones lack key 0
    with pytest.raises(util.KaldiFatalError):
        tree.DoTableSplitMultiple(table, [1, 0], stats, n)
    renumbered, count = tree.RenumberEventMap(
        tree.MapEventMapLeaves(table, [0] + [9] * (k - 1)))
    assert count == 2
    clustered, removed = tree.ClusterEventMap(table, stats, 1e10)
    assert removed == k - 1
    assert tree.ObjfGivenMap(stats, clustered) <= tree.ObjfGivenMap(
        stats, table) + 1e-3
    impr, yes = tree.FindBestSplitForKey(stats, question_config(), 1)
    assert impr > 0 and yes
    assert tree.FindBestSplitForKey(stats, question_config(), 0)[0] == 0
    grown, leaves, impr, smallest = tree.SplitDecisionTree(
        table, stats, question_config(), 0.0, 10, k)
    assert leaves == 10 and smallest <= impr
    count, mapping = tree.ClusterEventMapGetMapping(table, stats, 1e10,
                                                    [None] * k)
    assert count == k - 1 and len(mapping) == k
    assert all(isinstance(x, tree.ConstantEventMap) for x in mapping)
    shared, n = tree.ShareEventMapLeaves(table, -1, [[0, 1]])
    assert n == k - 1


def question_config():
    # The golden questions for the central phone, [0] and [0, 1] for the
    # pdf-class; read into QuestionsForKey through its text form.
    q = tree.Questions()
    questions = int_lines("tree", "questions.int")
    text = "<QuestionsForKey> %d " % len(questions)
    text += " ".join("[ " + " ".join(map(str, sorted(x))) + " ]"
                     for x in questions)
    text += " <RefineClustersOptions> 0 2 </RefineClustersOptions> " \
            "</QuestionsForKey> "
    return text_questions(q, text, "<QuestionsForKey> 2 [ 0 ] [ 0 1 ] "
                          "<RefineClustersOptions> 0 2 "
                          "</RefineClustersOptions> </QuestionsForKey> ")


def text_questions(q, phone_text, pdf_text):
    for key, text in ((1, phone_text), (-1, pdf_text)):
        with tempfile.NamedTemporaryFile("w", suffix=".txt",
                                         delete=False) as f:
            f.write(text)
        k = tree.QuestionsForKey()
        inp = util.Input()
        assert inp.Open(f.name, False)[0]
        k.Read(inp.Stream(), False)
        q.SetQuestionsOf(key, k)
    return q
