"""The input transform of nnet2 networks estimated from class-labelled
features: whitening of the within-class covariance, the shrinking of
dimensions of little between-class variance, the ceiling on singular
values, the mean offset, and the per-block form."""
import numpy as np
import pytest

from _zemba import matrix, nnet2, transform, util
from testkit import fvec


def labelled_data(seed=0, dim=6, classes=20, per_class=60):
    rng = np.random.RandomState(seed)
    mix = rng.randn(dim, dim)
    means = rng.randn(classes, dim) * np.linspace(3.0, 0.05, dim)
    x, y = [], []
    for k in range(classes):
        x.append((rng.randn(per_class, dim) + means[k]) @ mix.T + 5.0)
        y += [k] * per_class
    return np.vstack(x), np.array(y)


def accumulate(est, x, y):
    est.Init(int(y.max()) + 1, x.shape[1])
    for row, k in zip(x, y):
        est.Accumulate(fvec(row), int(k))


def within_between(x, y):
    mean = x.mean(0)
    w = np.zeros((x.shape[1], x.shape[1]))
    b = np.zeros_like(w)
    for k in np.unique(y):
        xk = x[y == k]
        mk = xk.mean(0)
        w += (xk - mk).T @ (xk - mk)
        b += len(xk) * np.outer(mk - mean, mk - mean)
    return w / len(x), b / len(x), mean


def estimate(x, y, **options):
    est = nnet2.FeatureTransformEstimate()
    accumulate(est, x, y)
    opts = nnet2.FeatureTransformEstimateOptions()
    for k, v in options.items():
        setattr(opts, k, v)
    M, chol = matrix.FloatMatrix(), matrix.FloatMatrix()
    est.Estimate(opts, M, chol)
    return M.numpy().astype(np.float64), chol.numpy().astype(np.float64)


def test_options_defaults():
    o = nnet2.FeatureTransformEstimateOptions()
    assert (o.remove_offset, o.dim, o.within_class_factor,
            o.max_singular_value) == (True, -1, 0.0010000000474974513, 5.0)
    with pytest.raises(TypeError):
        o.dim = 1.5


def test_plain_lda_whitens_the_within_class_covariance():
    x, y = labelled_data()
    w, b, mean = within_between(x, y)
    M, chol = estimate(x, y, within_class_factor=1.0, max_singular_value=0.0)
    A, offset = M[:, :-1], M[:, -1]
    np.testing.assert_allclose(A @ w @ A.T, np.eye(6), atol=1e-4)
    bb = A @ b @ A.T
    np.testing.assert_allclose(bb, np.diag(np.diag(bb)), atol=1e-4)
    assert np.all(np.diff(np.diag(bb)) <= 1e-6)  # largest first
    # The offset column removes the mean.
    np.testing.assert_allclose(A @ mean + offset, 0.0, atol=1e-4)
    # The Cholesky factor of the within-class covariance.
    np.testing.assert_allclose(chol, np.tril(chol))
    np.testing.assert_allclose(chol @ chol.T, w, rtol=1e-4, atol=1e-6)


def test_dimensions_of_small_between_class_variance_are_shrunk():
    x, y = labelled_data(seed=1)
    w, b, _ = within_between(x, y)
    M, _ = estimate(x, y, max_singular_value=0.0, remove_offset=False)
    assert M.shape == (6, 6)
    plain, _ = estimate(x, y, within_class_factor=1.0, max_singular_value=0.0,
                        remove_offset=False)
    lam = np.diag(plain @ b @ plain.T)
    scale = np.sqrt((0.001 + lam) / (1 + lam))
    np.testing.assert_allclose(M @ w @ M.T, np.diag(scale**2), atol=1e-4)
    # The ceiling on singular values.
    capped, _ = estimate(x, y, max_singular_value=0.5, remove_offset=False)
    s = np.linalg.svd(capped, compute_uv=False)
    assert s.max() <= 0.5 + 1e-4
    # Fewer dimensions keep the first rows.
    fewer, _ = estimate(x, y, dim=3, within_class_factor=1.0,
                        max_singular_value=0.0, remove_offset=False)
    np.testing.assert_allclose(np.abs(fewer), np.abs(plain[:3]), atol=1e-4)


def test_multi_estimates_each_block_alone():
    x, y = labelled_data(seed=2)
    est = nnet2.FeatureTransformEstimateMulti()
    accumulate(est, x, y)
    assert isinstance(est, transform.LdaEstimate)
    opts = nnet2.FeatureTransformEstimateOptions()
    opts.max_singular_value = 0.0
    M = matrix.FloatMatrix()
    est.Estimate(opts, ((4, 0, 1), (2, 3, 5)), M)
    M = M.numpy().astype(np.float64)
    assert M.shape == (6, 7)
    first = [0, 1, 4]
    for rows, cols in ((slice(0, 3), first), (slice(3, 6), [2, 3, 5])):
        other = [c for c in range(6) if c not in cols]
        assert np.abs(M[rows][:, other]).max() == 0.0
        want, _ = estimate(x[:, cols], y, max_singular_value=0.0)
        np.testing.assert_allclose(
            np.abs(M[rows][:, cols + [6]]), np.abs(want), rtol=1e-3,
            atol=1e-4)
    for bad in ([[0, 0]], [[]], [[6]], [[-1]]):
        with pytest.raises(util.KaldiFatalError):
            est.Estimate(opts, bad, matrix.FloatMatrix())
    with pytest.raises(TypeError):
        est.Estimate(opts, [[0.5]], matrix.FloatMatrix())


def test_estimate_refusals():
    est = nnet2.FeatureTransformEstimate()
    opts = nnet2.FeatureTransformEstimateOptions()
    with pytest.raises(util.KaldiFatalError):
        est.Estimate(opts, matrix.FloatMatrix(), None)
    x, y = labelled_data()
    accumulate(est, x, y)
    M = matrix.FloatMatrix()
    est.Estimate(opts, M, None)  # no Cholesky factor wanted
    assert (M.NumRows(), M.NumCols()) == (6, 7)
    opts.dim = 7
    with pytest.raises(util.KaldiFatalError):
        est.Estimate(opts, M, None)
    with pytest.raises(TypeError):
        est.Estimate(transform.LdaEstimateOptions(), M, None)
    with pytest.raises(TypeError):
        est.Estimate(opts, None, None)
