"""The nnet2 component classes: forward passes against numpy, chunked
propagation, byte-exact round trips, copies and parameter identities."""
import math

import numpy as np
import pytest

from _zemba import cudamatrix, matrix, nnet2, util

from nnet2_helpers import (backward, component_bytes, forward, layout,
                           params_of, read_into, read_new)
from nnet_helpers import cu, to_np, vec

ROWS = 7


def rng():
    return np.random.default_rng(29)


def cuvec(values):
    return cudamatrix.FloatCuVector(vec(values))


def dct_matrix(keep, n):
    d = np.empty((keep, n))
    d[0, :] = math.sqrt(1.0 / n)
    for k in range(1, keep):
        d[k, :] = math.sqrt(2.0 / n) * np.cos(math.pi / n * (np.arange(n) + 0.5) * k)
    return d


def groups(x, size):
    return x.reshape(x.shape[0], -1, size)


def softmax(x):
    e = np.exp(x - x.max(1, keepdims=True))
    return e / e.sum(1, keepdims=True)


def affine(w, b, lr=0.01):
    return nnet2.AffineComponent(cu(w), cuvec(b), lr)


# Each case: (name, build() -> component, oracle(x, component) -> numpy).
def _cases():
    r = rng()
    w = r.standard_normal((5, 12)) * 0.3
    b = r.standard_normal(5)
    m = r.standard_normal((4, 12))
    wb = np.hstack([w, b[:, None]])
    scales = r.uniform(0.5, 2.0, 12)
    bias = r.standard_normal(12)

    def init(cls, *args):
        def build():
            c = cls()
            c.Init(*args)
            return c
        return build

    def block_diag_oracle(x, c):
        p = params_of(c)
        nb = 3
        lin = p[:12 * 4].reshape(12, 4)  # 12 outputs x input block of 4
        bb = p[12 * 4:]
        out = np.empty((x.shape[0], 12))
        for k in range(nb):
            out[:, 4 * k:4 * k + 4] = (x[:, 4 * k:4 * k + 4]
                                       @ lin[4 * k:4 * k + 4].T)
        return out + bb

    def conv_oracle(x, c):
        # Input 12 = 2 splices of a patch stride 6; patches of 2 every 2.
        f = to_np(c.LinearParams())
        fb = np.array([c.BiasParams()[i] for i in range(f.shape[0])])
        out = []
        for p in range(3):
            cols = [s * 6 + 2 * p + d for s in range(2) for d in range(2)]
            out.append(x[:, cols] @ f.T + fb)
        return np.hstack(out)

    def maxpool_oracle(x, c):
        # 12 inputs, pools of 2 strided by 3: 2 pools of 3 outputs.
        out = np.empty((x.shape[0], 6))
        for q in range(2):
            for j in range(3):
                out[:, q * 3 + j] = np.max(
                    [x[:, (r_ + 2 * q) * 3 + j] for r_ in range(2)], axis=0)
        return out

    def dct_oracle(keep, reorder):
        def oracle(x, c):
            d = dct_matrix(keep, 4)
            if not reorder:
                return np.hstack([x[:, 4 * k:4 * k + 4] @ d.T for k in range(3)])
            # Reordered: the input's column j * 3 + k is element j of block k.
            xr = x.reshape(x.shape[0], 4, 3).transpose(0, 2, 1)
            y = xr @ d.T  # rows x 3 blocks x keep
            return y.transpose(0, 2, 1).reshape(x.shape[0], -1)
        return oracle

    def normalize(x, c):
        ms = np.maximum((x * x).mean(1, keepdims=True), 2.0 ** -66)
        return x / np.sqrt(ms)

    def permute_oracle(x, c):
        order = [3, 1, 0, 2, 5, 4, 7, 6, 9, 8, 11, 10]
        out = np.empty_like(x)
        for i, j in enumerate(order):
            out[:, j] = x[:, i]
        return out

    return [
        ("Maxout", lambda: nnet2.MaxoutComponent(12, 4),
         lambda x, c: groups(x, 3).max(2)),
        ("Maxpooling", lambda: nnet2.MaxpoolingComponent(12, 6, 2, 3),
         maxpool_oracle),
        ("Pnorm", lambda: nnet2.PnormComponent(12, 4, 2.0),
         lambda x, c: np.sqrt((groups(x, 3) ** 2).sum(2))),
        ("Pnorm3", lambda: nnet2.PnormComponent(12, 6, 3.0),
         lambda x, c: (np.abs(groups(x, 2)) ** 3).sum(2) ** (1 / 3)),
        ("Normalize", lambda: nnet2.NormalizeComponent(12), normalize),
        ("Sigmoid", lambda: nnet2.SigmoidComponent(12),
         lambda x, c: 1 / (1 + np.exp(-x))),
        ("Tanh", lambda: nnet2.TanhComponent(12), lambda x, c: np.tanh(x)),
        ("Power", lambda: nnet2.PowerComponent(12), lambda x, c: x * x),
        ("RectifiedLinear", lambda: nnet2.RectifiedLinearComponent(12),
         lambda x, c: np.maximum(x, 0)),
        ("SoftHinge", lambda: nnet2.SoftHingeComponent(12),
         lambda x, c: np.log1p(np.exp(x))),
        ("Scale", lambda: nnet2.ScaleComponent(12, -1.5), lambda x, c: -1.5 * x),
        ("Softmax", lambda: nnet2.SoftmaxComponent(12),
         lambda x, c: softmax(x)),
        ("LogSoftmax", lambda: nnet2.LogSoftmaxComponent(12),
         lambda x, c: np.log(softmax(x))),
        ("Affine", lambda: affine(w, b), lambda x, c: x @ w.T + b),
        ("AffinePreconditioned",
         init(nnet2.AffineComponentPreconditioned, 0.01, 12, 5, 0.3, 0.5, 0.1,
              10.0),
         lambda x, c: x @ to_np(c.LinearParams()).T + np.array(
             [c.BiasParams()[i] for i in range(5)])),
        ("AffinePreconditionedOnline",
         lambda: nnet2.AffineComponentPreconditionedOnline(affine(w, b), 3, 2,
                                                           4, 1000.0, 4.0),
         lambda x, c: x @ w.T + b),
        ("BlockAffine",
         init(nnet2.BlockAffineComponent, 0.01, 12, 12, 0.4, 0.2, 3),
         block_diag_oracle),
        ("BlockAffinePreconditioned",
         init(nnet2.BlockAffineComponentPreconditioned, 0.01, 12, 12, 0.4, 0.2,
              3, 0.1),
         block_diag_oracle),
        ("SumGroup", init(nnet2.SumGroupComponent, [2, 3, 1, 6]),
         lambda x, c: np.stack([x[:, 0:2].sum(1), x[:, 2:5].sum(1), x[:, 5],
                                x[:, 6:12].sum(1)], 1)),
        ("Permute",
         init(nnet2.PermuteComponent, [3, 1, 0, 2, 5, 4, 7, 6, 9, 8, 11, 10]),
         permute_oracle),
        ("Dct", init(nnet2.DctComponent, 12, 4, False), dct_oracle(4, False)),
        ("DctKeep", init(nnet2.DctComponent, 12, 4, False, 3),
         dct_oracle(3, False)),
        ("DctReorder", init(nnet2.DctComponent, 12, 4, True),
         dct_oracle(4, True)),
        ("FixedLinear", init(nnet2.FixedLinearComponent, cu(m)),
         lambda x, c: x @ m.T),
        ("FixedAffine", init(nnet2.FixedAffineComponent, cu(wb)),
         lambda x, c: x @ w.T + b),
        ("FixedScale", init(nnet2.FixedScaleComponent, cuvec(scales)),
         lambda x, c: x * scales),
        ("FixedBias", init(nnet2.FixedBiasComponent, cuvec(bias)),
         lambda x, c: x + bias),
        ("Convolutional1d",
         init(nnet2.Convolutional1dComponent, 0.01, 12, 12, 2, 2, 6, 0.5, 0.5,
              False),
         conv_oracle),
        ("Splice0", init(nnet2.SpliceComponent, 12, [0]), lambda x, c: x),
        ("SpliceMax0", init(nnet2.SpliceMaxComponent, 12, [0]),
         lambda x, c: x),
        ("Dropout0", lambda: nnet2.DropoutComponent(12, 0.0),
         lambda x, c: x),
        ("AdditiveNoise0", lambda: nnet2.AdditiveNoiseComponent(12, 0.0),
         lambda x, c: x),
    ]


