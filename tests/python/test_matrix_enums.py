import pickle

import pytest

from _zemba import matrix


@pytest.mark.parametrize("cls, members, doc", [
    ("MatrixResizeType", {"kSetZero": 0, "kUndefined": 1, "kCopyData": 2},
     "Matrix initialization policies"),
    ("MatrixStrideType", {"kDefaultStride": 0, "kStrideEqualNumCols": 1},
     "Matrix stride policies"),
    ("MatrixTransposeType", {"kTrans": 112, "kNoTrans": 111},
     "this enums equal to CblasTrans and CblasNoTrans constants from CBLAS library"),
])
def test_members_values_and_export(cls, members, doc):
    enum = getattr(matrix, cls)
    assert list(enum.__members__) == list(members)
    for name, value in members.items():
        member = getattr(enum, name)
        assert int(member) == value and member.value == value
        assert getattr(matrix, name) is member
    assert enum.__doc__.startswith(doc)
    assert "Members:" in enum.__doc__


def test_behaviour():
    assert int(matrix.MatrixTransposeType.kTrans) == 112
    assert int(matrix.kNoTrans) == 111
    assert matrix.MatrixResizeType(7).name == "???"
    assert matrix.MatrixResizeType(2) == matrix.kCopyData
    assert matrix.kDefaultStride < matrix.kStrideEqualNumCols
    assert matrix.kUndefined | 2 == 3
    assert matrix.kSetZero == 0 and matrix.kSetZero != None  # noqa: E711
    assert ~matrix.kSetZero == -1
    assert repr(matrix.kSetZero) == "<MatrixResizeType.kSetZero: 0>"
    assert str(matrix.kTrans) == "MatrixTransposeType.kTrans"
    assert pickle.loads(pickle.dumps(matrix.kCopyData)) == matrix.kCopyData
    with pytest.raises(TypeError):
        matrix.MatrixResizeType(-1)
    with pytest.raises(TypeError):
        matrix.MatrixResizeType(1.5)
