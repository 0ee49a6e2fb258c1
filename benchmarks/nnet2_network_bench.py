"""Speed of the nnet2 network from Python against numpy, one BLAS thread.

Ten minutes of features (the six golden utterances repeated 43 times: 258
utterances, 60,716 frames): NnetComputation(pad_input=True) of init.mdl's
network per utterance, against numpy's splice, products, tanh and softmax
(goal: within 1.5x). Prints the best of a few runs and the ratio.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/nnet2_network_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import cudamatrix, hmm, matrix, nnet2, util  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                    "data")
REPEATS = 3
COPIES = 43


def best(f):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, ours, theirs, frames):
    print("%-34s %8.4f s  %9.0f frames/s   numpy %8.4f s   ratio %.2f" %
          (name, ours, frames / ours, theirs, ours / theirs))


def splice(x):
    idx = np.clip(np.arange(len(x))[:, None] + np.arange(-2, 3), 0, len(x) - 1)
    return x[idx].reshape(len(x), -1)


def softmax(a):
    e = np.exp(a - a.max(1, keepdims=True))
    return e / e.sum(1, keepdims=True)


def main():
    inp = util.Input()
    inp.Open(os.path.join(DATA, "nnet2", "init.mdl"), True)
    hmm.TransitionModel().Read(inp.Stream(), True)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), True)
    net = am.GetNnet()
    v = matrix.FloatVector(net.GetParameterDim())
    net.Vectorize(v)
    p, o, prm = v.numpy().copy(), 0, []
    for shape in ((64, 195), (64,), (67, 64), (67,)):
        size = int(np.prod(shape))
        prm.append(p[o:o + size].reshape(shape))
        o += size
    w1, b1, w2, b2 = prm

    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + os.path.join(DATA, "nnet1", "mono_input_feats.ark"))
    utts = []
    while not reader.Done():
        utts.append(reader.Value().numpy().copy())
        reader.Next()
    utts = utts * COPIES
    frames = sum(len(x) for x in utts)
    cus, outs = [], []
    for x in utts:
        m = matrix.FloatMatrix()
        m.from_numpy(x)
        cus.append(cudamatrix.FloatCuMatrix(m))
        outs.append(cudamatrix.FloatCuMatrix(len(x), 67))

    def ours():
        for c, out in zip(cus, outs):
            nnet2.NnetComputation(net, c, True, out)

    def theirs():
        for x in utts:
            softmax(np.tanh(splice(x) @ w1.T + b1) @ w2.T + b2)

    # The two agree before they are timed.
    ours()
    check = outs[0]
    got = np.array([[check[i, j] for j in range(67)]
                    for i in range(check.NumRows())])
    want = softmax(np.tanh(splice(utts[0]) @ w1.T + b1) @ w2.T + b2)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-6)
    report("NnetComputation init.mdl", best(ours), best(theirs), frames)


if __name__ == "__main__":
    main()
