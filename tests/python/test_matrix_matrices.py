import numpy as np
import pytest

from _zemba import matrix, util

MATRIX_CLASSES = [matrix.FloatMatrix, matrix.DoubleMatrix]


def filled(cls, rows):
    m = cls()
    m.from_numpy(np.asarray(rows, dtype=np.float64))
    return m


def test_constructors():
    m = matrix.FloatMatrix()
    assert (m.NumRows(), m.NumCols()) == (0, 0)
    m = matrix.FloatMatrix(2, 3)
    assert np.array_equal(m.numpy(), np.zeros((2, 3)))
    m = matrix.FloatMatrix(2, 3, matrix.kUndefined)
    assert (m.NumRows(), m.NumCols()) == (2, 3)
    m = matrix.FloatMatrix(2, 3, stride_type=matrix.kStrideEqualNumCols)
    assert m.Stride() == 3
    assert matrix.FloatMatrix(2, 3).Stride() >= 3
    with pytest.raises(TypeError, match="No constructor defined!$"):
        matrix.FloatMatrixBase()
    assert matrix.FloatMatrixBase.__doc__ == (
        "Base class which provides matrix operations not involving resizing\n"
        "or allocation.   Classes Matrix and SubMatrix inherit from it and "
        "take care of allocation and resizing.")


@pytest.mark.parametrize("cls", MATRIX_CLASSES)
def test_copy_and_transpose(cls):
    a = filled(cls, [[1, 2, 3], [4, 5, 6]])
    t = cls(a, matrix.kTrans)
    assert (t.NumRows(), t.NumCols()) == (3, 2)
    assert all(t[j, i] == a[i, j] for i in range(2) for j in range(3))
    c = cls(a)
    c[0, 0] = 9.0
    assert a[0, 0] == 1.0
    with pytest.raises(TypeError):
        cls(None)


def test_resize_policies():
    m = filled(matrix.FloatMatrix, [[1, 2, 3], [4, 5, 6]])
    m.Resize(4, 5, matrix.kCopyData)
    expected = np.zeros((4, 5))
    expected[:2, :3] = [[1, 2, 3], [4, 5, 6]]
    assert np.array_equal(m.numpy(), expected)
    m.Resize(4, 6)
    assert np.array_equal(m.numpy(), np.zeros((4, 6)))
    with pytest.raises(util.KaldiFatalError):
        m.Resize(-1, 2)


def test_views_write_through():
    m = matrix.FloatMatrix(2, 3)
    row = m.Row(1)
    assert isinstance(row, matrix.FloatSubVector)
    row[0] = 7.0
    assert m[1, 0] == 7.0
    block = m.Range(1, 1, 1, 1)
    assert isinstance(block, matrix.FloatSubMatrix)
    block[0, 0] = 3.0
    assert m[1, 1] == 3.0
    cols = m.ColRange(1, 2)
    assert cols.Stride() == m.Stride() and cols.NumCols() == 2
    rows = m.RowRange(1, 1)
    assert rows[0, 1] == 3.0
    assert m.Row(0) is not m.Row(0)


def test_views_keep_owner_alive():
    row = matrix.DoubleMatrix(3, 2).Row(2)
    row[1] = 4.0
    sub = filled(matrix.FloatMatrix, [[1, 2], [3, 4]]).Range(1, 1, 0, 2)
    import gc
    gc.collect()
    assert row[1] == 4.0 and sub[0, 1] == 4.0


@pytest.mark.parametrize("args", [(2, 1, 0, 1), (0, 3, 0, 1), (0, 1, 2, 2),
                                  (-1, 1, 0, 1), (0, -1, 0, 1)])
def test_out_of_range_blocks(args):
    m = matrix.FloatMatrix(2, 3)
    with pytest.raises(util.KaldiFatalError):
        m.Range(*args)
    with pytest.raises(util.KaldiFatalError):
        matrix.FloatSubMatrix(m, *args)


def test_element_access():
    m = filled(matrix.DoubleMatrix, [[1, 2], [3, 4]])
    assert m[0, 1] == m[[0, 1]] == 2.0
    for key in (0, (0, 1.0), (0,), (0, 1, 2)):
        with pytest.raises(TypeError):
            m[key]
    for key in ((2, 0), (0, 2), (-1, 0)):
        with pytest.raises(IndexError):
            m[key]
        with pytest.raises(IndexError):
            m[key] = 1.0
    with pytest.raises(IndexError):
        m.Row(2)
    f = matrix.FloatMatrix(1, 1)
    f[0, 0] = 0.1
    assert f[0, 0] == 0.10000000149011612


