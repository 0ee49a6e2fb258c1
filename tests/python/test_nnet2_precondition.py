"""nnet2 preconditioning: PreconditionDirections against its formula (each
row times the inverse of the other rows' smoothed scatter), the
alpha-rescaled form, and the online preconditioner's settings and
output."""
import numpy as np
import pytest

from _zemba import cudamatrix, nnet2, util
from nnet_helpers import cu, cu_zeros, to_np


def formula(R, lam):
    """p_i = (lam I + 1/(N-1) sum_{j != i} r_j r_j^T)^{-1} r_i."""
    N, D = R.shape
    out = np.empty_like(R)
    for i in range(N):
        others = np.delete(R, i, axis=0)
        G = lam * np.eye(D) + others.T @ others / (N - 1)
        out[i] = np.linalg.solve(G, R[i])
    return out


@pytest.mark.parametrize("N,D,lam", [(10, 6, 0.1), (4, 9, 0.5), (7, 7, 2.0),
                                     (2, 3, 0.01)])
def test_precondition_directions_against_the_formula(N, D, lam):
    R = np.random.RandomState(N * D).randn(N, D)
    P = cu_zeros(N, D)
    assert nnet2.PreconditionDirections(cu(R), lam, P) is None
    np.testing.assert_allclose(to_np(P), formula(R.astype(np.float32), lam),
                               rtol=2e-3, atol=1e-4)
    # lambda is a keyword only through a mapping.
    Q = cu_zeros(N, D)
    nnet2.PreconditionDirections(cu(R), P=Q, **{"lambda": lam})
    np.testing.assert_array_equal(to_np(Q), to_np(P))
    # Writing over the input gives the same rows.
    same = cu(R)
    nnet2.PreconditionDirections(same, lam, same)
    np.testing.assert_allclose(to_np(same), to_np(P), rtol=1e-5, atol=1e-6)


def test_one_row_is_copied():
    R = np.array([[1.0, -2.0, 3.0]])
    P = cu_zeros(1, 3)
    nnet2.PreconditionDirections(cu(R), 0.1, P)
    np.testing.assert_array_equal(to_np(P), R)


@pytest.mark.parametrize("alpha", [0.1, 4.0])
def test_alpha_rescaled(alpha):
    R = np.random.RandomState(3).randn(12, 5)
    P = cu_zeros(12, 5)
    nnet2.PreconditionDirectionsAlphaRescaled(cu(R), alpha, P)
    R32 = R.astype(np.float32).astype(np.float64)
    lam = alpha * np.sum(R32 ** 2) / R.size
    want = formula(R32, lam)
    want *= np.sqrt(np.sum(R32 ** 2) / np.sum(want ** 2))
    np.testing.assert_allclose(to_np(P), want, rtol=2e-3, atol=1e-4)
    assert np.sum(to_np(P) ** 2) == pytest.approx(np.sum(R32 ** 2), rel=1e-4)
    zero = cu_zeros(3, 2)
    P = cu(np.ones((3, 2)))
    nnet2.PreconditionDirectionsAlphaRescaled(zero, alpha, P)
    assert not to_np(P).any()


def test_refusals():
    R = cu(np.random.RandomState(0).randn(4, 3))
    with pytest.raises(util.KaldiFatalError):
        nnet2.PreconditionDirections(R, 0.1, cu_zeros(4, 2))
    with pytest.raises(util.KaldiFatalError):
        nnet2.PreconditionDirectionsAlphaRescaled(R, 0.1, cu_zeros(3, 3))
    with pytest.raises(util.KaldiFatalError):
        nnet2.PreconditionDirectionsAlphaRescaled(R, 0.0, cu_zeros(4, 3))
    with pytest.raises(TypeError):
        nnet2.PreconditionDirections(R, 0.1, None)
    with pytest.raises(TypeError):
        nnet2.PreconditionDirectionsAlphaRescaled(None, 0.1, cu_zeros(4, 3))


@pytest.mark.parametrize("setter,getter,value", [
    ("SetRank", "GetRank", 30),
    ("SetUpdatePeriod", "GetUpdatePeriod", 3),
    ("SetNumSamplesHistory", "GetNumSamplesHistory", 500.0),
    ("SetAlpha", "GetAlpha", 4.0),
])
def test_online_preconditioner_settings(setter, getter, value):
    p = nnet2.OnlinePreconditioner()
    getattr(p, setter)(value)
    assert getattr(p, getter)() == value
    assert isinstance(getattr(p, getter)(), type(value))
    copy = nnet2.OnlinePreconditioner(p)
    assert getattr(copy, getter)() == value
    getattr(copy, setter)(value * 2)
    assert getattr(p, getter)() == value


@pytest.mark.parametrize("setter,value", [
    ("SetRank", 0), ("SetUpdatePeriod", 0), ("SetNumSamplesHistory", 0.0),
    ("SetAlpha", -1.0)])
def test_online_preconditioner_refuses_bad_settings(setter, value):
    with pytest.raises(util.KaldiFatalError):
        getattr(nnet2.OnlinePreconditioner(), setter)(value)


def test_online_preconditioner_output():
    p = nnet2.OnlinePreconditioner()
    p.SetRank(4)
    p.SetNumSamplesHistory(100.0)
    p.TurnOnDebug()
    rng = np.random.RandomState(5)
    for step in range(3):
        x = rng.randn(16, 10) * np.linspace(0.1, 3.0, 10)
        R = cu(x)
        row_prod = cudamatrix.FloatCuVector(16)
        scale = p.PreconditionDirections(R, row_prod, 0.0)
        assert isinstance(scale, float) and scale > 0
        out = to_np(R)
        assert not np.allclose(out, x, rtol=1e-3)
        prods = np.array([row_prod[i] for i in range(16)])
        np.testing.assert_allclose(prods, np.sum(out ** 2, axis=1), rtol=1e-4)
        assert scale ** 2 * np.sum(out ** 2) == pytest.approx(
            np.sum(x.astype(np.float32) ** 2), rel=1e-3)
    with pytest.raises(util.KaldiFatalError):
        p.PreconditionDirections(cu(rng.randn(16, 10)),
                                 cudamatrix.FloatCuVector(3), 0.0)
    with pytest.raises(TypeError):
        p.PreconditionDirections(None, cudamatrix.FloatCuVector(3), 0.0)
    with pytest.raises(TypeError):
        nnet2.OnlinePreconditioner(None)
