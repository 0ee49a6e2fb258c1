import math

import numpy as np
import pytest

from _zemba import matrix, util


VECTOR_CLASSES = [matrix.FloatVector, matrix.DoubleVector]


def make(cls, values):
    v = cls(len(values))
    for i, x in enumerate(values):
        v[i] = x
    return v


def values(v):
    return [v[i] for i in range(v.Dim())]


@pytest.mark.parametrize("cls", VECTOR_CLASSES)
def test_constructors(cls):
    assert cls().Dim() == 0 and cls().SizeInBytes() == 0
    assert values(cls(4)) == [0.0] * 4
    assert cls(4, matrix.kUndefined).Dim() == 4
    itemsize = 4 if cls is matrix.FloatVector else 8
    assert cls(10).SizeInBytes() == 10 * itemsize


def test_class_layout():
    assert issubclass(matrix.FloatVector, matrix.FloatVectorBase)
    assert issubclass(matrix.FloatSubVector, matrix.FloatVectorBase)
    assert not issubclass(matrix.FloatSubVector, matrix.FloatVector)
    assert matrix.FloatVectorBase.__doc__ == (
        "Provides a vector abstraction class.\n"
        "This class provides a way to work with vectors in kaldi.\n"
        "It encapsulates basic operations and memory optimizations.")
    assert not hasattr(matrix.FloatSubVector, "Resize")
    assert not hasattr(matrix.FloatVector, "to_bytes")
    assert hasattr(matrix.DoubleVector, "to_bytes")
    with pytest.raises(TypeError, match="No constructor defined!$"):
        matrix.FloatVectorBase()


def test_copy_constructor_is_independent():
    m = matrix.FloatMatrix(2, 3)
    row = m.Row(1)
    row[0] = 2.0
    copy = matrix.FloatVector(row)
    row[0] = 5.0
    assert copy[0] == 2.0 and copy.Dim() == 3


@pytest.mark.parametrize("args", [(matrix.DoubleVector(3),), (3.0,), ([1.0],),
                                  (np.zeros(3, np.float32),), (None,)])
def test_constructor_refuses(args):
    with pytest.raises(TypeError):
        matrix.FloatVector(*args)


@pytest.mark.parametrize("cls, stored", [(matrix.FloatVector, 0.10000000149011612),
                                         (matrix.DoubleVector, 0.1)])
def test_element_precision(cls, stored):
    v = cls(1)
    v[0] = 0.1
    assert v[0] == stored
    v[0] = 3
    assert v[0] == 3.0 and isinstance(v[0], float)


@pytest.mark.parametrize("index, error", [(1.0, TypeError), (2 ** 31, TypeError),
                                          (3, IndexError), (-1, IndexError)])
def test_bad_indices(index, error):
    v = matrix.FloatVector(3)
    with pytest.raises(error):
        v[index]
    with pytest.raises(error):
        v[index] = 1.0


def test_iteration_stops_on_index_error():
    assert list(make(matrix.DoubleVector, [1.0, 2.0, 3.0])) == [1.0, 2.0, 3.0]


def test_python_protocols():
    v = make(matrix.FloatVector, [1.0, 2.0])
    assert str(v) == repr(v)
    with pytest.raises(TypeError):
        len(v)
    with pytest.raises(AttributeError):
        v.something = 1
    assert v != make(matrix.FloatVector, [1.0, 2.0])  # identity comparison


def test_copy_from_vec():
    a = make(matrix.FloatVector, [1.0, 2.0])
    b = matrix.FloatVector(2)
    b.CopyFromVec(a)
    assert values(b) == [1.0, 2.0]
    for bad in (matrix.DoubleVector(2), None):
        with pytest.raises(TypeError):
            b.CopyFromVec(bad)
    with pytest.raises(util.KaldiFatalError):
        b.CopyFromVec(matrix.FloatVector(3))


def test_resize():
    v = make(matrix.FloatVector, [1.0, 2.0, 3.0])
    v.Resize(0)
    assert v.Dim() == 0
    v = make(matrix.FloatVector, [1.0, 2.0, 3.0])
    v.Resize(5)
    assert values(v) == [0.0] * 5
    v = make(matrix.FloatVector, [1.0, 2.0, 3.0])
    v.Resize(4, matrix.kCopyData)
    assert values(v) == [1.0, 2.0, 3.0, 0.0]
    with pytest.raises(TypeError):
        v.Resize(3, None)
    with pytest.raises(util.KaldiFatalError):
        v.Resize(-1)


@pytest.mark.parametrize("cls", VECTOR_CLASSES)
@pytest.mark.parametrize("binary", [True, False])
def test_write_read_round_trip(tmp_path, cls, binary):
    path = str(tmp_path / "v")
    v = make(cls, [1.5, -2.25, 3.0])
    out = util.Output(path, binary)
    v.Write(out.Stream(), binary)
    assert out.Close()
    w = cls(7)
    inp = util.Input()
    assert inp.Open(path, True) == [True, binary]
    w.Read(inp.Stream(), binary)
    assert values(w) == values(v)
    # A view reads in place and cannot change its dimension.
    owner = matrix.DoubleMatrix(1, 3) if cls is matrix.DoubleVector else matrix.FloatMatrix(1, 3)
    row = owner.Row(0)
    inp.Open(path, True)
    row.Read(inp.Stream(), binary, add=True)
    assert values(row) == values(v)
    inp.Close()


def test_read_bad_input(tmp_path):
    path = str(tmp_path / "bad")
    with open(path, "wb") as f:
        f.write(b"\0BFV \x04")  # truncated
    inp = util.Input()
    inp.Open(path, True)
    with pytest.raises(util.KaldiFatalError):
        matrix.FloatVector().Read(inp.Stream(), True)


def test_text_form_matches_write(tmp_path):
    path = str(tmp_path / "t")
    v = make(matrix.DoubleVector, [1.0, 2.5])
    out = util.Output(path, False)
    v.Write(out.Stream(), False)
    out.Close()
    with open(path) as f:
        assert f.read() == repr(v)
    assert repr(v) == repr(matrix.DoubleVector(v))
