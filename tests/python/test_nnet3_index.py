"""nnet3.Index: construction, fields, the frame-first order, member-wise
sums, and the refusals of the comparison methods and of integer
conversion."""
import pytest

from _zemba import nnet3

Index = nnet3.Index
INT_MAX = 2147483647
INT_MIN = -2147483648


def nt(i):
    return (i.n, i.t, i.x)


def test_construction_and_fields():
    assert nt(Index()) == (0, 0, 0)
    assert nt(Index(1, 2)) == (1, 2, 0)
    assert nt(Index(n=5, t=3, x=1)) == (5, 3, 1)
    assert Index() == Index(0, 0, 0)
    i = Index(True, False)
    assert nt(i) == (1, 0, 0)
    i.n, i.t, i.x = INT_MIN, INT_MAX, -7
    assert nt(i) == (INT_MIN, INT_MAX, -7)
    assert Index.__doc__.startswith(
        "struct Index is intended to represent the various indexes by which "
        "we number the rows")
    assert Index.n.__doc__ == "member-index of minibatch, or zero."
    assert Index.t.__doc__ == "time-frame."
    assert Index.x.__doc__.startswith("this may come in useful in convolutional")


@pytest.mark.parametrize("args", [(2147483648, 0), (1.0, 2), (0, "1"),
                                  (0, 0, INT_MIN - 1), (None, 0)])
def test_constructor_refuses_non_int32(args):
    with pytest.raises(TypeError):
        Index(*args)


def test_setter_refuses_and_keeps_value():
    i = Index(1, 2, 3)
    for bad in (2 ** 31, 0.5, "1", None):
        with pytest.raises(TypeError):
            i.t = bad
    assert nt(i) == (1, 2, 3)


@pytest.mark.parametrize("a, b, less", [
    ((0, 1, 0), (5, 0, 9), False),   # t decides first
    ((9, 1, 0), (0, 1, 1), True),    # then x, before n
    ((1, 1, 1), (2, 1, 1), True),
    ((2, 1, 1), (1, 1, 1), False),
    ((3, 4, 5), (3, 4, 5), False),   # never less than an equal one
    ((0, INT_MIN, 0), (0, INT_MAX, 0), True),
])
def test_order(a, b, less):
    assert (Index(*a) < Index(*b)) is less
    assert (Index(*b) > Index(*a)) is less


def test_equality_and_sorting():
    assert Index(1, 2, 3) == Index(1, 2, 3)
    assert not Index(1, 2, 3) != Index(1, 2, 3)
    for other in ((0, 2, 3), (1, 0, 3), (1, 2, 0)):
        assert Index(1, 2, 3) != Index(*other)
        assert not Index(1, 2, 3) == Index(*other)
    items = [Index(1, 2), Index(0, 1, 1), Index(5, 1), Index(0, 1)]
    assert [nt(i) for i in sorted(items)] == [(0, 1, 0), (5, 1, 0), (0, 1, 1),
                                              (1, 2, 0)]


def test_sum_leaves_operands():
    a, b = Index(1, 2, 3), Index(10, 20, 30)
    c = a + b
    assert nt(c) == (11, 22, 33)
    assert nt(a) == (1, 2, 3) and nt(b) == (10, 20, 30)
    assert c is not a
    assert nt(Index(INT_MAX, 0) + Index(1, 0)) == (INT_MIN, 0, 0)
    assert nt(Index(0, INT_MIN) + Index(0, -1)) == (0, INT_MAX, 0)


def test_in_place_sum_updates_and_rebinds():
    a = Index(1, 1, 1)
    b = a
    a += Index(1, 1, 1)
    assert nt(a) == (2, 2, 2)
    assert nt(b) == (2, 2, 2)
    assert a is not b
    b.t = 9
    assert a.t == 2


def test_unhashable():
    with pytest.raises(TypeError):
        hash(Index())
    with pytest.raises(TypeError):
        {Index()}
    assert Index.__hash__ is None


@pytest.mark.parametrize("other", [None, 0, (0, 0, 0), "x"])
def test_comparisons_refuse_non_index(other):
    for op in (lambda a, b: a == b, lambda a, b: a != b, lambda a, b: a < b):
        with pytest.raises(TypeError):
            op(Index(0, 0), other)
    with pytest.raises(TypeError):
        Index(0, 0) + other
    i = Index(0, 0)
    with pytest.raises(TypeError):
        i += other
    assert nt(i) == (0, 0, 0)


def test_no_le_ge():
    with pytest.raises(TypeError):
        Index() <= Index()
    with pytest.raises(TypeError):
        Index() >= Index()
    assert not hasattr(Index, "Read") and not hasattr(Index, "Write")
