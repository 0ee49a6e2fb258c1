"""ReadKaldiObject."""
import os

import numpy as np
import pytest

from _zemba import matrix, util

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")
SCRIPT = os.path.join(DATA, "tables", "feats_for_scp.scp")


def first_matrix(cls=util.SequentialBaseFloatMatrixReader, path="matrix/float_binary.ark"):
    return cls("ark:" + os.path.join(DATA, path)).Value().numpy().copy()


def entry(n=0):
    """The rxfilename of the n'th matrix of the golden script."""
    rel = open(SCRIPT).read().split("\n")[n].split()[1]
    return os.path.join(DATA, rel)


def test_fresh_matrix_is_resized():
    m = matrix.FloatMatrix()
    assert util.ReadKaldiObject(entry(), m) is None
    np.testing.assert_array_equal(m.numpy(), first_matrix())


def test_double_matrix_and_conversion():
    d = matrix.DoubleMatrix()
    util.ReadKaldiObject(entry(), d)  # a float matrix read as double
    np.testing.assert_array_equal(d.numpy(), first_matrix().astype(np.float64))


def test_single_object_file_both_modes(tmp_path):
    m = matrix.FloatMatrix()
    util.ReadKaldiObject(entry(), m)
    for binary in (True, False):
        path = str(tmp_path / ("m%d" % binary))
        out = util.Output(path, binary)
        m.Write(out.Stream(), binary)
        assert out.Close()
        back = matrix.FloatMatrix(3, 3)
        util.ReadKaldiObject(path, back)
        np.testing.assert_allclose(back.numpy(), m.numpy(), rtol=1e-6)


def test_range_of_an_entry():
    m = matrix.FloatMatrix()
    util.ReadKaldiObject(entry(1) + "[3:5,1:2]", m)
    np.testing.assert_array_equal(
        m.numpy(),
        util.RandomAccessBaseFloatMatrixReader("ark:" + os.path.join(DATA, "matrix/float_binary.ark"))
        .Value("spk01_0002").numpy()[3:6, 1:3])


def test_views_and_sub_matrices():
    whole = first_matrix()
    # A viewed matrix of the right shape is filled in place.
    m = matrix.FloatMatrix(*whole.shape)
    view = m.numpy()
    util.ReadKaldiObject(entry(), m)
    np.testing.assert_array_equal(view, whole)
    # One of another shape would have to reallocate under the view.
    other = matrix.FloatMatrix(2, 2)
    keep = other.numpy()
    with pytest.raises(BufferError):
        util.ReadKaldiObject(entry(), other)
    del keep
    # A sub-matrix is read in place and must have the stored size.
    big = matrix.FloatMatrix(whole.shape[0] + 2, whole.shape[1])
    sub = matrix.FloatSubMatrix(big, 1, whole.shape[0], 0, whole.shape[1])
    util.ReadKaldiObject(entry(), sub)
    np.testing.assert_array_equal(big.numpy()[1:-1], whole)
    small = matrix.FloatSubMatrix(big, 0, 2, 0, 2)
    with pytest.raises(util.KaldiFatalError):
        util.ReadKaldiObject(entry(), small)


def test_errors(tmp_path):
    with pytest.raises(util.KaldiFatalError) as e:
        util.ReadKaldiObject(str(tmp_path / "missing"), matrix.FloatMatrix())
    assert str(e.value) != "kaldi::KaldiFatalError"
    for bad in (matrix.FloatVector(3), None, np.zeros((2, 2)), "x"):
        with pytest.raises(TypeError):
            util.ReadKaldiObject(entry(), bad)
    garbage = str(tmp_path / "garbage")
    open(garbage, "wb").write(b"\0Bnot a matrix")
    with pytest.raises(util.KaldiFatalError):
        util.ReadKaldiObject(garbage, matrix.FloatMatrix())
