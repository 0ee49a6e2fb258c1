"""Figures for the matrix bindings: zero-copy crossings, AddMatMat against
numpy's matmul, and matrix I/O against a raw file copy.

Run from the top of the tree with the module on the path:
    PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/matrix_bench.py
The product is measured twice, in child processes, with
OPENBLAS_NUM_THREADS=1 and with the default thread count (OpenBLAS fixes
its thread count when it loads).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np


def best_interleaved(fns, repeat=7):
    """Best time of each function, the functions run in turn so that a
    change of machine load affects all of them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def best_of(fn, repeat=5, number=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def crossings():
    from _zemba import matrix
    print("zero-copy crossings (best per call):")
    for n in (10, 1000, 4000):
        m = matrix.FloatMatrix(n, n)
        t_numpy = best_of(lambda: m.numpy(), number=1000)
        t_buffer = best_of(lambda: memoryview(m).release(), number=1000)
        t_asarray = best_of(lambda: np.asarray(m), number=1000)
        shares = (np.shares_memory(m.numpy(), np.asarray(m))
                  and np.shares_memory(np.asarray(memoryview(m)), m.numpy()))
        print(f"  {n:5d}x{n:<5d} numpy() {t_numpy * 1e6:6.2f} us   "
              f"memoryview {t_buffer * 1e6:6.2f} us   asarray {t_asarray * 1e6:6.2f} us"
              f"   shares_memory {shares}")


def product():
    from _zemba import matrix
    n = 1000
    rng = np.random.default_rng(0)
    a = rng.standard_normal((n, n), dtype=np.float32)
    b = rng.standard_normal((n, n), dtype=np.float32)
    A, B, C = matrix.FloatMatrix(), matrix.FloatMatrix(), matrix.FloatMatrix(n, n)
    A.from_numpy(a)
    B.from_numpy(b)
    out = np.empty((n, n), np.float32)
    t_np, t_k = best_interleaved([
        lambda: np.matmul(a, b, out=out),
        lambda: C.AddMatMat(1.0, A, matrix.kNoTrans, B, matrix.kNoTrans, 0.0)],
        repeat=9)
    assert np.allclose(C.numpy(), out, rtol=1e-3, atol=1e-3)
    threads = os.environ.get("OPENBLAS_NUM_THREADS", "default")
    print(f"  threads={threads:8s} numpy matmul {t_np * 1e3:7.2f} ms   "
          f"AddMatMat {t_k * 1e3:7.2f} ms   ratio {t_k / t_np:5.2f}")


def io():
    from _zemba import matrix, util
    rows, cols = 25600, 1024  # 100 MiB of float32
    m = matrix.FloatMatrix(rows, cols)
    m.SetRandUniform()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.mat")
        copy = os.path.join(tmp, "copy.mat")

        def write():
            out = util.Output(path, True)
            m.Write(out.Stream(), True)
            out.Close()

        back = matrix.FloatMatrix(rows, cols)

        def read():
            inp = util.Input()
            inp.Open(path, True)
            back.Read(inp.Stream(), True)
            inp.Close()

        raw = os.path.join(tmp, "raw")

        def raw_write():
            with open(raw, "wb") as f:
                f.write(memoryview(m))

        def raw_read():
            with open(raw, "rb") as f:
                f.readinto(memoryview(back))

        write()
        raw_write()
        t_write, t_read, t_raw_write, t_raw_read, t_copy = best_interleaved(
            [write, read, raw_write, raw_read,
             lambda: shutil.copyfile(path, copy)], repeat=5)
        assert np.array_equal(back.numpy(), m.numpy())
        size = os.path.getsize(path)
    print(f"matrix I/O, {size / 2**20:.1f} MiB (best of 5, interleaved):")
    print(f"  Output+Write {t_write * 1e3:6.1f} ms (raw write of the bytes "
          f"{t_raw_write * 1e3:6.1f} ms)   Input+Read {t_read * 1e3:6.1f} ms "
          f"(raw readinto {t_raw_read * 1e3:6.1f} ms)")
    print(f"  raw file copy (shutil.copyfile) {t_copy * 1e3:6.1f} ms   "
          f"write/copy {t_write / t_copy:4.2f}   read/copy {t_read / t_copy:4.2f}   "
          f"(write+read)/copy {(t_write + t_read) / t_copy:4.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--product-only", action="store_true")
    args = parser.parse_args()
    if args.product_only:
        product()
        return
    crossings()
    print("AddMatMat on 1000x1000 float matrices (best of 9, interleaved):")
    for threads in ("1", None):
        env = dict(os.environ)
        if threads is None:
            env.pop("OPENBLAS_NUM_THREADS", None)
        else:
            env["OPENBLAS_NUM_THREADS"] = threads
        subprocess.run([sys.executable, __file__, "--product-only"], env=env, check=True)
    io()


if __name__ == "__main__":
    main()
