import pytest

from _zemba import cudamatrix, matrix


def test_placeholders(capfd):
    assert cudamatrix.CudaCompiled() is False
    assert cudamatrix.SelectGpuId("yes") is None
    assert cudamatrix.SelectGpuId("no") is None
    assert cudamatrix.SelectGpuDevice(0) is None
    assert cudamatrix.CuDeviceAllowMultithreading() is None
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    for bad in (1.5, "0", 2 ** 31):
        with pytest.raises(TypeError):
            cudamatrix.SelectGpuDevice(bad)


def test_classes():
    assert issubclass(cudamatrix.FloatCuMatrix, cudamatrix.FloatCuMatrixBase)
    assert issubclass(cudamatrix.FloatCuSubVector, cudamatrix.FloatCuVectorBase)
    assert cudamatrix.FloatCuMatrixBase.__doc__ == "Matrix for CUDA computing"
    assert cudamatrix.FloatCuVectorBase.__doc__ == "Vector for CUDA computing"
    for cls in (cudamatrix.FloatCuMatrixBase, cudamatrix.FloatCuSubMatrix,
                cudamatrix.FloatCuVectorBase, cudamatrix.FloatCuSubVector):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()


def test_matrix_operations():
    m = cudamatrix.FloatCuMatrix(2, 3)
    assert (m.NumRows(), m.NumCols()) == (2, 3) and m.Stride() >= 3
    assert all(m[i, j] == 0.0 for i in range(2) for j in range(3))
    m.Set(1.5)
    m.Scale(2.0)
    assert m[1, 2] == 3.0
    m.Add(-1.0)
    assert m[0, 0] == 2.0
    m.SetZero()
    m.ApplyExp()
    assert m[1, 1] == 1.0
    e = cudamatrix.FloatCuMatrix()
    assert (e.NumRows(), e.NumCols()) == (0, 0)


def test_matrix_from_dense():
    d = matrix.FloatMatrix(2, 3)
    for i in range(2):
        for j in range(3):
            d[i, j] = 10 * i + j
    t = cudamatrix.FloatCuMatrix(d, matrix.kTrans)
    assert (t.NumRows(), t.NumCols()) == (3, 2)
    assert all(t[j, i] == d[i, j] for i in range(2) for j in range(3))
    c = cudamatrix.FloatCuMatrix(other=d)
    assert c[1, 2] == 12.0


def test_keywords_follow_registered_names():
    m = cudamatrix.FloatCuMatrix(2, 2, resize_type=matrix.kUndefined,
                                 MatrixStrideType=matrix.kStrideEqualNumCols)
    assert m.Stride() == 2
    with pytest.raises(TypeError):
        cudamatrix.FloatCuMatrix(2, 2, stride_type=matrix.kDefaultStride)
    v = cudamatrix.FloatCuVector(3, MatrixResizeType=matrix.kSetZero)
    assert v.Dim() == 3
    with pytest.raises(TypeError):
        cudamatrix.FloatCuVector(3, resize_type=matrix.kSetZero)


def test_vector_operations():
    v = cudamatrix.FloatCuVector(4)
    assert v.Dim() == 4 and [v[i] for i in range(4)] == [0.0] * 4
    v.Set(2.0)
    v.Add(1.0)
    v.Scale(0.5)
    assert v[3] == 1.5
    v.SetZero()
    assert v[0] == 0.0
    h = matrix.FloatVector(2)
    h[1] = 7.0
    c = cudamatrix.FloatCuVector(h)
    assert (c.Dim(), c[1]) == (2, 7.0)
    assert cudamatrix.FloatCuVector().Dim() == 0


@pytest.mark.parametrize("key", [(2, 0), (0, 3), (-1, 0)])
def test_out_of_range_reads(key):
    m = cudamatrix.FloatCuMatrix(2, 3)
    with pytest.raises(IndexError):
        m[key]
    v = cudamatrix.FloatCuVector(2)
    with pytest.raises(IndexError):
        v[key[0] if key[0] != 0 else 2]


def test_instance_without_init_is_refused():
    m = cudamatrix.FloatCuMatrix.__new__(cudamatrix.FloatCuMatrix)
    with pytest.raises(TypeError):
        m.NumRows()
