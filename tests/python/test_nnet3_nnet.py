"""nnet3 networks and components from Python: Nnet read from the toolkit's
files, its components as their most-derived classes with parameter views
into the network, the factory, batch-norm test mode, handles that keep
what they showed when Read replaces the network, and a numpy forward pass
from the parameter views that gives nnet3-compute's output."""
import gc

import numpy as np
import pytest

from _zemba import cudamatrix, nnet3, util
from testkit import opened, path, write_bytes

TYPES = ["NaturalGradientAffineComponent", "RectifiedLinearComponent",
         "BatchNormComponent"] * 2 + ["NaturalGradientAffineComponent",
                                      "LogSoftmaxComponent"]


def network(name="trained.raw"):
    inp, binary = opened(path("nnet3", "model", name))
    n = nnet3.Nnet()
    n.Read(inp.Stream(), binary)
    return n


def cu_matrix(m):
    return np.array([[m[r, c] for c in range(m.NumCols())]
                     for r in range(m.NumRows())], dtype=np.float64)


def cu_vector(v):
    return np.array([v[i] for i in range(v.Dim())], dtype=np.float64)


def test_empty_network_and_classes():
    n = nnet3.Nnet()
    assert (n.NumComponents(), n.NumNodes(), n.GetComponentNames()) == (0, 0, [])
    assert nnet3.Nnet.__doc__.startswith(
        "This function can be used either to initialize a new Nnet from a "
        "config file, or to add to an existing Nnet")
    assert nnet3.Nnet.__doc__.endswith(
        "(it's made a non-member because it doesn't need special access).")
    assert nnet3.Component.__doc__ == "Abstract base-class for neural-net components."
    for cls in (nnet3.Component, nnet3.AffineComponent, nnet3.BatchNormComponent,
                nnet3.NaturalGradientAffineComponent, nnet3.LinearComponent,
                nnet3.TdnnComponent, nnet3.FixedAffineComponent):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    assert issubclass(nnet3.NaturalGradientAffineComponent, nnet3.AffineComponent)
    assert issubclass(nnet3.BatchNormComponent, nnet3.Component)
    with pytest.raises(IndexError):
        n.GetComponent(0)
    with pytest.raises(IndexError):
        n.GetComponentName(0)


@pytest.mark.parametrize("name,cls", [
    ("AffineComponent", nnet3.AffineComponent),
    ("NaturalGradientAffineComponent", nnet3.NaturalGradientAffineComponent),
    ("BatchNormComponent", nnet3.BatchNormComponent),
    ("LinearComponent", nnet3.LinearComponent),
    ("TdnnComponent", nnet3.TdnnComponent),
    ("FixedAffineComponent", nnet3.FixedAffineComponent),
    ("SigmoidComponent", nnet3.Component),
    ("RectifiedLinearComponent", nnet3.Component),
    ("NoOpComponent", nnet3.Component),
    ("GeneralDropoutComponent", nnet3.Component),
    ("NormalizeComponent", nnet3.Component),
])
def test_factory(name, cls):
    c = nnet3.Component.NewComponentOfType(name)
    assert type(c) is cls and c.Type() == name
    assert c.Info().startswith(name)


def test_parameter_view_types():
    tdnn = nnet3.Component.NewComponentOfType("TdnnComponent")
    assert type(tdnn.LinearParams()) is cudamatrix.FloatCuMatrixBase
    assert type(tdnn.BiasParams()) is cudamatrix.FloatCuVector
    fixed = nnet3.Component.NewComponentOfType("FixedAffineComponent")
    assert type(fixed.LinearParams()) is cudamatrix.FloatCuMatrix
    assert type(fixed.BiasParams()) is cudamatrix.FloatCuVector
    affine = nnet3.Component.NewComponentOfType("AffineComponent")
    assert type(affine.LinearParams()) is cudamatrix.FloatCuMatrix
    assert "time-offsets=" in tdnn.Info()
    with pytest.raises(TypeError):
        nnet3.AffineComponent.LinearParams(tdnn)


def test_factory_unknown_and_wrong_types():
    assert nnet3.Component.NewComponentOfType("NoSuchComponent") is None
    with pytest.raises(TypeError):
        nnet3.Component.NewComponentOfType(3)
    tdnn_like = nnet3.Component.NewComponentOfType("BatchNormComponent")
    with pytest.raises(TypeError):
        nnet3.AffineComponent.LinearParams(tdnn_like)


@pytest.mark.parametrize("name", ["init.raw", "trained.raw", "init.mdl",
                                  "chain_trained.raw", "init.raw.txt"])
