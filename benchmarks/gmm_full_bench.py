"""Full-covariance GMM likelihoods and re-estimation.

A 64-component, 40-dimensional full-covariance model (the background model's
means and weights with random full covariances) scores 20,000 frames drawn
from it. Times, in the same process, best of a few runs, one BLAS thread
when OPENBLAS_NUM_THREADS=1:
  - FullGmm.LogLikelihoods(matrix) against numpy doing the same work in
    float32 (the linear terms in one product, then per component the
    quadratic form through a frames x dim x dim product);
  - MleFullGmmUpdate from statistics of those frames, against numpy
    computing the same weights, means and covariances from the statistics.

Run: OPENBLAS_NUM_THREADS=1 PYTHONPATH=<build>/python /usr/bin/python3 \
         benchmarks/gmm_full_bench.py
"""

import os
import time

import numpy as np

from _zemba import gmm, matrix, util

FRAMES = 20000
REPEATS = 5
DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "tests", "data", "gmm")


def best_of(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def fmat(a):
    m = matrix.FloatMatrix()
    m.from_numpy(np.ascontiguousarray(a, dtype=np.float32))
    return m


def make_model(rng):
    diag = gmm.DiagGmm()
    inp = util.Input()
    _, binary = inp.Open(os.path.join(DATA, "ubm.dubm"), True)
    diag.Read(inp.Stream(), binary)
    n, dim = diag.NumGauss(), diag.Dim()
    means = matrix.FloatMatrix()
    diag.GetMeans(means)
    inv = []
    for _ in range(n):
        a = rng.normal(size=(dim, dim))
        cov = a @ a.T / dim + np.eye(dim)
        inv.append(fmat(np.linalg.inv(cov)))
    full = gmm.FullGmm(n, dim)
    full.SetWeights(diag.weights())
    full.SetInvCovarsAndMeans(inv, means)
    full.ComputeGconsts()
    return full


def main():
    rng = np.random.default_rng(0)
    g = make_model(rng)
    n, dim = g.NumGauss(), g.Dim()
    feats = matrix.FloatMatrix(FRAMES, dim)
    gmm.FullGmmNormal(g).Rand(feats)
    x = feats.numpy().copy()

    out = matrix.FloatMatrix()
    t_ours = best_of(lambda: g.LogLikelihoods(feats, out))

    m = matrix.FloatMatrix()
    covars = g.GetCovarsAndMeans(m)
    prec = np.stack([np.linalg.inv(c.numpy().astype(np.float64))
                     for c in covars]).astype(np.float32)
    means = m.numpy().astype(np.float32)
    lin = np.einsum("kij,kj->ki", prec, means).astype(np.float32)
    gconsts = g.gconsts().numpy().astype(np.float32)

    def numpy_likes():
        ans = x @ lin.T + gconsts
        for k in range(n):
            ans[:, k] -= 0.5 * np.einsum("ti,ti->t", x @ prec[k], x)
        return ans

    t_numpy = best_of(numpy_likes)
    np.testing.assert_allclose(out.numpy(), numpy_likes(), rtol=1e-3, atol=0.05)

    acc = gmm.AccumFullGmm(g, 15)
    post = out.numpy() - out.numpy().max(1, keepdims=True)
    post = np.exp(post)
    post /= post.sum(1, keepdims=True)
    rows = []
    for t in range(FRAMES):
        v = matrix.FloatVector()
        v.from_numpy(post[t].astype(np.float32))
        rows.append(v)
    t0 = time.perf_counter()
    for t in range(FRAMES):
        acc.AccumulateFromPosteriors(feats.Row(t), rows[t])
    t_acc = time.perf_counter() - t0

    occ = acc.occupancy().numpy()
    mean_acc = acc.mean_accumulator().numpy()
    cov_acc = np.stack([c.numpy() for c in acc.covariance_accumulator()])
    opts = gmm.MleFullGmmOptions()

    def ours_update():
        model = gmm.FullGmm(g)
        gmm.MleFullGmmUpdate(opts, acc, 15, model)

    def numpy_update():
        w = occ / occ.sum()
        mu = mean_acc / occ[:, None]
        cov = cov_acc / occ[:, None, None] - np.einsum("ki,kj->kij", mu, mu)
        vals, vecs = np.linalg.eigh(cov)
        vals = np.maximum(vals, vals.max(1, keepdims=True) / 1e4)
        return w, mu, np.linalg.inv(np.einsum("kij,kj,klj->kil", vecs, vals, vecs))

    t_update = best_of(ours_update)
    t_numpy_update = best_of(numpy_update)

    print("%d frames, %d x %d full-covariance model, best of %d" %
          (FRAMES, n, dim, REPEATS))
    print("LogLikelihoods    %8.2f ms (%.0f frames/s)   numpy %8.2f ms   "
          "ratio %.2f" % (t_ours * 1e3, FRAMES / t_ours, t_numpy * 1e3,
                          t_ours / t_numpy))
    print("MleFullGmmUpdate  %8.2f ms   numpy %8.2f ms   ratio %.2f" %
          (t_update * 1e3, t_numpy_update * 1e3, t_update / t_numpy_update))
    print("AccumulateFromPosteriors, one call per frame: %.2f ms "
          "(%.0f frames/s)" % (t_acc * 1e3, FRAMES / t_acc))


if __name__ == "__main__":
    main()
