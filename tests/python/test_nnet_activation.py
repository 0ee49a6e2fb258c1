import numpy as np
import pytest

from _zemba import nnet

from nnet_helpers import cu, cu_zeros, to_np

RNG = np.random.default_rng(3)
X = RNG.normal(size=(4, 5))


def forward(comp, x):
    out = cu_zeros(x.shape[0], comp.OutputDim())
    comp.PropagateFnc(cu(x), out)
    return to_np(out)


@pytest.mark.parametrize("cls,formula,kind", [
    (nnet.Softmax, lambda x: np.exp(x) / np.exp(x).sum(1, keepdims=True),
     nnet.Component.kSoftmax),
    (nnet.HiddenSoftmax, lambda x: np.exp(x) / np.exp(x).sum(1, keepdims=True),
     nnet.Component.kHiddenSoftmax),
    (nnet.Sigmoid, lambda x: 1 / (1 + np.exp(-x)), nnet.Component.kSigmoid),
    (nnet.Tanh, np.tanh, nnet.Component.kTanh),
])
def test_forward_against_numpy(cls, formula, kind):
    c = cls(5, 5)
    assert c.GetType() == kind and type(c.Copy()) is cls
    y = forward(c, X)
    assert y == pytest.approx(formula(X), rel=1e-5, abs=1e-6)


def test_softmax_passes_the_derivative_through():
    c = nnet.Softmax(5, 5)
    y = forward(c, X)
    d = RNG.normal(size=X.shape)
    in_diff = cu_zeros(*X.shape)
    c.BackpropagateFnc(cu(X), cu(y), cu(d), in_diff)
    assert to_np(in_diff) == pytest.approx(d, abs=1e-6)


def test_hidden_softmax_applies_the_jacobian():
    c = nnet.HiddenSoftmax(5, 5)
    y = forward(c, X)
    d = RNG.normal(size=X.shape)
    in_diff = cu_zeros(*X.shape)
    c.BackpropagateFnc(cu(X), cu(y), cu(d), in_diff)
    expected = y * (d - (d * y).sum(1, keepdims=True))
    assert to_np(in_diff) == pytest.approx(expected, abs=1e-5)


def test_block_softmax():
    c = nnet.Component.Init(
        "<BlockSoftmax> <InputDim> 5 <OutputDim> 5 <BlockDims> 2,3\n")
    assert type(c) is nnet.BlockSoftmax
    assert c.block_dims == [2, 3] and c.block_offset == [0, 2, 5]
    y = forward(c, X)
    assert y[:, :2].sum(1) == pytest.approx(1.0) and y[:, 2:].sum(1) == pytest.approx(1.0)
    assert "softmax-dims 2 3" in c.Info()


def test_dropout_rate_is_checked_and_kept():
    d = nnet.Dropout(4, 4)
    assert d.GetDropoutRate() == pytest.approx(0.5)
    d.SetDropoutRate(0.25)
    for bad in (1.0, -0.1):
        with pytest.raises(RuntimeError, match=r"outside \[0, 1\)"):
            d.SetDropoutRate(bad)
    assert d.GetDropoutRate() == pytest.approx(0.25)


def test_shapes_and_none_are_refused_before_the_toolkit_runs():
    c = nnet.Sigmoid(5, 5)
    with pytest.raises(ValueError, match="PropagateFnc"):
        c.PropagateFnc(cu(X), cu_zeros(3, 5))
    with pytest.raises(TypeError):
        c.PropagateFnc(cu(X), None)
    with pytest.raises(TypeError):
        c.PropagateFnc(None, cu_zeros(4, 5))
    with pytest.raises(ValueError, match="BackpropagateFnc"):
        c.BackpropagateFnc(cu(X), cu(X), cu(X), cu_zeros(4, 4))
