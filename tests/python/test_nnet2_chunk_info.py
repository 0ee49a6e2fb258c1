"""ChunkInfo: the row layout of the matrices nnet2 components take."""
import numpy as np
import pytest

from _zemba import nnet2, util

from nnet_helpers import cu


@pytest.mark.parametrize("args,rows,chunk,cols,chunks", [
    ((10, 2, 0, 6), 14, 7, 10, 2),
    ((40, 2, 0, 4), 10, 5, 40, 2),
    ((10, 2, [0, 1, 2]), 6, 3, 10, 2),   # contiguous: the list is dropped
    ((10, 2, [0, 2, 4]), 6, 3, 10, 2),
    ((40, 2, [0, 2, 5]), 6, 3, 40, 2),
    ((40, 2, (3, 4, 5)), 6, 3, 40, 2),
    ((5, 3, [7]), 3, 1, 5, 3),
])
def test_sizes(args, rows, chunk, cols, chunks):
    c = nnet2.ChunkInfo(*args)
    assert (c.NumRows(), c.ChunkSize(), c.NumCols(), c.NumChunks()) == (
        rows, chunk, cols, chunks)
    c.Check()
    c.CheckSize(cu(np.zeros((rows, cols))))


def test_offsets_and_indexes():
    listed = nnet2.ChunkInfo(10, 2, [0, 2, 4])
    assert [listed.GetOffset(i) for i in range(3)] == [0, 2, 4]
    assert [listed.GetIndex(o) for o in (0, 2, 4)] == [0, 1, 2]
    listed.MakeOffsetsContiguous()
    assert listed.NumRows() == 10 and listed.GetIndex(3) == 3
    contiguous = nnet2.ChunkInfo(40, 2, [3, 4, 5])
    assert contiguous.GetIndex(4) == 1 and contiguous.GetOffset(2) == 5
    for bad in (lambda: listed.GetIndex(5), lambda: listed.GetOffset(5),
                lambda: contiguous.GetIndex(2), lambda: contiguous.GetOffset(-1),
                lambda: nnet2.ChunkInfo(10, 1, [0, 2, 4]).GetIndex(3)):
        with pytest.raises(util.KaldiFatalError):
            bad()
    with pytest.raises(TypeError):
        listed.GetIndex(1.0)


def test_empty_description():
    c = nnet2.ChunkInfo()
    assert (c.NumRows(), c.NumCols(), c.NumChunks()) == (0, 0, 0)
    # No chunks: the chunk size is refused, not divided by zero.
    with pytest.raises(util.KaldiFatalError, match="chunk size"):
        c.ChunkSize()
    with pytest.raises(util.KaldiFatalError):
        c.Check()


@pytest.mark.parametrize("args", [
    (10, 2, []),            # no offsets to take the first and last from
    (0, 2, 0, 3),           # no feature dimension
    (10, 0, 0, 3),          # no chunks
    (10, -2, 0, 3),
    (10, 2, 5, 3),          # last before first
    (10, 2, -1, 3),
    (10, 1 << 20, 0, 1 << 12),  # rows past the 32-bit range
])
def test_bad_descriptions_raise(args):
    with pytest.raises(util.KaldiFatalError):
        nnet2.ChunkInfo(*args)


def test_check_size_and_conversions():
    c = nnet2.ChunkInfo(3, 2, 0, 1)
    with pytest.raises(util.KaldiFatalError):
        c.CheckSize(cu(np.zeros((4, 4))))
    with pytest.raises(util.KaldiFatalError):
        c.CheckSize(cu(np.zeros((3, 3))))
    with pytest.raises(TypeError):
        c.CheckSize(None)
    with pytest.raises(TypeError):
        nnet2.ChunkInfo(3.0, 2, 0, 1)
    with pytest.raises(TypeError):
        nnet2.ChunkInfo(3, 2, 0, 1 << 31)
    with pytest.raises(TypeError):
        nnet2.ChunkInfo(3, 2, "012")
    assert nnet2.ChunkInfo.__doc__ is None
