"""Edits of nnet2 networks: finding the softmax, inserting and replacing
components."""
import gc

import pytest

from _zemba import hmm, nnet2, util
from testkit import opened, path


@pytest.fixture
def net():
    inp, binary = opened(path("nnet2", "init.mdl"))
    hmm.TransitionModel().Read(inp.Stream(), binary)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), binary)
    return am.GetNnet()


def types(n):
    return [type(n.GetComponent(i)).__name__ for i in range(n.NumComponents())]


def test_index_of_softmax_layer(net):
    assert nnet2.IndexOfSoftmaxLayer(net) == 4
    info = net.Info()
    assert isinstance(nnet2.IndexOfSoftmaxLayer(net), int) and net.Info() == info
    assert nnet2.IndexOfSoftmaxLayer(nnet2.Nnet()) == -1
    two = nnet2.Nnet()
    two.Init([nnet2.SoftmaxComponent(3), nnet2.SoftmaxComponent(3)])
    assert nnet2.IndexOfSoftmaxLayer(two) == -1


def test_insert_and_replace(net):
    extra = nnet2.Nnet()
    extra.Init([nnet2.SigmoidComponent(64), nnet2.TanhComponent(64)])
    old = net.GetComponent(2)
    nnet2.InsertComponents(extra, 2, net)
    assert types(net) == [
        "SpliceComponent", "AffineComponentPreconditionedOnline",
        "SigmoidComponent", "TanhComponent", "TanhComponent",
        "AffineComponentPreconditionedOnline", "SoftmaxComponent"]
    gc.collect()
    assert old.InputDim() == 64 and net.GetComponent(4) is not old
    assert extra.NumComponents() == 2
    tail = nnet2.Nnet()
    tail.Init([nnet2.SoftmaxComponent(64)])
    nnet2.ReplaceLastComponents(tail, 3, net)
    assert types(net)[-2:] == ["TanhComponent", "SoftmaxComponent"]
    assert net.OutputDim() == 64


@pytest.mark.parametrize("call", [
    lambda n, e: nnet2.InsertComponents(e, 6, n),
    lambda n, e: nnet2.InsertComponents(e, -1, n),
    lambda n, e: nnet2.InsertComponents(e, 1, n),  # 195 into 3
    lambda n, e: nnet2.ReplaceLastComponents(e, 6, n),
    lambda n, e: nnet2.ReplaceLastComponents(e, 1, n),  # 67 into 3
])
def test_bad_edits_change_nothing(net, call):
    extra = nnet2.Nnet()
    extra.Init([nnet2.TanhComponent(3)])
    info = net.Info()
    with pytest.raises(util.KaldiFatalError):
        call(net, extra)
    assert net.Info() == info


def test_fix_config_defaults():
    c = nnet2.NnetFixConfig()
    assert c.min_average_deriv == 0.10000000149011612
    assert (c.max_average_deriv, c.parameter_factor, c.relu_bias_change) == (
        0.75, 2.0, 1.0)
    c.parameter_factor = 3
    assert c.parameter_factor == 3.0


def test_fix_nnet_rescales_units_by_their_average_derivative(tmp_path):
    import numpy as np
    from _zemba import matrix
    affine = nnet2.AffineComponent()
    affine.InitFromString("input-dim=3 output-dim=2 learning-rate=0.1 "
                          "param-stddev=1.0 bias-stddev=1.0")
    p = tmp_path / "sigmoid"
    p.write_bytes(b"<SigmoidComponent> <Dim> 2 <ValueSum> [ 0 0 ] "
                  b"<DerivSum> [ 1 20 ] <Count> 100 </SigmoidComponent> ")
    inp = util.Input()
    inp.Open(str(p), False)
    sigmoid = nnet2.Component.ReadNew(inp.Stream(), False)
    net = nnet2.Nnet()
    net.Init([affine, sigmoid])

    def rows():
        v = matrix.FloatVector(net.GetParameterDim())
        net.Vectorize(v)
        a = v.numpy().copy()
        return np.column_stack([a[:6].reshape(2, 3), a[6:]])

    before = rows()
    nnet2.FixNnet(nnet2.NnetFixConfig(), net)
    # Unit 0: ratio 1 / (100 * 0.25) = 0.04, scaled down by min(2.5, 2);
    # unit 1: ratio 0.8, scaled up by 0.8 / 0.75.
    np.testing.assert_allclose(rows(), before * np.array([[0.5], [0.8 / 0.75]]),
                               rtol=1e-5)
    fresh = nnet2.Nnet()
    nnet2.FixNnet(nnet2.NnetFixConfig(), fresh)
    assert fresh.NumComponents() == 0
