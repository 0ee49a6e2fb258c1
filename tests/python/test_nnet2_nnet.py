"""The nnet2 network and acoustic model: the toolkit's models byte for byte,
Info, initialisation from a config, component hand-over and the components
a network hands out, and damaged streams."""
import ctypes
import gc
import re

import numpy as np
import pytest

from _zemba import hmm, matrix, nnet2, util
from testkit import fvec, opened, path, write_bytes


def read_model(name):
    """The transition model and AmNnet of tests/data/nnet2/<name>."""
    inp, binary = opened(path("nnet2", name))
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), binary)
    inp.Close()
    return tm, am


def net_bytes(tmp_path, net, binary=True):
    return write_bytes(tmp_path, net.Write, binary, name="net")


def read_net_bytes(tmp_path, data, binary=True):
    p = tmp_path / "in"
    p.write_bytes(data)
    net = nnet2.Nnet()
    inp, mode = opened(str(p))
    assert mode == binary
    net.Read(inp.Stream(), binary)
    return net


@pytest.fixture(scope="module")
def init_am():
    return read_model("init.mdl")[1]


@pytest.mark.parametrize("name", ["init.mdl", "init.mdl.txt", "trained.mdl",
                                  "trained.mdl.txt"])
def test_toolkit_models_read_and_write_the_same_bytes(tmp_path, name):
    tm, am = read_model(name)
    binary = not name.endswith(".txt")

    def write(os, b):
        tm.Write(os, b)
        am.Write(os, b)

    with open(path("nnet2", name), "rb") as f:
        assert write_bytes(tmp_path, write, binary) == f.read()
    # A copy writes the same model.
    copied = nnet2.AmNnet(am)
    assert write_bytes(tmp_path, copied.Write, binary) == write_bytes(
        tmp_path, am.Write, binary)


def test_info_is_the_toolkits(init_am):
    with open(path("nnet2", "init_info.txt")) as f:
        assert init_am.Info() == f.read()
    assert init_am.NumPdfs() == 67 and init_am.Priors().Dim() == 0


def test_trained_info_within_its_digits():
    am = read_model("trained.mdl")[1]
    with open(path("nnet2", "trained_info.txt")) as f:
        want = f.read()
    got = am.Info()
    number = r"-?\d+(?:\.\d+)?(?:e-?\d+)?"
    assert re.sub(number, "#", got) == re.sub(number, "#", want)
    g = [float(x) for x in re.findall(number, got)]
    w = [float(x) for x in re.findall(number, want)]
    np.testing.assert_allclose(g, w, rtol=2e-5, atol=1e-6)


def test_init_from_config_after_srand0_is_the_toolkits(tmp_path, init_am):
    ctypes.CDLL(None).srand(0)
    net = nnet2.Nnet()
    inp, _ = opened(path("nnet2", "nnet.config"))
    net.Init(inp.Stream())
    assert net_bytes(tmp_path, net) == net_bytes(tmp_path, init_am.GetNnet())
    am = nnet2.AmNnet()
    ctypes.CDLL(None).srand(0)
    inp, _ = opened(path("nnet2", "nnet.config"))
    am.Init(inp.Stream())
    assert write_bytes(tmp_path, am.Write) == write_bytes(
        tmp_path, init_am.Write)


def test_network_shape(init_am):
    net = init_am.GetNnet()
    assert (net.NumComponents(), net.LeftContext(), net.RightContext(),
            net.InputDim(), net.OutputDim()) == (5, 2, 2, 39, 67)
    assert (net.FirstUpdatableComponent(), net.LastUpdatableComponent(),
            net.NumUpdatableComponents()) == (1, 3, 2)
    assert net.GetParameterDim() == 16899
    assert [type(net.GetComponent(i)).__name__ for i in range(5)] == [
        "SpliceComponent", "AffineComponentPreconditionedOnline",
        "TanhComponent", "AffineComponentPreconditionedOnline",
        "SoftmaxComponent"]
    assert nnet2.Nnet().NumComponents() == 0
    with pytest.raises(util.KaldiFatalError):
        nnet2.Nnet().InputDim()


def test_chunk_info_fills_the_list(init_am):
    net = init_am.GetNnet()
    infos = []
    net.ComputeChunkInfo(14, 2, infos)
    assert len(infos) == 6 and all(isinstance(i, nnet2.ChunkInfo)
                                   for i in infos)
    assert infos[0].NumRows() == 28 and infos[1].NumRows() == 20
    assert infos[5].NumCols() == 67
    with pytest.raises(util.KaldiFatalError):
        net.ComputeChunkInfo(4, 1, [])
    with pytest.raises(TypeError):
        net.ComputeChunkInfo(14, 2, ())


