"""The component classes beyond the activations and the affine transform:
class tree, copies, prototypes, numbers against numpy and derivatives by
finite differences."""
import numpy as np
import pytest

from _zemba import cudamatrix, nnet

from nnet_helpers import cu, cu_zeros, to_np, vec

RNG = np.random.default_rng(11)

PROTOS = {
    "ConvolutionalComponent": (
        "<ConvolutionalComponent> <InputDim> 12 <OutputDim> 6 <PatchDim> 2 "
        "<PatchStep> 1 <PatchStride> 4 <BiasRange> 1", nnet.UpdatableComponent),
    "LstmProjected": (
        "<LstmProjected> <InputDim> 3 <OutputDim> 2 <CellDim> 3 <ParamRange> "
        "0.5 <CellClip> 0 <DiffClip> 0 <GradClip> 0", nnet.MultistreamComponent),
    "BlstmProjected": (
        "<BlstmProjected> <InputDim> 3 <OutputDim> 4 <CellDim> 2 <ParamRange> "
        "0.5 <CellClip> 0 <DiffClip> 0 <GradClip> 0", nnet.MultistreamComponent),
    "RecurrentComponent": (
        "<RecurrentComponent> <InputDim> 3 <OutputDim> 2 <ParamScale> 0.5",
        nnet.MultistreamComponent),
    "ParametricRelu": (
        "<ParametricRelu> <InputDim> 4 <OutputDim> 4 <Alpha> 1.5 <Beta> 0.25 "
        "<AlphaLearnRateCoef> 1 <BetaLearnRateCoef> 1", nnet.UpdatableComponent),
    "AddShift": ("<AddShift> <InputDim> 4 <OutputDim> 4 <InitParam> 0.3",
                 nnet.UpdatableComponent),
    "Rescale": ("<Rescale> <InputDim> 4 <OutputDim> 4 <InitParam> 1.5",
                nnet.UpdatableComponent),
    "LinearTransform": ("<LinearTransform> <InputDim> 4 <OutputDim> 3",
                        nnet.UpdatableComponent),
    "AveragePoolingComponent": (
        "<AveragePoolingComponent> <InputDim> 8 <OutputDim> 4 <PoolSize> 2 "
        "<PoolStep> 2 <PoolStride> 2", nnet.Component),
    "MaxPoolingComponent": (
        "<MaxPoolingComponent> <InputDim> 8 <OutputDim> 4 <PoolSize> 2 "
        "<PoolStep> 2 <PoolStride> 2", nnet.Component),
    "Splice": ("<Splice> <InputDim> 2 <OutputDim> 6 <BuildVector> -1 0 1 "
               "</BuildVector>", nnet.Component),
    "SimpleSentenceAveragingComponent": (
        "<SimpleSentenceAveragingComponent> <InputDim> 3 <OutputDim> 3 "
        "<GradientBoost> 1", nnet.Component),
}


def init(name):
    return nnet.Component.Init(PROTOS[name][0] + "\n")


@pytest.mark.parametrize("name", sorted(PROTOS))
def test_class_tree_and_copy(name):
    c = init(name)
    cls = getattr(nnet, name)
    assert type(c) is cls and isinstance(c, PROTOS[name][1])
    assert type(c.Copy()) is cls
    if name == "ParametricRelu":
        assert not isinstance(c, nnet.MultistreamComponent)


def objective(c, x, r):
    out = cu_zeros(x.shape[0], c.OutputDim())
    c.PropagateFnc(cu(x), out)
    return float((to_np(out) * r).sum())


