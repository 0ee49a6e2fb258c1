"""Shared fixtures of the ivector tests: the toolkit's extractor and
background model, the golden utterances' features (spliced +-4 and projected
by the LDA matrix, with and without online CMVN), their background-model
posteriors and i-vectors, all read from tests/data through the module."""
import functools
import os

import numpy as np

from _zemba import feat, gmm, hmm, ivector, matrix, transform, util
from testkit import DATA, dvec, fmat, longest_gap_fraction, opened, path  # noqa: F401


def read_from(obj, p):
    inp, binary = opened(p)
    obj.Read(inp.Stream(), binary)
    return obj


def write_bytes(obj, binary=True, tmp_path=None):
    """What obj.Write puts in a file, with the binary header."""
    p = os.path.join(tmp_path, "obj")
    out = util.Output(p, binary, True)
    obj.Write(out.Stream(), binary)
    out.Close()
    with open(p, "rb") as f:
        return f.read()


def extractor():
    return read_from(ivector.IvectorExtractor(), path("ivector", "extractor.ie"))


def ubm():
    return read_from(gmm.DiagGmm(), path("gmm", "ubm.dubm"))


@functools.lru_cache(maxsize=None)
def _mfcc():
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + path("ivector", "mfcc_recipe_conf.ark"))
    out = {}
    while not reader.Done():
        out[reader.Key()] = reader.Value().numpy().copy()
        reader.Next()
    return out


def speakers():
    """[(speaker, [utterance])] in spk2utt order."""
    with open(path("ivector", "spk2utt")) as f:
        return [(l.split()[0], l.split()[1:]) for l in f if l.strip()]


def _global_stats():
    m = matrix.DoubleMatrix()
    util.ReadKaldiObject(path("pitch", "global_cmvn.stats"), m)
    return m.numpy().copy()


def online_cmvn():
    """{utt: MFCC after the toolkit's online CMVN with default options, the
    state running on over each speaker's utterances in spk2utt order}."""
    cmn_window, speaker_frames, global_frames = 600, 600, 200
    glob = _global_stats()[0]
    out = {}
    for _, utts in speakers():
        speaker = None  # summed stats row of the speaker's earlier utterances
        for utt in utts:
            x = _mfcc()[utt].astype(np.float64)
            dim = x.shape[1]
            csum = np.cumsum(x, axis=0)
            y = np.empty_like(x, dtype=np.float32)
            for t in range(len(x)):
                stats = np.zeros(dim + 1)
                lo = max(0, t + 1 - cmn_window)
                stats[:dim] = csum[t] - (csum[lo - 1] if lo > 0 else 0.0)
                stats[dim] = t + 1 - lo
                count = stats[dim]
                if count < cmn_window and speaker is not None:
                    take = min(cmn_window - count, speaker_frames, speaker[dim])
                    if take > 0:
                        stats += take / speaker[dim] * speaker
                    count = stats[dim]
                if count < cmn_window:
                    take = min(cmn_window - count, global_frames)
                    if take > 0:
                        stats += take / glob[dim] * glob
                offset = (-stats[:dim] / stats[dim]).astype(np.float32)
                y[t] = _mfcc()[utt][t] + offset
            total = np.concatenate([x.sum(axis=0), [len(x)]])
            speaker = total if speaker is None else speaker + total
            out[utt] = y
    return out


@functools.lru_cache(maxsize=None)
def _lda():
    m = matrix.FloatMatrix()
    util.ReadKaldiObject(path("ivector", "lda.mat"), m)
    return m


def lda_features(mfcc):
    """Spliced +-4 and projected by the LDA matrix, as a FloatMatrix."""
    spliced = feat.splice_frames(fmat(mfcc), 4, 4)
    return transform.apply_transform(spliced, _lda())


@functools.lru_cache(maxsize=None)
def _features():
    return {u: lda_features(m).numpy().copy() for u, m in _mfcc().items()}


@functools.lru_cache(maxsize=None)
def _cmvn_features():
    return {u: lda_features(m).numpy().copy()
            for u, m in online_cmvn().items()}


def features():
    """{utt: FloatMatrix} without CMVN (the statistics' features)."""
    return {u: fmat(a) for u, a in _features().items()}


def cmvn_features():
    """{utt: FloatMatrix} after online CMVN (the posteriors' features)."""
    return {u: fmat(a) for u, a in _cmvn_features().items()}


@functools.lru_cache(maxsize=None)
def _posteriors():
    reader = hmm.SequentialPosteriorReader(
        "ark:" + path("ivector", "ubm_post.txt"))
    out = {}
    while not reader.Done():
        out[reader.Key()] = reader.Value()
        reader.Next()
    return out


def posteriors(scale=1.0):
    """{utt: posterior} of ubm_post.txt, scaled."""
    return {u: [[(g, w * scale) for g, w in frame] for frame in p]
            for u, p in _posteriors().items()}


def golden_ivectors():
    """{utt: numpy i-vector} of ivectors_utt.txt (prior offset removed)."""
    out = {}
    with open(path("ivector", "ivectors_utt.txt")) as f:
        for line in f:
            key, rest = line.split(None, 1)
            out[key] = np.array(rest.replace("[", " ").replace("]", " ").split(),
                                dtype=np.float64)
    return out


def utterances():
    """[(utt, FloatMatrix without CMVN, posterior scaled by 0.1)]."""
    feats, post = features(), posteriors(0.1)
    return [(u, feats[u], post[u]) for _, utts in speakers() for u in utts]


def _blocks(text):
    """The bracketed objects of a text form, each as its list of rows."""
    out, pos = [], 0
    while True:
        start = text.find("[", pos)
        if start < 0:
            return out
        end = text.index("]", start)
        rows = [[float(x) for x in line.split()]
                for line in text[start + 1:end].split("\n")]
        out.append([r for r in rows if r])
        pos = end + 1


class TextModel:
    """The extractor's parameters, parsed from its text form for numpy
    oracles: M [I][D][S], Sigma_inv [I][D][D], w_vec [I], prior offset."""

    def __init__(self, ext, tmp_path):
        text = write_bytes(ext, False, tmp_path).decode()
        num = ext.NumGauss()
        blocks = _blocks(text[text.index("<w_vec>"):])
        self.w_vec = np.array(blocks[0][0] if blocks[0] else [])
        self.M = np.array([np.array(b) for b in blocks[1:1 + num]])
        self.Sigma_inv = []
        for b in blocks[1 + num:1 + 2 * num]:
            dim = len(b)
            full = np.zeros((dim, dim))
            for r, row in enumerate(b):
                full[r, :len(row)] = row
            self.Sigma_inv.append(full + np.tril(full, -1).T)
        self.Sigma_inv = np.array(self.Sigma_inv)
        self.offset = float(text.split("<IvectorOffset>")[1].split()[0])