def test_read(name):
    n = network(name)
    names = n.GetComponentNames()
    assert len(names) == n.NumComponents()
    assert names == [n.GetComponentName(i) for i in range(n.NumComponents())]
    for i in range(n.NumComponents()):
        c = n.GetComponent(i)
        assert c.Info().startswith(c.Type())
        assert "type=" + c.Type() + "," in n.Info()
    if not name.startswith("chain"):
        assert [n.GetComponent(i).Type() for i in range(8)] == TYPES
        assert n.NumNodes() == 18


def test_info_as_the_toolkit():
    with open(path("nnet3", "model", "trained_info.txt")) as f:
        assert network().Info() == f.read()


def test_components_refer_into_the_network():
    n = network()
    affine = n.GetComponent(0)
    assert isinstance(affine, nnet3.NaturalGradientAffineComponent)
    assert n.GetComponent(0) is affine
    w = affine.LinearParams()
    assert (w.NumRows(), w.NumCols()) == (64, 117)
    before = w[0, 0]
    w.Scale(2.0)
    assert n.GetComponent(0).LinearParams()[0, 0] == pytest.approx(2 * before)
    del n, affine
    gc.collect()
    assert w[0, 0] == pytest.approx(2 * before)


def test_read_replaces_and_handles_keep_the_old_components():
    n = network("trained.raw")
    bn = n.GetComponent(2)
    scale = bn.Scale()
    bn.SetTestMode(True)
    assert scale.Dim() == 64
    inp, binary = opened(path("nnet3", "model", "init.raw"))
    n.Read(inp.Stream(), binary)
    assert n.GetComponent(2) is not bn
    assert "count=0" in n.GetComponent(2).Info()
    # The old component and its views stay usable, apart from the network.
    assert "count=739" not in n.Info() and "count=" in bn.Info()
    assert scale.Dim() == 64
    bn.SetTestMode(False)
    assert scale.Dim() == 0


def test_failed_read_leaves_the_network(tmp_path):
    n = network()
    before = n.Info()
    bad = tmp_path / "bad.raw"
    bad.write_text("<Nnet3> \ninput-node name=input dim=39\n"
                   "output-node name=output input=nosuch\n\n"
                   "<NumComponents> 0 </Nnet3> ")
    inp = util.Input()
    inp.Open(str(bad), True)
    with pytest.raises(util.KaldiFatalError, match="nosuch"):
        n.Read(inp.Stream(), False)
    assert n.Info() == before
    with pytest.raises(TypeError):
        n.Read(None, False)


def test_batchnorm_test_mode():
    bn = network().GetComponent(2)
    assert bn.Offset().Dim() == 0
    bn.SetTestMode(True)
    offset, scale = cu_vector(bn.Offset()), cu_vector(bn.Scale())
    assert offset.shape == (64,) and (scale > 0).all()
    assert "test-mode=true" in bn.Info()
    with pytest.raises(TypeError):
        bn.SetTestMode("yes")


def read_matrix_text(p):
    with open(p) as f:
        text = f.read()
    body = text[text.index("[") + 1:text.index("]")]
    return np.array([[float(x) for x in line.split()]
                     for line in body.strip().split("\n")])


def test_numpy_forward_gives_nnet3_compute():
    # nnet3-compute of trained.raw (test mode) on the first utterance.
    n = network()
    params = []
    for i in (0, 2, 3, 5, 6):
        c = n.GetComponent(i)
        if isinstance(c, nnet3.BatchNormComponent):
            c.SetTestMode(True)
            params.append((cu_vector(c.Scale()), cu_vector(c.Offset())))
        else:
            params.append((cu_matrix(c.LinearParams()), cu_vector(c.BiasParams())))
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + path("gmm", "mono_input_feats.ark"))
    feats = np.array(reader.Value().numpy(), dtype=np.float64)
    expected = read_matrix_text(path("nnet3", "model", "compute_first_utt.txt"))

    def splice(x):
        padded = np.vstack([x[:1], x, x[-1:]])
        return np.hstack([padded[:-2], padded[1:-1], padded[2:]])

    x = np.vstack([feats[:1], feats, feats[-1:]])  # the edges repeated
    h = splice(x) @ params[0][0].T + params[0][1]
    h = np.maximum(h, 0) * params[1][0] + params[1][1]
    h = splice(h)[1:-1] @ params[2][0].T + params[2][1]
    h = np.maximum(h, 0) * params[3][0] + params[3][1]
    y = h @ params[4][0].T + params[4][1]
    y -= np.log(np.exp(y - y.max(axis=1, keepdims=True)).sum(axis=1,
                                                            keepdims=True)) + \
        y.max(axis=1, keepdims=True)
    assert y.shape == expected.shape
    assert np.abs(y - expected).max() < 1e-4
