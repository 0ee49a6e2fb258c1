"""LatticeIncrementalOnlineDecoder from Python: its constructors, its
surface apart from LatticeIncrementalDecoder, its iterator class and the
tokens and calls its traceback refuses (decoding it is the online2
decoders' work; the traceback itself is tested in the toolkit layer)."""
import ctypes
import gc

import pytest

import decoder_data as dd
from _zemba import decoder, lat, util

KaldiFatalError = util.KaldiFatalError
D = decoder.LatticeIncrementalOnlineDecoder


def config():
    c = decoder.LatticeIncrementalDecoderConfig()
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def test_surface_and_constructors():
    assert not issubclass(D, decoder.LatticeIncrementalDecoder)
    assert not hasattr(D, "AdvanceDecoding")
    tm = dd.transition_model()
    a = D(dd.const_graph(), tm, config())
    b = D(config(), dd.vector_graph(), tm)
    c = D(fst=dd.const_graph(), trans_model=tm, config=config())
    gc.collect()
    for d in (a, b, c):
        for call in (lambda: d.BestPathEnd(True), d.GetBestPath):
            with pytest.raises(KaldiFatalError, match="no frames"):
                call()
    for bad in [lambda: D(None, tm, config()), lambda: D(config(), None, tm),
                lambda: D(dd.const_graph(), None, config())]:
        with pytest.raises(TypeError):
            bad()


def test_iterator_and_traceback_arguments():
    it = D.BestPathIterator(None, -1)
    assert it.Done() and it.tok is None and it.frame == -1
    assert (D.BestPathIterator
            is not decoder.LatticeFasterOnlineDecoder.BestPathIterator)
    d = D(dd.const_graph(), dd.transition_model(), config())
    arc = lat.LatticeArc()
    with pytest.raises(KaldiFatalError, match="finished"):
        d.TraceBackBestPath(iter=it, final_arccost=arc)
    with pytest.raises(TypeError):
        d.TraceBackBestPath(iter=it, arc=arc)
    other = decoder.LatticeFasterOnlineDecoder.BestPathIterator(None, 0)
    with pytest.raises(TypeError):
        d.TraceBackBestPath(other, arc)
    with pytest.raises(TypeError):
        D.BestPathIterator(5, 0)
    # A forged token is refused without being read.
    buf = ctypes.create_string_buffer(64)
    forged = ctypes.pythonapi.PyCapsule_New
    forged.restype = ctypes.py_object
    forged.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    it = D.BestPathIterator(forged(ctypes.addressof(buf), None, None), 3)
    with pytest.raises(KaldiFatalError, match="not a current token"):
        d.TraceBackBestPath(it, arc)