CASES = _cases()


@pytest.mark.parametrize("name,build,oracle", CASES, ids=[c[0] for c in CASES])
def test_forward_matches_numpy(name, build, oracle):
    comp = build()
    x = rng().standard_normal((ROWS, comp.InputDim())).astype(np.float32)
    got = forward(comp, x)
    want = oracle(x.astype(np.float64), comp)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-5)


@pytest.mark.parametrize("name,build,oracle", CASES, ids=[c[0] for c in CASES])
def test_write_read_write_same_bytes_and_outputs(tmp_path, name, build, oracle):
    comp = build()
    x = rng().standard_normal((ROWS, comp.InputDim())).astype(np.float32)
    for binary in (True, False):
        first = component_bytes(comp, tmp_path / "a", binary)
        again = read_into(type(comp)(), tmp_path / "a", binary)
        assert component_bytes(again, tmp_path / "b", binary) == first
        fresh = read_new(tmp_path / "a", binary)
        assert type(fresh) is type(comp)
        assert component_bytes(fresh, tmp_path / "c", binary) == first
        if "Dropout" not in name and "Noise" not in name:
            # Text keeps the toolkit's printed precision.
            np.testing.assert_allclose(forward(again, x), forward(comp, x),
                                       rtol=0 if binary else 1e-5,
                                       atol=0 if binary else 1e-5)
    # Copy: same class, same bytes, independent of the original.
    copy = comp.Copy()
    assert type(copy) is type(comp) and copy is not comp
    assert component_bytes(copy, tmp_path / "d", True) == component_bytes(
        comp, tmp_path / "e", True)
    copy.SetIndex(5)
    assert comp.Index() == -1 and copy.Index() == 5


