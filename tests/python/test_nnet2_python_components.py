"""The overridable nnet2 bases: what Python subclasses receive, what the
toolkit takes back, the pure-virtual errors, and the life of a Python
component that the toolkit holds."""
import gc
import weakref

import numpy as np
import pytest

from _zemba import cudamatrix, nnet, nnet2, util

from nnet2_helpers import component_bytes, forward, layout, read_into
from nnet_helpers import cu, to_np, vec

PURE = 'Tried to call pure virtual function "%s"'


def info(dim=3, rows=4):
    return layout(dim, rows)


def test_component_base_defaults():
    c = nnet2.Component()
    assert c.Index() == -1
    c.SetIndex(3)
    assert c.Index() == 3
    assert c.Context() == [0]
    assert c.BackpropNeedsInput() is True and c.BackpropNeedsOutput() is True
    c.__init__()  # a second __init__ does nothing
    assert c.Index() == 3


@pytest.mark.parametrize("make,call,name", [
    (nnet2.Component, lambda c: c.Type(), "Component::Type"),
    (nnet2.Component, lambda c: c.InputDim(), "Component::InputDim"),
    (nnet2.Component, lambda c: c.OutputDim(), "Component::OutputDim"),
    (nnet2.Component, lambda c: c.InitFromString("dim=3"),
     "Component::InitFromString"),
    (nnet2.Component, lambda c: c.Copy(), "Component::Copy"),
    (nnet2.Component,
     lambda c: c.Propagate(info(), info(), cu(np.ones((4, 3))),
                           cudamatrix.FloatCuMatrix()),
     "Component::Propagate"),
    (nnet2.Component,
     lambda c: c.Backprop(info(), info(), cu(np.ones((4, 3))),
                          cu(np.ones((4, 3))), cu(np.ones((4, 3))), None,
                          cudamatrix.FloatCuMatrix()),
     "Component::Backprop"),
    (nnet2.UpdatableComponent, lambda c: c.SetZero(True),
     "UpdatableComponent::SetZero"),
    (nnet2.UpdatableComponent, lambda c: c.DotProduct(c),
     "UpdatableComponent::DotProduct"),
    (nnet2.UpdatableComponent, lambda c: c.PerturbParams(0.1),
     "UpdatableComponent::PerturbParams"),
    (nnet2.UpdatableComponent, lambda c: c.Scale(0.5),
     "UpdatableComponent::Scale"),
    (nnet2.UpdatableComponent, lambda c: c.Add(0.5, c),
     "UpdatableComponent::Add"),
    (nnet2.UpdatableComponent, lambda c: c.Type(), "Component::Type"),
    (lambda: nnet2.NonlinearComponent(7), lambda c: c.InputDim(),
     "Component::InputDim"),
    (lambda: nnet2.NonlinearComponent(7), lambda c: c.OutputDim(),
     "Component::OutputDim"),
    (lambda: nnet2.NonlinearComponent(7), lambda c: c.InitFromString("dim=3"),
     "Component::InitFromString"),
])
def test_missing_overrides_raise_pure_virtual(make, call, name):
    with pytest.raises(RuntimeError) as e:
        call(make())
    assert str(e.value) == PURE % name
    assert type(e.value) is RuntimeError


def test_updatable_and_nonlinear_base_state():
    u = nnet2.UpdatableComponent()
    assert u.LearningRate() == 0.0010000000474974513
    assert nnet2.UpdatableComponent(0.5).LearningRate() == 0.5
    u.SetLearningRate(0.25)
    assert u.LearningRate() == 0.25
    u.Init(0.125)
    assert u.LearningRate() == 0.125
    assert u.GetParameterDim() == 0
    v = vec([1.0, 2.0])
    u.Vectorize(v)
    u.UnVectorize(v)
    assert list(v.numpy()) == [1.0, 2.0]
    n = nnet2.NonlinearComponent(7)
    assert n.Count() == 0.0
    n.SetDim(9)  # sizes the statistics
    assert n.ValueSum().Dim() == 9 and n.DerivSum().Dim() == 9
    n.Init(4)
    assert n.Count() == 0.0
    with pytest.raises(TypeError):
        nnet2.UpdatableComponent().Add(1.0, nnet2.NonlinearComponent(3))


def test_foreign_init_raises_type_error():
    for base, cls in ((nnet2.Component, nnet2.MaxoutComponent),
                      (nnet2.UpdatableComponent, nnet2.AffineComponent),
                      (nnet2.NonlinearComponent, nnet2.SigmoidComponent),
                      (nnet2.AffineComponent,
                       nnet2.AffineComponentPreconditioned),
                      (nnet2.BlockAffineComponent,
                       nnet2.BlockAffineComponentPreconditioned)):
        obj = cls.__new__(cls)
        with pytest.raises(TypeError, match="cannot initialise"):
            base.__init__(obj)
        with pytest.raises(TypeError):
            obj.Type()  # still without a value
    with pytest.raises(TypeError,
                       match="^_zemba.nnet2.RandomComponent: No constructor "
                             "defined!$"):
        nnet2.RandomComponent()

    class Noise(nnet2.RandomComponent):
        def __init__(self):
            nnet2.Component.__init__(self)

    with pytest.raises(TypeError, match="cannot initialise"):
        Noise()
    # The docstring and name stay those of the constructors.
    assert nnet2.UpdatableComponent.__init__.__name__ == "__init__"
    assert "learning_rate: float" in nnet2.UpdatableComponent.__init__.__doc__


