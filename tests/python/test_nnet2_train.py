"""nnet2 training over example tables and lists: the simple trainer with its
reading thread, backpropagation on several threads, the combiners, the
statistics and the network edits that training recipes use (mixing up,
shrinking, rescaling, widening, rank limiting), and the estimation of the
input feature transform."""
import ctypes
import re
import threading

import numpy as np
import pytest

from _zemba import hmm, matrix, nnet, nnet2, util
from nnet_helpers import cu
from testkit import longest_gap_fraction, opened, path


def read_model(name):
    inp, binary = opened(path("nnet2", name))
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), binary)
    return am


EGS = "ark:" + path("nnet2", "egs.ark")


@pytest.fixture(scope="module")
def egs():
    r = nnet2._SequentialNnetExampleReader(EGS)
    out = []
    while not r.Done():
        out.append(r.Value())
        r.Next()
    return out


def init_net():
    return read_model("init.mdl").GetNnet()


def params(net):
    v = matrix.FloatVector(net.GetParameterDim())
    net.Vectorize(v)
    return v.numpy().copy()


def sgd(net, egs, size=32):
    return sum(nnet2.DoBackprop(net, egs[s:s + size], net)
               for s in range(0, len(egs), size))


def write_archive(tmp_path, examples, name="egs.ark"):
    p = str(tmp_path / name)
    w = nnet2._NnetExampleWriter("ark:" + p)
    for i, eg in enumerate(examples):
        w.Write("eg%d" % i, eg)
    assert w.Close()
    return p


def with_label(eg, pdf):
    bad = nnet2.NnetExample(eg, 0, 1, 2, 2)
    bad.SetLabelSingle(0, pdf)
    return bad


# --- the simple trainer -------------------------------------------------

def test_trainer_config_defaults():
    c = nnet2.NnetSimpleTrainerConfig()
    assert (c.minibatch_size, c.minibatches_per_phase) == (500, 50)
    with pytest.raises(TypeError):
        c.minibatch_size = 2.5


@pytest.mark.parametrize("per_phase", [50, 7, 1])
def test_simple_trainer_is_sgd_per_minibatch_in_table_order(egs, per_phase):
    ctypes.CDLL(None).srand(0)
    net = init_net()
    net.ZeroStats()
    config = nnet2.NnetSimpleTrainerConfig()
    config.minibatch_size = 32
    config.minibatches_per_phase = per_phase
    reader = nnet2._SequentialNnetExampleReader(EGS)
    assert nnet2.TrainNnetSimple(config, net, reader) == 1412
    assert reader.Done()
    want = init_net()
    objf = sgd(want, egs)
    # The same float operations in the same order: the same parameters.
    np.testing.assert_array_equal(params(net), params(want))
    log = open(path("nnet2", "train.log")).read()
    logged = float(re.findall(r"log-prob-per-frame=(-?[\d.]+)", log)[-1])
    assert objf / 1412 == pytest.approx(logged, abs=0.03)


def test_simple_trainer_on_a_spent_reader_returns_zero(egs):
    net = init_net()
    before = params(net)
    reader = nnet2._SequentialNnetExampleReader(EGS)
    while not reader.Done():
        reader.Next()
    assert nnet2.TrainNnetSimple(nnet2.NnetSimpleTrainerConfig(), net,
                                 reader) == 0
    np.testing.assert_array_equal(params(net), before)
    with pytest.raises(TypeError):
        nnet2.TrainNnetSimple(nnet2.NnetSimpleTrainerConfig(), net, None)