def test_parameters_and_learning_rates(tmp_path, init_am):
    net = init_am.GetNnet()
    params = matrix.FloatVector(net.GetParameterDim())
    net.Vectorize(params)
    a = params.numpy().copy()
    other = nnet2.Nnet(net)
    other.Scale(2.0)
    other.Vectorize(params)
    np.testing.assert_allclose(params.numpy(), 2 * a, rtol=1e-6)
    other.UnVectorize(fvec(a))
    assert net_bytes(tmp_path, other) == net_bytes(tmp_path, net)
    with pytest.raises(util.KaldiFatalError):
        net.Vectorize(matrix.FloatVector(3))
    rates = matrix.FloatVector(2)
    net.GetLearningRates(rates)
    np.testing.assert_allclose(rates.numpy(), [0.04, 0.04])
    net.ScaleLearningRates(0.5)
    net.ScaleLearningRates({"AffineComponentPreconditionedOnline": 0.5})
    net.ScaleLearningRates({"NoSuchComponent": 10.0})
    net.GetLearningRates(rates)
    np.testing.assert_allclose(rates.numpy(), [0.01, 0.01])
    net.SetLearningRates(fvec([0.1, 0.2]))
    net.GetLearningRates(rates)
    np.testing.assert_allclose(rates.numpy(), [0.1, 0.2])
    with pytest.raises(util.KaldiFatalError):
        net.SetLearningRates(fvec([0.1]))
    dots = matrix.FloatVector(2)
    net.ComponentDotProducts(net, dots)
    np.testing.assert_allclose(dots.numpy()[0], float(np.dot(a[:195 * 64 + 64],
                                                            a[:195 * 64 + 64])),
                               rtol=1e-4)


def test_add_nnet_overloads(init_am):
    net = init_am.GetNnet()
    dim = net.GetParameterDim()

    def vec(n):
        v = matrix.FloatVector(dim)
        n.Vectorize(v)
        return v.numpy().copy()

    a = vec(net)
    x = nnet2.Nnet(net)
    x.AddNnet(0.5, net)
    np.testing.assert_allclose(vec(x), 1.5 * a, rtol=1e-5)
    y, z = nnet2.Nnet(net), nnet2.Nnet(net)
    y.AddNnet(0.5, z, 3.0)
    np.testing.assert_allclose(vec(y), 1.5 * a, rtol=1e-5)
    np.testing.assert_allclose(vec(z), 3.0 * a, rtol=1e-5)
    w = nnet2.Nnet(net)
    w.AddNnet(fvec([1.0, 0.0]), net)
    n1 = 195 * 64 + 64
    np.testing.assert_allclose(vec(w)[:n1], 2 * a[:n1], rtol=1e-5)
    np.testing.assert_allclose(vec(w)[n1:], a[n1:], rtol=1e-6)
    small = nnet2.Nnet()
    small.Init([nnet2.TanhComponent(39)])
    with pytest.raises(util.KaldiFatalError):
        x.AddNnet(1.0, small)


def test_components_handed_out_are_the_networks(tmp_path, init_am):
    net = init_am.GetNnet()
    c = net.GetComponent(1)
    assert net.GetComponent(1) is c
    before = net_bytes(tmp_path, net)
    c.Scale(0.5)
    assert net_bytes(tmp_path, net) != before
    with pytest.raises(IndexError):
        net.GetComponent(5)
    with pytest.raises(IndexError):
        net.GetComponent(-1)
    # The component keeps its network alive.
    del net
    gc.collect()
    assert c.InputDim() == 195 and "Affine" in c.Info()


@pytest.mark.parametrize("change", ["Read", "SetComponent", "Resize",
                                    "Destroy", "Init", "Collapse"])
def test_dropped_components_stay_valid_apart_from_the_network(
        tmp_path, init_am, change):
    net = init_am.GetNnet()
    c = net.GetComponent(2)
    info = c.Info()
    if change == "Read":
        data = net_bytes(tmp_path, init_am.GetNnet())
        inp, _ = opened(str(tmp_path / "net"))
        net.Read(inp.Stream(), True)
    elif change == "SetComponent":
        net.SetComponent(2, nnet2.TanhComponent(64))
    elif change == "Resize":
        net.Resize(2)
    elif change == "Destroy":
        net.Destroy()
    elif change == "Init":
        net.Init([nnet2.SigmoidComponent(10)])
    elif change == "Collapse":
        net.Collapse(False)
        net.Resize(1)
    gc.collect()
    assert c.Info() == info and c.InputDim() == 64
    if net.NumComponents() > 2:
        assert net.GetComponent(2) is not c
    # What the old component does no longer reaches the network.
    c.Scale(0.0) if hasattr(c, "Scale") else None
    del c
    gc.collect()