def test_subclass_constructors():
    class Rated(nnet2.UpdatableComponent):
        def __init__(self):
            super().__init__(0.5)

    assert Rated().LearningRate() == 0.5

    class MyAffine(nnet2.AffineComponent):
        def InputDim(self):
            return 99

    a = MyAffine()
    assert nnet2.Component.InputDim(a) == 0  # the toolkit's own
    assert type(a.Copy()) is nnet2.AffineComponent


class Recorder(nnet2.UpdatableComponent):
    """Records what the toolkit hands over."""

    def __init__(self):
        super().__init__()
        self.calls = []
        self.kept = []

    def Type(self):
        return "Recorder"

    def InputDim(self):
        return 3

    def OutputDim(self):
        return 3

    def Scale(self, scale):
        self.calls.append(("Scale", scale))

    def DotProduct(self, other):
        self.calls.append(("DotProduct", other))
        return 3

    def Propagate(self, in_info, out_info, in_, out):
        self.calls.append(("Propagate", in_info, out_info, in_, out))
        self.kept.append(in_)
        in_info.MakeOffsetsContiguous()
        out.Set(2.0)

    def Backprop(self, *args):
        self.calls.append(("Backprop",) + args)
        args[-1].Set(1.0)

    def InitFromString(self, args):
        self.calls.append(("InitFromString", args))


def test_overrides_receive_the_toolkit_arguments():
    r = Recorder()
    assert nnet2.Component.Type(r) == "Recorder"
    assert nnet2.Component.InputDim(r) == 3
    nnet2.UpdatableComponent.Scale(r, 0.5)
    assert r.calls[-1] == ("Scale", 0.5)
    assert nnet2.UpdatableComponent.DotProduct(r, r) == 3.0
    assert r.calls[-1][1] is r  # the partner's own Python object
    nnet2.Component.InitFromString(r, "a=1 b=2")
    assert r.calls[-1] == ("InitFromString", "a=1 b=2")
    listed = nnet2.ChunkInfo(3, 1, [0, 2, 3, 5])
    out = cudamatrix.FloatCuMatrix()
    x = cu(np.ones((4, 3)))
    nnet2.Component.Propagate(r, listed, listed, x, out)
    name, in_info, out_info, in_, out_ = r.calls[-1]
    assert type(in_info) is nnet2.ChunkInfo and in_info is not listed
    assert listed.NumRows() == 4  # the override changed a copy
    assert (out.NumRows(), out.NumCols()) == (4, 3) and out[3, 2] == 2.0
    assert isinstance(out_, cudamatrix.FloatCuMatrixBase)
    # Matrices handed over are valid for the call only.
    with pytest.raises(TypeError):
        r.kept[0].NumRows()
    deriv = cudamatrix.FloatCuMatrix(4, 3)
    nnet2.Component.Backprop(r, listed, listed, x, out, x, None, deriv)
    args = r.calls[-1][1:]
    assert len(args) == 7 and args[5] is None
    assert deriv[0, 0] == 1.0
    nnet2.Component.Backprop(r, listed, listed, x, out, x, r, deriv)
    assert r.calls[-1][6] is r
    with pytest.raises(RuntimeError, match=PURE % "UpdatableComponent::SetZero"):
        nnet2.UpdatableComponent.SetZero(r, True)


class SelfTyped(nnet2.Component):
    def Type(self):
        return nnet2.Component.Type(self)


class BadResults(nnet2.Component):
    def Type(self):
        return 5

    def InputDim(self):
        return "three"

    def Copy(self):
        return cudamatrix.FloatCuMatrix()


class Raising(nnet2.Component):
    error = ValueError("from the override")

    def Propagate(self, *args):
        raise Raising.error

    def OutputDim(self):
        raise KeyError("dim")


def test_override_results_and_errors():
    with pytest.raises(RuntimeError, match=PURE % "Component::Type"):
        SelfTyped().Type()
    b = BadResults()
    for call in (nnet2.Component.Type, nnet2.Component.InputDim,
                 nnet2.Component.Copy):
        with pytest.raises(RuntimeError, match="^Unable to cast Python instance"):
            call(b)
    with pytest.raises(ValueError) as e:
        nnet2.Component.Propagate(Raising(), info(), info(),
                                  cu(np.ones((4, 3))),
                                  cudamatrix.FloatCuMatrix())
    assert e.value is Raising.error
    with pytest.raises(KeyError):
        nnet2.Component.OutputDim(Raising())


