"""nnet2 training examples: the toolkit's archive through the tables byte
for byte, examples built in Python, sub-ranges, labels, and the fields an
example hands out."""
import gc

import numpy as np
import pytest

from _zemba import matrix, nnet2, util
from testkit import fmat, fvec, path, write_bytes

EGS = path("nnet2", "egs.ark")


def read_all(spec):
    r = nnet2._SequentialNnetExampleReader(spec)
    out = []
    while not r.Done():
        out.append((r.Key(), r.Value()))
        r.Next()
    return out


@pytest.fixture(scope="module")
def egs():
    return read_all("ark:" + EGS)


def write_all(p, items, text=False):
    w = nnet2._NnetExampleWriter(("ark,t:" if text else "ark:") + str(p))
    for key, eg in items:
        w.Write(key, eg)
    w.Close()
    return p.read_bytes()


def test_archive_reads_and_writes_the_same_bytes(tmp_path, egs):
    assert len(egs) == 1412
    with open(EGS, "rb") as f:
        assert write_all(tmp_path / "out.ark", egs) == f.read()
    key, eg = egs[0]
    assert key == "spk01_0001-0"
    assert eg.labels == [[(0, 1.0)]] and eg.left_context == 2
    assert (eg.input_frames.NumRows(), eg.input_frames.NumCols()) == (5, 39)
    assert eg.spk_info.Dim() == 0


def test_first_utterance_as_text(tmp_path, egs):
    first = [(k, e) for k, e in egs if k.startswith("spk01_0001-")]
    assert len(first) == 171
    with open(path("nnet2", "egs_first_utt.txt"), "rb") as f:
        want = f.read()
    assert write_all(tmp_path / "t.ark", first, text=True) == want
    text = read_all("ark,t:" + path("nnet2", "egs_first_utt.txt"))
    assert [e.labels for _, e in text] == [e.labels for _, e in first]


def test_random_access(egs):
    r = nnet2._RandomAccessNnetExampleReader("ark:" + EGS)
    key, eg = egs[100]
    assert r.HasKey(key)
    got = r.Value(key)
    assert got.labels == eg.labels and got.left_context == 2
    assert not r.HasKey("nosuch")


def test_examples_built_in_python(tmp_path, egs):
    feats = util.SequentialBaseFloatMatrixReader(
        "ark:" + path("nnet1", "mono_input_feats.ark"))
    key, x = feats.Key(), feats.Value().numpy().copy()
    pdfs = [int(p) for p in open(path("nnet1", "mono_pdf.txt")).readline()
            .split()[1:]]
    built = []
    for t in range(len(x)):
        rows = np.clip(np.arange(t - 2, t + 3), 0, len(x) - 1)
        eg = nnet2.NnetExample()
        eg.input_frames = matrix.CompressedMatrix(fmat(x[rows]))
        eg.labels = [[(pdfs[t], 1.0)]]
        eg.left_context = 2
        built.append(("%s-%d" % (key, t), eg))
    first = [(k, e) for k, e in egs if k.startswith(key + "-")]
    assert write_all(tmp_path / "a", built) == write_all(tmp_path / "b", first)


def test_new_example_and_labels():
    eg = nnet2.NnetExample()
    assert eg.labels == [] and eg.left_context == 0 and eg.spk_info.Dim() == 0
    eg.labels = [[(3, 0.5)]]
    a, b = eg.labels, eg.labels
    assert a == b and a is not b
    a.append([(1, 1.0)])
    assert eg.labels == [[(3, 0.5)]]
    eg.labels = [[(3, 0.5)], [(4, 0.25), (5, 0.75)]]
    eg.SetLabelSingle(0, 7)
    assert eg.labels[0] == [(7, 1.0)] and eg.GetLabelSingle(0) == 7
    assert eg.GetLabelSingle(1) == 5
    for bad in (-1, 2):
        with pytest.raises(util.KaldiFatalError):
            eg.SetLabelSingle(bad, 1)
        with pytest.raises(util.KaldiFatalError):
            eg.GetLabelSingle(bad)
    assert eg.labels[1] == [(4, 0.25), (5, 0.75)]
    with pytest.raises(TypeError):
        eg.labels = [[(1, 2, 3)]]
    with pytest.raises(TypeError):
        eg.input_frames = None


