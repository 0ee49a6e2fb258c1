"""The nnet1 network: passes, edits, supervectors, reading and writing, and
the toolkit's nnet-forward and nnet-train-frmshuff written as Python loops."""
import os

import numpy as np
import pytest

from _zemba import cudamatrix, matrix, nnet, util

from conftest import DATA_DIR
from nnet_helpers import cu, cu_zeros, to_np, vec

D = os.path.join(DATA_DIR, "nnet1")


def path(name):
    return os.path.join(D, name)


def read(name):
    n = nnet.Nnet()
    n.Read(path(name))
    return n


def params(n):
    v = matrix.FloatVector()
    n.GetParams(v)
    return v.numpy().copy()


def archive(name):
    r = util.SequentialBaseFloatMatrixReader("ark:" + path(name))
    out = {}
    while not r.Done():
        out[r.Key()] = r.Value().numpy().copy()
        r.Next()
    return out


def two_layer(w1, b1, w2, b2):
    n = nnet.Nnet()
    for w, b, act in ((w1, b1, nnet.Sigmoid), (w2, b2, nnet.Softmax)):
        a = nnet.AffineTransform(w.shape[1], w.shape[0])
        a.SetLinearity(cu(w))
        a.SetBias(cudamatrix.FloatCuVector(vec(b)))
        n.AppendComponent(a)
        n.AppendComponent(act(w.shape[0], w.shape[0]))
    return n


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


RNG = np.random.RandomState(3)
W1, B1 = RNG.randn(4, 3), RNG.randn(4)
W2, B2 = RNG.randn(2, 4), RNG.randn(2)
X = RNG.randn(5, 3)


def test_forward_backward_and_sgd_step_match_numpy():
    n = two_layer(W1, B1, W2, B2)
    assert (n.InputDim(), n.OutputDim(), n.NumComponents()) == (3, 2, 4)
    assert n.NumParams() == 4 * 3 + 4 + 2 * 4 + 2
    h = sigmoid(X @ W1.T + B1)
    y = softmax(h @ W2.T + B2)
    out = cu_zeros(0, 0)
    n.Propagate(cu(X), out)
    assert to_np(out) == pytest.approx(y, abs=1e-6)
    ff = cu_zeros(0, 0)
    n.Feedforward(cu(X), ff)
    assert to_np(ff) == pytest.approx(y, abs=1e-6)
    bufs = n.PropagateBuffer()
    assert len(bufs) == 5 and to_np(bufs[2]) == pytest.approx(h, abs=1e-6)
    bufs[2].Set(7.0)  # a copy
    assert to_np(n.PropagateBuffer()[2]) == pytest.approx(h, abs=1e-6)

    opts = n.GetTrainOptions()
    opts.learn_rate = 0.1
    assert n.GetTrainOptions().learn_rate != 0.1
    n.SetTrainOptions(opts)
    assert n.GetTrainOptions().learn_rate == pytest.approx(0.1)
    d = RNG.randn(5, 2)  # derivative w.r.t. the softmax input
    in_diff = cu_zeros(0, 0)
    n.Backpropagate(cu(d), in_diff)
    dh = (d @ W2) * h * (1 - h)
    assert to_np(in_diff) == pytest.approx(dh @ W1, abs=1e-5)
    want = np.concatenate([(W1 - 0.1 * dh.T @ X).ravel(),
                           B1 - 0.1 * dh.sum(0),
                           (W2 - 0.1 * d.T @ h).ravel(),
                           B2 - 0.1 * d.sum(0)])
    assert params(n) == pytest.approx(want, abs=1e-5)
    g = matrix.FloatVector()
    n.GetGradient(g)
    assert g.numpy()[:12] == pytest.approx((dh.T @ X).ravel(), abs=1e-5)
    assert len(n.BackpropagateBuffer()) == 5
    assert n.InfoGradient() == n.InfoGradient(True)
    assert n.InfoPropagate() == n.InfoPropagate(True)
    assert n.InfoBackPropagate(False) != n.InfoBackPropagate(True)


