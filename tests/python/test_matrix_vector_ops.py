import math

import numpy as np
import pytest

from _zemba import matrix, util

FAMILIES = [
    (matrix.FloatVector, matrix.FloatMatrix, np.float32),
    (matrix.DoubleVector, matrix.DoubleMatrix, np.float64),
]


def vec(cls, xs):
    v = cls()
    v.from_numpy(np.asarray(xs, dtype=np.float64))
    return v


def mat(cls, rows):
    m = cls()
    m.from_numpy(np.asarray(rows, dtype=np.float64))
    return m


@pytest.mark.parametrize("V, M, dtype", FAMILIES)
def test_floor_count_forms(V, M, dtype):
    v = vec(V, [0.1, 0.7, 0.2])
    assert v.ApplyFloor(0.5) is None
    assert np.allclose(v.numpy(), [0.5, 0.7, 0.5])
    v = vec(V, [0.1, 0.7, 0.2])
    assert v.ApplyFloor(0.5, 0) == 2
    v = vec(V, [0.1, 0.7, 0.2])
    assert v.ApplyFloor(0.5, 99) == 2
    assert V().ApplyFloor(0.5, 0) == 0
    # An int floor value takes the count form; a vector takes the vector form.
    v = vec(V, [0.1, 2.0])
    assert v.ApplyFloor(1) is None and np.allclose(v.numpy(), [1.0, 2.0])
    v = vec(V, [0.1, 2.0])
    assert v.ApplyFloor(vec(V, [1.0, 1.0])) == 1
    w = V(2)
    assert w.Floor(vec(V, [0.1, 2.0]), 1.0) is None
    assert w.Floor(vec(V, [0.1, 2.0]), 1.0, 0) == 1
    assert w.Ceiling(vec(V, [0.1, 2.0]), 1.0, 0) == 1
    assert w.ApplyCeiling(0.5, 0) == 1  # w is [0.1, 1.0]


@pytest.mark.parametrize("V, M, dtype", FAMILIES)
def test_max_min(V, M, dtype):
    v = vec(V, [1.0, 5.0, 3.0])
    assert v.Max() == 5.0 and v.Min() == 1.0
    assert v.Max(0) == (5.0, 1) and v.Min(0) == (1.0, 0)
    assert V().Max() == -math.inf and V().Min() == math.inf
    with pytest.raises(util.KaldiFatalError):
        V().Max(0)
    with pytest.raises(TypeError):
        v.Max(1.5)


@pytest.mark.parametrize("V, M, dtype", FAMILIES)
def test_reductions_and_elementwise(V, M, dtype):
    x = np.array([0.5, 1.5, 2.0])
    v = vec(V, x)
    assert v.Sum() == pytest.approx(x.sum())
    assert v.SumLog() == pytest.approx(np.log(x).sum(), rel=1e-5)
    assert v.LogSumExp() == pytest.approx(np.log(np.exp(x).sum()), rel=1e-5)
    assert v.Norm(2.0) == pytest.approx(np.linalg.norm(x), rel=1e-6)
    assert v.IsZero() is False and V(3).IsZero() is True
    w = V(3)
    w.CopyFromVec(v)
    assert w.ApproxEqual(v) and w.ApproxEqual(v, 0.001)
    w.ApplyExp()
    w.ApplyLog()
    assert np.allclose(w.numpy(), x, rtol=1e-5)
    norm = w.ApplySoftMax()
    assert norm == pytest.approx(np.log(np.exp(x).sum()), rel=1e-5)
    assert w.Sum() == pytest.approx(1.0, rel=1e-5)
    w.Set(2.0)
    w.Add(1.0)
    w.Scale(2.0)
    assert np.allclose(w.numpy(), 6.0)
    w.MulElements(v)
    w.DivElements(v)
    assert np.allclose(w.numpy(), 6.0)
    w.ReplaceValue(6.0, 1.0)
    w.InvertElements()
    assert np.allclose(w.numpy(), 1.0)
    w.AddVec(2.0, v)
    assert np.allclose(w.numpy(), 1.0 + 2.0 * x)
    w.AddVecVec(1.0, v, v, 0.0)
    assert np.allclose(w.numpy(), x * x)
    w.AddVecDivVec(1.0, v, v, 0.0)
    assert np.allclose(w.numpy(), 1.0)
    w.ApplyPowAbs(2.0)
    w.ApplyPow(0.5)
    w.Tanh(v)
    assert np.allclose(w.numpy(), np.tanh(x), rtol=1e-5)
    w.Sigmoid(v)
    assert np.allclose(w.numpy(), 1 / (1 + np.exp(-x)), rtol=1e-5)
    w.Pow(v, 2.0)
    assert np.allclose(w.numpy(), x ** 2, rtol=1e-5)
    w.ApplyLogAndCopy(v)
    assert np.allclose(w.numpy(), np.log(x), rtol=1e-5)
    w.ApplyAbs()
    w.SetZero()
    assert w.IsZero()


