import numpy as np
import pytest

from _zemba import cudamatrix, nnet

from nnet_helpers import cu, cu_zeros, to_np, vec

Y = np.array([[0.7, 0.2, 0.1], [0.1, 0.3, 0.6]])
T = np.array([[1.0, 0.0, 0.0], [0.0, 0.5, 0.5]])
W = np.array([1.0, 2.0])


def test_options():
    o = nnet.LossOptions()
    assert o.loss_report_frames == 1800000
    o.loss_report_frames = 0
    assert o.loss_report_frames == 0


def test_xent_diff_and_average_loss():
    x = nnet.Xent(nnet.LossOptions())
    assert x.AvgLoss() == 0.0
    diff = cudamatrix.FloatCuMatrix()
    x.Eval(vec(W), cu(Y), cu(T), diff)
    assert to_np(diff) == pytest.approx((Y - T) * W[:, None], abs=1e-6)
    xent = -(W[:, None] * T * np.log(Y)).sum()
    ent = -(W[:, None] * T * np.log(np.where(T > 0, T, 1))).sum()
    assert x.AvgLoss() == pytest.approx((xent - ent) / 3.0, rel=1e-5)
    # Posterior targets give the same as their dense matrix.
    p = nnet.Xent(nnet.LossOptions())
    p.Eval(vec(W), cu(Y), [[(0, 1.0)], [(1, 0.5), (2, 0.5)]], diff)
    assert p.AvgLoss() == pytest.approx(x.AvgLoss(), rel=1e-6)
    assert "FRAME_ACCURACY" in x.Report() and "@@@ Frames per-class:" in x.ReportPerClass()
    with pytest.raises(RuntimeError, match="Out-of-bound Posterior"):
        p.Eval(vec(W), cu(Y), [[(3, 1.0)], [(0, 1.0)]], diff)
    with pytest.raises(TypeError):
        p.Eval(vec(W), cu(Y), cu(T), None)


def test_mse():
    m = nnet.Mse(nnet.LossOptions())
    diff = cudamatrix.FloatCuMatrix()
    m.Eval(vec([1.0, 1.0]), cu(Y), cu(T), diff)
    assert to_np(diff) == pytest.approx(Y - T, abs=1e-6)
    assert m.AvgLoss() == pytest.approx(0.5 * ((Y - T) ** 2).sum() / 2, rel=1e-5)


def test_multitask_is_the_weighted_sum():
    m = nnet.MultiTaskLoss(nnet.LossOptions())
    m.InitFromString("multitask,xent,2,1.0,mse,1,0.5")
    y = np.array([[0.4, 0.6, 0.5], [0.9, 0.1, 0.2]])
    diff = cudamatrix.FloatCuMatrix()
    m.Eval(vec([1.0, 1.0]), cu(y), [[(1, 1.0), (2, 1.0)], [(0, 1.0)]], diff)
    xent = (-np.log(0.6) - np.log(0.9)) / 2
    mse = 0.5 * (0.5 - 1.0) ** 2 / 1
    assert m.AvgLoss() == pytest.approx(xent + 0.5 * mse, rel=1e-5)
    with pytest.raises(RuntimeError, match="This is not supposed to be called!"):
        m.Eval(vec([1.0, 1.0]), cu(y), cu(y), diff)
    with pytest.raises(RuntimeError):
        nnet.MultiTaskLoss(nnet.LossOptions()).InitFromString("multitask,xent,0,1")


class CountingLoss(nnet.LossItf):
    def Eval(self, frame_weights, net_out, target, diff):
        self.seen = target
        if isinstance(target, list):
            target.append("changed")

    def Report(self):
        return "counting"

    def AvgLoss(self):
        return 0.5


def test_python_loss_receives_posteriors_as_lists():
    c = CountingLoss(nnet.LossOptions())
    diff = cudamatrix.FloatCuMatrix()
    nnet.LossItf.Eval(c, vec(W), cu(Y), [[(0, 1.0)], [(2, 0.25)]], diff)
    assert c.seen[:2] == [[(0, 1.0)], [(2, 0.25)]]
    assert nnet.LossItf.Report(c) == "counting"
    assert nnet.LossItf.AvgLoss(c) == 0.5
    with pytest.raises(RuntimeError, match='"LossItf::Report"'):
        nnet.LossItf(nnet.LossOptions()).Report()
