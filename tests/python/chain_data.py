"""The toolkit's chain examples and denominator graph, and a numpy peer of
the chain objective: the denominator by a forward pass over the graph in
probabilities with the leaky HMM and rescaling per frame (a step per frame
for all sequences), the numerator by a log-space forward pass over the
supervision FST."""
import os

import numpy as np

from _zemba import cudamatrix, fstext, matrix, nnet3

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "data", "chain")
EGS = os.path.join(DATA, "egs.ark")
DEN_FST = os.path.join(DATA, "den.fst")
NUM_PDFS = 67


def read_egs():
    reader = nnet3._SequentialNnetChainExampleReader("ark:" + EGS)
    out = []
    while not reader.Done():
        out.append((reader.Key(), reader.Value()))
        reader.Next()
    return out


def read_den_fst():
    return fstext.ReadFstKaldiGeneric(DEN_FST)


def arcs(f, s):
    it = fstext.VectorFstArcIterator(f, s)
    out = []
    while not it.Done():
        a = it.Value()
        out.append((a.ilabel, a.weight, a.nextstate))
        it.Next()
    return out


def cu(array):
    m = matrix.FloatMatrix()
    m.from_numpy(np.ascontiguousarray(array, dtype=np.float32))
    return cudamatrix.FloatCuMatrix(m)


def to_numpy(cumat):
    rows, cols = cumat.NumRows(), cumat.NumCols()
    return np.array([[cumat[r, c] for c in range(cols)] for r in range(rows)],
                    dtype=np.float32)


class NumpyDenominator:
    """The graph as dense arrays: for every arc its source, destination,
    pdf and probability; the initial probabilities as the toolkit makes
    them (100 steps from the start state, each state normalised)."""

    def __init__(self, f):
        n = f.NumStates()
        src, dst, pdf, prob = [], [], [], []
        final = np.zeros(n)
        for s in range(n):
            for ilabel, weight, nextstate in arcs(f, s):
                src.append(s)
                dst.append(nextstate)
                pdf.append(ilabel - 1)
                prob.append(np.exp(-weight))
            final[s] = np.exp(-f.Final(s))
        self.n = n
        self.src, self.dst, self.pdf = (np.array(x) for x in (src, dst, pdf))
        self.prob = np.array(prob, dtype=np.float32)
        tot = final + np.bincount(self.src, weights=self.prob, minlength=n)
        cur, avg = np.zeros(n), np.zeros(n)
        cur[f.Start()] = 1.0
        for _ in range(100):
            avg += cur / 100
            nxt = np.bincount(self.dst, weights=(cur / tot)[self.src] * self.prob,
                              minlength=n)
            cur = nxt / nxt.sum()
        self.init = avg.astype(np.float32)
        # Transition matrix by (destination, source) per pdf is too large;
        # the forward pass scatters arc by arc.

    def log_likelihood(self, output, num_sequences, leaky):
        """output: rows frame-major (t * S + s), a column per pdf."""
        S = num_sequences
        T = output.shape[0] // S
        probs = np.exp(np.clip(output, -30, 30)).reshape(T, S, -1)
        alpha = np.repeat(self.init[:, None], S, axis=1)  # states x S
        log_scale = 0.0
        for t in range(T + 1):
            tot = alpha.sum(axis=0)
            alpha = alpha + leaky * self.init[:, None] * tot[None, :]
            if t == T:
                break
            log_scale += np.log(tot).sum()
            contrib = (alpha[self.src] * self.prob[:, None] *
                       probs[t][:, self.pdf].T)  # arcs x S
            nxt = np.zeros_like(alpha)
            np.add.at(nxt, self.dst, contrib)
            alpha = nxt / tot[None, :]
        return float(np.log(alpha.sum(axis=0)).sum() + log_scale)


def numpy_numerator(sup, output):
    """Log-likelihood of the supervision FST (states in order of time)."""
    f = sup.fst
    S, T = sup.num_sequences, sup.frames_per_sequence
    n = f.NumStates()
    times = np.full(n, -1)
    times[0] = 0
    alpha = np.full(n, -np.inf)
    alpha[0] = 0.0
    tot = -np.inf
    for s in range(n):
        for ilabel, weight, nextstate in arcs(f, s):
            t = times[s]
            times[nextstate] = t + 1
            row = t // T + S * (t % T)
            alpha[nextstate] = np.logaddexp(
                alpha[nextstate], alpha[s] - weight + output[row, ilabel - 1])
        final = f.Final(s)
        if final != np.inf:
            tot = np.logaddexp(tot, alpha[s] - final)
    return float(tot) * sup.weight
