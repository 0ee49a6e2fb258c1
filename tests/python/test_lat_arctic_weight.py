"""ArcticWeight: constructors, constants and per-weight operations."""
import math

import pytest

from _zemba import lat

W = lat.ArcticWeight


def test_constants_and_members():
    assert W.Type() == "arctic"
    assert W.Properties() == 31
    assert W.Zero().Member() is True
    assert W.One().Member() is True
    assert W.NoWeight().Member() is False
    assert W(math.nan).Member() is False
    assert W(math.inf).Member() is False
    assert W(-math.inf).Member() is True


def test_constructors():
    assert W().Member() and W(2).Member() and W(W(1.5)).Member()
    assert isinstance(W(2.0).Reverse(), W)
    with pytest.raises(TypeError):
        W("x")
    with pytest.raises(TypeError):
        W(None)


def test_quantize():
    assert isinstance(W(0.26).Quantize(0.1), W)
    assert W.Zero().Quantize(0.1).Member() is True
    assert W.NoWeight().Quantize(0.1).Member() is False
    assert W(math.nan).Quantize(0.1).Member() is False
    with pytest.raises(TypeError):
        W(1.0).Quantize()
    with pytest.raises(TypeError):
        W(1.0).Quantize("a")


def test_unconstructed_is_refused():
    with pytest.raises(TypeError):
        W.__new__(W).Member()
