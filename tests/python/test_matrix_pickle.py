import copy
import io
import os
import pickle

import numpy as np
import pytest

from _zemba import matrix, util

CASES = [
    (matrix.FloatMatrix, np.arange(6.0).reshape(2, 3)),
    (matrix.DoubleMatrix, np.arange(6.0).reshape(3, 2) / 7),
    (matrix.FloatVector, np.array([1.5, -2.0, 3.25])),
    (matrix.DoubleVector, np.array([1.0, 1 / 3])),
]


def build(cls, values):
    obj = cls()
    obj.from_numpy(values)
    return obj


def written_bytes(tmp_path, obj):
    path = str(tmp_path / "w")
    out = util.Output(path, True, False)  # no binary-mode header
    obj.Write(out.Stream(), True)
    out.Close()
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("cls, values", CASES)
def test_round_trip(tmp_path, cls, values):
    obj = build(cls, values)
    state = obj.__getstate__()
    assert isinstance(state, tuple) and len(state) == 1
    assert isinstance(state[0], bytes)
    assert state[0] == written_bytes(tmp_path, obj)
    for back in (pickle.loads(pickle.dumps(obj)), copy.copy(obj), copy.deepcopy(obj)):
        assert type(back) is cls
        assert np.array_equal(back.numpy(), obj.numpy().astype(back.numpy().dtype))
        assert not np.shares_memory(back.numpy(), obj.numpy())


@pytest.mark.parametrize("cls", [matrix.FloatMatrix, matrix.DoubleVector])
def test_empty_round_trip(cls):
    back = pickle.loads(pickle.dumps(cls()))
    assert back.numpy().size == 0


@pytest.mark.parametrize("state", [(), (b"a", b"b")])
def test_invalid_state(state):
    obj = matrix.FloatMatrix.__new__(matrix.FloatMatrix)
    with pytest.raises(RuntimeError, match="^Invalid state!$"):
        obj.__setstate__(state)


def test_bad_state_contents():
    obj = matrix.FloatVector.__new__(matrix.FloatVector)
    with pytest.raises(TypeError):
        obj.__setstate__([b"x"])
    with pytest.raises(RuntimeError):
        obj.__setstate__((5,))
    with pytest.raises(util.KaldiFatalError):
        obj.__setstate__((b"garbage",))
    good = matrix.FloatVector(2).__getstate__()[0]
    with pytest.raises(util.KaldiFatalError):
        matrix.FloatVector.__new__(matrix.FloatVector).__setstate__((good[:-2],))
    back = matrix.FloatVector.__new__(matrix.FloatVector)
    back.__setstate__((bytearray(good),))
    assert back.Dim() == 2


def test_views_do_not_pickle():
    m = matrix.FloatMatrix(2, 2)
    for view in (m.Range(0, 1, 0, 1), m.Row(0)):
        with pytest.raises((TypeError, pickle.PicklingError)):
            pickle.dumps(view)


def test_double_vector_text_bytes():
    v = build(matrix.DoubleVector, np.array([1.0, 2.5, 1 / 3]))
    text = v.to_bytes()
    assert isinstance(text, bytes) and text.startswith(b" [")
    assert all(32 <= c < 127 or c == 10 for c in text)
    w = matrix.DoubleVector()
    w.from_bytes(text)
    assert np.allclose(w.numpy(), v.numpy(), rtol=1e-6)
    w.from_bytes(text.decode(), add=True)
    assert np.allclose(w.numpy(), 2 * v.numpy(), rtol=1e-6)
    with pytest.raises(util.KaldiFatalError):
        w.from_bytes("[ 1 x ]")
