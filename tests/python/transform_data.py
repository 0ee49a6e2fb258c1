"""Shared fixtures of the transform tests: the recipe's models, features,
alignments and the toolkit's transforms and statistics in tests/data."""

import numpy as np

from _zemba import gmm, hmm, matrix, util
from testkit import DATA, opened, path, read_from, write_bytes  # noqa: F401
from testkit import dmat as dm, fmat as fm, fvec as fv  # noqa: F401

SILENCE_PHONES = list(range(1, 11))  # fst/silence.csl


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