def test_general_labels_round_trip(tmp_path):
    eg = nnet2.NnetExample()
    eg.labels = [[(4, 0.25), (5, 0.75)], []]
    eg.input_frames = matrix.CompressedMatrix(fmat(np.ones((4, 3))))
    eg.left_context = 1
    eg.spk_info = fvec([1.0, 2.0])
    for binary in (True, False):
        data = write_bytes(tmp_path, eg.Write, binary)
        p = tmp_path / "eg"
        p.write_bytes(data)
        inp = util.Input()
        inp.Open(str(p), True)
        got = nnet2.NnetExample()
        got.Read(inp.Stream(), binary)
        assert got.labels == eg.labels and got.left_context == 1
        np.testing.assert_array_equal(got.spk_info.numpy(), [1.0, 2.0])


def test_sub_ranges(egs):
    eg = nnet2.NnetExample()
    eg.labels = [[(i, 1.0)] for i in range(6)]
    eg.input_frames = matrix.CompressedMatrix(
        fmat(np.arange(10 * 2, dtype=np.float32).reshape(10, 2)))
    eg.left_context = 2  # and 2 frames of right context
    part = nnet2.NnetExample(eg, 1, 3, 1, 1)
    assert part.labels == [[(1, 1.0)], [(2, 1.0)], [(3, 1.0)]]
    assert part.left_context == 1 and part.input_frames.NumRows() == 5
    # -1 and too much: all there is.
    whole = nnet2.NnetExample(eg, 0, -1, 5, -1)
    assert whole.input_frames.NumRows() == 10 and whole.left_context == 2
    tail = nnet2.NnetExample(eg, 4, 10, 0, 0)
    assert len(tail.labels) == 2 and tail.input_frames.NumRows() == 2
    for bad in ((6, 1, 0, 0), (0, 0, 0, 0), (0, 1, -2, 0)):
        with pytest.raises(util.KaldiFatalError):
            nnet2.NnetExample(eg, *bad)


def test_fields_handed_out_keep_their_content(tmp_path, egs):
    eg = nnet2.NnetExample(egs[0][1], 0, 1, 2, 2)
    frames = eg.input_frames
    assert eg.input_frames is frames
    eg.spk_info = fvec([1.0, 2.0, 3.0])
    spk = eg.spk_info
    spk.numpy()[0] = 9.0  # in place until replaced
    assert eg.spk_info.numpy()[0] == 9.0
    eg.input_frames = matrix.CompressedMatrix(fmat(np.ones((3, 2))))
    eg.spk_info = fvec(np.arange(100, dtype=np.float32))
    assert (frames.NumRows(), frames.NumCols()) == (5, 39)
    assert eg.input_frames.NumRows() == 3 and eg.input_frames is not frames
    assert spk.Dim() == 3 and eg.spk_info.Dim() == 100
    np.testing.assert_array_equal(eg.spk_info.numpy(), np.arange(100))
    # After a Read too; and they keep what they hold after the example goes.
    frames2 = eg.input_frames
    data = write_bytes(tmp_path, egs[5][1].Write)
    p = tmp_path / "eg"
    p.write_bytes(data)
    inp = util.Input()
    inp.Open(str(p), True)
    eg.Read(inp.Stream(), True)
    assert frames2.NumRows() == 3 and eg.input_frames.NumRows() == 5
    del eg
    gc.collect()
    assert frames.NumRows() == 5 and frames2.NumCols() == 2
    assert spk.numpy()[0] == 9.0


@pytest.mark.parametrize("text", [
    "<NnetExample> <Lab2> 2000000000 1 0 1.0",
    "<NnetExample> <Lab2> -1 ",
    "<NnetExample> <Lab2> 1 -5 ",
    "<NnetExample> <Labels> 2000000000 0 1.0",
    "<NnetExample> <Lab3> ",
    "<NnetExample> <Lab1> [ 0 ] <InputFrames> [ 1 2 ] <LeftContext> 0",
])
def test_damaged_examples_are_refused(tmp_path, text):
    p = tmp_path / "bad"
    p.write_bytes(text.encode())
    eg = nnet2.NnetExample()
    eg.labels = [[(1, 1.0)]]
    inp = util.Input()
    inp.Open(str(p), False)
    with pytest.raises(util.KaldiFatalError):
        eg.Read(inp.Stream(), False)
    assert eg.labels == [[(1, 1.0)]]
