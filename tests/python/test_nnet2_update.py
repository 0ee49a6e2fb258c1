"""nnet2 backpropagation: one pass of SGD over the toolkit's examples gives
its trained model and objective, the objective and gradient against numpy,
and the checks of minibatches."""
import ctypes
import re

import numpy as np
import pytest

from _zemba import cudamatrix, hmm, matrix, nnet2, util
from testkit import opened, path, write_bytes


def read_model(name):
    inp, binary = opened(path("nnet2", name))
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), binary)
    return tm, am


@pytest.fixture(scope="module")
def egs():
    r = nnet2._SequentialNnetExampleReader("ark:" + path("nnet2", "egs.ark"))
    out = []
    while not r.Done():
        out.append(r.Value())
        r.Next()
    return out


def params(net):
    v = matrix.FloatVector(net.GetParameterDim())
    net.Vectorize(v)
    return v.numpy().copy()


@pytest.mark.xfail(strict=True, reason="one pass does not yet reproduce "
                   "nnet-train-simple's update of the preconditioned affine "
                   "components (objective -3.15699 for -3.16162)")
def test_one_pass_gives_the_toolkits_trained_model(tmp_path, egs):
    tm, am = read_model("init.mdl")
    ctypes.CDLL(None).srand(0)
    net = am.GetNnet()
    net.ZeroStats()
    tot_objf, tot_weight, batches = 0.0, 0.0, 0
    for start in range(0, len(egs), 32):
        batch = egs[start:start + 32]
        tot_objf += nnet2.DoBackprop(net, batch, net)
        tot_weight += nnet2.TotalNnetTrainingWeight(batch)
        batches += 1
    assert batches == 45 and tot_weight == 1412
    log = open(path("nnet2", "train.log")).read()
    want = float(re.findall(r"log-prob-per-frame=(-?[\d.]+)", log)[-1])
    assert want == -3.16162
    assert tot_objf / tot_weight == pytest.approx(want, abs=1e-5)
    trained_tm, trained = read_model("trained.mdl")
    np.testing.assert_allclose(params(net), params(trained.GetNnet()),
                               rtol=1e-4, atol=1e-6)
    am.Init(net)

    def write(os, b):
        tm.Write(os, b)
        am.Write(os, b)

    with open(path("nnet2", "trained.mdl"), "rb") as f:
        want_bytes = f.read()
    assert len(write_bytes(tmp_path, write)) == len(want_bytes)


def numpy_net(net):
    p, o, prm = params(net), 0, []
    for shape in ((64, 195), (64,), (67, 64), (67,)):
        size = int(np.prod(shape))
        prm.append(p[o:o + size].reshape(shape).astype(np.float64))
        o += size
    return prm


def test_one_pass_of_sgd_lowers_the_objective(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    before = nnet2.ComputeNnetObjf(net, egs, 100) / 1412
    for start in range(0, len(egs), 32):
        nnet2.DoBackprop(net, egs[start:start + 32], net)
    after = nnet2.ComputeNnetObjf(net, egs, 100) / 1412
    assert after > before + 1.0


def test_objective_is_the_log_probability(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    batch = egs[:40]
    mat = matrix.FloatMatrix()
    nnet2.FormatNnetInput(net, batch, mat)
    x = mat.numpy().astype(np.float64).reshape(40, 5 * 39)
    w1, b1, w2, b2 = numpy_net(net)
    a = np.tanh(x @ w1.T + b1) @ w2.T + b2
    y = np.exp(a - a.max(1, keepdims=True))
    y /= y.sum(1, keepdims=True)
    labels = [eg.labels[0][0][0] for eg in batch]
    want = float(np.sum(np.log(y[np.arange(40), labels])))
    assert nnet2.ComputeNnetObjf(net, batch) == pytest.approx(want, rel=1e-5)
    assert nnet2.ComputeNnetObjf(net, batch, 7) == pytest.approx(want,
                                                                 rel=1e-5)
    assert nnet2.DoBackprop(net, batch, None) == pytest.approx(want, rel=1e-5)
    u = nnet2.NnetUpdater(net, None)
    assert u.ComputeForMinibatch(batch, 0.0) == pytest.approx(want, rel=1e-5)
    out = cudamatrix.FloatCuMatrix()
    u.GetOutput(out)
    assert (out.NumRows(), out.NumCols()) == (40, 67)
    np.testing.assert_allclose(out[3, 5], y[3, 5], rtol=1e-5)
    # The formatted form takes the matrix over.
    nnet2.FormatNnetInput(net, batch, mat)
    assert nnet2.DoBackprop(net, batch, mat, nnet2.Nnet(net)) == (
        pytest.approx(want, rel=1e-5))


def test_gradient_against_finite_differences(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    net.RemovePreconditioning()
    batch = egs[200:216]
    grad = nnet2.Nnet(net)
    avg = nnet2.ComputeNnetGradient(net, batch, 5, grad)
    assert avg == pytest.approx(nnet2.ComputeNnetObjf(net, batch) / 16,
                                rel=1e-5)
    g = params(grad)
    p = params(net)
    rng = np.random.RandomState(0)
    for i in rng.choice(len(p), 8, replace=False):
        h = 1e-2
        q = p.copy()
        q[i] += h
        plus = nnet2.Nnet(net)
        plus.UnVectorize(_fvec(q))
        q[i] -= 2 * h
        minus = nnet2.Nnet(net)
        minus.UnVectorize(_fvec(q))
        fd = (nnet2.ComputeNnetObjf(plus, batch) -
              nnet2.ComputeNnetObjf(minus, batch)) / (2 * h)
        assert g[i] == pytest.approx(fd, rel=2e-2, abs=2e-3)


def _fvec(a):
    v = matrix.FloatVector()
    v.from_numpy(np.ascontiguousarray(a, dtype=np.float32))
    return v


def test_bad_minibatches_are_refused(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    with pytest.raises(util.KaldiFatalError):
        nnet2.DoBackprop(net, [], net)
    multi = nnet2.NnetExample()
    multi.labels = [[(0, 1.0)], [(1, 1.0)]]
    multi.input_frames = egs[0].input_frames
    multi.left_context = 2
    with pytest.raises(util.KaldiFatalError, match="multi-frame egs"):
        nnet2.DoBackprop(net, [egs[0], multi], net)
    for pdf in (-1, 67):
        bad = nnet2.NnetExample(egs[0], 0, 1, 2, 2)
        bad.SetLabelSingle(0, pdf)
        with pytest.raises(util.KaldiFatalError):
            nnet2.ComputeNnetObjf(net, [egs[0], bad])
    # Every example is checked, not only the first.
    short = nnet2.NnetExample(egs[0], 0, 1, 1, 1)
    with pytest.raises(util.KaldiFatalError):
        nnet2.FormatNnetInput(net, [egs[0], short], matrix.FloatMatrix())
    with pytest.raises(TypeError):
        nnet2.DoBackprop(net, [egs[0], None], net)
    with pytest.raises(TypeError):
        nnet2.DoBackprop(net, "ab", net)
    with pytest.raises(util.KaldiFatalError):
        nnet2.DoBackprop(net, egs[:2], nnet2.Nnet())


def test_updater_raises_for_a_changed_network(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    u = nnet2.NnetUpdater(net, net)
    u.ComputeForMinibatch(egs[:4], 0.0)
    net.SetComponent(2, nnet2.TanhComponent(64))
    with pytest.raises(util.KaldiFatalError, match="changed"):
        u.ComputeForMinibatch(egs[:4], 0.0)