def test_hand_over(tmp_path, init_am):
    net = init_am.GetNnet()
    t = nnet2.TanhComponent(67)
    net.Append(t)
    assert net.NumComponents() == 6 and net.GetComponent(5) is t
    assert "TanhComponent" in net.Info()
    # Already held by a network, or one of a network's own: refused.
    other = nnet2.Nnet()
    with pytest.raises(util.KaldiFatalError):
        other.Append(t)
    with pytest.raises(util.KaldiFatalError):
        other.Append(net.GetComponent(2))
    with pytest.raises(util.KaldiFatalError):
        other.Init([nnet2.TanhComponent(3), t])
    assert other.NumComponents() == 0
    s = nnet2.SigmoidComponent(4)
    with pytest.raises(util.KaldiFatalError):
        other.Init([s, s])
    assert other.NumComponents() == 0
    other.Init([s])  # s was not taken by the failed calls
    assert other.GetComponent(0) is s
    # A mismatched dimension changes nothing.
    with pytest.raises(util.KaldiFatalError):
        net.Append(nnet2.TanhComponent(5))
    with pytest.raises(util.KaldiFatalError):
        net.SetComponent(2, nnet2.TanhComponent(5))
    assert net.NumComponents() == 6
    with pytest.raises(IndexError):
        net.SetComponent(6, nnet2.TanhComponent(67))
    with pytest.raises(TypeError):
        net.Append(None)
    with pytest.raises(TypeError):
        net.Init("abc")
    # Dropping it from the network gives it back whole.
    net.Resize(5)
    other2 = nnet2.Nnet()
    other2.Append(t)
    assert other2.GetComponent(0) is t


def test_python_component_in_a_network(tmp_path):
    class Doubling(nnet2.Component):
        def Type(self):
            return "Doubling"

        def InputDim(self):
            return 3

        def OutputDim(self):
            return 3

        def Copy(self):
            return Doubling()

    net = nnet2.Nnet()
    d = Doubling()
    net.Init([d, nnet2.TanhComponent(3)])
    assert net.GetComponent(0) is d
    assert "component 0 : Doubling, input-dim=3" in net.Info()
    del d
    gc.collect()
    assert net.GetComponent(0).Type() == "Doubling"
    copy = nnet2.Nnet(net)
    assert copy.NumComponents() == 2


