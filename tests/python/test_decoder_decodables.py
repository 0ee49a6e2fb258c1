"""The matrix decodables, the decodable sums, the offset matrix decodable
and the lattice-faster online decoder's traceback handles."""
import ctypes
import gc

import numpy as np
import pytest

from _zemba import decoder, itf, lat, matrix, util

import decoder_data as dd

KaldiFatalError = util.KaldiFatalError


def utterance(i=0):
    return dd.loglikes()[i][1]


def test_matrix_scaled_mapped():
    tm, m = dd.transition_model(), utterance()
    d = decoder.DecodableMatrixScaledMapped(tm, m, 0.5)
    assert isinstance(d, itf.DecodableInterface)
    tid = 5
    pdf = tm.TransitionIdToPdf(tid)
    assert d.LogLikelihood(3, tid) == pytest.approx(0.5 * m[3, pdf], rel=1e-6)
    assert d.NumFramesReady() == m.NumRows()
    assert d.IsLastFrame(m.NumRows() - 1) and not d.IsLastFrame(0)
    assert d.NumIndices() == tm.NumTransitionIds()
    m[3, pdf] = 4.0  # seen by later calls
    assert d.LogLikelihood(3, tid) == 2.0
    for frame, index in [(m.NumRows(), tid), (-1, tid), (0, 0),
                         (0, tm.NumTransitionIds() + 1)]:
        with pytest.raises(KaldiFatalError):
            d.LogLikelihood(frame, index)
    with pytest.raises(KaldiFatalError):
        d.IsLastFrame(m.NumRows())
    with pytest.raises(KaldiFatalError) as info:
        decoder.DecodableMatrixScaledMapped(tm, matrix.FloatMatrix(3, 4), 1.0)
    assert str(info.value).endswith(
        "DecodableMatrixScaledMapped: mismatch, matrix has 4 cols but "
        "transition-model has 67 pdf-ids.")


def test_matrix_mapped_with_offset():
    tm, m = dd.transition_model(), utterance()
    rows = matrix.FloatMatrix(m.Range(50, 20, 0, m.NumCols()))
    a, b = decoder.DecodableMatrixMapped(tm, rows), \
        decoder.DecodableMatrixMapped(tm, rows, 0)
    assert a.NumFramesReady() == b.NumFramesReady() == 20
    assert a.LogLikelihood(4, 7) == b.LogLikelihood(4, 7)
    d = decoder.DecodableMatrixMapped(tm, rows, frame_offset=50)
    assert d.NumFramesReady() == 70
    pdf = tm.TransitionIdToPdf(7)
    assert d.LogLikelihood(55, 7) == m[55, pdf]
    for frame in [49, 70]:
        with pytest.raises(KaldiFatalError):
            d.LogLikelihood(frame, 7)
    with pytest.raises(KaldiFatalError):
        decoder.DecodableMatrixMapped(tm, matrix.FloatMatrix(3, 4))
    with pytest.raises(TypeError):  # a view is not an owning matrix
        decoder.DecodableMatrixMapped(tm, m.Range(0, 2, 0, m.NumCols()))
    with pytest.raises(TypeError):
        decoder.DecodableMatrixMapped(tm, matrix.DoubleMatrix(2, 67))


def test_matrix_scaled():
    m = utterance()
    d = decoder.DecodableMatrixScaled(m, 0.5)
    assert d.LogLikelihood(0, 1) == pytest.approx(0.5 * m[0, 0], rel=1e-6)
    assert d.NumIndices() == m.NumCols() and d.NumFramesReady() == m.NumRows()
    with pytest.raises(KaldiFatalError) as info:
        d.LogLikelihood(0, 0)
    assert str(info.value).endswith(
        "Invalid (frame, index - 1) = (0, -1) for matrix of size %d x 67"
        % m.NumRows())


def test_mapped_renumbers_another_decodable():
    tm, m = dd.transition_model(), utterance()
    inner = decoder.DecodableMatrixScaledMapped(tm, m, 1.0)
    d = decoder.DecodableMapped([0, 5, 3], inner)
    assert d.NumIndices() == 2
    assert d.LogLikelihood(2, 1) == inner.LogLikelihood(2, 5)
    assert d.IsLastFrame(m.NumRows() - 1)
    with pytest.raises(KaldiFatalError):
        d.LogLikelihood(2, 3)
    with pytest.raises(KaldiFatalError,
                       match="NumFramesReady\\(\\) not implemented"):
        d.NumFramesReady()
    with pytest.raises(TypeError):
        decoder.DecodableMapped([0, 1], None)


