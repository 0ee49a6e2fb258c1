import numpy as np
import pytest

from _zemba import cudamatrix, nnet

from nnet_helpers import cu, cu_zeros, to_np, vec

RNG = np.random.default_rng(5)


def make(w, b):
    a = nnet.AffineTransform(w.shape[1], w.shape[0])
    a.SetLinearity(cu(w))
    bias = cudamatrix.FloatCuVector(vec(b))
    a.SetBias(bias)
    return a


def test_forward_backward_and_one_update():
    w, b = RNG.normal(size=(3, 4)), RNG.normal(size=3)
    a = make(w, b)
    assert a.NumParams() == 15 and a.GetType() == nnet.Component.kAffineTransform
    x, d = RNG.normal(size=(6, 4)), RNG.normal(size=(6, 3))
    out = cu_zeros(6, 3)
    a.PropagateFnc(cu(x), out)
    assert to_np(out) == pytest.approx(x @ w.T + b, rel=1e-5, abs=1e-5)
    in_diff = cu_zeros(6, 4)
    a.BackpropagateFnc(cu(x), out, cu(d), in_diff)
    assert to_np(in_diff) == pytest.approx(d @ w, rel=1e-5, abs=1e-5)
    opts = nnet.NnetTrainOptions()
    opts.learn_rate = 0.1
    a.SetTrainOptions(opts)
    a.Update(cu(x), cu(d))
    assert to_np(a.GetLinearity()) == pytest.approx(w - 0.1 * d.T @ x,
                                                    rel=1e-5, abs=1e-5)
    bias = a.GetBias()
    assert [bias[i] for i in range(3)] == pytest.approx(b - 0.1 * d.sum(0),
                                                         rel=1e-5, abs=1e-5)
    with pytest.raises(ValueError, match="Update"):
        a.Update(cu(x), cu(x))


def test_getters_return_copies():
    a = make(np.ones((2, 2)), np.zeros(2))
    lin = a.GetLinearity()
    lin.Set(5.0)
    assert a.GetLinearity()[0, 0] == 1.0


def test_params_and_gradient_vectors():
    w, b = RNG.normal(size=(2, 3)), RNG.normal(size=2)
    a = make(w, b)
    p = vec(np.zeros(8))
    a.GetParams(p)
    assert p.numpy() == pytest.approx(np.concatenate([w.ravel(), b]), rel=1e-6)
    g = vec(np.ones(8))
    a.GetGradient(g)
    assert np.all(g.numpy() == 0)
    with pytest.raises(RuntimeError):
        a.GetParams(vec(np.zeros(3)))
    with pytest.raises(TypeError):
        a.GetParams(None)
