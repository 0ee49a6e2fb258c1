# Matrices written by the real toolkit: the first entry of the golden MFCC
# archive (binary and text) and of the double-precision CMVN archive, with the
# archive key taken off, so that the files start where Input reads.
import os

import numpy as np
import pytest

from conftest import DATA_DIR
from _zemba import matrix, util

PY_DATA = os.path.join(DATA_DIR, "matrix", "py")


def read(cls, name):
    inp = util.Input()
    opened, binary = inp.Open(os.path.join(PY_DATA, name), read_header=True)
    assert opened
    m = cls()
    m.Read(inp.Stream(), binary)
    inp.Close()
    return m, binary


def test_float_binary_and_text_agree():
    b, binary = read(matrix.FloatMatrix, "spk01_0001_float.mat")
    assert binary and (b.NumRows(), b.NumCols()) == (171, 13)
    t, binary = read(matrix.FloatMatrix, "spk01_0001_float.txt")
    assert not binary
    assert np.allclose(b.numpy(), t.numpy(), rtol=1e-6, atol=1e-5)


@pytest.mark.parametrize("cls, name", [(matrix.FloatMatrix, "spk01_0001_float.mat"),
                                       (matrix.DoubleMatrix, "spk01_0001_double.mat")])
def test_binary_rewrite_is_byte_identical(tmp_path, cls, name):
    m, _ = read(cls, name)
    path = str(tmp_path / "out")
    out = util.Output(path, True)
    m.Write(out.Stream(), True)
    out.Close()
    with open(path, "rb") as f, open(os.path.join(PY_DATA, name), "rb") as g:
        assert f.read() == g.read()


def test_text_rewrite_is_identical(tmp_path):
    m, _ = read(matrix.FloatMatrix, "spk01_0001_float.txt")
    path = str(tmp_path / "out")
    out = util.Output(path, False)
    m.Write(out.Stream(), False)
    out.Close()
    with open(path, "rb") as f, open(os.path.join(PY_DATA, "spk01_0001_float.txt"), "rb") as g:
        assert f.read() == g.read()


def test_double_stats_shape():
    m, _ = read(matrix.DoubleMatrix, "spk01_0001_double.mat")
    assert (m.NumRows(), m.NumCols()) == (2, 14)
    assert m[0, 13] == 171.0  # the frame count of the utterance
