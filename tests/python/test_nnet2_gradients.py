"""Finite differences: the input derivative of Backprop and the parameter
gradient it writes into a SetZero(True) copy predict how the objective
trace(R^T out) changes, for a few toolkit classes and for a linear
component defined in Python. Ten draws each, most of which must agree."""
import numpy as np
import pytest

from _zemba import cudamatrix, nnet2

from nnet2_helpers import backward, bound, forward
from nnet_helpers import cu, vec
from test_nnet2_python_components import PyLinear

ROWS = 10


def _affine(rng, din, dout):
    return nnet2.AffineComponent(
        cu(rng.standard_normal((dout, din)) * 0.5),
        cudamatrix.FloatCuVector(vec(rng.standard_normal(dout))), 0.1)


def _online(rng):
    return nnet2.AffineComponentPreconditionedOnline(_affine(rng, 6, 4), 2, 2,
                                                     4, 1000.0, 4.0)


def _conv(rng):
    c = nnet2.Convolutional1dComponent()
    c.Init(0.1, 12, 12, 2, 2, 6, 0.5, 0.5, False)
    return c


def _block(rng):
    c = nnet2.BlockAffineComponent()
    c.Init(0.1, 12, 6, 0.5, 0.5, 3)
    return c


def _py_linear(rng):
    return PyLinear(rng.standard_normal((4, 6)))


BUILDERS = {
    "Sigmoid": lambda rng: nnet2.SigmoidComponent(6),
    "Tanh": lambda rng: nnet2.TanhComponent(6),
    "Softmax": lambda rng: nnet2.SoftmaxComponent(6),
    "LogSoftmax": lambda rng: nnet2.LogSoftmaxComponent(6),
    "Normalize": lambda rng: nnet2.NormalizeComponent(6),
    "Pnorm": lambda rng: nnet2.PnormComponent(6, 3, 2.0),
    "Dct": lambda rng: _dct(),
    "Affine": lambda rng: _affine(rng, 6, 4),
    "AffinePreconditionedOnline": _online,
    "BlockAffine": _block,
    "Convolutional1d": _conv,
    "PyLinear": _py_linear,
}
UPDATABLE = ["Affine", "AffinePreconditionedOnline", "BlockAffine",
             "Convolutional1d", "PyLinear"]


def _dct():
    c = nnet2.DctComponent()
    c.Init(6, 3, True)
    return c


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_input_derivative(name):
    rng = np.random.default_rng(16)
    comp = BUILDERS[name](rng)
    x = rng.standard_normal((ROWS, comp.InputDim()))
    r = rng.standard_normal((ROWS, comp.OutputDim()))
    objf = float((r * forward(comp, x)).sum())
    deriv = backward(comp, x, r)
    ok = 0
    for _ in range(10):
        delta = rng.standard_normal(x.shape) * 1e-4
        predicted = float((delta * deriv).sum())
        observed = float((r * forward(comp, x + delta)).sum()) - objf
        diff = abs(predicted - observed)
        ok += diff <= 0.15 * abs((predicted + observed) / 2) or diff <= 1e-6
    assert ok > 5, "%d of 10 draws agreed" % ok


@pytest.mark.parametrize("name", UPDATABLE)
def test_parameter_gradient(name):
    rng = np.random.default_rng(17)
    comp = BUILDERS[name](rng)
    x = rng.standard_normal((ROWS, comp.InputDim()))
    r = rng.standard_normal((ROWS, comp.OutputDim()))
    objf = float((r * forward(comp, x)).sum())
    dot = bound(comp, "DotProduct")
    ok = 0
    for _ in range(10):
        perturbed = bound(comp, "Copy")()
        gradient = bound(comp, "Copy")()
        bound(gradient, "SetZero")(True)
        bound(perturbed, "PerturbParams")(5e-4)
        backward(comp, x, r, to_update=gradient)
        observed = float((r * forward(perturbed, x)).sum()) - objf
        predicted = (bound(perturbed, "DotProduct")(gradient) -
                     dot(gradient))
        ok += abs(observed - predicted) <= 0.05 * max(abs(observed),
                                                      abs(predicted))
    assert ok > 5, "%d of 10 draws agreed" % ok


def test_preconditioned_step_within_max_change():
    # One step of a large learning rate: the change of the parameters is
    # limited by max-change, and the objective still improves.
    rng = np.random.default_rng(19)
    x = rng.standard_normal((ROWS, 6)).astype(np.float32)
    target = rng.standard_normal((ROWS, 4))
    pre = nnet2.AffineComponentPreconditioned()
    pre.Init(0.5, 6, 4, 0.1, 0.1, 0.1, 0.2)
    before = pre.LinearParams()
    w0 = np.array([[before[i, j] for j in range(6)] for i in range(4)])
    y = forward(pre, x)
    err = y - target
    backward(pre, x, -err, to_update=pre)
    after = pre.LinearParams()
    w1 = np.array([[after[i, j] for j in range(6)] for i in range(4)])
    step = w1 - w0
    assert np.linalg.norm(step) <= 0.2 * 1.001 + 1e-6
    assert ((forward(pre, x) - target) ** 2).sum() < (err ** 2).sum()

