"""What many test files share: the fixture folder, reading and writing
toolkit objects through streams, numpy to matrix and vector conversion, and
the measure of whether a call releases the interpreter lock."""
import os
import sys
import threading
import time

import numpy as np

from _zemba import matrix, util

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "data")


def path(*parts):
    """A file of tests/data."""
    return os.path.join(DATA, *parts)


def opened(p):
    """An Input on p and the mode its header gives."""
    inp = util.Input()
    ok, binary = inp.Open(p, True)
    assert ok
    return inp, binary


def read_from(p, reader):
    """reader(stream, binary) on the file p, its mode from its header."""
    inp, binary = opened(p)
    return reader(inp.Stream(), binary)


def matrix_archive(p, reader=util.SequentialBaseFloatMatrixReader):
    """{key: numpy copy} of every matrix of the archive at path p (binary or
    text)."""
    r, out = reader("ark:" + p), {}
    while not r.Done():
        out[r.Key()] = r.Value().numpy().copy()
        r.Next()
    return out


def write_bytes(tmp_path, writer, binary=True, name="out"):
    """What writer(stream, binary) writes to a new file, as bytes."""
    p = str(tmp_path / name)
    out = util.Output(p, binary)
    writer(out.Stream(), binary)
    assert out.Close()
    with open(p, "rb") as f:
        return f.read()


def _filled(cls, values, dtype):
    obj = cls()
    obj.from_numpy(np.ascontiguousarray(values, dtype=dtype))
    return obj


def fvec(values):
    return _filled(matrix.FloatVector, values, np.float32)


def dvec(values):
    return _filled(matrix.DoubleVector, values, np.float64)


def fmat(values):
    return _filled(matrix.FloatMatrix, values, np.float32)


def dmat(values):
    return _filled(matrix.DoubleMatrix, values, np.float64)


def longest_gap_fraction(call):
    """Longest pause of a stamping thread during `call`, as a fraction of the
    call's duration: near 1 when the call holds the interpreter lock."""
    stamps, stop = [], threading.Event()

    def stamp():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    worker = threading.Thread(target=stamp)
    worker.start()
    try:
        while not stamps:
            time.sleep(0.001)
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(old)
    inside = [start] + [t for t in stamps if start < t < end] + [end]
    return max(b - a for a, b in zip(inside, inside[1:])) / (end - start)
