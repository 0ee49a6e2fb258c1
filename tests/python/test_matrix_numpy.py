import array
import gc
import os

import numpy as np
import pytest

from _zemba import matrix, util

OWNING = [
    (matrix.FloatMatrix, np.float32, "f", 2),
    (matrix.DoubleMatrix, np.float64, "d", 2),
    (matrix.FloatVector, np.float32, "f", 1),
    (matrix.DoubleVector, np.float64, "d", 1),
]


def sized(cls, ndim):
    return cls(2, 3) if ndim == 2 else cls(4)


@pytest.mark.parametrize("cls, dtype, fmt, ndim", OWNING)
def test_numpy_view_shares_storage(cls, dtype, fmt, ndim):
    obj = sized(cls, ndim)
    a = obj.numpy()
    assert a.dtype == dtype and a.flags.writeable and a.base is obj
    item = np.dtype(dtype).itemsize
    if ndim == 2:
        assert a.shape == (2, 3) and a.strides == (obj.Stride() * item, item)
        a[1, 2] = 5.0
        assert obj[1, 2] == 5.0
    else:
        assert a.shape == (4,) and a.strides == (item,)
        a[3] = 5.0
        assert obj[3] == 5.0
    del obj
    gc.collect()
    assert a.max() == 5.0  # the array keeps its object alive


@pytest.mark.parametrize("cls, dtype, fmt, ndim", OWNING)
def test_buffer_export(cls, dtype, fmt, ndim):
    obj = sized(cls, ndim)
    mv = memoryview(obj)
    item = np.dtype(dtype).itemsize
    assert mv.format == fmt and mv.itemsize == item and not mv.readonly
    assert mv.shape == ((2, 3) if ndim == 2 else (4,))
    if ndim == 2:
        assert mv.strides == (obj.Stride() * item, item)
    mv.release()
    b = np.asarray(obj)
    assert np.shares_memory(b, obj.numpy())
    assert bytes(obj) == obj.numpy().tobytes()


def test_no_buffer_on_views_and_bases():
    m = matrix.FloatMatrix(2, 2)
    for obj in (m.Range(0, 1, 0, 1), m.Row(0), matrix.FloatSubVector(matrix.FloatVector(2))):
        with pytest.raises(TypeError):
            memoryview(obj)


def test_empty_objects():
    a = matrix.FloatMatrix().numpy()
    assert a.shape == (0, 0) and a.base is None
    assert matrix.DoubleVector().numpy().shape == (0,)
    m = matrix.FloatMatrix.__new__(matrix.FloatMatrix)
    with pytest.raises(BufferError, match="Error getting buffer"):
        memoryview(m)


def test_numpy_of_views():
    m = matrix.FloatMatrix(3, 4)
    m.numpy()[:] = np.arange(12).reshape(3, 4)
    block = m.Range(1, 2, 1, 2).numpy()
    assert np.array_equal(block, [[5, 6], [9, 10]])
    assert np.shares_memory(block, m.numpy())
    row = m.Row(2).numpy()
    row[0] = -1
    assert m[2, 0] == -1


def test_numpy_wrong_self():
    with pytest.raises((RuntimeError, TypeError)):
        matrix.FloatMatrixBase.numpy(matrix.DoubleMatrix(1, 1))


@pytest.mark.parametrize("src", [
    np.arange(6).reshape(2, 3),                       # integer dtype, cast
    np.arange(6, dtype=np.float32).reshape(3, 2).T,   # transposed
    np.arange(12, dtype=np.float32).reshape(2, 6)[:, ::2],  # column slice
    np.arange(6, dtype=np.float64).reshape(2, 3)[::-1],     # reversed rows
    [[0, 1, 2], [3, 4, 5]],                            # nested list
])
@pytest.mark.parametrize("cls", [matrix.FloatMatrix, matrix.DoubleMatrix])
def test_from_numpy_matrix(src, cls):
    m = cls()
    m.from_numpy(src)
    assert np.array_equal(m.numpy(), np.asarray(src, dtype=np.float64))


@pytest.mark.parametrize("src", [np.arange(4), np.arange(8, dtype=np.float32)[::2],
                                 np.broadcast_to(np.float64(2.0), (3,))])
def test_from_numpy_vector(src):
    v = matrix.FloatVector(9)
    v.from_numpy(src)
    assert np.array_equal(v.numpy(), src)


