"""Shared fixtures of the gmm tests: the trained models, features,
alignments and likelihoods in tests/data, read through the module."""

import numpy as np

from _zemba import gmm, hmm, matrix, util
from testkit import DATA, fmat, fvec, opened, path, read_from, write_bytes  # noqa: F401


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


def model_bytes(tmp_path, tm, am, binary=True):
    """The bytes of a model file holding tm then am, as the toolkit writes."""
    def writer(stream, b):
        tm.Write(stream, b)
        am.Write(stream, b)
    return write_bytes(tmp_path, writer, binary, name="model")


def file_bytes(*parts):
    with open(path(*parts), "rb") as f:
        return f.read()


def golden_stats():
    """(transition statistics, AccumAmDiagGmm) of the golden mono_stats.acc."""
    inp, binary = opened(path("gmm", "mono_stats.acc"))
    trans = matrix.DoubleVector()
    trans.Read(inp.Stream(), binary)
    acc = gmm.AccumAmDiagGmm()
    acc.Read(inp.Stream(), binary)
    return trans, acc


def silence_phones():
    with open(path("gmm", "silence.csl")) as f:
        return [int(x) for x in f.read().strip().split(":")]


def acc_arrays(acc):
    """The occupancies, mean and variance sums of every pdf of an
    AccumAmDiagGmm, as lists of numpy arrays."""
    out = []
    for i in range(acc.NumAccs()):
        a = acc.GetAcc(i)
        out.append((a.occupancy().numpy().copy(),
                    a.mean_accumulator().numpy().copy(),
                    a.variance_accumulator().numpy().copy()))
    return out


def model_arrays(am):
    """Per pdf (weights, means, variances) of an AmDiagGmm as numpy arrays."""
    out = []
    for p in range(am.NumPdfs()):
        g = am.GetPdf(p)
        means = matrix.FloatMatrix(g.NumGauss(), g.Dim())
        var = matrix.FloatMatrix(g.NumGauss(), g.Dim())
        g.GetMeans(means)
        g.GetVars(var)
        out.append((g.weights().numpy().copy(), means.numpy().copy(),
                    var.numpy().copy()))
    return out


def posteriors(name):
    """{key: posterior} of a text posterior archive of tests/data/hmm."""
    out = {}
    with open(path("hmm", name)) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            frames, cur, i = [], None, 1
            while i < len(fields):
                tok = fields[i]
                if tok == "[":
                    cur = []
                elif tok == "]":
                    frames.append(cur)
                else:
                    cur.append((int(tok), float(fields[i + 1])))
                    i += 1
                i += 1
            out[fields[0]] = frames
    return out


def gauss_posteriors(name):
    """{key: [[(pdf, numpy vector)]]} of a text Gaussian-posterior archive."""
    with open(path("gmm", name)) as f:
        tokens = f.read().split()
    out, i = {}, 0
    while i < len(tokens):
        key, num_frames = tokens[i], int(tokens[i + 1])
        i += 2
        frames = []
        for _ in range(num_frames):
            n = int(tokens[i])
            i += 1
            pairs = []
            for _ in range(n):
                pdf = int(tokens[i])
                assert tokens[i + 1] == "["
                j = tokens.index("]", i + 2)
                pairs.append((pdf, np.array(tokens[i + 2:j], dtype=np.float64)))
                i = j + 1
            frames.append(pairs)
        out[key] = frames
    return out
