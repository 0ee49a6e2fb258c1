"""Agglomerative clustering from Python against scipy's average linkage.

2,000 random 16-dimensional points, Euclidean costs; times, best of a few
runs in the same process, one BLAS thread:
  - AgglomerativeCluster merged down to one cluster (threshold above every
    cost, one pass), against scipy.cluster.hierarchy.linkage(method=
    "average") on the condensed distances (the whole tree, as scipy always
    builds it);
  - the same at a threshold that keeps most points apart;
  - two-pass clustering with subsets of 500 points.
Goal: merged to one cluster in 2 s.

Run: OPENBLAS_NUM_THREADS=1 PYTHONPATH=<build>/python /usr/bin/python3 \
         benchmarks/clustering_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.cluster.hierarchy import fcluster, linkage  # noqa: E402
from scipy.spatial.distance import pdist, squareform  # noqa: E402

from _zemba import ivector, matrix  # noqa: E402

POINTS, DIM = 2000, 16


def best_of(fn, repeats=3):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    rng = np.random.RandomState(0)
    points = rng.randn(POINTS, DIM)
    condensed = pdist(points)
    costs = matrix.FloatMatrix()
    costs.from_numpy(squareform(condensed).astype(np.float32))
    out = []

    def ours(threshold, first_pass=POINTS):
        ivector.AgglomerativeCluster(costs, threshold, 1, first_pass, 1.0, out)

    t_peer = best_of(lambda: linkage(condensed, method="average"))
    t_all = best_of(lambda: ours(1e9))
    assert len(set(out)) == 1
    print(f"{POINTS:,} points to one cluster: {t_all:.3f} s "
          f"(scipy average linkage {t_peer:.3f} s, ratio {t_all / t_peer:.2f})")

    z = linkage(condensed, method="average")
    low = float(np.sort(z[:, 2])[POINTS // 10])
    t_low = best_of(lambda: ours(low))
    want = fcluster(z, t=low, criterion="distance")
    print(f"at a threshold keeping {len(set(out)):,} clusters: {t_low:.3f} s "
          f"(scipy {len(set(want)):,} clusters; ratio to scipy's tree "
          f"{t_low / t_peer:.2f})")
    t_two = best_of(lambda: ours(1e9, 500))
    print(f"two passes of 500-point subsets to one cluster: {t_two:.3f} s")


if __name__ == "__main__":
    main()