def test_simple_trainer_raises_a_read_error_after_training(tmp_path, egs):
    data = open(path("nnet2", "egs.ark"), "rb").read()
    cut = tmp_path / "cut.ark"
    cut.write_bytes(data[:len(data) * 2 // 3])
    r = nnet2._SequentialNnetExampleReader("ark:" + str(cut))
    n = 0
    while not r.Done():
        n += 1
        r.Next()
    assert 0 < n < 1412 and not r.Close()
    net = init_net()
    config = nnet2.NnetSimpleTrainerConfig()
    config.minibatch_size = 32
    with pytest.raises(util.KaldiFatalError, match="trained on those"):
        nnet2.TrainNnetSimple(
            config, net, nnet2._SequentialNnetExampleReader("ark:" + str(cut)))
    want = init_net()
    sgd(want, egs[:n])
    np.testing.assert_array_equal(params(net), params(want))


@pytest.mark.parametrize("where", [0, 100, 1400])
def test_simple_trainer_raises_a_failing_minibatch(tmp_path, egs, where):
    examples = list(egs)
    examples[where] = with_label(egs[where], 67)
    reader = nnet2._SequentialNnetExampleReader(
        "ark:" + write_archive(tmp_path, examples))
    config = nnet2.NnetSimpleTrainerConfig()
    config.minibatch_size = 32
    with pytest.raises(util.KaldiFatalError, match="out of range"):
        nnet2.TrainNnetSimple(config, init_net(), reader)


def test_simple_trainer_releases_the_lock(egs):
    config = nnet2.NnetSimpleTrainerConfig()
    config.minibatch_size = 32
    net = init_net()
    frac = longest_gap_fraction(lambda: nnet2.TrainNnetSimple(
        config, net, nnet2._SequentialNnetExampleReader(EGS)))
    assert frac < 0.5


# --- parallel backpropagation -------------------------------------------

class Identity(nnet2.Component):
    """A Python pass-through layer (an identity transform inside), called
    back from the toolkit's threads."""

    def __init__(self, dim):
        nnet2.Component.__init__(self)
        self.dim = dim
        eye = cu(np.eye(dim))
        self.forward = nnet.LinearTransform(dim, dim)
        self.forward.SetLinearity(eye)
        self.backward = nnet2.FixedLinearComponent()
        self.backward.Init(eye)

    def Type(self):
        return "Identity"

    def InputDim(self):
        return self.dim

    def OutputDim(self):
        return self.dim

    def Copy(self):
        return Identity(self.dim)

    def Propagate(self, in_info, out_info, in_value, out):
        self.forward.PropagateFnc(in_value, out)

    def Backprop(self, in_info, out_info, in_value, out_value, out_deriv,
                 to_update, in_deriv):
        self.backward.Backprop(in_info, out_info, in_value, out_value,
                               out_deriv, None, in_deriv)


def with_identity(net):
    out = nnet2.Nnet()
    for c in range(net.NumComponents()):
        out.Append(net.GetComponent(c).Copy())
        if c == 2:
            out.Append(Identity(64))
    return out


def gradient_of(net, egs, size):
    grad = nnet2.Nnet(net)
    grad.SetZero(True)
    objf = sum(nnet2.DoBackprop(net, egs[s:s + size], grad)
               for s in range(0, len(egs), size))
    return objf, params(grad)


@pytest.mark.parametrize("python_component", [False, True])
@pytest.mark.parametrize("threads", [1, 4])
def test_parallel_gradient_equals_backprop(egs, threads, python_component):
    net = init_net()
    sgd(net, egs[:320])  # away from the start
    if python_component:
        net = with_identity(net)
    batch = egs[320:1000]
    want_objf, want = gradient_of(net, batch, 64)
    grad = nnet2.Nnet(net)
    grad.SetZero(True)
    before = params(net)
    objf = nnet2.DoBackpropParallel(net, 64, threads, batch, 0.0, grad)
    assert objf == pytest.approx(want_objf, rel=1e-6)
    np.testing.assert_allclose(params(grad), want, rtol=1e-5,
                               atol=1e-5 * np.abs(want).max())
    np.testing.assert_array_equal(params(net), before)
    assert nnet2.ComputeNnetObjfParallel(net, 64, threads, batch,
                                         0.0) == pytest.approx(want_objf,
                                                               rel=1e-6)
    assert nnet2.DoBackpropParallel(net, 64, threads, batch, 0.0,
                                    None) == pytest.approx(want_objf, rel=1e-6)


def test_parallel_gradient_from_a_reader(egs):
    net = init_net()
    want_objf, want = gradient_of(net, egs, 100)
    grad = nnet2.Nnet(net)
    grad.SetZero(True)
    reader = nnet2._SequentialNnetExampleReader(EGS)
    objf = nnet2.DoBackpropParallel(net, 100, reader, 0.0, grad)
    assert reader.Done()
    assert objf == pytest.approx(want_objf, rel=1e-6)
    np.testing.assert_allclose(params(grad), want, rtol=1e-5,
                               atol=1e-5 * np.abs(want).max())


def test_hogwild_training_on_threads_lowers_the_objective(egs):
    net = init_net()
    before = nnet2.ComputeNnetObjf(net, egs, minibatch_size=500)
    nnet2.DoBackpropParallel(net, 32, 4, egs, 0.0, net)
    after = nnet2.ComputeNnetObjf(net, egs, minibatch_size=500)
    assert after > before + 1000


def test_parallel_errors_are_raised_after_the_threads_end(tmp_path, egs):
    examples = list(egs[:400])
    examples[250] = with_label(egs[250], 67)
    net = init_net()
    for threads in (1, 4):
        with pytest.raises(util.KaldiFatalError, match="out of range"):
            nnet2.DoBackpropParallel(net, 32, threads, examples, 0.0, None)
    reader = nnet2._SequentialNnetExampleReader(
        "ark:" + write_archive(tmp_path, examples))
    with pytest.raises(util.KaldiFatalError, match="out of range"):
        nnet2.DoBackpropParallel(net, 32, reader, 0.0, nnet2.Nnet(net))
    # A Python error in a worker thread comes back as itself.

    class Failing(Identity):
        def Propagate(self, in_info, out_info, in_value, out):
            raise ValueError("no forward pass today")

    bad = nnet2.Nnet()
    for c in range(net.NumComponents()):
        bad.Append(net.GetComponent(c).Copy())
        if c == 2:
            bad.Append(Failing(64))
    with pytest.raises(ValueError, match="no forward pass"):
        nnet2.ComputeNnetObjfParallel(bad, 32, 4, egs[:300], 0.0)
    with pytest.raises(ValueError, match="no forward pass"):
        nnet2.TrainNnetSimple(nnet2.NnetSimpleTrainerConfig(), bad,
                              nnet2._SequentialNnetExampleReader(EGS))


def test_parallel_reader_form_raises_a_read_error(tmp_path, egs):
    data = open(path("nnet2", "egs.ark"), "rb").read()
    cut = tmp_path / "cut.ark"
    cut.write_bytes(data[:len(data) // 2])
    net = init_net()
    grad = nnet2.Nnet(net)
    grad.SetZero(True)
    with pytest.raises(util.KaldiFatalError, match="trained on those"):
        nnet2.DoBackpropParallel(
            net, 32, nnet2._SequentialNnetExampleReader("ark:" + str(cut)),
            0.0, grad)


def test_parallel_backprop_releases_the_lock(egs):
    net = init_net()
    frac = longest_gap_fraction(lambda: nnet2.ComputeNnetObjfParallel(
        net, 64, 4, egs, 0.0))
    assert frac < 0.5
