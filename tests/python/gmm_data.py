"""Shared fixtures of the gmm tests: the trained models, features,
alignments and likelihoods in tests/data, read through the module."""
import os

import numpy as np

from _zemba import gmm, hmm, matrix, util

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "data")


def path(*parts):
    return os.path.join(DATA, *parts)


def opened(p):
    """An Input on p, its mode from its header, and that mode."""
    inp = util.Input()
    ok, binary = inp.Open(p, True)
    assert ok
    return inp, binary


def model(name="mono_final.mdl"):
    """(TransitionModel, AmDiagGmm) of a model file of tests/data/gmm."""
    inp, binary = opened(path("gmm", name))
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = gmm.AmDiagGmm()
    am.Read(inp.Stream(), binary)
    return tm, am


def ubm():
    inp, binary = opened(path("gmm", "ubm.dubm"))
    g = gmm.DiagGmm()
    g.Read(inp.Stream(), binary)
    return g


def matrices(name):
    """[(key, FloatMatrix)] of a binary matrix archive of tests/data/gmm."""
    reader = util.SequentialBaseFloatMatrixReader("ark:" + path("gmm", name))
    out = []
    while not reader.Done():
        out.append((reader.Key(), matrix.FloatMatrix(reader.Value())))
        reader.Next()
    return out


def features():
    return matrices("mono_input_feats.ark")


def alignments():
    """{key: [transition-id]} of the golden monophone alignments."""
    out = {}
    with open(path("hmm", "mono_ali.txt")) as f:
        for line in f:
            fields = line.split()
            if fields:
                out[fields[0]] = [int(x) for x in fields[1:]]
    return out


def write_bytes(tmp_path, writer, binary=True, name="out"):
    """What writer(stream, binary) writes to a new file, as bytes."""
    p = str(tmp_path / name)
    out = util.Output(p, binary)
    writer(out.Stream(), binary)
    assert out.Close()
    with open(p, "rb") as f:
        return f.read()


def read_from(p, reader):
    inp, binary = opened(p)
    return reader(inp.Stream(), binary)


def fvec(values):
    v = matrix.FloatVector()
    v.from_numpy(np.asarray(values, dtype=np.float32))
    return v


def fmat(values):
    m = matrix.FloatMatrix()
    m.from_numpy(np.asarray(values, dtype=np.float32))
    return m


def small_gmm(num_gauss=3, dim=2, seed=0):
    """A DiagGmm with distinct means, unit-ish variances, weights summing to 1."""
    rng = np.random.default_rng(seed)
    g = gmm.DiagGmm(num_gauss, dim)
    w = rng.uniform(0.5, 1.5, num_gauss)
    g.SetWeights(fvec(w / w.sum()))
    g.SetInvVarsAndMeans(fmat(rng.uniform(0.5, 2.0, (num_gauss, dim))),
                         fmat(rng.normal(0, 3, (num_gauss, dim))))
    assert g.ComputeGconsts() == 0
    return g


def diag_loglikes(g, x):
    """numpy log-likelihoods (frames x components) of rows x under g."""
    x = np.asarray(x, dtype=np.float64)
    w = g.weights().numpy().astype(np.float64)
    iv = g.inv_vars().numpy().astype(np.float64)
    mu = g.means_invvars().numpy().astype(np.float64) / iv
    d = x[:, None, :] - mu[None, :, :]
    return (np.log(w)[None, :] + 0.5 * np.log(iv).sum(1)[None, :]
            - 0.5 * x.shape[1] * np.log(2 * np.pi)
            - 0.5 * (d * d * iv[None]).sum(2))
