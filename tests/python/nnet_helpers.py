"""Conversions between numpy arrays and the GPU-matrix classes, for the nnet
tests."""
import numpy as np

from _zemba import cudamatrix, matrix


def cu(array):
    m = matrix.FloatMatrix()
    m.from_numpy(np.ascontiguousarray(array, dtype=np.float32))
    return cudamatrix.FloatCuMatrix(m)


def cu_zeros(rows, cols):
    return cudamatrix.FloatCuMatrix(rows, cols)


def to_np(m):
    return np.array([[m[i, j] for j in range(m.NumCols())]
                     for i in range(m.NumRows())], dtype=np.float64)


def vec(array):
    v = matrix.FloatVector()
    v.from_numpy(np.ascontiguousarray(array, dtype=np.float32))
    return v
