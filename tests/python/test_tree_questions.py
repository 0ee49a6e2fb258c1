"""AllKeysType, QuestionsForKey and Questions."""
import pytest

from _zemba import tree, util

from hmm_data import read_with, write_with
from tree_build_data import golden_stats, srand


def file_bytes(p):
    with open(p, "rb") as f:
        return f.read()


def test_all_keys_type_names():
    assert [tree.AllKeysType.kAllKeysInsistIdentical,
            tree.AllKeysType.kAllKeysIntersection,
            tree.AllKeysType.kAllKeysUnion] == [0, 1, 2]


def test_questions_store_and_keys(tmp_path):
    q = tree.Questions()
    assert q.GetKeysWithQuestions() == []
    assert not any(q.HasQuestionsForKey(k) for k in (-1, 0, 1, 7))
    with pytest.raises(util.KaldiFatalError,
                       match="Questions: no options for key 7"):
        q.GetQuestionsOf(7)
    k = tree.QuestionsForKey()
    for key in (2, -1, 0, 1, 2):
        q.SetQuestionsOf(key, k)
    assert q.GetKeysWithQuestions() == [-1, 0, 1, 2]
    with pytest.raises(TypeError):
        q.SetQuestionsOf(0, None)


def test_questions_for_key_forms_and_copies(tmp_path):
    a = write_with(tmp_path, "a", True,
                   lambda s, b: tree.QuestionsForKey().Write(s, b))
    b = write_with(tmp_path, "b", True,
                   lambda s, b: tree.QuestionsForKey(5).Write(s, b))
    assert file_bytes(a) == file_bytes(b)
    assert tree.QuestionsForKey().Check() is None
    srand(1)
    stats = golden_stats()
    q = tree.Questions()
    q.InitRand(stats, 4, 2, tree.AllKeysType.kAllKeysIntersection)
    assert q.GetKeysWithQuestions() == [-1, 1]
    got = q.GetQuestionsOf(1)
    before = write_with(tmp_path, "q1", True, q.Write)
    read_with(a, got.Read)  # the copy changes, the Questions does not
    assert file_bytes(write_with(tmp_path, "q2", True, q.Write)) == file_bytes(
        before)


@pytest.mark.parametrize("binary", [False, True])
def test_questions_round_trip_and_damage(tmp_path, binary):
    srand(2)
    q = tree.Questions()
    q.InitRand(golden_stats(), 3, 1, tree.AllKeysType.kAllKeysUnion)
    p = write_with(tmp_path, "q", binary, q.Write)
    r = tree.Questions()
    read_with(p, r.Read)
    assert file_bytes(write_with(tmp_path, "r", binary, r.Write)) == \
        file_bytes(p)
    data = file_bytes(p)
    cut = tmp_path / "cut"
    cut.write_bytes(data[:len(data) // 2])
    with pytest.raises(util.KaldiFatalError):
        read_with(str(cut), r.Read)
    with pytest.raises(util.KaldiFatalError):
        q.InitRand(golden_stats()[:2] + [([(0, 1)], None)], 3, 1,
                   tree.AllKeysType.kAllKeysInsistIdentical)