@pytest.mark.parametrize("cls, arg, message", [
    (matrix.DoubleMatrix, np.zeros(3), "array has incorrect number of dimensions: 1; expected 2"),
    (matrix.FloatVector, np.zeros((2, 3)), "array has incorrect number of dimensions: 2; expected 1"),
    (matrix.FloatMatrix, np.zeros((1, 2, 3)), "array has incorrect number of dimensions: 3; expected 2"),
])
def test_from_numpy_wrong_ndim(cls, arg, message):
    obj = cls()
    with pytest.raises(ValueError) as e:
        obj.from_numpy(arg)
    assert str(e.value) == message


def test_from_numpy_unconvertible():
    with pytest.raises(TypeError):
        matrix.FloatMatrix().from_numpy("abc")
    with pytest.raises(TypeError):
        matrix.FloatVector().from_numpy(object())


def test_sub_views_from_buffers():
    m = matrix.FloatMatrix(3, 5)
    s = matrix.FloatSubMatrix(m)
    assert s.Stride() == m.Stride() and (s.NumRows(), s.NumCols()) == (3, 5)
    s[2, 4] = 8.0
    assert m[2, 4] == 8.0
    a = np.zeros((2, 3))
    d = matrix.DoubleSubMatrix(a)
    d[1, 2] = 3.0
    assert a[1, 2] == 3.0
    a2 = array.array("d", [1.0, 2.0])
    v = matrix.DoubleSubVector(a2)
    v[1] = 7.0
    assert a2[1] == 7.0
    w = matrix.FloatSubVector(np.zeros(4, np.float32)[1:3])
    assert w.Dim() == 2
    with pytest.raises(BufferError):
        a2.append(3.0)  # the view holds the array's buffer
    del v
    gc.collect()
    a2.append(3.0)


@pytest.mark.parametrize("cls, arg, message", [
    (matrix.FloatSubMatrix, np.zeros((2, 3)), "Expected format: f\nCurrent format: d"),
    (matrix.FloatSubVector, np.zeros((2, 3), np.float32), "Expected dim: 1\nCurrent dim: 2"),
    (matrix.DoubleSubMatrix, np.zeros(3), "Expected dim: 2\nCurrent dim: 1"),
    (matrix.DoubleSubVector, np.zeros(3, np.int64), "Expected format: d\nCurrent format: l"),
])
def test_sub_view_refusals(cls, arg, message):
    with pytest.raises(util.KaldiFatalError) as e:
        cls(arg)
    assert str(e.value) == message


@pytest.mark.parametrize("arg", [
    np.zeros((3, 4), np.float32)[:, ::2],   # elements of a row not adjacent
    np.zeros((3, 4), np.float32).T,         # column-major
    np.zeros(4, np.float32)[::2],
])
def test_sub_view_refuses_unrepresentable_layouts(arg):
    cls = matrix.FloatSubMatrix if arg.ndim == 2 else matrix.FloatSubVector
    with pytest.raises(util.KaldiFatalError):
        cls(arg)


def test_sub_view_refuses_read_only_and_non_buffers():
    a = np.zeros(3)
    a.flags.writeable = False
    with pytest.raises(util.KaldiFatalError):
        matrix.DoubleSubVector(a)
    with pytest.raises(TypeError):
        matrix.DoubleSubVector([1.0, 2.0])
    with pytest.raises(TypeError):
        matrix.FloatSubVector(None)


# --- the storage guard ------------------------------------------------------

def resize_calls():
    return [
        ("Resize", lambda m: m.Resize(5, 5)),
        ("from_numpy", lambda m: m.from_numpy(np.zeros((1, 1)))),
    ]


def matrix_views():
    return [
        ("numpy", lambda m: m.numpy()),
        ("sliced numpy", lambda m: m.numpy()[1:]),
        ("memoryview", lambda m: memoryview(m)),
        ("asarray", lambda m: np.asarray(m)),
        ("Row", lambda m: m.Row(0)),
        ("Range", lambda m: m.Range(0, 1, 0, 1)),
        ("numpy of Row", lambda m: m.Row(1).numpy()),
        ("sub-matrix", lambda m: matrix.FloatSubMatrix(m, 0, 1, 0, 1)),
        ("sub-matrix of buffer", lambda m: matrix.FloatSubMatrix(m)),
        ("sub-matrix of numpy", lambda m: matrix.FloatSubMatrix(m.numpy())),
    ]


@pytest.mark.parametrize("name, make_view", matrix_views())
@pytest.mark.parametrize("call_name, call", resize_calls())
def test_guard_refuses_reallocation_while_viewed(name, make_view, call_name, call):
    m = matrix.FloatMatrix(2, 3)
    view = make_view(m)
    with pytest.raises(BufferError):
        call(m)
    assert (m.NumRows(), m.NumCols()) == (2, 3)
    del view
    gc.collect()
    call(m)  # allowed once the view is gone


