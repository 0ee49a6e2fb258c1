"""Speed of the chain objective from Python against numpy, one BLAS thread.

A minibatch of 64 sequences (the first example's 171-frame supervision
repeated, appended as the toolkit merges supervisions), a random network
output of 10,944 x 67, the toolkit's denominator graph and its training
options (leaky HMM 0.1). ComputeChainObjfAndDeriv computes the objective
alone, then with both derivatives (the network output's and the
cross-entropy one); numpy computes the denominator log-likelihood by a
forward pass over the graph in probabilities with the leaky HMM and
rescaling, one vectorised step per frame for all sequences (goals: the
objective within 0.4x of numpy's time, with both derivatives within 0.8x).
Prints the best of a few runs and the ratios.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/chain_bench.py
"""

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "python"))

import _zemba  # noqa: E402
from _zemba import chain, cudamatrix, fstext, matrix  # noqa: E402
import chain_data  # noqa: E402

NUM_SEQUENCES = 64
REPEATS = 5


def best(f, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def appended(sup, n):
    """n copies of a supervision one after another in one FST."""
    f = sup.fst
    out = fstext.VectorFst()
    arcs = [chain_data.arcs(f, s) for s in range(f.NumStates())]
    finals = [s for s in range(f.NumStates()) if f.Final(s) != float("inf")]
    assert len(finals) == 1 and not arcs[finals[0]] and f.Final(finals[0]) == 0
    last = finals[0]
    per_copy = f.NumStates() - 1
    # State `last` of copy k is state 0 of copy k + 1.
    for _ in range(n * per_copy + 1):
        out.AddState()
    out.SetStart(0)

    def state(k, s):
        return k * per_copy + (per_copy if s == last else (s if s < last else s - 1))

    for k in range(n):
        for s in range(f.NumStates()):
            for ilabel, weight, nextstate in arcs[s]:
                out.AddArc(state(k, s) if s != 0 else k * per_copy,
                           fstext.StdArc(ilabel, ilabel, weight,
                                         state(k, nextstate)))
    out.SetFinal(n * per_copy, 0.0)
    merged = _zemba.Supervision(sup)
    merged.fst = out
    merged.num_sequences = n
    return merged


class NumpyForward:
    """The denominator forward pass, arcs grouped by destination."""

    def __init__(self, peer):
        order = np.argsort(peer.dst, kind="stable")
        self.src, self.pdf = peer.src[order], peer.pdf[order]
        self.prob = peer.prob[order][:, None]
        dst = peer.dst[order]
        # States with arcs into them, and where their arcs start.
        self.targets, self.starts = np.unique(dst, return_index=True)
        self.n = peer.n
        self.init = peer.init[:, None]

    def __call__(self, output, S, leaky):
        T = output.shape[0] // S
        probs = np.exp(np.clip(output, -30, 30)).reshape(T, S, -1)
        probs = np.ascontiguousarray(probs.transpose(0, 2, 1))  # T x pdf x S
        alpha = np.repeat(self.init, S, axis=1)
        log_scale = 0.0
        for t in range(T + 1):
            tot = alpha.sum(axis=0)
            alpha += leaky * self.init * tot
            if t == T:
                break
            log_scale += np.log(tot).sum()
            contrib = alpha[self.src] * self.prob * probs[t][self.pdf]
            alpha = np.zeros((self.n, S), dtype=np.float32)
            alpha[self.targets] = np.add.reduceat(contrib, self.starts,
                                                  axis=0) / tot
        return float(np.log(alpha.sum(axis=0)).sum() + log_scale)


def main():
    eg = chain_data.read_egs()[0][1]
    sup = appended(eg.outputs[0].supervision, NUM_SEQUENCES)
    rows = NUM_SEQUENCES * sup.frames_per_sequence
    den_fst = chain_data.read_den_fst()
    den = chain.DenominatorGraph(den_fst, chain_data.NUM_PDFS)
    peer = NumpyForward(chain_data.NumpyDenominator(den_fst))
    opts = _zemba.ChainTrainingOptions()
    opts.leaky_hmm_coefficient = 0.1
    opts.xent_regularize = 0.1
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, chain_data.NUM_PDFS)).astype(np.float32)
    nnet_output = chain_data.cu(x)
    out = matrix.FloatVector(3)
    deriv = cudamatrix.FloatCuMatrix(rows, chain_data.NUM_PDFS)
    xent = cudamatrix.FloatCuMatrix()

    t_objf = best(lambda: _zemba.ComputeChainObjfAndDeriv(
        opts, den, sup, nnet_output, out, None))
    t_derivs = best(lambda: _zemba.ComputeChainObjfAndDeriv(
        opts, den, sup, nnet_output, out, deriv, xent))
    t_numpy = best(lambda: peer(x, NUM_SEQUENCES, 0.1))

    # The same denominator: the objective with numpy's denominator and the
    # numerator of one sequence times the count.
    _zemba.ComputeChainObjfAndDeriv(opts, den, sup, nnet_output, out, None)
    print(f"{NUM_SEQUENCES} sequences x {sup.frames_per_sequence} frames, "
          f"{den_fst.NumStates()} graph states; objective {out[0]:.3f} "
          f"over weight {out[2]:.0f}")
    print(f"ComputeChainObjfAndDeriv, objective:   {t_objf * 1e3:8.2f} ms  "
          f"({t_objf / t_numpy:.2f}x numpy)")
    print(f"ComputeChainObjfAndDeriv, derivatives: {t_derivs * 1e3:8.2f} ms  "
          f"({t_derivs / t_numpy:.2f}x numpy)")
    print(f"numpy denominator forward:             {t_numpy * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