def test_every_concrete_class_is_covered():
    tested = {type(build()).__name__ for _, build, _ in CASES}
    concrete = {n for n, v in vars(nnet2).items()
                if isinstance(v, type) and issubclass(v, nnet2.Component)
                and v not in (nnet2.Component, nnet2.UpdatableComponent,
                              nnet2.NonlinearComponent, nnet2.RandomComponent)}
    assert len(concrete) == 29 and tested == concrete


@pytest.mark.parametrize("chunks,in_offsets,out_offsets", [
    (3, (0, 6), (1, 4)),                    # contiguous first..last
    (2, [0, 1, 3, 4, 6], [1, 4]),           # listed offsets
])
def test_chunks_propagate_as_one_chunk_calls(chunks, in_offsets, out_offsets):
    splice = nnet2.SpliceComponent()
    splice.Init(4, [-1, 0, 2], 1)
    smax = nnet2.SpliceMaxComponent()
    smax.Init(4, [-1, 0, 2])

    def info(dim, n, offsets):
        if isinstance(offsets, tuple):
            return nnet2.ChunkInfo(dim, n, offsets[0], offsets[1])
        return nnet2.ChunkInfo(dim, n, offsets)

    for comp in (splice, smax):
        din, dout = comp.InputDim(), comp.OutputDim()
        in_one, out_one = info(din, 1, in_offsets), info(dout, 1, out_offsets)
        per = in_one.NumRows()
        x = rng().standard_normal((per * chunks, din)).astype(np.float32)
        whole = forward(comp, x, info(din, chunks, in_offsets),
                        info(dout, chunks, out_offsets))
        parts = [forward(comp, x[k * per:(k + 1) * per], in_one, out_one)
                 for k in range(chunks)]
        np.testing.assert_array_equal(whole, np.vstack(parts))
        # Backprop chunk by chunk as well.
        d = rng().standard_normal(whole.shape)
        in_deriv = cudamatrix.FloatCuMatrix()
        comp.Backprop(info(din, chunks, in_offsets),
                      info(dout, chunks, out_offsets), cu(x), cu(whole), cu(d),
                      None, in_deriv)
        per_out = out_one.NumRows()
        pieces = []
        for k in range(chunks):
            part = cudamatrix.FloatCuMatrix()
            xs, ys = x[k * per:(k + 1) * per], whole[k * per_out:(k + 1) * per_out]
            comp.Backprop(in_one, out_one, cu(xs), cu(ys),
                          cu(d[k * per_out:(k + 1) * per_out]), None, part)
            pieces.append(to_np(part))
        np.testing.assert_allclose(to_np(in_deriv), np.vstack(pieces),
                                   rtol=1e-6, atol=1e-6)


def test_splice_oracle():
    comp = nnet2.SpliceComponent()
    comp.Init(3, [-2, 0, 1], 1)
    assert (comp.InputDim(), comp.OutputDim()) == (3, 7)
    assert comp.Context() == [-2, 0, 1]
    x = rng().standard_normal((12, 3)).astype(np.float32)
    # Two chunks of input offsets 0..5; output offsets 2..4.
    out = forward(comp, x, nnet2.ChunkInfo(3, 2, 0, 5), nnet2.ChunkInfo(7, 2, 2, 4))
    want = []
    for chunk in range(2):
        for t in range(2, 5):
            row = [x[chunk * 6 + t + c, :2] for c in (-2, 0, 1)]
            want.append(np.concatenate(row + [x[chunk * 6 + t - 2, 2:]]))
    np.testing.assert_allclose(out, np.array(want), rtol=0, atol=0)


def test_propagate_resizes_out_only_when_needed():
    comp = nnet2.TanhComponent(4)
    x = cu(np.ones((6, 4)))
    out = cudamatrix.FloatCuMatrix()
    comp.Propagate(layout(4, 6, 2), layout(4, 6, 2), x, out)
    assert (out.NumRows(), out.NumCols()) == (6, 4)
    sized = cudamatrix.FloatCuMatrix(6, 4)
    comp.Propagate(layout(4, 6), layout(4, 6), x, sized)
    assert sized[5, 3] == pytest.approx(math.tanh(1.0), rel=1e-6)
    with pytest.raises(TypeError):
        comp.Propagate(layout(4, 6), layout(4, 6), x, None)
    with pytest.raises(TypeError):
        comp.Propagate(None, layout(4, 6), x, out)


