"""Shared pieces of the nnet2 component tests: layouts, one-call forward and
backward passes, and the component bytes a stream receives."""
import inspect

import numpy as np

from _zemba import cudamatrix, nnet2, util

from nnet_helpers import cu, to_np, vec


def layout(dim, rows, chunks=1):
    """`chunks` contiguous chunks of rows // chunks frames, offsets from 0."""
    return nnet2.ChunkInfo(dim, chunks, 0, rows // chunks - 1)


def bound(comp, name):
    """The binding `name` of comp's class, or the base's binding when a
    Python subclass defines it (the toolkit then reaches the override)."""
    if inspect.isfunction(getattr(type(comp), name)):
        base = nnet2.UpdatableComponent if isinstance(
            comp, nnet2.UpdatableComponent) else nnet2.Component
        return lambda *args: getattr(base, name)(comp, *args)
    return getattr(comp, name)


def forward(comp, x, in_info=None, out_info=None):
    """Propagates the float rows `x` through `comp`; returns numpy."""
    x = np.asarray(x, dtype=np.float32)
    in_info = in_info or layout(comp.InputDim(), x.shape[0])
    out_info = out_info or layout(comp.OutputDim(), x.shape[0])
    out = cudamatrix.FloatCuMatrix()
    bound(comp, "Propagate")(in_info, out_info, cu(x), out)
    return to_np(out)


def backward(comp, x, out_deriv, to_update=None):
    """Backprop of `out_deriv` (numpy) at input `x`; returns the input
    derivative as numpy."""
    x = np.asarray(x, dtype=np.float32)
    rows = x.shape[0]
    in_info = layout(comp.InputDim(), rows)
    out_info = layout(comp.OutputDim(), rows)
    cx = cu(x)
    out = cudamatrix.FloatCuMatrix()
    bound(comp, "Propagate")(in_info, out_info, cx, out)
    in_deriv = cudamatrix.FloatCuMatrix()
    bound(comp, "Backprop")(in_info, out_info, cx, out, cu(out_deriv),
                            to_update, in_deriv)
    return to_np(in_deriv)


def component_bytes(comp, path, binary):
    """What Write of `comp` puts into a fresh file (binary header included)."""
    out = util.Output(str(path), binary)
    comp.Write(out.Stream(), binary)
    out.Close()
    with open(str(path), "rb") as f:
        return f.read()


def read_into(comp, path, binary):
    """Reads the file written by component_bytes into `comp`."""
    inp = util.Input()
    assert inp.Open(str(path), True) == [True, binary]
    comp.Read(inp.Stream(), binary)
    inp.Close()
    return comp


def read_new(path, binary):
    inp = util.Input()
    assert inp.Open(str(path), True) == [True, binary]
    comp = nnet2.Component.ReadNew(inp.Stream(), binary)
    inp.Close()
    return comp


def params_of(comp):
    """The parameters of an updatable component, Vectorize'd, as numpy."""
    v = vec(np.zeros(comp.GetParameterDim()))
    comp.Vectorize(v)
    return v.numpy().astype(np.float64)
