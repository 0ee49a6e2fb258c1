"""ScalarClusterable, GaussClusterable and VectorClusterable."""
import math
import pickle
import struct

import pytest

from _zemba import itf, tree, util


def gauss_state(count, var_floor, sums, sums2):
    """The binary form of a GaussClusterable (token, count, floor, the 2 x d
    double matrix of sums and sums of squares)."""
    dim = len(sums)
    body = b"GCL " + struct.pack("<bd", 8, count) + struct.pack("<bd", 8,
                                                               var_floor)
    body += b"DM " + struct.pack("<bibi", 4, 2, 4, dim)
    body += struct.pack("<%dd" % (2 * dim), *(sums + sums2))
    return (body,)


def make_gauss(*args):
    g = tree.GaussClusterable.__new__(tree.GaussClusterable)
    g.__setstate__(gauss_state(*args))
    return g


def test_constructors_are_refused():
    for cls in (tree.ScalarClusterable, tree.GaussClusterable,
                tree.VectorClusterable):
        with pytest.raises(TypeError):
            cls()
        assert issubclass(cls, itf.Clusterable)


def test_gauss_pickling_and_objf():
    g = make_gauss(2.0, 0.01, [4.0, 2.0], [10.0, 2.0])
    assert g.Normalizer() == 2.0 and g.Type() == "gauss"
    # Variances 1 and 0 (floored to 0.01).
    expected = -0.5 * 2 * (1.0 + 0.0 + math.log(0.01) + 2 * math.log(2 * math.pi))
    assert g.Objf() == pytest.approx(expected, rel=1e-5)
    again = pickle.loads(pickle.dumps(g))
    assert again.__getstate__() == g.__getstate__()
    copy = g.Copy()
    assert type(copy) is tree.GaussClusterable
    copy.Add(g)
    assert copy.Normalizer() == 4.0
    assert g.Distance(copy) >= 0.0


def test_gauss_setstate_errors():
    g = tree.GaussClusterable.__new__(tree.GaussClusterable)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        g.__setstate__(())
    with pytest.raises(RuntimeError, match="Invalid state!"):
        g.__setstate__((b"", b""))
    with pytest.raises(util.KaldiFatalError):
        g.__setstate__((b"GCL ",))
    # Methods of the base class refuse the unconstructed object as well.
    for call in (g.Objf, g.Copy, g.Normalizer):
        with pytest.raises(TypeError):
            call()


def test_mismatched_statistics_raise():
    a = make_gauss(1.0, 0.01, [1.0], [1.0])
    b = make_gauss(1.0, 0.01, [1.0, 2.0], [1.0, 4.0])
    with pytest.raises(util.KaldiFatalError):
        a.Add(b)
    with pytest.raises(TypeError):
        a.Add(None)