@pytest.mark.parametrize("binary", [True, False])
def test_damaged_stream_leaves_an_empty_network(tmp_path, init_am, binary):
    data = net_bytes(tmp_path, init_am.GetNnet(), binary)
    for cut in (len(data) // 3, len(data) - 12):
        net = init_am.GetNnet()
        c = net.GetComponent(0)
        with pytest.raises(util.KaldiFatalError):
            read_net_bytes(tmp_path, data[:cut], binary)
        p = tmp_path / "cut"
        p.write_bytes(data[:cut])
        inp, _ = opened(str(p))
        with pytest.raises(util.KaldiFatalError):
            net.Read(inp.Stream(), binary)
        assert net.NumComponents() == 0
        assert c.InputDim() == 39


def test_unchecked_counts_are_refused(tmp_path):
    for count in ("2000000000", "-3"):
        text = ("<Nnet> <NumComponents> %s <Components> "
                "<TanhComponent> <Dim> 3 </TanhComponent>" % count)
        p = tmp_path / "big"
        p.write_bytes(text.encode())
        net = nnet2.Nnet()
        inp = util.Input()
        inp.Open(str(p), False)
        with pytest.raises(util.KaldiFatalError):
            net.Read(inp.Stream(), False)
        assert net.NumComponents() == 0


def test_mismatched_components_in_a_stream_are_refused(tmp_path):
    text = ("<Nnet> <NumComponents> 2 <Components> "
            "<SigmoidComponent> <Dim> 3 <ValueSum> [ ] <DerivSum> [ ] "
            "<Count> 0 </SigmoidComponent> "
            "<SigmoidComponent> <Dim> 4 <ValueSum> [ ] <DerivSum> [ ] "
            "<Count> 0 </SigmoidComponent> </Components> </Nnet>")
    p = tmp_path / "mismatch"
    p.write_bytes(text.encode())
    net = nnet2.Nnet()
    inp = util.Input()
    inp.Open(str(p), False)
    with pytest.raises(util.KaldiFatalError):
        net.Read(inp.Stream(), False)
    assert net.NumComponents() == 0


def test_concatenation_and_copies(tmp_path, init_am):
    net = init_am.GetNnet()
    head = nnet2.Nnet(net)
    head.Resize(3)
    tail = nnet2.Nnet(net)
    tail.Destroy()
    tail.Init([nnet2.TanhComponent(64)])
    both = nnet2.Nnet(head, tail)
    assert both.NumComponents() == 4 and head.NumComponents() == 3
    with pytest.raises(util.KaldiFatalError, match="dimension mismatch"):
        nnet2.Nnet(net, head)


def test_output_layer_and_collapse(init_am):
    net = init_am.GetNnet()
    net.ResizeOutputLayer(10)
    assert net.OutputDim() == 10 and net.NumComponents() == 5
    net.RemovePreconditioning()
    assert type(net.GetComponent(1)).__name__ == "AffineComponent"
    net.SwitchToOnlinePreconditioning(5, 5, 4, 2000.0, 4.0)
    assert type(net.GetComponent(3)).__name__ == (
        "AffineComponentPreconditionedOnline")
    net.LimitRankOfLastLayer(5)
    assert net.NumComponents() == 6
    net.Collapse(True)
    assert net.NumComponents() == 5
    with pytest.raises(util.KaldiFatalError):
        nnet2.Nnet().ResizeOutputLayer(10)


def test_am_nnet_accessors_are_copies(init_am):
    am = nnet2.AmNnet(init_am)
    n1, n2 = am.GetNnet(), am.GetNnet()
    assert n1 is not n2
    n1.Destroy()
    assert am.NumPdfs() == 67 and am.GetNnet().NumComponents() == 5
    priors = fvec(np.full(67, 1.0 / 67))
    am.SetPriors(priors)
    got = am.Priors()
    np.testing.assert_array_equal(got.numpy(), priors.numpy())
    got.numpy()[0] = 5.0
    assert am.Priors().numpy()[0] == pytest.approx(1.0 / 67)
    assert "prior dimension: 67, prior sum: 1" in am.Info()
    # Too long: refused, the old priors kept. Shorter: extended with zeros.
    with pytest.raises(util.KaldiFatalError, match="cannot exceed"):
        am.SetPriors(fvec(np.ones(68)))
    assert am.Priors().Dim() == 67
    am.SetPriors(fvec([0.5, 0.5]))
    assert am.Priors().Dim() == 67 and am.Priors().numpy()[2] == 0.0
    am.ResizeOutputLayer(10)
    np.testing.assert_allclose(am.Priors().numpy(), np.full(10, 0.1))
    fresh = nnet2.AmNnet()
    fresh.Init(init_am.GetNnet())
    assert fresh.Priors().Dim() == 0 and fresh.NumPdfs() == 67


def test_docstrings():
    doc = nnet2.AmNnet.__doc__
    assert doc.startswith("The class AmNnet (AM stands for ")
    assert doc.endswith("it deals with storing, and dividing by, the prior "
                        "of each context-dependent state.")
    assert nnet2.Nnet.NumComponents.__doc__.strip().endswith(
        "so the number of components will be more than the number of "
        "layers.")
    assert "It will set the priors to be all the same." in (
        nnet2.AmNnet.ResizeOutputLayer.__doc__)


def test_handed_over_components_are_the_networks_own(tmp_path):
    soft = nnet2.SoftmaxComponent(3)
    net = nnet2.Nnet()
    net.Init([nnet2.TanhComponent(3), soft])
    assert nnet2.IndexOfSoftmaxLayer(net) == 1
    assert net.GetComponent(1) is soft
    # The network keeps it, and it keeps the network, after the caller's
    # names go; dropped by the network it stays whole.
    del net
    gc.collect()
    assert soft.InputDim() == 3
    bad = nnet2.TanhComponent(5)
    other = nnet2.Nnet()
    other.Init([nnet2.TanhComponent(3), nnet2.TanhComponent(3)])
    with pytest.raises(util.KaldiFatalError):
        other.Append(bad)
    with pytest.raises(util.KaldiFatalError):
        other.SetComponent(0, bad)
    with pytest.raises(util.KaldiFatalError):
        other.Init([nnet2.TanhComponent(3), bad])
    third = nnet2.Nnet()
    third.Append(bad)  # the failed calls did not take it
    assert third.GetComponent(0) is bad
    third.Destroy()
    gc.collect()
    assert bad.InputDim() == 5
    fourth = nnet2.Nnet()
    fourth.Append(bad)  # dropped by its network, it is the caller's again
    assert fourth.GetComponent(0) is bad