class Copies(nnet2.Component):
    made = []

    def __init__(self, tag):
        super().__init__()
        self.tag = tag

    def Type(self):
        return "Copies"

    def Copy(self):
        c = Copies(self.tag + 1)
        Copies.made.append(weakref.ref(c))
        return c


class NoneCopy(nnet2.Component):
    def Copy(self):
        return None


class SelfCopy(nnet2.Component):
    def Copy(self):
        return self


def test_copy_crossing_into_the_toolkit():
    Copies.made = []
    original = Copies(0)
    copy = nnet2.Component.Copy(original)
    # The toolkit took the component and gave back the very Python object.
    assert type(copy) is Copies and copy.tag == 1
    assert Copies.made[0]() is copy
    assert copy.Copy().tag == 2
    del copy
    gc.collect()
    assert all(ref() is None for ref in Copies.made)
    with pytest.raises(util.KaldiFatalError, match="returned None"):
        nnet2.Component.Copy(NoneCopy())
    with pytest.raises(util.KaldiFatalError, match="itself"):
        nnet2.Component.Copy(SelfCopy())


def test_toolkit_components_refuse_python_partners():
    a = nnet2.AffineComponent(cu(np.ones((3, 3))), cudamatrix.FloatCuVector(vec(np.zeros(3))), 0.1)
    r = Recorder()
    with pytest.raises(util.KaldiFatalError):
        a.DotProduct(r)
    with pytest.raises(util.KaldiFatalError):
        a.Add(1.0, r)
    x = cu(np.ones((4, 3)))
    out = cudamatrix.FloatCuMatrix()
    a.Propagate(info(), info(), x, out)
    with pytest.raises(util.KaldiFatalError, match="component to update"):
        a.Backprop(info(), info(), x, out, x, r, cudamatrix.FloatCuMatrix())


class Wrapped(nnet2.NonlinearComponent):
    """A nonlinearity whose I/O is a toolkit sigmoid's."""

    def __init__(self, dim):
        super().__init__(dim)
        self.inner = nnet2.SigmoidComponent(dim)

    def Type(self):
        return "SigmoidComponent"

    def InputDim(self):
        return self.inner.InputDim()

    def OutputDim(self):
        return self.inner.OutputDim()

    def InitFromString(self, args):
        self.inner.InitFromString(args)

    def Read(self, is_, binary):
        self.inner.Read(is_, binary)

    def Write(self, os, binary):
        self.inner.Write(os, binary)


def test_read_and_write_overrides(tmp_path):
    w = Wrapped(4)
    for binary in (True, False):
        assert component_bytes(w, tmp_path / "w", binary) == component_bytes(
            nnet2.SigmoidComponent(4), tmp_path / "s", binary)
        other = Wrapped(1)
        read_into(other, tmp_path / "w", binary)
        assert other.InputDim() == 4
    w.InitFromString("dim=6")
    assert nnet2.Component.OutputDim(w) == 6
    # The base binding of a nonlinearity's dimension runs the override.
    assert nnet2.NonlinearComponent.InputDim(w) == 6


class PyLinear(nnet2.UpdatableComponent):
    """out = in W^T, with W held in numpy; the products run in toolkit
    components."""

    def __init__(self, w):
        super().__init__(1.0)
        self.w = np.array(w, dtype=np.float64)
        self.is_gradient = False

    def Type(self):
        return "PyLinear"

    def InputDim(self):
        return self.w.shape[1]

    def OutputDim(self):
        return self.w.shape[0]

    def Copy(self):
        c = PyLinear(self.w)
        c.is_gradient = self.is_gradient
        c.SetLearningRate(self.LearningRate())
        return c

    def Propagate(self, in_info, out_info, in_, out):
        lt = nnet.LinearTransform(self.InputDim(), self.OutputDim())
        lt.SetLinearity(cu(self.w))
        lt.PropagateFnc(in_, out)

    def Backprop(self, in_info, out_info, in_value, out_value, out_deriv,
                 to_update, in_deriv):
        fixed = nnet2.FixedLinearComponent()
        fixed.Init(cu(self.w))
        fixed.Backprop(in_info, out_info, in_value, out_value, out_deriv, None,
                       in_deriv)
        if to_update is not None:
            grad = to_np(out_deriv).T @ to_np(in_value)
            to_update.w += to_update.LearningRate() * grad

    def SetZero(self, treat_as_gradient):
        self.w[:] = 0
        if treat_as_gradient:
            self.SetLearningRate(1.0)
            self.is_gradient = True

    def DotProduct(self, other):
        return float((self.w * other.w).sum())

    def PerturbParams(self, stddev):
        self.w += np.random.default_rng(7).standard_normal(self.w.shape) * stddev

    def Scale(self, scale):
        self.w *= scale

    def Add(self, alpha, other):
        self.w += alpha * other.w


def test_python_linear_component_forward():
    w = np.random.default_rng(3).standard_normal((2, 5))
    p = PyLinear(w)
    x = np.random.default_rng(4).standard_normal((6, 5))
    np.testing.assert_allclose(forward(p, x), x @ w.T, rtol=1e-5, atol=1e-5)