def test_decodables_keep_their_inputs_alive():
    tm = dd.transition_model()
    m = utterance()
    want = decoder.DecodableMatrixScaledMapped(tm, m, 0.5).LogLikelihood(1, 9)
    made = [decoder.DecodableMatrixScaledMapped(tm, matrix.FloatMatrix(m), 0.5),
            decoder.DecodableMatrixMapped(tm, matrix.FloatMatrix(m)),
            decoder.DecodableMatrixScaled(matrix.FloatMatrix(m), 0.5),
            decoder.DecodableMapped(
                list(range(tm.NumTransitionIds() + 1)),
                decoder.DecodableMatrixScaledMapped(
                    tm, matrix.FloatMatrix(m), 0.5))]
    sums = [decoder.DecodableSum(
                decoder.DecodableMatrixScaledMapped(tm, matrix.FloatMatrix(m),
                                                    0.25), 1.0,
                decoder.DecodableMatrixScaledMapped(tm, matrix.FloatMatrix(m),
                                                    0.25), 1.0),
            decoder.DecodableSum(
                [(decoder.DecodableMatrixScaledMapped(
                    tm, matrix.FloatMatrix(m), 0.5), 1.0)])]
    gc.collect()
    assert made[0].LogLikelihood(1, 9) == want
    assert made[1].LogLikelihood(1, 9) == pytest.approx(2 * want)
    assert made[3].LogLikelihood(1, 9) == want
    for s in sums:
        assert s.LogLikelihood(1, 9) == pytest.approx(want, rel=1e-6)


def test_sums():
    tm, m = dd.transition_model(), utterance()
    a = decoder.DecodableMatrixScaledMapped(tm, m, 1.0)
    b = decoder.DecodableMatrixScaledMapped(tm, m, 0.1)
    pairs = [(a, 0.5), [b, 2.0]]
    s = decoder.DecodableSum(a, 0.5, b, 2.0)
    s_list = decoder.DecodableSum(pairs)
    pairs.clear()  # the sum holds its members itself
    gc.collect()
    scaled = decoder.DecodableSumScaled(a, 0.5, b, 2.0, 0.1)
    scaled_list = decoder.DecodableSumScaled([(a, 0.5), (b, 2.0)], 0.1)
    assert isinstance(scaled, decoder.DecodableSum)
    a32 = np.float32(a.LogLikelihood(4, 11))
    b32 = np.float32(b.LogLikelihood(4, 11))
    want = np.float32(np.float32(0.0) + a32 * np.float32(0.5)) + \
        b32 * np.float32(2.0)
    assert s.LogLikelihood(4, 11) == float(want)
    assert s_list.LogLikelihood(4, 11) == float(want)
    assert scaled.LogLikelihood(4, 11) == float(np.float32(0.1) * want)
    assert scaled_list.LogLikelihood(4, 11) == scaled.LogLikelihood(4, 11)
    one = decoder.DecodableSum([(a, 1.0)])
    assert one.LogLikelihood(4, 11) == a.LogLikelihood(4, 11)
    assert one.NumIndices() == a.NumIndices()
    assert one.IsLastFrame(m.NumRows() - 1)
    with pytest.raises(KaldiFatalError, match="not implemented"):
        s.NumFramesReady()
    with pytest.raises(KaldiFatalError, match="empty"):
        decoder.DecodableSum([])
    plain = decoder.DecodableMatrixScaled(m, 1.0)
    with pytest.raises(KaldiFatalError, match="indices"):
        decoder.DecodableSum(a, 1.0, plain, 1.0)
    with pytest.raises(KaldiFatalError, match="indices"):
        decoder.DecodableSumScaled([(a, 1.0), (plain, 1.0)], 2.0)
    for bad in [[(None, 1.0)], [(a,)], [(a, 1.0, 2.0)], "ab", [(m, 1.0)]]:
        with pytest.raises(TypeError):
            decoder.DecodableSum(bad)
    with pytest.raises(TypeError):
        decoder.DecodableSum(a, 1.0, None, 1.0)
    # A member that runs out of frames raises through its own check.
    with pytest.raises(KaldiFatalError):
        s.LogLikelihood(m.NumRows(), 11)