def test_log_det_and_unit():
    m = matrix.FloatMatrix(3, 3)
    m.SetUnit()
    assert m.LogDet() == 0.0 and m.LogDet(5) == 0.0
    a = filled(matrix.DoubleMatrix, [[2, 1], [1, 3]])
    assert a.LogDet() == pytest.approx(np.log(5.0))
    r = matrix.FloatMatrix(2, 3)
    r.SetUnit()
    assert np.array_equal(r.numpy(), np.eye(2, 3))
    r.SetRandn()
    r.SetRandUniform()
    assert 0.0 < r.numpy().min() and r.numpy().max() < 1.0
    r.SetZero()
    assert not r.numpy().any()


def test_add_mat_mat():
    rng = np.random.default_rng(0)
    a, b = rng.standard_normal((4, 3)), rng.standard_normal((4, 5))
    A, B = filled(matrix.DoubleMatrix, a), filled(matrix.DoubleMatrix, b)
    C = matrix.DoubleMatrix(3, 5)
    C.AddMatMat(1.0, A, matrix.kTrans, B, matrix.kNoTrans, 0.0)
    assert np.allclose(C.numpy(), a.T @ b)
    with pytest.raises(util.KaldiFatalError):
        C.AddMatMat(1.0, A, matrix.kNoTrans, B, matrix.kNoTrans, 0.0)


def test_sub_matrix_constructors():
    m = matrix.FloatMatrix(3, 3)
    s = matrix.FloatSubMatrix(m, 1, 2, 1, 2)
    s[1, 1] = 5.0
    assert m[2, 2] == 5.0
    with pytest.raises(TypeError):
        matrix.DoubleSubMatrix(matrix.DoubleMatrix(3, 3), 1, 2, 1, 2)
    with pytest.raises(TypeError):
        matrix.FloatSubMatrix(1.0, 2, 2, 2)


@pytest.mark.parametrize("cls", MATRIX_CLASSES)
@pytest.mark.parametrize("binary", [True, False])
def test_write_read_and_text_form(tmp_path, cls, binary):
    path = str(tmp_path / "m")
    m = filled(cls, [[1.5, 2], [3, -4.25]])
    out = util.Output(path, binary)
    m.Write(out.Stream(), binary)
    out.Close()
    if not binary:
        with open(path) as f:
            assert f.read() == repr(m) == repr(m.RowRange(0, 2))
    r = cls(5, 5)
    inp = util.Input()
    assert inp.Open(path, True)[0]
    r.Read(inp.Stream(), binary)
    assert np.array_equal(r.numpy(), m.numpy())
    inp.Open(path, True)
    r.Read(inp.Stream(), binary, add=True)
    assert np.array_equal(r.numpy(), 2 * m.numpy())


@pytest.mark.parametrize("content", [
    b"\0BFM \x04\x02\x00\x00\x00\x04\x02\x00\x00\x00\x00\x00",  # truncated data
    b"\0BFM \x04\x02\x00\x00",                                  # truncated header
    b"\0BXM \x04\x02\x00\x00\x00\x04\x02\x00\x00\x00",          # wrong token
    b"\0BFM \x04\xff\xff\xff\xff\x04\x02\x00\x00\x00",          # negative size
])
def test_bad_matrix_streams(tmp_path, content):
    path = str(tmp_path / "bad")
    with open(path, "wb") as f:
        f.write(content)
    inp = util.Input()
    inp.Open(path, True)
    with pytest.raises(util.KaldiFatalError):
        matrix.FloatMatrix().Read(inp.Stream(), True)


def test_bad_text_stream(tmp_path):
    path = str(tmp_path / "bad.txt")
    with open(path, "w") as f:
        f.write(" [ 1 2\n 3 ]\n")  # ragged rows
    inp = util.Input()
    inp.Open(path, True)
    with pytest.raises(util.KaldiFatalError):
        matrix.FloatMatrix().Read(inp.Stream(), False)


def test_size_mismatch_on_read(tmp_path):
    path = str(tmp_path / "m")
    out = util.Output(path, True)
    matrix.FloatMatrix(2, 2).Write(out.Stream(), True)
    matrix.FloatVector(2).Write(out.Stream(), True)
    out.Close()
    inp = util.Input()
    inp.Open(path, True)
    with pytest.raises(util.KaldiFatalError) as e:
        matrix.FloatMatrix(3, 3).Read(inp.Stream(), True, add=True)
    assert "3" in str(e.value) and "2" in str(e.value)
    inp.Open(path, True)
    matrix.FloatMatrix().Read(inp.Stream(), True)
    with pytest.raises(util.KaldiFatalError):
        matrix.FloatMatrix(1, 3).Row(0).Read(inp.Stream(), True)  # fixed size 3, file has 2
    inp.Close()
