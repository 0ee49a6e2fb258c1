"""PLDA scoring from Python against numpy evaluating the same formula.

A 128-dimensional model trained on synthetic speakers; times, best of a few
runs in the same process, one BLAS thread:
  - Plda.score of one test i-vector against 100,000 enrolled ones (counts 1
    to 3), the conversion of the Python list included, against numpy
    evaluating the ratio for all pairs at once on a stacked array;
  - Plda.generate_affinity_matrix of 1,000 i-vectors (every ordered pair,
    count 1) against numpy's vectorised formula over the 1,000 x 1,000 pairs.
Goals: score 60 ms, affinity matrix 0.3 s.

Run: OPENBLAS_NUM_THREADS=1 PYTHONPATH=<build>/python /usr/bin/python3 \
         benchmarks/plda_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import ivector, matrix  # noqa: E402

DIM, ENROLLED, SEGMENTS = 128, 100_000, 1000


def best_of(fn, repeats=5):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def dvec(a):
    v = matrix.DoubleVector()
    v.from_numpy(np.ascontiguousarray(a, dtype=np.float64))
    return v


def dmat(a):
    m = matrix.DoubleMatrix()
    m.from_numpy(np.ascontiguousarray(a, dtype=np.float64))
    return m


def trained_model(rng):
    stats = ivector.PldaStats()
    between = rng.randn(DIM, DIM) * 0.2
    for _ in range(600):
        centre = between @ rng.randn(DIM)
        stats.AddSamples(1.0, dmat(centre + rng.randn(4, DIM)))
    stats.Sort()
    return ivector.PldaEstimator(stats).estimate(ivector.PldaEstimationConfig())


def psi_of(plda):
    # The ratio needs only psi; it is the last block of the text form.
    import re
    import tempfile
    from _zemba import util
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "m")
        out = util.Output(p, False)
        plda.Write(out.Stream(), False)
        out.Close()
        text = open(p).read()
    return np.array(re.findall(r"\[([^\]]*)\]", text)[2].split(), np.float64)


def numpy_ratios(psi, enrolled, counts, test):
    n = counts[:, None].astype(np.float64)
    mean = n * psi / (n * psi + 1.0) * enrolled
    var = 1.0 + psi / (n * psi + 1.0)
    given = -0.5 * (np.log(var).sum(axis=1) +
                    ((test - mean) ** 2 / var).sum(axis=1))
    total = 1.0 + psi
    without = -0.5 * (np.log(total).sum() + (test ** 2 / total).sum())
    return (given - without).astype(np.float32)


def numpy_affinity(psi, x):
    a = psi / (psi + 1.0)
    var = 1.0 + psi / (psi + 1.0)
    total = 1.0 + psi
    diff = x[None, :, :] - a * x[:, None, :]
    given = -0.5 * (np.log(var).sum() + (diff ** 2 / var).sum(axis=2))
    without = -0.5 * (np.log(total).sum() + (x ** 2 / total).sum(axis=1))
    return (given - without[None, :]).astype(np.float32)


def main():
    rng = np.random.RandomState(0)
    plda = trained_model(rng)
    psi = psi_of(plda)
    raw = rng.randn(ENROLLED, DIM)
    counts = (np.arange(ENROLLED) % 3 + 1).astype(np.int32)
    transformed = plda.transform_ivectors(raw, counts)
    stacked = np.array([v.numpy() for v in transformed])
    test = plda.transform_ivector(rng.randn(DIM), 1)
    count_list = counts.tolist()

    ours = plda.score(test, transformed, count_list)
    peer = numpy_ratios(psi, stacked, counts, test.numpy())
    assert np.allclose(ours, peer, rtol=1e-4, atol=1e-3)
    t_ours = best_of(lambda: plda.score(test, transformed, count_list))
    t_peer = best_of(lambda: numpy_ratios(psi, stacked, counts, test.numpy()))
    print(f"score, 1 x {ENROLLED:,} x {DIM}: {t_ours * 1e3:.1f} ms "
          f"(numpy {t_peer * 1e3:.1f} ms, ratio {t_ours / t_peer:.2f})")

    segs = transformed[:SEGMENTS]
    seg_array = stacked[:SEGMENTS]
    ours = plda.generate_affinity_matrix(segs).numpy()
    peer = numpy_affinity(psi, seg_array)
    assert np.allclose(ours, peer, rtol=1e-4, atol=1e-3)
    t_ours = best_of(lambda: plda.generate_affinity_matrix(segs), 3)
    t_peer = best_of(lambda: numpy_affinity(psi, seg_array), 2)
    print(f"generate_affinity_matrix, {SEGMENTS:,} i-vectors: "
          f"{t_ours * 1e3:.1f} ms (numpy {t_peer * 1e3:.1f} ms, ratio "
          f"{t_ours / t_peer:.3f})")


if __name__ == "__main__":
    main()