@pytest.mark.parametrize("make", [
    lambda: nnet.AffineTransform(3, 2),
    lambda: nnet.AddShift(3, 3),
    lambda: nnet.Rescale(3, 3),
    # Three frequency bands of 4 bins spliced, patches of 2 bins with step
    # 1: 3 patches of 2 filters over 6 inputs each.
    lambda: nnet.Component.Init(
        "<ConvolutionalComponent> <InputDim> 12 <OutputDim> 6 <PatchDim> 2 "
        "<PatchStep> 1 <PatchStride> 4\n"),
], ids=["AffineTransform", "AddShift", "Rescale", "ConvolutionalComponent"])
def test_finite_difference_gradients_inside_a_network(make):
    comp = make()
    p0 = RNG.randn(comp.NumParams()) * 0.5
    comp.SetParams(vec(p0))
    n = nnet.Nnet()
    n.AppendComponent(comp)
    o = n.GetTrainOptions()
    o.learn_rate = 0.0
    n.SetTrainOptions(o)
    x = RNG.randn(4, n.InputDim())
    dim = n.OutputDim()
    r = RNG.randn(4, dim)

    def loss(theta):
        m = nnet.Nnet(n)
        m.SetParams(vec(theta))
        y = cu_zeros(0, 0)
        m.Propagate(cu(x), y)
        return float((to_np(y) * r).sum())

    theta = params(n)
    y = cu_zeros(0, 0)
    n.Propagate(cu(x), y)
    n.Backpropagate(cu(r), cu_zeros(0, 0))
    g = matrix.FloatVector()
    n.GetGradient(g)
    eps = 1e-2
    num = [(loss(theta + eps * e) - loss(theta - eps * e)) / (2 * eps)
           for e in np.eye(theta.size)]
    assert g.numpy() == pytest.approx(num, abs=2e-3)
    assert params(n) == pytest.approx(theta)  # learn rate 0: no step


def test_edits_copy_and_refuse_without_changing_the_network():
    n = read("init.nnet")
    before = params(n)
    sig = nnet.Sigmoid(64, 64)
    copy = nnet.Nnet(n)
    n.RemoveLastComponent()
    assert copy.NumComponents() == 4 and n.NumComponents() == 3
    with pytest.raises(util.KaldiFatalError, match="Component dimension mismatch!"):
        n.AppendComponent(nnet.Softmax(5, 5))
    assert n.NumComponents() == 3
    with pytest.raises(util.KaldiFatalError, match="Component dimension mismatch!"):
        n.ReplaceComponent(1, nnet.Sigmoid(3, 3))
    with pytest.raises(IndexError):
        n.RemoveComponent(7)
    with pytest.raises(IndexError):
        n.ReplaceComponent(-1, sig)
    n.ReplaceComponent(1, nnet.Tanh(64, 64))
    assert "<Tanh>" in n.Info() and "<Sigmoid>" in copy.Info()
    sm = nnet.Softmax(67, 67)
    n.AppendComponentPointer(sm)
    assert sm.InputDim() == 67  # the caller's object stays usable
    del sm
    assert n.NumComponents() == 4 and params(n) == pytest.approx(before)
    both = nnet.Nnet()
    both.AppendNnet(copy)
    assert both.NumComponents() == 4 and copy.NumComponents() == 4
    # An edit after Propagate clears the buffers.
    y = cu_zeros(0, 0)
    n.Propagate(cu(np.zeros((2, 195))), y)
    n.ReplaceComponent(1, nnet.Sigmoid(64, 64))
    with pytest.raises(util.KaldiFatalError, match="Propagate first"):
        n.Backpropagate(y, cu_zeros(0, 0))
    assert "output of" not in n.InfoPropagate()
    n.Destroy()
    assert n.NumComponents() == 0