@pytest.mark.parametrize("V, M, dtype", FAMILIES)
def test_matrix_vector_products(V, M, dtype):
    a = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    A = mat(M, a)
    x = vec(V, [1.0, 0.0, -1.0])
    y = vec(V, [1.0, 1.0])
    y.AddMatVec(2.0, A, matrix.kNoTrans, x, 1.0)
    assert np.allclose(y.numpy(), 1.0 + 2.0 * a @ [1.0, 0.0, -1.0])
    z = V(3)
    z.AddMatSvec(1.0, A, matrix.kTrans, vec(V, [0.0, 1.0]), 0.0)
    assert np.allclose(z.numpy(), a[1])
    r = V(3)
    r.AddRowSumMat(1.0, A)
    assert np.allclose(r.numpy(), a.sum(0))
    c = V(2)
    c.AddColSumMat(1.0, A)
    assert np.allclose(c.numpy(), a.sum(1))
    d = V(2)
    d.AddDiagMat2(1.0, A)
    assert np.allclose(d.numpy(), np.diag(a @ a.T))
    e = V(2)
    e.AddDiagMatMat(1.0, A, matrix.kNoTrans, A, matrix.kTrans)
    assert np.allclose(e.numpy(), np.diag(a @ a.T))
    with pytest.raises(TypeError):
        y.AddMatVec(2.0, A, matrix.kNoTrans, x)  # beta has no default
    with pytest.raises(util.KaldiFatalError):
        y.AddMatVec(1.0, A, matrix.kTrans, x, 1.0)  # wrong shapes


def test_families_do_not_mix():
    f = matrix.FloatVector(3)
    d = matrix.DoubleVector(3)
    for op in ("AddVec", "MulElements"):
        args = (1.0, d) if op == "AddVec" else (d,)
        with pytest.raises(TypeError):
            getattr(f, op)(*args)
    with pytest.raises(TypeError):
        d.Tanh(f)
    before = f.numpy().copy()
    with pytest.raises(TypeError):
        f.AddVec(1.0, None)
    assert np.array_equal(f.numpy(), before)


def test_double_tolerance_rounded_to_float32():
    a = vec(matrix.DoubleVector, [1.0])
    b = vec(matrix.DoubleVector, [1.0 + 0.1])
    # tol 0.1 becomes 0.100000001490116..., just above the relative distance.
    assert a.ApproxEqual(b, 0.1)


def test_ops_on_view_change_owner_only_there():
    m = matrix.FloatMatrix(2, 3)
    row = m.Row(1)
    row.Set(2.0)
    row.Scale(3.0)
    assert np.array_equal(m.numpy(), [[0, 0, 0], [6, 6, 6]])


def test_log_of_negative_raises():
    v = vec(matrix.FloatVector, [-1.0])
    with pytest.raises(util.KaldiFatalError):
        v.ApplyLog()


def test_random_draws():
    v = matrix.FloatVector(1000)
    v.SetRandn()
    assert abs(v.Sum() / 1000) < 0.2
    v.SetRandUniform()
    assert 0.0 < v.Min() and v.Max() < 1.0
    p = vec(matrix.DoubleVector, [0.0, 1.0, 0.0])
    assert p.RandCategorical() == 1