@pytest.mark.parametrize("comp,rows,cols,message", [
    (nnet2.TanhComponent(4), 6, 5, "Assertion failed"),  # in of 5 columns
    (nnet2.MaxoutComponent(4, 2), 5, 4, "Assertion failed"),  # 5 rows, 6 laid out
])
def test_propagate_checks_shapes(comp, rows, cols, message):
    out = cudamatrix.FloatCuMatrix()
    with pytest.raises(util.KaldiFatalError, match=message):
        comp.Propagate(layout(comp.InputDim(), 6), layout(comp.OutputDim(), 6),
                       cu(np.ones((rows, cols))), out)


def test_propagate_checks_chunk_counts():
    comp = nnet2.SigmoidComponent(3)
    with pytest.raises(util.KaldiFatalError):
        comp.Propagate(layout(3, 6, 2), layout(3, 6, 3), cu(np.ones((6, 3))),
                       cudamatrix.FloatCuMatrix())


def test_backprop_checks_empty_values():
    # Tanh's derivative needs the output values: an empty out_value raises.
    comp = nnet2.TanhComponent(3)
    deriv = cudamatrix.FloatCuMatrix()
    with pytest.raises(util.KaldiFatalError):
        comp.Backprop(layout(3, 4), layout(3, 4), cudamatrix.FloatCuMatrix(),
                      cudamatrix.FloatCuMatrix(), cu(np.ones((4, 3))), None,
                      deriv)
    affine_ = affine(np.ones((2, 3)), np.zeros(2))
    with pytest.raises(util.KaldiFatalError):
        affine_.Backprop(layout(3, 4), layout(2, 4), cudamatrix.FloatCuMatrix(),
                         cudamatrix.FloatCuMatrix(), cu(np.ones((4, 2))),
                         affine_, deriv)
    with pytest.raises(TypeError):
        comp.Backprop(layout(3, 4), layout(3, 4), cu(np.ones((4, 3))),
                      cu(np.ones((4, 3))), cu(np.ones((4, 3))), None, None)


@pytest.mark.parametrize("make,message", [
    (lambda: nnet2.MaxoutComponent(4, 0), "MaxoutComponent"),
    (lambda: nnet2.MaxoutComponent(5, 2), "MaxoutComponent"),
    (lambda: nnet2.PnormComponent(4, 0, 2.0), "PnormComponent"),
    (lambda: nnet2.MaxpoolingComponent(12, 6, 0, 3), "MaxpoolingComponent"),
    (lambda: nnet2.MaxpoolingComponent(12, 6, 2, 0), "MaxpoolingComponent"),
    (lambda: nnet2.PowerComponent(0), "PowerComponent"),
    (lambda: nnet2.DctComponent().Init(40, 13, False), "DctComponent"),
    (lambda: nnet2.DctComponent().Init(40, 10, False, 11), "DctComponent"),
    (lambda: nnet2.SpliceComponent().Init(4, [], 0), "SpliceComponent"),
    (lambda: nnet2.SpliceComponent().Init(4, [0, 1], 5), "SpliceComponent"),
    (lambda: nnet2.SpliceMaxComponent().Init(4, []), "SpliceMaxComponent"),
    (lambda: nnet2.PermuteComponent().Init([0, 0, 1]), "Not a permutation"),
    (lambda: nnet2.PermuteComponent().Init([0, 3, 1]), "Not a permutation"),
    (lambda: nnet2.PermuteComponent().Init(0), "PermuteComponent"),
    (lambda: nnet2.SumGroupComponent().Init([2, 0]), "SumGroupComponent"),
    (lambda: nnet2.SumGroupComponent().Init([]), "SumGroupComponent"),
    (lambda: nnet2.BlockAffineComponent().Init(0.1, 12, 10, 0.1, 0.1, 4),
     "BlockAffineComponent"),
    (lambda: nnet2.BlockAffineComponent().Init(0.1, 12, 12, 0.1, 0.1, 0),
     "BlockAffineComponent"),
    (lambda: nnet2.Convolutional1dComponent().Init(0.1, 12, 12, 2, 0, 6, 0.5,
                                                   0.5, False),
     "Convolutional1dComponent"),
    (lambda: nnet2.Convolutional1dComponent().Init(0.1, 13, 12, 2, 2, 6, 0.5,
                                                   0.5, False),
     "Convolutional1dComponent"),
    (lambda: nnet2.ScaleComponent().Init(0, 1.0), "ScaleComponent"),
    (lambda: forward(nnet2.DropoutComponent(4, 1.0), np.ones((2, 4))),
     "Assertion failed"),
    (lambda: forward(nnet2.DropoutComponent(4, 0.5, 1.5), np.ones((2, 4))),
     "Assertion failed"),
    (lambda: nnet2.FixedScaleComponent().Init(cuvec([])), "no scales"),
    (lambda: nnet2.FixedAffineComponent().Init(cu(np.ones((3, 1)))),
     "FixedAffineComponent"),
    (lambda: nnet2.AffineComponentPreconditioned().Init(0.1, 3, 2, 0.1, 0.1,
                                                        0.0, 1.0),
     "alpha"),
])
def test_init_preconditions_raise(make, message):
    with pytest.raises(util.KaldiFatalError, match=message):
        make()


