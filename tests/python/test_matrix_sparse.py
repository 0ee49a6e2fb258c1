import gc

import numpy as np
import pytest

from _zemba import matrix

METHODS = [matrix.kAutomaticMethod, matrix.kSpeechFeature, matrix.kTwoByteAuto,
           matrix.kTwoByteSignedInteger, matrix.kOneByteAuto,
           matrix.kOneByteUnsignedInteger, matrix.kOneByteZeroOne]


def dense(cls, values):
    m = cls()
    m.from_numpy(values)
    return m


def test_compression_method_enum():
    assert [int(m) for m in METHODS] == list(range(1, 8))
    assert list(matrix.CompressionMethod.__members__) == [
        "kAutomaticMethod", "kSpeechFeature", "kTwoByteAuto", "kTwoByteSignedInteger",
        "kOneByteAuto", "kOneByteUnsignedInteger", "kOneByteZeroOne"]
    assert matrix.CompressionMethod.__doc__.startswith(
        "The enum CompressionMethod is used when creating a CompressedMatrix")
    assert matrix.CompressionMethod(0).name == "???"
    assert matrix.CompressionMethod(2) == matrix.kSpeechFeature


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("cls", [matrix.FloatMatrix, matrix.DoubleMatrix])
def test_compressed_sizes(cls, method):
    m = dense(cls, np.random.default_rng(1).uniform(0, 1, (10, 4)))
    c = matrix.CompressedMatrix(m, method)
    assert (c.NumRows(), c.NumCols()) == (10, 4)
    del m
    gc.collect()
    assert c.NumRows() == 10  # no reference to the source


def test_compressed_arguments():
    assert (matrix.CompressedMatrix().NumRows(), matrix.CompressedMatrix().NumCols()) == (0, 0)
    m = matrix.FloatMatrix(3, 2)
    assert matrix.CompressedMatrix(m, method=matrix.kOneByteAuto).NumCols() == 2
    for bad in ((m, 5), (None,), (m, None)):
        with pytest.raises(TypeError):
            matrix.CompressedMatrix(*bad)


def test_sparse_matrix():
    s = matrix.SparseMatrix(3, 4)
    assert (s.NumRows(), s.NumCols(), s.NumElements()) == (3, 4, 0)
    assert matrix.SparseMatrix().NumRows() == 0
    d = dense(matrix.FloatMatrix, np.array([[0, 1.5, 0], [2, 0, 0]]))
    s = matrix.SparseMatrix(d)
    assert (s.NumRows(), s.NumCols(), s.NumElements()) == (2, 3, 2)
    with pytest.raises(TypeError):
        matrix.SparseMatrix(matrix.DoubleMatrix(2, 2))


def test_general_matrix_get_matrix():
    src = dense(matrix.FloatMatrix, np.arange(6.0).reshape(2, 3))
    g = matrix.GeneralMatrix(src)
    out = matrix.FloatMatrix(5, 5)
    g.GetMatrix(out)
    assert np.array_equal(out.numpy(), src.numpy())
    src[0, 0] = 100.0
    assert out[0, 0] == 0.0
    with pytest.raises(TypeError):
        g.GetMatrix(None)
    with pytest.raises(TypeError):
        g.GetMatrix(out.Range(0, 1, 0, 1))
    empty = matrix.FloatMatrix(2, 2)
    matrix.GeneralMatrix().GetMatrix(empty)
    assert empty.NumRows() == 0


def test_general_matrix_respects_views():
    g = matrix.GeneralMatrix(dense(matrix.FloatMatrix, np.ones((2, 3))))
    out = matrix.FloatMatrix(4, 4)
    view = out.numpy()
    with pytest.raises(BufferError):
        g.GetMatrix(out)
    same = matrix.FloatMatrix(2, 3)
    view = same.numpy()
    g.GetMatrix(same)  # same shape: filled in place
    assert view.sum() == 6.0
