"""Shared fixtures of the transform tests: the recipe's models, features,
alignments and the toolkit's transforms and statistics in tests/data."""
import os

import numpy as np

from _zemba import gmm, hmm, matrix, util

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "data")
SILENCE_PHONES = list(range(1, 11))  # fst/silence.csl


def path(*parts):
    return os.path.join(DATA, *parts)


def opened(p):
    """An Input on p and the mode its header gives."""
    inp = util.Input()
    ok, binary = inp.Open(p, True)
    assert ok
    return inp, binary


def trans_model(name):
    """The TransitionModel at the start of a model file of tests/data/gmm."""
    inp, binary = opened(path("gmm", name))
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    return tm


def model(name):
    """(TransitionModel, AmDiagGmm) of a model file of tests/data/gmm."""
    inp, binary = opened(path("gmm", name))
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = gmm.AmDiagGmm()
    am.Read(inp.Stream(), binary)
    return tm, am


def matrices(*parts):
    """[(key, FloatMatrix)] of a matrix archive (binary or text)."""
    reader = util.SequentialBaseFloatMatrixReader("ark:" + path(*parts))
    out = []
    while not reader.Done():
        out.append((reader.Key(), matrix.FloatMatrix(reader.Value())))
        reader.Next()
    return out


def double_matrices(*parts):
    reader = util.SequentialBaseDoubleMatrixReader("ark:" + path(*parts))
    out = []
    while not reader.Done():
        out.append((reader.Key(), matrix.DoubleMatrix(reader.Value())))
        reader.Next()
    return out


def read_matrix(*parts):
    m = matrix.FloatMatrix()
    inp, binary = opened(path(*parts))
    m.Read(inp.Stream(), binary)
    return m


def alignments(*parts):
    """{key: [transition-id]} of a text alignment archive."""
    out = {}
    with open(path(*parts)) as f:
        for line in f:
            fields = line.split()
            if fields:
                out[fields[0]] = [int(x) for x in fields[1:]]
    return out


def spk2utt():
    out = {}
    with open(path("transform", "spk2utt")) as f:
        for line in f:
            fields = line.split()
            if fields:
                out[fields[0]] = fields[1:]
    return out


def silence_set():
    return util.ConstIntegerSet(SILENCE_PHONES)


def fm(a):
    """A FloatMatrix holding the array a."""
    m = matrix.FloatMatrix()
    m.from_numpy(np.asarray(a, dtype=np.float32))
    return m


def dm(a):
    m = matrix.DoubleMatrix()
    m.from_numpy(np.asarray(a, dtype=np.float64))
    return m


def fv(a):
    v = matrix.FloatVector()
    v.from_numpy(np.asarray(a, dtype=np.float32))
    return v


def write_bytes(tmp_path, writer, binary=True, name="out"):
    """What writer(stream, binary) writes to a new file, as bytes."""
    p = str(tmp_path / name)
    out = util.Output(p, binary)
    writer(out.Stream(), binary)
    assert out.Close()
    with open(p, "rb") as f:
        return f.read()


def read_from(p, reader):
    """reader(stream, binary) on the file p, its mode from its header."""
    inp, binary = opened(p)
    return reader(inp.Stream(), binary)


def read_bytes(tmp_path, data, reader, name="in"):
    p = str(tmp_path / name)
    with open(p, "wb") as f:
        f.write(data)
    return read_from(p, reader)


def lda_input_spliced():
    """[(key, FloatMatrix)]: apply-cmvn per utterance of the recipe's MFCCs,
    then splice-feats with 4 frames each side (117 dims)."""
    from _zemba import transform
    stats = dict(double_matrices("transform", "cmvn_recipe_conf.ark"))
    out = []
    for key, feats in matrices("transform", "mfcc_recipe_conf.ark"):
        normed = transform.apply_cmvn(feats, stats[key]).numpy()
        t = normed.shape[0]
        idx = np.clip(np.arange(t)[:, None] + np.arange(-4, 5)[None, :], 0, t - 1)
        out.append((key, fm(normed[idx].reshape(t, -1))))
    return out