def test_zero_width_groups_do_not_divide_by_zero():
    # A component read from a stream with an output dimension of 0 is
    # refused there, or its propagation raises; nothing divides by zero.
    for comp in (nnet2.MaxoutComponent(), nnet2.PnormComponent(),
                 nnet2.MaxpoolingComponent()):
        with pytest.raises(util.KaldiFatalError):
            forward(comp, np.ones((2, 0)), layout(1, 2), layout(1, 2))


def test_convolution_without_geometry_raises():
    comp = nnet2.Convolutional1dComponent(cu(np.ones((2, 4))), cuvec([1, 2]), 0.1)
    with pytest.raises(util.KaldiFatalError):
        forward(comp, np.ones((3, 4)), layout(4, 3), layout(4, 3))


@pytest.mark.parametrize("line,cls", [
    ("SigmoidComponent dim=10", nnet2.SigmoidComponent),
    ("PnormComponent input-dim=10 output-dim=5 p=2", nnet2.PnormComponent),
    ("SpliceComponent input-dim=13 left-context=2 right-context=1",
     nnet2.SpliceComponent),
    ("DctComponent dim=40 dct-dim=10 reorder=true", nnet2.DctComponent),
    ("AffineComponent input-dim=10 output-dim=4 learning-rate=0.01",
     nnet2.AffineComponent),
])
def test_new_from_string_gives_the_registered_class(line, cls):
    comp = nnet2.Component.NewFromString(line)
    assert type(comp) is cls


@pytest.mark.parametrize("line,message", [
    ("NoSuchComponent dim=3",
     "Bad initializer line (no such type of Component): NoSuchComponent dim=3"),
    ("SigmoidComponent dim=abc", "Bad option dim=abc"),
    ("SigmoidComponent", "Invalid initializer for layer of type SigmoidComponent"),
    ("SigmoidComponent dim=3 foo=4",
     "Invalid initializer for layer of type SigmoidComponent"),
    ("PermuteComponent dim=4 extra=1",
     "Invalid initializer for layer of type PermuteComponent"),
])
def test_new_from_string_errors(line, message):
    with pytest.raises(util.KaldiFatalError) as info:
        nnet2.Component.NewFromString(line)
    assert message in str(info.value)


def test_new_component_of_type():
    s = nnet2.Component.NewComponentOfType("SigmoidComponent")
    assert type(s) is nnet2.SigmoidComponent
    assert isinstance(s, nnet2.NonlinearComponent) and isinstance(s, nnet2.Component)
    assert nnet2.Component.NewComponentOfType("NoSuchComponent") is None
    assert nnet2.Component.NewComponentOfType("Component") is None


@pytest.mark.parametrize("data,message", [
    (b"<Sigmoid> <Dim> 3 </Sigmoid> ", "Unknown component type <Sigmoid>"),
    (b"SigmoidComponent <Dim> 3 ", "Unknown component type SigmoidComponent"),
    (b"<> ", "Unknown component type <>"),
])
def test_read_new_of_unknown_tokens(tmp_path, data, message):
    path = tmp_path / "bad"
    path.write_bytes(data)
    with pytest.raises(util.KaldiFatalError) as info:
        read_new(path, False)
    assert message in str(info.value)


def test_read_checks_what_it_read(tmp_path):
    good = nnet2.PermuteComponent()
    good.Init([2, 0, 1])
    text = component_bytes(good, tmp_path / "p", False)
    assert b"[ 2 0 1 ]" in text
    for bad in (b"[ 2 0 0 ]", b"[ 2 0 3 ]", b"[ 2 0 -1 ]"):
        (tmp_path / "q").write_bytes(text.replace(b"[ 2 0 1 ]", bad))
        with pytest.raises(util.KaldiFatalError):
            read_new(tmp_path / "q", False)
    aff = affine(np.ones((2, 3)), np.zeros(2))
    text = component_bytes(aff, tmp_path / "a", False)
    # A bias of three elements for two outputs.
    (tmp_path / "b").write_bytes(text.replace(b"[ 0 0 ]", b"[ 0 0 0 ]"))
    with pytest.raises(util.KaldiFatalError):
        read_new(tmp_path / "b", False)


def test_copy_of_unregistered_and_subclass():
    class MySigmoid(nnet2.SigmoidComponent):
        pass
    c = MySigmoid(5).Copy()
    assert type(c) is nnet2.SigmoidComponent
    assert type(nnet2.AffineComponentPreconditioned().Copy()) is \
        nnet2.AffineComponentPreconditioned