@pytest.mark.parametrize("name", sorted(PROTOS))
def test_input_derivative_by_finite_differences(name):
    c = init(name)
    rows = 5
    x = RNG.normal(size=(rows, c.InputDim()))
    r = RNG.normal(size=(rows, c.OutputDim()))
    out = cu_zeros(rows, c.OutputDim())
    c.PropagateFnc(cu(x), out)
    in_diff = cu_zeros(rows, c.InputDim())
    c.BackpropagateFnc(cu(x), out, cu(r), in_diff)
    got = to_np(in_diff)
    eps = 1e-2
    # Splice repeats the edge rows forwards and gives them nothing back.
    lo, hi = (1, rows - 1) if name == "Splice" else (0, rows)
    for i in range(lo, hi):
        for j in range(c.InputDim()):
            xp, xm = x.copy(), x.copy()
            xp[i, j] += eps
            xm[i, j] -= eps
            num = (objective(c, xp, r) - objective(c, xm, r)) / (2 * eps)
            assert num == pytest.approx(got[i, j], abs=5e-3, rel=2e-2), (i, j)


@pytest.mark.parametrize("name", [n for n in sorted(PROTOS)
                                  if PROTOS[n][1] is not nnet.Component])
def test_parameter_gradient_by_finite_differences(name):
    c = init(name)
    opts = nnet.NnetTrainOptions()
    opts.learn_rate = 0.0
    c.SetTrainOptions(opts)
    rows = 4
    x = RNG.normal(size=(rows, c.InputDim()))
    r = RNG.normal(size=(rows, c.OutputDim()))
    out = cu_zeros(rows, c.OutputDim())
    c.PropagateFnc(cu(x), out)
    in_diff = cu_zeros(rows, c.InputDim())
    c.BackpropagateFnc(cu(x), out, cu(r), in_diff)
    c.Update(cu(x), cu(r))
    n = c.NumParams()
    grad, params = vec(np.zeros(n)), vec(np.zeros(n))
    c.GetGradient(grad)
    c.GetParams(params)
    p0, g = params.numpy().astype(np.float64), grad.numpy()
    eps = 1e-2
    for k in range(n):
        p = p0.copy()
        p[k] += eps
        c.SetParams(vec(p))
        plus = objective(c, x, r)
        p[k] -= 2 * eps
        c.SetParams(vec(p))
        minus = objective(c, x, r)
        assert (plus - minus) / (2 * eps) == pytest.approx(g[k], abs=5e-3,
                                                           rel=2e-2), k


def test_parametric_relu_slopes():
    c = init("ParametricRelu")
    x = RNG.normal(size=(3, 4))
    out = cu_zeros(3, 4)
    c.PropagateFnc(cu(x), out)
    assert to_np(out) == pytest.approx(np.where(x >= 0, 1.5 * x, 0.25 * x),
                                       rel=1e-6)


def test_pooling_and_splice_against_numpy():
    x = RNG.normal(size=(3, 8))
    blocks = x.reshape(3, 4, 2)
    pairs = blocks.reshape(3, 2, 2, 2)
    out = cu_zeros(3, 4)
    init("AveragePoolingComponent").PropagateFnc(cu(x), out)
    assert to_np(out) == pytest.approx(pairs.mean(2).reshape(3, 4), rel=1e-5)
    init("MaxPoolingComponent").PropagateFnc(cu(x), out)
    assert to_np(out) == pytest.approx(pairs.max(2).reshape(3, 4), rel=1e-6)
    s = init("Splice")
    y = RNG.normal(size=(4, 2))
    out = cu_zeros(4, 6)
    s.PropagateFnc(cu(y), out)
    idx = np.clip(np.arange(4)[:, None] + np.array([-1, 0, 1]), 0, 3)
    assert to_np(out) == pytest.approx(y[idx].reshape(4, 6), rel=1e-6)


def test_uninitialised_geometry_refuses_to_run():
    m = nnet.MaxPoolingComponent(input_dim=6, output_dim=2)
    with pytest.raises(RuntimeError, match="geometry"):
        m.PropagateFnc(cu_zeros(1, 6), cu_zeros(1, 2))
    with pytest.raises(TypeError):
        nnet.MaxPoolingComponent(dim_in=6, dim_out=2)


def test_shift_learn_rate_keyword():
    a = nnet.AddShift(3, 3)
    a.SetLearnRateCoef(c=0.5)
    with pytest.raises(TypeError):
        a.SetLearnRateCoef(val=0.5)
    g = vec(np.ones(3))
    a.GetGradient(g)
    assert np.all(g.numpy() == 0)


