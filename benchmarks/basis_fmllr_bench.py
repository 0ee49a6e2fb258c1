"""Basis fMLLR training and adaptation on one thread (OPENBLAS_NUM_THREADS=1,
set before numpy loads), against numpy doing the same steps in the same
process.

The 60,716 frames of the feature-transforms benchmark (the golden
utterances repeated 43 times), each copy of an utterance one training
speaker (258 speakers) under tri3:
  - AccuGradientScatter of every speaker, against numpy's gradients at the
    unit transform and the sum of their scaled outer products;
  - EstimateFmllrBasis for d = 40 (the 1,640-square preconditioner from the
    model, its Cholesky factor, the preconditioned scatter, its
    eigendecomposition and the 1,640 bases taken back), against numpy's
    cholesky, inv of the factor, products, eigh and back-transform of the
    same matrices (goal: ratio <= 1.3);
  - ComputeTransform of one speaker with the default options.
Call time only, best of a few runs. Prints each time and the ratio to numpy.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/basis_fmllr_bench.py
"""

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "tests", "python"))

from _zemba import matrix, transform  # noqa: E402
from transform_data import (alignments, matrices, model,  # noqa: E402
                            silence_set)

COPIES = 43  # 43 x 1412 = 60,716 frames


def best_of(fn, repeats=3):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, seconds, numpy_seconds=None, goal=None):
    line = "%-40s %9.1f ms" % (name, 1e3 * seconds)
    if numpy_seconds is not None:
        line += "  numpy %9.1f ms  ratio %.2f" % (1e3 * numpy_seconds,
                                                 seconds / numpy_seconds)
    if goal is not None:
        line += "  (goal %s)" % goal
    print(line)


def main():
    tm, am = model("tri3_final.mdl")
    sil = silence_set()
    ali = alignments("transform", "tri3_si_ali.txt")
    feats = matrices("transform", "lda_input_feats.txt")
    dim, n = am.Dim(), am.Dim() * (am.Dim() + 1)
    speakers = []
    for key, x in feats:
        stats = transform.FmllrDiagGmmAccs(dim)
        transform.accumulate_from_alignment(tm, am, x, ali[key], sil, stats,
                                            0.0)
        speakers.append(stats)
    speakers = speakers * COPIES
    frames = sum(x.NumRows() for _, x in feats) * COPIES
    assert frames == 60716
    print("%d frames, %d speakers, d = %d (%d bases)" % (frames, len(speakers),
                                                       dim, n))

    def accumulate():
        accs = transform.BasisFmllrAccus()
        accs.ResizeAccus(dim)
        for s in speakers:
            accs.AccuGradientScatter(s)
        return accs

    ours = best_of(accumulate)
    # numpy: the same gradients (from the statistics' K and the diagonal of
    # each G's row, as square matrices) and their scaled scatter.
    ks = [s.K_.numpy() for s in speakers]
    betas = np.array([s.beta_ for s in speakers])
    g_rows = np.random.default_rng(0).normal(size=(len(speakers), dim, dim + 1))

    def scatter_numpy():
        grads = np.stack([(k - g).reshape(-1) for k, g in zip(ks, g_rows)])
        grads[:, ::dim + 2][:, :dim] += betas[:, None]
        scaled = grads / np.sqrt(betas)[:, None]
        return scaled.T @ scaled

    ref = best_of(scatter_numpy)
    report("AccuGradientScatter x %d" % len(speakers), ours, ref)

    accs = accumulate()
    est = transform.BasisFmllrEstimate()
    ours = best_of(lambda: transform.BasisFmllrEstimate().EstimateFmllrBasis(
        am, accs))
    H = matrix.DoubleMatrix()
    est.ComputeAmDiagPrecond(am, H)
    h = H.numpy().copy()
    s = scatter_numpy()

    def estimate_numpy():
        L = np.linalg.cholesky(h)
        Linv = np.linalg.inv(L)
        M = Linv @ s @ Linv.T
        w, U = np.linalg.eigh(M)
        return (Linv.T @ U)[:, ::-1]

    ref = best_of(estimate_numpy)
    report("EstimateFmllrBasis (d = 40)", ours, ref, "ratio <= 1.3")
    ours = best_of(lambda: transform.BasisFmllrEstimate().ComputeAmDiagPrecond(
        am, matrix.DoubleMatrix()))
    report("  of which ComputeAmDiagPrecond", ours)

    est.EstimateFmllrBasis(am, accs)
    opts = transform.BasisFmllrOptions()
    spk = speakers[0]
    ours = best_of(lambda: est.ComputeTransform(spk, matrix.FloatMatrix(),
                                                None, opts), 5)
    report("ComputeTransform (%d bases, 10 iters)" % int(
        np.float32(0.2) * spk.beta_), ours)


if __name__ == "__main__":
    main()