def test_offset_matrix_holds_only_its_frames():
    tm, m = dd.transition_model(), utterance()
    tid = 7
    pdf = tm.TransitionIdToPdf(tid)
    d = decoder.DecodableMatrixMappedOffset(tm)
    assert (d.FirstAvailableFrame(), d.NumFramesReady()) == (0, 0)
    assert d.IsLastFrame(-1) is False
    with pytest.raises(KaldiFatalError):
        d.LogLikelihood(0, tid)
    a = matrix.FloatMatrix(m.Range(0, 10, 0, m.NumCols()))
    b = matrix.FloatMatrix(m.Range(10, 10, 0, m.NumCols()))
    d.AcceptLoglikes(a, 0)
    assert (d.FirstAvailableFrame(), d.NumFramesReady()) == (0, 10)
    assert d.IsLastFrame(9) is False
    d.AcceptLoglikes(b, 4)
    assert (d.FirstAvailableFrame(), d.NumFramesReady()) == (4, 20)
    assert d.LogLikelihood(4, tid) == m[4, pdf]
    assert d.LogLikelihood(19, tid) == m[19, pdf]
    for frame in [3, 20]:
        with pytest.raises(KaldiFatalError):
            d.LogLikelihood(frame, tid)
    c = matrix.FloatMatrix(m.Range(20, 2, 0, m.NumCols()))
    for discard in [17, -1]:
        with pytest.raises(KaldiFatalError):
            d.AcceptLoglikes(c, discard)
    with pytest.raises(KaldiFatalError):
        d.AcceptLoglikes(matrix.FloatMatrix(2, 3), 0)
    with pytest.raises(TypeError):
        d.AcceptLoglikes(None, 0)
    assert d.NumFramesReady() == 20
    d.InputIsFinished()
    assert d.IsLastFrame(19) and not d.IsLastFrame(18)
    empty = decoder.DecodableMatrixMappedOffset(tm)
    empty.InputIsFinished()
    assert empty.IsLastFrame(-1) is True


def test_offset_matrix_refuses_storage_that_numpy_views():
    tm, m = dd.transition_model(), utterance()
    d = decoder.DecodableMatrixMappedOffset(tm)
    block = matrix.FloatMatrix(m.Range(0, 5, 0, m.NumCols()))
    view = block.numpy()
    with pytest.raises(BufferError):
        d.AcceptLoglikes(block, 0)
    assert d.NumFramesReady() == 0
    assert view[0, 0] == m[0, 0]
    del view
    gc.collect()
    d.AcceptLoglikes(block, 0)
    assert d.NumFramesReady() == 5


def test_offset_matrix_decodes_chunk_by_chunk():
    key, m = dd.loglikes()[1]
    tm = dd.transition_model()
    d = decoder.DecodableMatrixMappedOffset(tm)
    dec = decoder.LatticeFasterDecoder(dd.const_graph(),
                                       decoder.LatticeFasterDecoderConfig())
    dec.InitDecoding()
    # Unscaled log-likelihoods here, so compare with the whole utterance.
    start = 0
    while start < m.NumRows():
        n = min(30, m.NumRows() - start)
        d.AcceptLoglikes(matrix.FloatMatrix(m.Range(start, n, 0, m.NumCols())),
                         max(0, d.NumFramesReady() - d.FirstAvailableFrame()
                             - 5) if start else 0)
        start += n
        dec.AdvanceDecoding(d)
    d.InputIsFinished()
    dec.FinalizeDecoding()
    whole = decoder.LatticeFasterDecoder(dd.const_graph(),
                                         decoder.LatticeFasterDecoderConfig())
    whole.Decode(decoder.DecodableMatrixMapped(tm, m))
    assert dd.path_of(dec.GetBestPath()[1]) == dd.path_of(whole.GetBestPath()[1])