def test_guard_allows_same_shape_and_empty_storage():
    m = matrix.FloatMatrix(2, 3)
    a = m.numpy()
    data = a.__array_interface__["data"][0]
    m.Resize(2, 3)
    m.from_numpy(np.ones((2, 3)))
    assert a.__array_interface__["data"][0] == data and a.sum() == 6
    v = matrix.FloatVector()
    mv = memoryview(v)
    v.Resize(3)  # nothing was viewed
    mv.release()


def test_guard_on_read(tmp_path):
    path = str(tmp_path / "m")
    out = util.Output(path, True)
    src = matrix.FloatMatrix(2, 3)
    src.numpy()[:] = 1.5
    src.Write(out.Stream(), True)
    out.Close()
    inp = util.Input()
    same = matrix.FloatMatrix(2, 3)
    view = same.numpy()
    inp.Open(path, True)
    same.Read(inp.Stream(), True)  # same shape: read in place
    assert view.sum() == 9.0
    other = matrix.FloatMatrix(4, 4)
    view = other.numpy()
    inp.Open(path, True)
    with pytest.raises(BufferError):
        other.Read(inp.Stream(), True)
    assert other.NumRows() == 4
    inp.Close()


def test_guard_on_vectors(tmp_path):
    v = matrix.DoubleVector(3)
    a = v.numpy()
    for call in (lambda: v.Resize(4), lambda: v.from_numpy(np.zeros(2)),
                 lambda: v.from_bytes("[ 1 2 ]")):
        with pytest.raises(BufferError):
            call()
    v.from_bytes("[ 1 2 3 ]")
    assert np.array_equal(a, [1, 2, 3])
    del a
    gc.collect()
    v.Resize(4)
    assert v.Dim() == 4


def test_views_of_views_keep_the_count():
    m = matrix.FloatMatrix(3, 3)
    inner = m.Range(0, 2, 0, 2).Row(1)
    gc.collect()
    with pytest.raises(BufferError):
        m.Resize(1, 1)
    inner[0] = 4.0
    assert m[1, 0] == 4.0
    del inner
    gc.collect()
    m.Resize(1, 1)


@pytest.mark.parametrize("cls", [matrix.FloatMatrix, matrix.DoubleVector,
                                 matrix.FloatSubMatrix, matrix.DoubleSubVector,
                                 matrix.SparseMatrix, matrix.CompressedMatrix,
                                 matrix.GeneralMatrix])
def test_instance_without_init_is_refused(cls):
    obj = cls.__new__(cls)
    method = getattr(obj, "NumRows", None) or getattr(obj, "Dim", None)
    if method is None:
        method = lambda: obj.GetMatrix(matrix.FloatMatrix())
    with pytest.raises(TypeError, match="created without calling __init__"):
        method()
    if hasattr(obj, "numpy"):
        with pytest.raises(TypeError):
            obj.numpy()
    with pytest.raises(TypeError):  # the message shows a repr that fails
        matrix.FloatVector(obj)


def test_no_view_while_another_thread_reads_into_the_object(tmp_path):
    import threading
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    src = matrix.FloatMatrix(2, 2)
    data = src.__getstate__()[0]  # what Write writes in binary mode
    go = threading.Event()

    def writer():
        with open(path, "wb") as f:  # blocks until the reader opens
            go.wait(10)
            f.write(data)

    w = threading.Thread(target=writer)
    w.start()
    inp = util.Input()
    assert inp.Open(path) == [True]
    m = matrix.FloatMatrix()
    r = threading.Thread(target=lambda: m.Read(inp.Stream(), True))
    r.start()
    import time
    time.sleep(0.2)  # the reader now waits for data with the lock released
    try:
        with pytest.raises(BufferError):
            m.numpy()
        with pytest.raises(BufferError):
            m.Resize(3, 3)
    finally:
        go.set()
        r.join(10)
        w.join(10)
    assert m.numpy().shape == (2, 2)


def test_python_subclasses_inherit_crossings():
    class Features(matrix.FloatMatrix):
        pass

    f = Features(2, 3)
    f.extra = "subclasses may have attributes"
    mv = memoryview(f)
    assert mv.shape == (2, 3)
    with pytest.raises(BufferError):
        f.Resize(1, 1)
    mv.release()
    f.Resize(1, 1)
    assert f.numpy().base is f
