"""nnet3 chain examples: NnetChainSupervision and NnetChainExample fields
and their handles, equality, Read, and the three tables over the toolkit's
chain example archive (an example per utterance), written back to its
bytes, binary and text."""
import gc
import os

import numpy as np
import pytest

import _zemba
from _zemba import matrix, nnet3, util
import chain_data
from conftest import DATA_DIR

EGS = chain_data.EGS
FIRST_TXT = os.path.join(DATA_DIR, "nnet3", "chain_egs_head.txt")
KEYS = ["spk01_0001-0", "spk01_0002-0", "spk01_0003-0", "spk02_0001-0",
        "spk02_0002-0", "spk02_0003-0"]


def test_new_objects():
    s = nnet3.NnetChainSupervision()
    assert str(s) == "name: \n"
    s.name = "output"
    assert str(s) == "name: output\n"
    assert s.indexes == [] and s.deriv_weights.Dim() == 0
    sup = s.supervision
    assert (sup.weight, sup.num_sequences, sup.frames_per_sequence,
            sup.label_dim) == (1.0, 1, -1, -1)
    eg = nnet3.NnetChainExample()
    assert eg.inputs == [] and eg.outputs == []
    assert eg == nnet3.NnetChainExample()
    with pytest.raises(TypeError):
        eg == 3
    with pytest.raises(TypeError):
        {eg}
    assert nnet3.NnetChainExample.__hash__ is None
    assert nnet3.NnetChainExample.__doc__ is None
    assert nnet3.NnetChainSupervision.__doc__.startswith(
        "For regular setups we use struct 'NnetIo' as the output.")
    assert not hasattr(nnet3.NnetChainExample, "Write")


def test_archive_fields():
    egs = chain_data.read_egs()
    assert [k for k, _ in egs] == KEYS
    eg = egs[0][1]
    assert [io.name for io in eg.inputs] == ["input"]
    out = eg.outputs[0]
    assert out.name == "output"
    sup = out.supervision
    assert (sup.num_sequences, sup.label_dim) == (1, chain_data.NUM_PDFS)
    assert len(out.indexes) == sup.frames_per_sequence
    assert [i.t for i in out.indexes[:3]] == [0, 1, 2]
    out.CheckDim()
    assert sum(e.outputs[0].supervision.frames_per_sequence
               for _, e in egs) == 1412


@pytest.mark.parametrize("binary", [True, False])
def test_written_back(tmp_path, binary):
    egs = chain_data.read_egs()
    path = str(tmp_path / "egs.ark")
    writer = nnet3._NnetChainExampleWriter(("ark:" if binary else "ark,t:") + path)
    for key, eg in (egs if binary else egs[:1]):
        writer.Write(key, eg)
    assert writer.Close()
    expected = open(EGS if binary else FIRST_TXT, "rb").read()
    assert open(path, "rb").read() == expected
    again = nnet3._SequentialNnetChainExampleReader("ark:" + path).Value()
    assert again == egs[0][1]


def test_values_outlive_the_reader():
    reader = nnet3._SequentialNnetChainExampleReader("ark:" + EGS)
    first = reader.Value()
    reader.Next()
    second = reader.Value()
    reader.Close()
    del reader
    gc.collect()
    egs = chain_data.read_egs()
    assert first == egs[0][1] and second == egs[1][1] and first != second
    ra = nnet3._RandomAccessNnetChainExampleReader("ark:" + EGS)
    assert ra.HasKey(KEYS[1]) and not ra.HasKey("nothing")
    assert ra.Value(KEYS[1]) == second
    with pytest.raises(util.KaldiFatalError):
        ra.Value("nothing")
    with pytest.raises(util.KaldiFatalError):
        nnet3._SequentialNnetChainExampleReader("ark:/nonexistent/egs.ark")


def test_list_fields_copy_and_refer():
    eg = chain_data.read_egs()[0][1]
    record = nnet3.NnetChainSupervision()
    record.name = "mine"
    eg.outputs = [record]
    record.name = "changed"
    assert eg.outputs[0].name == "mine"
    eg.outputs[0].name = "through the element"
    assert eg.outputs[0].name == "through the element"
    held = eg.outputs[0]
    eg.outputs = []
    # The element keeps what it showed, apart from the example.
    assert held.name == "through the element"
    held.name = "apart"
    assert eg.outputs == []
    with pytest.raises(TypeError):
        eg.outputs = "output"
    with pytest.raises(TypeError):
        eg.inputs = [record]


def test_supervision_field():
    eg = chain_data.read_egs()[0][1]
    out = eg.outputs[0]
    view = out.supervision
    view.weight = 0.5
    assert eg.outputs[0].supervision.weight == 0.5
    fst = out.supervision.fst
    e2e = _zemba.Supervision()
    e2e.e2e_fsts = [fst]
    out.supervision = e2e
    handle = out.supervision.e2e_fsts[0]
    states = handle.NumStates()
    out.supervision = _zemba.Supervision()
    # The handle keeps the FST the replaced list held.
    assert handle.NumStates() == states > 0
    assert out.supervision.e2e_fsts == []
    with pytest.raises(TypeError):
        out.supervision = None


def test_deriv_weights():
    s = nnet3.NnetChainSupervision()
    w = matrix.FloatVector(3)
    w.Set(0.5)
    s.deriv_weights = w
    w.Set(1.0)
    assert [s.deriv_weights[i] for i in range(3)] == [0.5, 0.5, 0.5]
    view = s.deriv_weights.numpy()
    same = matrix.FloatVector(3)
    s.deriv_weights = same  # same size: the storage stays
    assert view[0] == 0.0
    with pytest.raises(BufferError):
        s.deriv_weights = matrix.FloatVector(4)
    del view
    gc.collect()
    s.deriv_weights = matrix.FloatVector(4)
    assert s.deriv_weights.Dim() == 4
    with pytest.raises(TypeError):
        s.deriv_weights = matrix.FloatSubVector(np.zeros(2, np.float32))


def test_read_and_failed_read(tmp_path):
    raw = open(EGS, "rb").read()
    body = raw[raw.index(b" ") + 1:]
    path = str(tmp_path / "eg")
    with open(path, "wb") as f:
        f.write(body)
    eg = nnet3.NnetChainExample()
    inp = util.Input()
    assert inp.Open(path, True) == [True, True]
    eg.Read(inp.Stream(), True)
    assert eg == chain_data.read_egs()[0][1]
    bad = str(tmp_path / "bad")
    with open(bad, "wb") as f:
        f.write(b"<Nnet3ChainEg> <NumInputs> 1 junk")
    inp = util.Input()
    inp.Open(bad, True)
    with pytest.raises(util.KaldiFatalError):
        eg.Read(inp.Stream(), False)
    assert eg == chain_data.read_egs()[0][1]
    with pytest.raises(TypeError):
        eg.Read(None, True)
