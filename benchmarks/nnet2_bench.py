"""Speed of nnet2 components from Python against numpy, one BLAS thread.

60,000 rows: AffineComponent (360 to 1024) Propagate, and Backprop into
itself (the input derivative and the parameter update); PnormComponent
(1024 to 256, p = 2) Propagate and Backprop. numpy does the same float32
products and reductions in the same process (goal: each within 1.1x).
Then the cost of a one-row Propagate through the binding, against a numpy
one-row product. Prints the best of a few runs and the ratios.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/nnet2_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import cudamatrix, matrix, nnet2  # noqa: E402

ROWS = 60000
REPEATS = 5


def best(f, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def cu(array):
    m = matrix.FloatMatrix()
    m.from_numpy(np.ascontiguousarray(array, dtype=np.float32))
    return cudamatrix.FloatCuMatrix(m)


def cuvec(array):
    v = matrix.FloatVector()
    v.from_numpy(np.ascontiguousarray(array, dtype=np.float32))
    return cudamatrix.FloatCuVector(v)


def report(name, ours, theirs, unit="s", scale=1.0):
    print("%-34s %10.4f %s   numpy %10.4f %s   ratio %.3f" %
          (name, ours * scale, unit, theirs * scale, unit, ours / theirs))
    return ours / theirs


def sample_close(ours, want, rows=(0, 1, 777, ROWS - 1), cols=(0, 5, -1)):
    for r in rows:
        for c in cols:
            c = c % want.shape[1]
            assert abs(ours[r, c] - want[r, c]) <= 1e-3 * (1 + abs(want[r, c]))


def affine(rng):
    din, dout = 360, 1024
    x = rng.standard_normal((ROWS, din), dtype=np.float32)
    w = (rng.standard_normal((dout, din), dtype=np.float32) * 0.05)
    b = rng.standard_normal(dout, dtype=np.float32)
    d = rng.standard_normal((ROWS, dout), dtype=np.float32)
    lr = np.float32(1e-6)
    comp = nnet2.AffineComponent(cu(w), cuvec(b), float(lr))
    in_info = nnet2.ChunkInfo(din, 1, 0, ROWS - 1)
    out_info = nnet2.ChunkInfo(dout, 1, 0, ROWS - 1)
    cx, cd = cu(x), cu(d)
    out = cudamatrix.FloatCuMatrix(ROWS, dout)
    in_deriv = cudamatrix.FloatCuMatrix(ROWS, din)

    def ours_prop():
        comp.Propagate(in_info, out_info, cx, out)

    y = np.empty((ROWS, dout), dtype=np.float32)

    def numpy_prop():
        np.matmul(x, w.T, out=y)
        np.add(y, b, out=y)

    ratios = [report("AffineComponent Propagate", best(ours_prop),
                     best(numpy_prop))]
    sample_close(out, y)

    dx = np.empty((ROWS, din), dtype=np.float32)
    wn, bn = w.copy(), b.copy()

    def ours_back():
        comp.Backprop(in_info, out_info, cx, out, cd, comp, in_deriv)

    def numpy_back():
        np.matmul(d, wn, out=dx)
        wn[...] += lr * (d.T @ x)
        bn[...] += lr * d.sum(0)

    ratios.append(report("AffineComponent Backprop (update)",
                         best(ours_back), best(numpy_back)))
    return ratios


def pnorm(rng):
    din, dout, group = 1024, 256, 4
    x = rng.standard_normal((ROWS, din), dtype=np.float32)
    d = rng.standard_normal((ROWS, dout), dtype=np.float32)
    comp = nnet2.PnormComponent(din, dout, 2.0)
    in_info = nnet2.ChunkInfo(din, 1, 0, ROWS - 1)
    out_info = nnet2.ChunkInfo(dout, 1, 0, ROWS - 1)
    cx, cd = cu(x), cu(d)
    out = cudamatrix.FloatCuMatrix(ROWS, dout)
    in_deriv = cudamatrix.FloatCuMatrix(ROWS, din)
    y = np.empty((ROWS, dout), dtype=np.float32)

    def numpy_prop():
        np.sqrt(np.einsum("rgk,rgk->rg", x.reshape(ROWS, dout, group),
                          x.reshape(ROWS, dout, group)), out=y)

    def ours_prop():
        comp.Propagate(in_info, out_info, cx, out)

    ratios = [report("PnormComponent Propagate", best(ours_prop),
                     best(numpy_prop))]
    sample_close(out, y)
    dx = np.empty((ROWS, dout, group), dtype=np.float32)

    def numpy_back():
        # d out / d x = x / out for p = 2 (0 where the group is all zero).
        scale = np.divide(d, y, out=np.zeros_like(d), where=y != 0)
        np.multiply(x.reshape(ROWS, dout, group), scale[:, :, None], out=dx)

    def ours_back():
        comp.Backprop(in_info, out_info, cx, out, cd, None, in_deriv)

    ratios.append(report("PnormComponent Backprop", best(ours_back),
                         best(numpy_back)))
    numpy_back()
    sample_close(in_deriv, dx.reshape(ROWS, din))
    return ratios


def one_row(rng):
    x = rng.standard_normal((1, 360), dtype=np.float32)
    w = rng.standard_normal((1024, 360), dtype=np.float32) * 0.05
    b = rng.standard_normal(1024, dtype=np.float32)
    comp = nnet2.AffineComponent(cu(w), cuvec(b), 0.001)
    tanh = nnet2.TanhComponent(10)
    info360 = nnet2.ChunkInfo(360, 1, 0, 0)
    info1024 = nnet2.ChunkInfo(1024, 1, 0, 0)
    info10 = nnet2.ChunkInfo(10, 1, 0, 0)
    cx, small = cu(x), cu(x[:, :10])
    out, small_out = cudamatrix.FloatCuMatrix(1, 1024), cudamatrix.FloatCuMatrix(1, 10)
    calls = 20000
    x10 = x[:, :10]

    def loop(f):
        def run():
            for _ in range(calls):
                f()
        return run

    ours = best(loop(lambda: comp.Propagate(info360, info1024, cx, out)), 3)
    theirs = best(loop(lambda: x @ w.T + b), 3)
    report("one-row Affine 360->1024 Propagate", ours / calls, theirs / calls,
           "us", 1e6)
    ours = best(loop(lambda: tanh.Propagate(info10, info10, small, small_out)), 3)
    theirs = best(loop(lambda: np.tanh(x10)), 3)
    report("one-row Tanh 10 Propagate", ours / calls, theirs / calls, "us", 1e6)


def main():
    rng = np.random.default_rng(0)
    ratios = affine(rng) + pnorm(rng)
    one_row(rng)
    print("worst 60,000-row ratio %.3f (goal <= 1.1)" % max(ratios))


if __name__ == "__main__":
    main()