def test_affine_parameter_identities():
    r = rng()
    a = affine(r.standard_normal((4, 6)), r.standard_normal(4))
    p = params_of(a)
    assert a.GetParameterDim() == 28 and p.shape == (28,)
    assert a.DotProduct(a) == pytest.approx(float(p @ p), rel=1e-5)
    # Vectorize round trip.
    b = affine(np.zeros((4, 6)), np.zeros(4))
    b.UnVectorize(vec(p))
    np.testing.assert_array_equal(params_of(b), p)
    b.Scale(2.0)
    b.Add(-1.0, a)
    np.testing.assert_allclose(params_of(b), p, rtol=1e-6)
    # LinearParams is a copy.
    lp = a.LinearParams()
    lp.Set(0.0)
    assert to_np(a.LinearParams())[0, 0] != 0.0
    with pytest.raises(util.KaldiFatalError):
        a.Add(1.0, affine(np.zeros((3, 6)), np.zeros(3)))
    with pytest.raises(util.KaldiFatalError):
        a.DotProduct(nnet2.BlockAffineComponent())
    with pytest.raises(util.KaldiFatalError):
        a.UnVectorize(vec(np.zeros(27)))
    with pytest.raises(util.KaldiFatalError):
        a.Vectorize(vec(np.zeros(29)))
    with pytest.raises(TypeError):
        a.Vectorize(None)


@pytest.mark.parametrize("build", [
    lambda: nnet2.BlockAffineComponent(),
    lambda: nnet2.Convolutional1dComponent(),
])
def test_dot_product_with_itself_is_squared_norm(build):
    comp = build()
    if isinstance(comp, nnet2.Convolutional1dComponent):
        comp.Init(0.01, 12, 12, 2, 2, 6, 0.5, 0.5, False)
    else:
        comp.Init(0.01, 12, 8, 0.5, 0.5, 4)
    p = params_of(comp)
    assert comp.DotProduct(comp) == pytest.approx(float(p @ p), rel=1e-5)


def test_collapses_propagate_as_the_pair():
    r = rng()
    x = r.standard_normal((ROWS, 6)).astype(np.float32)
    a = affine(r.standard_normal((4, 6)), r.standard_normal(4))
    nxt = affine(r.standard_normal((3, 4)), r.standard_normal(3))
    fixed_aff = nnet2.FixedAffineComponent()
    fixed_aff.Init(cu(r.standard_normal((6, 7))))
    fixed_next = nnet2.FixedAffineComponent()
    fixed_next.Init(cu(r.standard_normal((2, 5))))  # 4 inputs, bias
    fscale = nnet2.FixedScaleComponent()
    fscale.Init(cuvec(r.uniform(0.5, 2, 4)))
    # A fixed partner makes the whole fixed.
    for pair, joined, cls in (
            ((a, nxt), a.CollapseWithNext(nxt), nnet2.AffineComponent),
            ((a, fixed_next), a.CollapseWithNext(fixed_next),
             nnet2.FixedAffineComponent),
            ((a, fscale), a.CollapseWithNext(fscale), nnet2.AffineComponent),
            ((fixed_aff, a), a.CollapseWithPrevious(fixed_aff),
             nnet2.FixedAffineComponent)):
        assert type(joined) is cls
        xin = x if pair[0] is a else x[:, :6]
        np.testing.assert_allclose(forward(joined, xin),
                                   forward(pair[1], forward(pair[0], xin)),
                                   rtol=1e-5, atol=1e-5)
    with pytest.raises(util.KaldiFatalError):
        a.CollapseWithNext(affine(np.ones((2, 5)), np.zeros(2)))
    with pytest.raises(util.KaldiFatalError):
        nxt.CollapseWithPrevious(fixed_aff)
    with pytest.raises(TypeError):
        a.CollapseWithNext(None)
    with pytest.raises(TypeError):
        a.CollapseWithNext(nnet2.BlockAffineComponent())


def test_widen_and_its_partners():
    r = rng()
    a = affine(r.standard_normal((4, 6)), r.standard_normal(4))
    t = nnet2.TanhComponent(4)
    nxt = affine(r.standard_normal((3, 4)), r.standard_normal(3))
    a.Widen(6, 0.1, 0.1, (t,), nxt)
    assert (a.OutputDim(), t.InputDim(), nxt.InputDim()) == (6, 6, 6)
    with pytest.raises(TypeError):
        a.Widen(8, 0.1, 0.1, "t", nxt)
    with pytest.raises(TypeError):
        a.Widen(8, 0.1, 0.1, [None], nxt)
    with pytest.raises(TypeError):
        a.Widen(8, 0.1, 0.1, [t], None)
    before = params_of(a)
    a.Widen(4, 0.1, 0.1, [t], nxt)  # not wider: nothing changes
    np.testing.assert_array_equal(params_of(a), before)
    with pytest.raises(util.KaldiFatalError):
        a.Widen(8, 0.1, 0.1, [nnet2.TanhComponent(3)], nxt)
    with pytest.raises(util.KaldiFatalError):
        a.Widen(8, 0.1, 0.1, [t], affine(np.ones((2, 5)), np.zeros(2)))