def test_none_and_bad_arguments():
    n = read("init.nnet")
    with pytest.raises(TypeError):
        n.Propagate(None, cu_zeros(0, 0))
    with pytest.raises(TypeError):
        n.Propagate(cu(np.zeros((1, 195))), None)
    with pytest.raises(TypeError):
        n.Backpropagate(cu(np.zeros((1, 67))), None)
    with pytest.raises(TypeError):
        n.GetParams(None)
    with pytest.raises(TypeError):
        n.AppendComponentPointer(None)
    with pytest.raises(TypeError):
        n.ResetStreams(["a"])
    with pytest.raises(TypeError):
        n.RemoveComponent(1.0)
    n.ResetStreams([])
    # GetParams would resize a vector that numpy views.
    v = matrix.FloatVector()
    v.Resize(3)
    view = v.numpy()
    with pytest.raises(BufferError):
        n.GetParams(v)
    del view
    n.GetParams(v)
    assert v.Dim() == n.NumParams()


def test_read_write_bytes_and_streams(tmp_path):
    for name, binary in (("init.nnet", True), ("init.nnet.txt", False),
                         ("trained.nnet", True)):
        n = read(name)
        out = str(tmp_path / name)
        n.Write(out, binary)
        assert open(out, "rb").read() == open(path(name), "rb").read()
        inp = util.Input()
        inp.Open(path(name), True)
        m = nnet.Nnet()
        m.Read(inp.Stream(), binary)
        assert m.Info() == n.Info()
        o = util.Output(str(tmp_path / "s"), binary)
        m.Write(o.Stream(), binary)
        o.Close()
        assert open(str(tmp_path / "s"), "rb").read() == open(out, "rb").read()
    with pytest.raises(util.KaldiFatalError):
        nnet.Nnet().Read(str(tmp_path / "missing"))
    # A second read appends, and one that does not fit leaves the network.
    n = read("init.nnet")
    with pytest.raises(util.KaldiFatalError, match="Dimensionality mismatch!"):
        n.Read(path("init.nnet"))
    assert n.NumComponents() == 4


def test_init_from_prototype_with_the_toolkit_seed(tmp_path):
    for proto, model in (("nnet.proto", "init.nnet"), ("lstm.proto", "lstm_init.nnet")):
        nnet.RandomizerMask(nnet.NnetDataRandomizerOptions())  # srand(777)
        n = nnet.Nnet()
        n.Init(path(proto))
        out = str(tmp_path / model)
        n.Write(out, True)
        assert open(out, "rb").read() == open(path(model), "rb").read()


def feed(transform, net, feats):
    spliced, out = cu_zeros(0, 0), cu_zeros(0, 0)
    transform.Feedforward(cu(feats), spliced)
    net.Feedforward(spliced, out)
    return out


def test_forward_matches_nnet_forward():
    feats = archive("mono_input_feats.ark")
    ft, net = read("feature_transform.nnet"), read("init.nnet")
    for key, want in archive("forward_2utt.txt").items():
        got = to_np(feed(ft, net, feats[key]))
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-6)


def test_decoding_forward_with_the_pdf_prior():
    feats = archive("mono_input_feats.ark")
    ft, net = read("feature_transform.nnet"), read("trained.nnet")
    net.RemoveLastComponent()
    po = nnet.PdfPriorOptions()
    po.class_frame_counts = path("prior_counts")
    po.prior_scale = 1.0
    prior = nnet.PdfPrior(po)
    for key, want in archive("forward_decode_2utt.txt").items():
        out = feed(ft, net, feats[key])
        assert prior.SubtractOnLogpost(out) is None
        np.testing.assert_allclose(to_np(out), want, rtol=1e-4, atol=1e-5)


def test_lstm_forward_starts_afresh():
    feats = archive("mono_input_feats.ark")
    net = read("lstm_init.nnet")
    for key, want in reversed(list(archive("lstm_forward.txt").items())):
        out = cu_zeros(0, 0)
        net.Feedforward(cu(feats[key]), out)
        np.testing.assert_allclose(to_np(out), want, rtol=1e-4, atol=1e-6)


