import numpy as np
import pytest

from _zemba import matrix, nnet

from nnet_helpers import cu, cu_zeros, to_np


def test_linear_transform():
    lt = nnet.LinearTransform(4, 3)
    assert lt.NumParams() == 12 and lt.GetType() == nnet.Component.kLinearTransform
    w = np.arange(12.0).reshape(3, 4)
    m = matrix.FloatMatrix()
    m.from_numpy(w.astype(np.float32))
    lt.SetLinearity(m)
    assert to_np(lt.GetLinearity()) == pytest.approx(w)
    lt.SetLinearity(cu(w * 2))
    assert to_np(lt.GetLinearity()) == pytest.approx(w * 2)
    with pytest.raises(RuntimeError):
        lt.SetLinearity(cu(np.ones((2, 2))))
    x = np.ones((2, 4))
    out = cu_zeros(2, 3)
    lt.PropagateFnc(cu(x), out)
    assert to_np(out) == pytest.approx(x @ (w * 2).T)


def test_kl_hmm():
    kl = nnet.KlHmm(3, 2)
    stats = np.array([[2.0, 1.0, 1.0], [1.0, 1.0, 8.0]])
    m = matrix.FloatMatrix()
    m.from_numpy(stats.astype(np.float32))
    kl.SetStats(m)
    p = np.array([[0.2, 0.3, 0.5]])
    out = cu_zeros(1, 2)
    kl.PropagateFnc(cu(p), out)
    q = stats / stats.sum(1, keepdims=True)
    assert to_np(out)[0] == pytest.approx(-(p * np.log(p / q)).sum(1), rel=1e-5)
    with pytest.raises(RuntimeError, match="Unimplemented"):
        kl.BackpropagateFnc(cu(p), out, out, cu_zeros(1, 3))
    post = matrix.FloatMatrix()
    post.from_numpy(np.ones((2, 3), dtype=np.float32))
    kl.Accumulate(post, [0, 1])
    with pytest.raises(RuntimeError, match=r"outside \[0, 2\)"):
        kl.Accumulate(post, [0, 2])
    wrong = matrix.FloatMatrix()
    wrong.from_numpy(np.ones((3, 7), dtype=np.float32))
    with pytest.raises(RuntimeError):
        kl.SetStats(wrong)