def test_mix_up():
    r = rng()
    soft = nnet2.SoftmaxComponent(3)
    ac = affine(r.standard_normal((3, 5)), r.standard_normal(3))
    sc = nnet2.SumGroupComponent()
    sc.Init([1, 1, 1])
    with pytest.raises(util.KaldiFatalError,
                       match="Cannot do mixing up without counts."):
        soft.MixUp(6, 0.5, 1.0, 0.0, ac, sc)
    x = r.standard_normal((ROWS, 5)).astype(np.float32)
    # Gather statistics through a backprop into itself.
    h = forward(ac, x)
    y = forward(soft, h)
    backward(soft, h, np.ones_like(y), to_update=soft)
    assert soft.Count() == ROWS
    before = forward(sc, forward(soft, forward(ac, x)))
    soft.MixUp(6, 0.5, 0.0, 0.0, ac, sc)
    assert soft.OutputDim() == 6 and ac.OutputDim() == 6 and sc.InputDim() == 6
    after = forward(sc, forward(soft, forward(ac, x)))
    np.testing.assert_allclose(after, before, rtol=1e-5, atol=1e-6)
    sc_bad = nnet2.SumGroupComponent()
    sc_bad.Init([2, 2])
    with pytest.raises(util.KaldiFatalError):
        soft.MixUp(8, 0.5, 0.0, 0.0, ac, sc_bad)
    with pytest.raises(TypeError):
        soft.MixUp(8, 0.5, 0.0, 0.0, None, sc)
    with pytest.raises(TypeError):
        soft.MixUp(8, 0.5, 0.0, 0.0, sc, ac)


def test_nonlinear_statistics_are_column_sums():
    x = rng().standard_normal((ROWS, 4)).astype(np.float32)
    t = nnet2.TanhComponent(4)
    d = backward(t, x, np.ones((ROWS, 4)), to_update=t)
    y = np.tanh(x.astype(np.float64))
    assert t.Count() == ROWS
    v, dv = t.ValueSum(), t.DerivSum()
    assert isinstance(v, matrix.DoubleVector)
    np.testing.assert_allclose(v.numpy(), y.sum(0), rtol=1e-5)
    np.testing.assert_allclose(dv.numpy(), (1 - y * y).sum(0), rtol=1e-5)
    np.testing.assert_allclose(d, 1 - y * y, rtol=1e-5, atol=1e-6)
    v.Set(7.0)  # a copy
    assert t.ValueSum()[0] != 7.0
    t.Scale(0.5)
    assert t.Count() == ROWS / 2
    u = nnet2.TanhComponent(4)
    u.Add(2.0, t)
    assert u.Count() == ROWS
    w = nnet2.TanhComponent(5)
    backward(w, np.ones((2, 5)), np.ones((2, 5)), to_update=w)
    with pytest.raises(util.KaldiFatalError):
        u.Add(1.0, w)


def test_dropout_masks_and_backprop():
    x = np.ones((400, 10), dtype=np.float32) * 2.0
    drop = nnet2.DropoutComponent(10, 0.25, 0.5)
    low, high = 0.5, (1 - 0.25 * 0.5) / 0.75
    info = layout(10, 400)
    cx = cu(x)
    out = cudamatrix.FloatCuMatrix()
    drop.Propagate(info, info, cx, out)
    y = to_np(out)
    is_low = np.isclose(y, low * 2.0)
    assert np.all(is_low | np.isclose(y, high * 2.0))
    n = y.size
    assert abs(is_low.mean() - 0.25) < 3 * math.sqrt(0.25 * 0.75 / n)
    deriv = cudamatrix.FloatCuMatrix()
    drop.Backprop(info, info, cx, out, cu(np.ones((400, 10))), None, deriv)
    np.testing.assert_allclose(to_np(deriv), y / 2.0, rtol=1e-6)
    assert nnet2.DropoutComponent().Info() == nnet2.DropoutComponent(0).Info()


def test_additive_noise_is_uniform_below_stddev():
    x = np.zeros((500, 8), dtype=np.float32)
    noise = nnet2.AdditiveNoiseComponent(8, 0.4)
    y = forward(noise, x)
    assert y.min() >= 0.0 and y.max() < 0.4
    assert abs(y.mean() - 0.2) < 3 * 0.4 / math.sqrt(12 * y.size)
    assert "[0, stddev)" in nnet2.AdditiveNoiseComponent.__doc__


