# Which dense vector and matrix methods release the interpreter lock.  A
# second thread stamps the time in a loop while the main thread runs one long
# call: a call that holds the lock leaves a gap as long as itself in the
# stamps; a call that releases it does not.  The held cases are long (tens
# of milliseconds) next to the thread switches around them; the released
# cases are retried, so that a busy machine cannot fail them.

import pytest

from _zemba import matrix, util
from testkit import longest_gap_fraction  # noqa: F401

N = 8_000_000  # elements: long enough for a clear gap, short enough to be quick


def filled(cls, value):
    v = cls(N)
    v.Set(value)
    return v


def vector_case(cls, method, *args):
    def run():
        v = filled(cls, 1.5)
        operands = [filled(cls, 2.0) if a is cls else a for a in args]
        return lambda: getattr(v, method)(*operands)
    return run


def matrix_case(cls, method):
    def run():
        m = cls(2000, 2000)
        return lambda: getattr(m, method)()
    return run


def stream_case(cls, tmp_path):
    def run():
        path = str(tmp_path / "stream")
        if issubclass(cls, matrix.FloatMatrix):
            value = cls(2000, 1000)
        else:
            value = filled(cls, 1.0)

        def call():
            out = util.Output(path, True)
            value.Write(out.Stream(), True)
            out.Close()
        return call
    return run


F, D = matrix.FloatVector, matrix.DoubleVector
# (name, make a call, releases the lock); every call takes tens of
# milliseconds.
CASES = [
    ("float SetRandn", vector_case(F, "SetRandn"), False),
    ("float ApplyExp", vector_case(F, "ApplyExp"), False),
    ("float ApplyPowAbs", vector_case(F, "ApplyPowAbs", 0.5), False),
    ("float ApproxEqual", vector_case(F, "ApproxEqual", F), False),
    ("float Norm", vector_case(F, "Norm", 3.0), True),
    ("float SumLog", vector_case(F, "SumLog"), True),
    ("float LogSumExp", vector_case(F, "LogSumExp"), True),
    ("double SetRandn", vector_case(D, "SetRandn"), True),
    ("double ApplyExp", vector_case(D, "ApplyExp"), True),
    ("double ApproxEqual", vector_case(D, "ApproxEqual", D), False),
    ("double Norm", vector_case(D, "Norm", 3.0), True),
    ("matrix SetRandn", matrix_case(matrix.FloatMatrix, "SetRandn"), False),
    ("matrix SetRandUniform", matrix_case(matrix.DoubleMatrix, "SetRandUniform"),
     False),
]


@pytest.mark.parametrize("name, make, releases", CASES, ids=[c[0] for c in CASES])
def test_lock(name, make, releases):
    call = make()
    if not releases:
        assert longest_gap_fraction(call) > 0.5
    else:
        assert any(longest_gap_fraction(call) < 0.5 for _ in range(5))


@pytest.mark.parametrize("cls", [matrix.FloatMatrix, matrix.FloatVector,
                                 matrix.DoubleVector])
def test_write_releases_the_lock(tmp_path, cls):
    call = stream_case(cls, tmp_path)()
    assert any(longest_gap_fraction(call) < 0.5 for _ in range(5))
