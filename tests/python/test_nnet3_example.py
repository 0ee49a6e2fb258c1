"""nnet3 examples: NnetIo and NnetExample fields, the handles to the
elements of io, reading from streams, and the two reader tables over the
toolkit's example archive (its first three examples: utt-0 twice, at weight
0.5 each, then utt-1)."""
import gc
import os

import numpy as np
import pytest

from _zemba import matrix, nnet3, util
from conftest import DATA_DIR

ARK = os.path.join(DATA_DIR, "nnet3", "egs_head.ark")
TXT = os.path.join(DATA_DIR, "nnet3", "egs_head.txt")
KEYS = ["spk01_0001-0", "spk01_0001-0", "spk01_0001-1"]


def as_numpy(general):
    m = matrix.FloatMatrix()
    general.GetMatrix(m)
    return np.array(m.numpy(), copy=True)


def general(values):
    m = matrix.FloatMatrix()
    m.from_numpy(np.asarray(values, dtype=np.float32))
    return matrix.GeneralMatrix(m)


def read_all(rspecifier):
    reader = nnet3._SequentialNnetExampleReader(rspecifier)
    out = []
    while not reader.Done():
        out.append((reader.Key(), reader.Value()))
        reader.Next()
    reader.Close()
    return out


def test_new_objects_are_empty():
    io = nnet3.NnetIo()
    assert io.name == ""
    assert as_numpy(io.features).shape == (0, 0)
    assert nnet3.NnetExample().io == []
    assert nnet3.NnetIo.__doc__ is None
    assert nnet3.NnetExample.__doc__ == (
        "NnetExample is the input data and corresponding label (or labels) for "
        "one or more frames of input, used for standard cross-entropy training "
        "of neural nets (and possibly for other objective functions). ")
    assert nnet3.NnetExample.io.__doc__.startswith('"io" contains the input')
    assert nnet3.NnetIo.name.__doc__.startswith("the name of the input")
    assert not hasattr(nnet3.NnetExample, "Write")
    assert not hasattr(nnet3, "_NnetExampleWriter")


@pytest.mark.parametrize("rspecifier", ["ark:" + ARK, "ark:" + TXT])
def test_archive_fields(rspecifier):
    egs = read_all(rspecifier)
    assert [k for k, _ in egs] == KEYS
    for (_, eg), weight in zip(egs, (0.5, 0.5, 1.0)):
        names = [io.name for io in eg.io]
        assert names == ["input", "output"]
        feats = as_numpy(eg.io[0].features)
        assert feats.shape == (5, 39)
        labels = as_numpy(eg.io[1].features)
        assert labels.shape == (1, 67)
        assert labels[0, 0] == weight and labels.sum() == weight
    # The first frame's features as the toolkit printed them.
    first = as_numpy(egs[0][1].io[0].features)[0, :3]
    np.testing.assert_allclose(first, [-10.4694, -6.619076, -8.204124],
                               rtol=1e-6)


def test_binary_and_text_archives_agree():
    for (_, a), (_, b) in zip(read_all("ark:" + ARK), read_all("ark:" + TXT)):
        for x, y in zip(a.io, b.io):
            np.testing.assert_allclose(as_numpy(x.features),
                                       as_numpy(y.features), rtol=1e-6,
                                       atol=1e-6)


def test_values_outlive_the_reader():
    reader = nnet3._SequentialNnetExampleReader()
    assert not reader.IsOpen()
    assert reader.Open("ark:" + ARK)
    first = reader.Value()
    reader.FreeCurrent()
    reader.Next()
    second = reader.Value()
    reader.Next()
    reader.Next()
    assert reader.Done()
    assert reader.Close()
    del reader
    gc.collect()
    assert as_numpy(first.io[1].features)[0, 0] == 0.5
    assert as_numpy(second.io[0].features).shape == (5, 39)


def test_random_access():
    reader = nnet3._RandomAccessNnetExampleReader("ark:" + ARK)
    assert reader.HasKey("spk01_0001-0")
    assert reader.HasKey(key="spk01_0001-0")
    eg = reader.Value("spk01_0001-0")
    assert [io.name for io in eg.io] == ["input", "output"]
    with pytest.raises(TypeError):
        reader.Value(key="spk01_0001-0")
    # Reading on towards a later key meets the repeated one.
    with pytest.raises(util.KaldiFatalError, match="duplicate key"):
        reader.HasKey("spk01_0001-1")
    with pytest.raises(util.KaldiFatalError):
        nnet3._RandomAccessNnetExampleReader("ark:/nonexistent/egs.ark")
    with pytest.raises(util.KaldiFatalError):
        nnet3._SequentialNnetExampleReader("ark:/nonexistent/egs.ark")


def test_missing_key_raises(tmp_path):
    raw = open(ARK, "rb").read()
    last = raw[raw.index(KEYS[2].encode()):]
    path = str(tmp_path / "one.ark")
    with open(path, "wb") as f:
        f.write(last)
    reader = nnet3._RandomAccessNnetExampleReader("ark:" + path)
    assert reader.HasKey(KEYS[2])
    assert not reader.HasKey("nope")
    with pytest.raises(util.KaldiFatalError):
        reader.Value("nope")