def test_one_epoch_of_frame_training_as_a_python_loop():
    pdfs = {}
    for line in open(path("mono_pdf.txt")):
        f = line.split()
        pdfs[f[0]] = [int(p) for p in f[1:]]
    ft, net = read("feature_transform.nnet"), read("init.nnet")
    o = nnet.NnetTrainOptions()
    o.learn_rate = 0.008
    net.SetTrainOptions(o)
    ro = nnet.NnetDataRandomizerOptions()
    ro.minibatch_size = 32
    feats = nnet.MatrixRandomizer(ro)
    targets = nnet.PosteriorRandomizer(ro)
    weights = nnet.VectorRandomizer(ro)
    reader = util.SequentialBaseFloatMatrixReader("ark:" + path("mono_input_feats.ark"))
    while not reader.Done():
        spliced = cu_zeros(0, 0)
        ft.Feedforward(cudamatrix.FloatCuMatrix(reader.Value()), spliced)
        feats.AddData(spliced)
        targets.AddData([[(p, 1.0)] for p in pdfs[reader.Key()]])
        weights.AddData(vec(np.ones(spliced.NumRows())))
        reader.Next()
    assert feats.NumFrames() == 1412 and not feats.IsFull()
    xent = nnet.Xent(nnet.LossOptions())
    batches = 0
    out, diff, scratch = cu_zeros(0, 0), cu_zeros(0, 0), cu_zeros(0, 0)
    while not feats.Done():
        net.Propagate(feats.Value(), out)
        xent.Eval(weights.Value(), out, targets.Value(), diff)
        net.Backpropagate(diff, scratch)
        feats.Next()
        targets.Next()
        weights.Next()
        batches += 1
    assert batches == 44 and targets.Done() and weights.Done()
    log = open(path("train.log")).read()
    assert log.splitlines()[0] in xent.ReportPerClass()
    # The training is sensitive to rounding (see the toolkit test of the
    # same loop); the figures are close, not equal.
    assert xent.AvgLoss() == pytest.approx(4.1287, abs=0.1)
    trained = read("trained.nnet")
    assert np.abs(params(net) - params(trained)).max() < 1.0


class Setter(nnet.Component):
    """Writes constants: 1 forwards, 2 backwards, logging each call."""
    calls = []

    def Copy(self):
        return Setter(self.InputDim(), self.OutputDim())

    def GetType(self):
        return nnet.Component.kRescale

    def PropagateFnc(self, in_, out):
        Setter.calls.append("propagate")
        out.Set(1.0)

    def BackpropagateFnc(self, in_, out, out_diff, in_diff):
        Setter.calls.append("backpropagate")
        in_diff.Set(2.0)


def test_python_components_inside_a_network():
    Setter.calls.clear()
    n = nnet.Nnet()
    s = Setter(3, 3)
    n.AppendComponent(s)
    n.AppendComponent(nnet.AddShift(3, 3))
    n.AppendComponentPointer(Setter(3, 3))
    del s
    import gc
    gc.collect()
    y, d = cu_zeros(0, 0), cu_zeros(0, 0)
    n.Propagate(cu(RNG.randn(2, 3)), y)
    assert to_np(y) == pytest.approx(np.ones((2, 3)))
    o = n.GetTrainOptions()
    o.learn_rate = 1.0
    n.SetTrainOptions(o)
    n.Backpropagate(cu(np.zeros((2, 3))), d)
    assert to_np(d) == pytest.approx(np.full((2, 3), 2.0))
    assert Setter.calls == ["propagate"] * 2 + ["backpropagate"] * 2
    # The AddShift between them was updated with the derivative 2 of the
    # second Setter: its shift moved by -learn_rate * 2 * 2 frames.
    assert params(n) == pytest.approx(np.full(3, -4.0))


def test_rbm_written_as_a_network(tmp_path):
    r = nnet.Component.Init(
        "<Rbm> <InputDim> 4 <OutputDim> 3 <VisibleType> bern <HiddenType> "
        "bern <ParamStddev> 0.5\n")
    name = str(tmp_path / "rbm.nnet")
    out = util.Output(name, True)
    r.WriteAsNnet(out.Stream(), True)
    out.Close()
    n = read(name)
    assert n.NumComponents() == 2 and "<Sigmoid>" in n.Info()
    w = params(n)
    x = RNG.randn(5, 4)
    y = cu_zeros(0, 0)
    n.Feedforward(cu(x), y)
    want = sigmoid(x @ w[:12].reshape(3, 4).T + w[12:])
    assert to_np(y) == pytest.approx(want, abs=1e-6)