def _quadratic(comp, x, target):
    y = forward(comp, x)
    return 0.5 * float(((y - target) ** 2).sum()), y - target


@pytest.mark.parametrize("build", [
    lambda a: a,
    lambda a: _preconditioned(a),
    lambda a: nnet2.AffineComponentPreconditionedOnline(a, 3, 2, 1, 1000.0, 4.0),
])
def test_preconditioned_gradient_and_step(build):
    r = rng()
    x = r.standard_normal((50, 6)).astype(np.float32)
    target = r.standard_normal((50, 4))
    a = build(affine(r.standard_normal((4, 6)) * 0.3, r.standard_normal(4) * 0.1,
                     lr=0.001))
    obj, err = _quadratic(a, x, target)
    # The plain gradient into a SetZero(True) copy.
    grad = a.Copy()
    grad.SetZero(True)
    backward(a, x, err, to_update=grad)
    xx = x.astype(np.float64)
    np.testing.assert_allclose(to_np(grad.LinearParams()), err.T @ xx,
                               rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(
        [grad.BiasParams()[i] for i in range(4)], err.sum(0), rtol=1e-4,
        atol=1e-4)
    # One step into itself lowers the objective.
    before = params_of(a)
    backward(a, x, -err, to_update=a)
    after_obj, _ = _quadratic(a, x, target)
    assert after_obj < obj
    assert not np.array_equal(params_of(a), before)


def _preconditioned(a):
    p = nnet2.AffineComponentPreconditioned()
    p.Init(0.001, 6, 4, 0.1, 0.1, 0.1, 10.0)
    p.UnVectorize(_vec_of(a))
    return p


def _vec_of(a):
    return vec(params_of(a))


def test_learning_rates_and_defaults():
    assert nnet2.AffineComponent().LearningRate() == pytest.approx(0.001, rel=1e-7)
    assert nnet2.BlockAffineComponent().LearningRate() == 0.0010000000474974513
    drop = nnet2.DropoutComponent()
    assert "0.5" in drop.Info()
    assert nnet2.AdditiveNoiseComponent().Info() == \
        nnet2.AdditiveNoiseComponent(0, 1.0).Info()


@pytest.mark.parametrize("name,binary", [
    ("init.mdl", True), ("trained.mdl", True),
    ("init.mdl.txt", False), ("trained.mdl.txt", False)])
def test_toolkit_models_components_read_and_write_the_same_bytes(
        tmp_path, name, binary):
    import os
    from conftest import DATA_DIR
    path = os.path.join(DATA_DIR, "nnet2", name)
    with open(path, "rb") as f:
        data = f.read()
    start = data.index(b"<Components>") + len(b"<Components>")
    start += 1 if binary else 0  # the token's blank
    end = data.index(b"</Components>")
    inp = util.Input()
    inp.Open("%s:%d" % (path, start), True)
    comps = [nnet2.Component.ReadNew(inp.Stream(), binary) for _ in range(5)]
    inp.Close()
    assert [type(c).__name__ for c in comps] == [
        "SpliceComponent", "AffineComponentPreconditionedOnline",
        "TanhComponent", "AffineComponentPreconditionedOnline",
        "SoftmaxComponent"]
    # Each writes the bytes it was read from (text: up to the blanks and
    # line ends the network puts between components).
    rest = data[start:end]
    for i, c in enumerate(comps):
        written = component_bytes(c, tmp_path / ("c%d" % i), binary)
        if binary:
            written = written[2:]  # the binary header
        else:
            rest = rest.lstrip()
        assert rest[:len(written)] == written, type(c).__name__
        rest = rest[len(written):]
    assert rest.strip() == b""


def test_no_conduit_member_and_none_refusals():
    for cls in (nnet2.Component, nnet2.AffineComponent, nnet2.ChunkInfo,
                nnet2.SoftmaxComponent):
        assert not hasattr(cls, "_pybind11_conduit_v1_")
    soft = nnet2.SoftmaxComponent(3)
    ac = affine(np.ones((3, 2)), np.zeros(3))
    with pytest.raises(TypeError):
        soft.MixUp(6, 0.5, 0.0, 0.0, ac, None)


def test_permute_init_from_a_dimension_draws_a_permutation():
    p = nnet2.PermuteComponent()
    p.Init(6)
    x = np.arange(6, dtype=np.float32)[None, :] + np.zeros((2, 1))
    y = forward(p, x)
    assert sorted(y[0]) == list(range(6)) and np.array_equal(y[0], y[1])


def test_read_reports_unexpected_tokens(tmp_path):
    good = nnet2.SigmoidComponent(3)
    text = component_bytes(good, tmp_path / "s", False)
    (tmp_path / "t").write_bytes(text.replace(b"</SigmoidComponent>",
                                              b"</TanhComponent>"))
    with pytest.raises(util.KaldiFatalError, match="Expected token"):
        read_new(tmp_path / "t", False)