def test_online_decoder_surface():
    g = dd.const_graph()
    c = decoder.LatticeFasterDecoderConfig()
    a = decoder.LatticeFasterOnlineDecoder(g, c)
    b = decoder.LatticeFasterOnlineDecoder(c, g)
    k = decoder.LatticeFasterOnlineDecoder(fst=g, config=c)
    assert not isinstance(a, decoder.LatticeFasterDecoder)
    assert not hasattr(a, "Decode")
    for d in [a, b, k]:
        with pytest.raises(KaldiFatalError, match="no frames"):
            d.BestPathEnd(True)
        with pytest.raises(KaldiFatalError):
            d.GetRawLatticePruned(lat.Lattice(), True, 1.0)
    It = decoder.LatticeFasterOnlineDecoder.BestPathIterator
    it = It(None, -1)
    assert it.Done() and it.tok is None and it.frame == -1
    assert It(None, 5).frame == 5
    with pytest.raises(TypeError):
        it.frame = 2147483648
    with pytest.raises(TypeError):
        it.tok = 5
    with pytest.raises(KaldiFatalError, match="finished"):
        a.TraceBackBestPath(it, lat.LatticeArc())
    # A capsule the decoder did not hand out is refused without being
    # dereferenced.
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    forged = new_capsule(0x1234, None, None)
    it = It(forged, 3)
    assert it.tok is not None and not it.Done()
    with pytest.raises(KaldiFatalError, match="not a current token"):
        a.TraceBackBestPath(it, lat.LatticeArc())
    with pytest.raises(TypeError):
        a.TraceBackBestPath(None, lat.LatticeArc())


DOCS = [
    (lambda: decoder.LatticeFasterDecoder.__doc__,
     'This is the "normal" lattice-generating decoder.'),
    (lambda: decoder.LatticeFasterDecoder.__init__.__doc__,
     "Instantiate this class once for each thing you have to decode. This "
     "version of the constructor does not take ownership of 'fst'."),
    (lambda: decoder.LatticeFasterDecoder.GetBestPath.__doc__,
     "Return a pair [is_succeeded, lattice], where is_succeeded is true if "
     "lattice is NOT empty."),
    (lambda: decoder.LatticeFasterDecoder.GetRawLattice.__doc__,
     "Return a pair [is_succeeded, lattice], where is_succeeded is true"),
    (lambda: decoder.FasterDecoder.GetBestPath.__doc__,
     "GetBestPath gets the decoding traceback."),
    (lambda: decoder.FasterDecoder.InitDecoding.__doc__,
     "As a new alternative to Decode(), you can call InitDecoding and then "
     "(possibly multiple times) AdvanceDecoding()."),
    (lambda: decoder.FasterDecoder.NumFramesDecoded.__doc__,
     "Returns the number of frames already decoded."),
    (lambda: decoder.LatticeFasterDecoderConfig.beam.__doc__,
     "Decoding beam.  Larger->slower, more accurate."),
    (lambda: decoder.LatticeFasterOnlineDecoder.__doc__,
     "LatticeFasterOnlineDecoderTpl is as LatticeFasterDecoderTpl but also "
     "supports an efficient way to get the best path"),
    (lambda: decoder.LatticeFasterOnlineDecoder.BestPathIterator.frame.__doc__,
     "is the frame-index of the frame you'll get the transition-id for next "
     "time"),
    (lambda: decoder.LatticeFasterOnlineDecoder.TestGetBestPath.__doc__,
     "This function does a self-test of GetBestPath().  Returns true on "
     "success; returns false and prints a warning on failure."),
    (lambda: decoder.DecodableMatrixScaledMapped.__init__.__doc__,
     "This constructor creates an object that will not delete 'likes' when "
     "done."),
    (lambda: decoder.DecodableMatrixMapped.__doc__,
     "This is like DecodableMatrixScaledMapped, but it doesn't support an "
     "acoustic"),
    (lambda: decoder.DecodableMatrixMappedOffset.FirstAvailableFrame.__doc__,
     "this is not part of the generic Decodable interface."),
    (lambda: decoder.SimpleDecoder.__doc__,
     "Simplest possible decoder, included largely for didactic purposes"),
]


@pytest.mark.parametrize("doc,text", DOCS)
def test_docstrings(doc, text):
    assert text in doc()
