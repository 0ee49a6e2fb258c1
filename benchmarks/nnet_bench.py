"""Speed of nnet1 components from Python against numpy, one BLAS thread.

60,000 frames: LinearTransform.PropagateFnc 1024 -> 1024 against numpy's
x @ W.T (goal: within 1.1x); Sigmoid, Tanh and Softmax against numpy's
float32 forms (goal: within 1.5x); LstmProjected of lstm_init.nnet's shape
(39 -> 32, 64 cells) forwards and backwards in frames per second. Prints
the best of a few runs and the ratios.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/nnet_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import cudamatrix, matrix, nnet  # noqa: E402

FRAMES = 60000
REPEATS = 3


def best(f):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def cu(array):
    m = matrix.FloatMatrix()
    m.from_numpy(np.ascontiguousarray(array, dtype=np.float32))
    return cudamatrix.FloatCuMatrix(m)


def report(name, ours, theirs):
    print("%-28s %8.4f s   numpy %8.4f s   ratio %.2f" %
          (name, ours, theirs, ours / theirs))


def main():
    rng = np.random.default_rng(0)
    dim = 1024
    x = rng.standard_normal((FRAMES, dim), dtype=np.float32)
    w = rng.standard_normal((dim, dim), dtype=np.float32) * 0.03
    lt = nnet.LinearTransform(dim, dim)
    lt.SetLinearity(cu(w))
    cx = cu(x)
    out = cudamatrix.FloatCuMatrix(FRAMES, dim)
    report("LinearTransform 1024x1024", best(lambda: lt.PropagateFnc(cx, out)),
           best(lambda: x @ w.T))
    for cls, ref in ((nnet.Sigmoid, lambda a: 1 / (1 + np.exp(-a))),
                     (nnet.Tanh, np.tanh),
                     (nnet.Softmax,
                      lambda a: (lambda e: e / e.sum(1, keepdims=True))(
                          np.exp(a - a.max(1, keepdims=True))))):
        c = cls(dim, dim)
        report(cls.__name__, best(lambda: c.PropagateFnc(cx, out)),
               best(lambda: ref(x)))
    lstm = nnet.Component.Init(
        "<LstmProjected> <InputDim> 39 <OutputDim> 32 <CellDim> 64\n")
    n = 6000
    lx = cu(rng.standard_normal((n, 39), dtype=np.float32))
    lout = cudamatrix.FloatCuMatrix(n, 32)
    fwd = best(lambda: lstm.PropagateFnc(lx, lout))
    diff = cu(rng.standard_normal((n, 32), dtype=np.float32))
    in_diff = cudamatrix.FloatCuMatrix(n, 39)
    bwd = best(lambda: lstm.BackpropagateFnc(lx, lout, diff, in_diff))
    print("LstmProjected 39->32 (64 cells): forward %.0f frames/s, "
          "backward %.0f frames/s" % (n / fwd, n / bwd))


if __name__ == "__main__":
    main()