def test_io_elements_are_the_examples_own():
    eg = read_all("ark:" + ARK)[2][1]
    items = eg.io
    items[0].name = "changed"
    assert eg.io[0].name == "changed"
    assert eg.io[0] is items[0]
    items.append(nnet3.NnetIo())
    assert len(eg.io) == 2
    # Features are the member itself: an assignment shows through a view
    # taken before.
    view = eg.io[1].features
    eg.io[1].features = general([[1, 2], [3, 4]])
    np.testing.assert_array_equal(as_numpy(view), [[1, 2], [3, 4]])
    # A handle keeps its example alive.
    handle = eg.io[0]
    del eg, items
    gc.collect()
    assert handle.name == "changed"
    assert as_numpy(handle.features).shape == (5, 39)


def test_assigning_io_copies():
    a, b = nnet3.NnetIo(), nnet3.NnetIo()
    a.name, b.name = "input", "output"
    a.features = general(np.ones((2, 3)))
    eg = nnet3.NnetExample()
    eg.io = (a, b)
    a.name = "later"
    assert [io.name for io in eg.io] == ["input", "output"]
    np.testing.assert_array_equal(as_numpy(eg.io[0].features), np.ones((2, 3)))
    eg.io = [b]
    assert [io.name for io in eg.io] == ["output"]


@pytest.mark.parametrize("bad", ["input", b"input", [1], [None], 5,
                                 [nnet3.NnetIo(), "x"]])
def test_io_refuses_non_sequences_of_nnet_io(bad):
    eg = nnet3.NnetExample()
    eg.io = [nnet3.NnetIo()]
    with pytest.raises(TypeError):
        eg.io = bad
    assert len(eg.io) == 1


def test_field_refusals():
    io = nnet3.NnetIo()
    with pytest.raises(TypeError):
        io.name = 5
    with pytest.raises(TypeError):
        io.features = matrix.FloatMatrix()
    with pytest.raises(TypeError):
        io.features = None
    io.name = b"bytes"
    assert io.name == "bytes"
    io.name = bytearray(b"array")
    assert io.name == "array"
    io.name = "\u00e9t\u00e9"
    assert io.name == "\u00e9t\u00e9"


def test_old_elements_survive_replacement(tmp_path):
    egs = read_all("ark:" + ARK)
    eg = egs[0][1]
    old = eg.io
    old_features = old[0].features
    eg.io = [nnet3.NnetIo()]
    assert [io.name for io in old] == ["input", "output"]
    assert as_numpy(old_features).shape == (5, 39)
    old[0].name = "apart"
    assert eg.io[0].name == ""
    # Read replaces the io too; the handles taken before keep theirs.
    held = eg.io[0]
    path = str(tmp_path / "eg")
    raw = open(ARK, "rb").read()
    body = raw[raw.index(b" ") + 1:raw.index(b"</Nnet3Eg> ") + 11]
    with open(path, "wb") as f:
        f.write(body)
    inp = util.Input()
    assert inp.Open(path, True) == [True, True]
    eg.Read(inp.Stream(), True)
    assert [io.name for io in eg.io] == ["input", "output"]
    assert held.name == "" and as_numpy(held.features).shape == (0, 0)
    held.name = "still apart"
    assert eg.io[0].name == "input"
    del eg, egs
    gc.collect()
    assert old[1].name == "output" and old_features is not None
    assert as_numpy(old[1].features)[0, 0] == 0.5


def test_failed_read_leaves_the_example(tmp_path):
    eg = read_all("ark:" + ARK)[0][1]
    path = str(tmp_path / "bad")
    with open(path, "wb") as f:
        f.write(b"<Nnet3Eg> <NumIo> 1 <NnetIo> a <I1V> 1 <I1> 0 0 0 "
                b"[\n 1 2\n 3 4 ]\n</NnetIo> </Nnet3Eg> ")
    inp = util.Input()
    inp.Open(path, True)
    with pytest.raises(util.KaldiFatalError, match="indexes"):
        eg.Read(inp.Stream(), False)
    assert [io.name for io in eg.io] == ["input", "output"]
    with pytest.raises(TypeError):
        eg.Read(None, False)


def test_compress():
    eg = read_all("ark:" + ARK)[0][1]
    labels = as_numpy(eg.io[1].features)
    feats = as_numpy(eg.io[0].features)
    eg.Compress()
    np.testing.assert_array_equal(as_numpy(eg.io[1].features), labels)
    np.testing.assert_array_equal(as_numpy(eg.io[0].features), feats)
    # A full matrix is compressed: values come back to within its precision.
    rng = np.random.default_rng(0)
    values = rng.standard_normal((20, 8)).astype(np.float32)
    io = nnet3.NnetIo()
    io.features = general(values)
    eg.io = [io]
    eg.Compress()
    got = as_numpy(eg.io[0].features)
    assert not np.array_equal(got, values)
    np.testing.assert_allclose(got, values, atol=0.05)
