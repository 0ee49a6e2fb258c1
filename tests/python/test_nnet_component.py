import gc
import weakref

import pytest

from _zemba import nnet, util

from nnet_helpers import cu, cu_zeros, to_np


def test_component_types():
    C = nnet.Component
    assert int(C.kSoftmax) == 513 and C.kSoftmax == 513
    assert C.kSoftmax == C.ComponentType.kSoftmax
    assert int(C.kTranform) == 1024
    assert C.ComponentType(2050) == C.kSimpleSentenceAveragingComponent
    assert len(C.ComponentType.__members__) == 33
    assert C.TypeToMarker(C.kLstmProjected) == "<LstmProjected>"
    assert C.MarkerToType("<affinetransform>") == C.kAffineTransform
    with pytest.raises(RuntimeError, match="Unknown type : 256"):
        C.TypeToMarker(C.kUpdatableComponent)
    with pytest.raises(TypeError):
        C.TypeToMarker(513)


def test_bases():
    c = nnet.Component(3, 4)
    assert (c.InputDim(), c.OutputDim()) == (3, 4)
    assert not c.IsUpdatable() and not c.IsMultistream()
    for name in ("Copy", "GetType", "Info", "InfoGradient"):
        with pytest.raises(RuntimeError,
                           match=r'pure virtual function "Component::%s"' % name):
            getattr(c, name)()
    u = nnet.UpdatableComponent(3, 4)
    assert u.IsUpdatable() and not u.IsMultistream()
    opts = u.GetTrainOptions()
    assert opts.learn_rate == pytest.approx(0.008) and opts.momentum == 0.0
    opts.learn_rate = 1.0
    assert u.GetTrainOptions().learn_rate == pytest.approx(0.008)
    with pytest.raises(RuntimeError, match="UpdatableComponent::NumParams"):
        u.NumParams()
    ms = nnet.MultistreamComponent(3, 4)
    assert ms.IsMultistream() and ms.NumStreams() == 1
    ms.SetSeqLengths([5, 7, 9])
    assert ms.NumStreams() == 3
    ms.SetSeqLengths([])
    assert ms.NumStreams() == 1
    ms.ResetStreams([1, 0])
    with pytest.raises(TypeError):
        ms.ResetStreams(stream_reset_flag=[1])
    with pytest.raises(TypeError):
        nnet.Component(1.5, 2)
    assert isinstance(nnet.AffineTransform(2, 3), nnet.Component)


def test_init_read_write_give_the_registered_class(tmp_path):
    s = nnet.Component.Init("<Sigmoid> <InputDim> 3 <OutputDim> 3\n")
    assert type(s) is nnet.Sigmoid
    a = nnet.Component.Init(
        "<AffineTransform> <InputDim> 2 <OutputDim> 3 <ParamStddev> 0.5\n")
    assert type(a) is nnet.AffineTransform and type(a.Copy()) is nnet.AffineTransform
    with pytest.raises(RuntimeError, match="Unknown token <Typo>"):
        nnet.Component.Init("<AffineTransform> <InputDim> 3 <OutputDim> 3 <Typo> 1\n")
    for binary in (True, False):
        path = str(tmp_path / ("c%d" % binary))
        out = util.Output(path, binary)
        a.Write(out.Stream(), binary)
        s.Write(out.Stream(), binary)
        out.Close()
        inp = util.Input()
        assert inp.Open(path, True) == [True, binary]
        b = nnet.Component.Read(inp.Stream(), binary)
        t = nnet.Component.Read(inp.Stream(), binary)
        assert type(b) is nnet.AffineTransform and type(t) is nnet.Sigmoid
        assert nnet.Component.Read(inp.Stream(), binary) is None
        assert to_np(b.GetLinearity()) == pytest.approx(to_np(a.GetLinearity()))


class Doubler(nnet.Component):
    def Copy(self):
        return Doubler(self.InputDim(), self.OutputDim())

    def GetType(self):
        return nnet.Component.kSigmoid

    def Info(self):
        return "doubler"

    def InfoGradient(self):
        return nnet.Component.InfoGradient(self)

    def PropagateFnc(self, in_, out):
        out.Set(2.0)

    def BackpropagateFnc(self, in_, out, out_diff, in_diff):
        in_diff.Set(1.0)


def test_python_overrides_are_reached_through_the_toolkit():
    d = Doubler(2, 2)
    # The base's bound method runs the virtual operation, which finds the
    # Python override.
    assert nnet.Component.Info(d) == "doubler"
    assert nnet.Component.GetType(d) == nnet.Component.kSigmoid
    copy = nnet.Component.Copy(d)
    assert copy.Info() == "doubler" and copy.InputDim() == 2
    # An override calling the base's method on itself does not recurse.
    with pytest.raises(RuntimeError, match='"Component::InfoGradient"'):
        d.InfoGradient()
    # Fixed answers stay the toolkit's.
    assert nnet.Component.IsUpdatable(d) is False


class BadType(nnet.Component):
    def GetType(self):
        return 513


class NoneCopy(nnet.Component):
    def Copy(self):
        return None


class SelfCopy(nnet.Component):
    def Copy(self):
        return self


def test_override_results_are_checked():
    with pytest.raises(RuntimeError, match="Unable to cast"):
        nnet.Component.GetType(BadType(1, 1))
    with pytest.raises(util.KaldiFatalError, match="returned None"):
        nnet.Component.Copy(NoneCopy(1, 1))
    with pytest.raises(util.KaldiFatalError, match="itself"):
        nnet.Component.Copy(SelfCopy(1, 1))


class Params(nnet.UpdatableComponent):
    def Copy(self):
        return Params(self.InputDim(), self.OutputDim())

    def NumParams(self):
        return 7


def test_updatable_overrides_of_both_levels_are_found():
    p = Params(2, 3)
    assert nnet.UpdatableComponent.NumParams(p) == 7
    assert nnet.Component.Copy(p).NumParams() == 7
    assert nnet.UpdatableComponent.IsUpdatable(p) is True


class Tracked(nnet.Component):
    copies = []

    def Copy(self):
        c = Tracked(self.InputDim(), self.OutputDim())
        Tracked.copies.append(weakref.ref(c))
        return c

    def Info(self):
        return "tracked"


def test_handle_of_a_python_copy_keeps_it_alive_until_dropped():
    Tracked.copies = []
    h = nnet.Component.Copy(Tracked(2, 2))
    gc.collect()
    assert Tracked.copies[0]() is not None
    assert h.Info() == "tracked"
    # A copy of the handle is a new copy made by the Python method.
    h2 = h.Copy()
    assert len(Tracked.copies) == 2 and h2.Info() == "tracked"
    del h, h2
    gc.collect()
    assert all(ref() is None for ref in Tracked.copies)