def test_convolution_index_helpers():
    c = nnet.ConvolutionalComponent(4, 2)
    back = c.ReverseIndexes([0, 2, 2, 3, 0])
    assert back == [[0, 4], [], [1, 2], [3]]
    assert c.RearrangeIndexes(back) == [[0, -1, 1, 3], [4, -1, 2, -1]]
    assert c.ReverseIndexes([1], [[7]]) == [[7], [0], [], []]
    with pytest.raises(RuntimeError, match=r"outside \[0, 4\)"):
        c.ReverseIndexes([4])


def test_lstm_streams_and_parallel_nested_networks(tmp_path):
    lstm = init("LstmProjected")
    lstm.ResetStreams([1])
    assert lstm.NumStreams() == 1
    proto = tmp_path / "nested.proto"
    proto.write_text("<Sigmoid> <InputDim> 2 <OutputDim> 2\n")
    p = nnet.Component.Init(
        "<ParallelComponent> <InputDim> 4 <OutputDim> 4 <NestedNnetProto> "
        "%s %s </NestedNnetProto>\n" % (proto, proto))
    assert type(p) is nnet.ParallelComponent
    assert isinstance(p, nnet.MultistreamComponent)
    x = RNG.normal(size=(2, 4))
    out = cu_zeros(2, 4)
    p.PropagateFnc(cu(x), out)
    assert to_np(out) == pytest.approx(1 / (1 + np.exp(-x)), rel=1e-5)
    assert "nested_propagate #2" in p.InfoPropagate()
    # The nested network handed out is a copy: editing it leaves the
    # component as it was.
    nested = p.GetNestedNnet(0)
    assert nested.NumComponents() == 1
    nested.RemoveComponent(0)
    assert nested.NumComponents() == 0
    assert p.GetNestedNnet(0).NumComponents() == 1
    p.PropagateFnc(cu(x), out)
    assert to_np(out) == pytest.approx(1 / (1 + np.exp(-x)), rel=1e-5)
    with pytest.raises(IndexError):
        nnet.ParallelComponent(input_dim=2, output_dim=2).GetNestedNnet(0)
    with pytest.raises(IndexError):
        p.GetNestedNnet(-1)


def test_rbm_reconstruct_and_node_types():
    r = nnet.Component.Init(
        "<Rbm> <InputDim> 4 <OutputDim> 3 <VisibleType> bern <HiddenType> "
        "bern <ParamStddev> 0.5\n")
    assert type(r) is nnet.Rbm and isinstance(r, nnet.RbmBase)
    assert r.VisType() == nnet.RbmBase.Bernoulli
    assert r.GetRbmTrainOptions().learn_rate == pytest.approx(0.4)
    h = RNG.uniform(size=(2, 3))
    vis = cudamatrix.FloatCuMatrix()
    r.Reconstruct(cu(h), vis)
    assert (vis.NumRows(), vis.NumCols()) == (2, 4)
    v = to_np(vis)
    assert np.all((v > 0) & (v < 1))
    assert nnet.Rbm(4, 3).VisType() == nnet.RbmBase.Bernoulli


class PyRbm(nnet.RbmBase):
    def Copy(self):
        return PyRbm(self.InputDim(), self.OutputDim())

    def Reconstruct(self, hid_state, vis_probs):
        vis_probs.Resize(hid_state.NumRows(), self.InputDim())

    def VisType(self):
        return nnet.RbmBase.Gaussian

    def WriteAsNnet(self, os, binary):
        self.written = binary


def test_rbm_base_overrides():
    p = PyRbm(2, 3)
    assert nnet.RbmBase.VisType(p) == nnet.RbmBase.Gaussian
    assert nnet.Component.Copy(p).InputDim() == 2
    with pytest.raises(RuntimeError, match='"RbmBase::HidType"'):
        nnet.RbmBase.HidType(p)
