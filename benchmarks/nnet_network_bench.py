"""Speed of the nnet1 network from Python against numpy, one BLAS thread.

Ten minutes of features (the six golden utterances repeated 43 times: 258
utterances, 60,716 frames):
- Feedforward through feature_transform.nnet and init.nnet per utterance,
  against numpy's splice, products, sigmoid and softmax (goal: within 1.5x);
- Feedforward of lstm_init.nnet per utterance, against a numpy loop over
  frames of the same recurrence (goal: within 0.3x);
- one epoch of the frame-training loop (three randomizers, minibatch 256,
  Propagate, Xent.Eval, Backpropagate) against numpy's forward, backward and
  SGD step over the same minibatches (goal: within 2.5x).
Prints the best of a few runs and the ratios.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/nnet_network_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import cudamatrix, matrix, nnet, util  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                    "data", "nnet1")
REPEATS = 3
COPIES = 43
BATCH = 256


def best(f):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def read(name):
    n = nnet.Nnet()
    n.Read(os.path.join(DATA, name))
    return n


def report(name, ours, theirs, frames):
    if theirs is None:
        print("%-34s %8.4f s  %9.0f frames/s" % (name, ours, frames / ours))
    else:
        print("%-34s %8.4f s  %9.0f frames/s   numpy %8.4f s   ratio %.2f" %
              (name, ours, frames / ours, theirs, ours / theirs))


def params(n):
    v = matrix.FloatVector()
    n.GetParams(v)
    p, o, out = v.numpy().copy(), 0, []
    for shape in ((64, 195), (64,), (67, 64), (67,)):
        size = int(np.prod(shape))
        out.append(p[o:o + size].reshape(shape))
        o += size
    return out


def lstm_params(n):
    """The projected LSTM's parameters and the affine layer after it."""
    v = matrix.FloatVector()
    n.GetParams(v)
    p, o, out = v.numpy().copy(), 0, []
    for shape in ((256, 39), (256, 32), (256,), (64,), (64,), (64,), (32, 64),
                  (67, 32), (67,)):
        size = int(np.prod(shape))
        out.append(p[o:o + size].reshape(shape))
        o += size
    assert o == len(p)
    return out


def lstm_numpy(x, prm, clip=50.0):
    wx, wr, b, pi, pf, po, wrm, wa, ba = prm
    gifo = x @ wx.T + b
    c, r = np.zeros(64, np.float32), np.zeros(32, np.float32)
    rs = np.empty((len(x), 32), np.float32)
    for t in range(len(x)):
        y = gifo[t] + wr @ r
        i = sigmoid(y[64:128] + c * pi)
        f = sigmoid(y[128:192] + c * pf)
        c = np.clip(f * c + i * np.tanh(y[:64]), -clip, clip)
        o = sigmoid(y[192:] + c * po)
        r = wrm @ (o * np.tanh(c))
        rs[t] = r
    return softmax(np.tanh(rs) @ wa.T + ba)


def splice(x):
    idx = np.clip(np.arange(len(x))[:, None] + np.arange(-2, 3), 0, len(x) - 1)
    return x[idx].reshape(len(x), -1)


def sigmoid(a):
    return 1 / (1 + np.exp(-a))


def softmax(a):
    e = np.exp(a - a.max(1, keepdims=True))
    return e / e.sum(1, keepdims=True)


def main():
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + os.path.join(DATA, "mono_input_feats.ark"))
    utts = []
    while not reader.Done():
        utts.append((reader.Key(), reader.Value().numpy().copy()))
        reader.Next()
    pdfs = {}
    for line in open(os.path.join(DATA, "mono_pdf.txt")):
        f = line.split()
        pdfs[f[0]] = np.array([int(p) for p in f[1:]])
    utts = utts * COPIES
    frames = sum(len(x) for _, x in utts)
    cus = []
    for _, x in utts:
        m = matrix.FloatMatrix()
        m.from_numpy(x)
        cus.append(cudamatrix.FloatCuMatrix(m))
    ft, net, lstm = read("feature_transform.nnet"), read("init.nnet"), read(
        "lstm_init.nnet")
    w1, b1, w2, b2 = params(net)

    def ours():
        spliced, out = cudamatrix.FloatCuMatrix(), cudamatrix.FloatCuMatrix()
        for c in cus:
            ft.Feedforward(c, spliced)
            net.Feedforward(spliced, out)

    def theirs():
        for _, x in utts:
            softmax(sigmoid(splice(x) @ w1.T + b1) @ w2.T + b2)

    report("Feedforward transform + init.nnet", best(ours), best(theirs), frames)

    def lstm_forward():
        out = cudamatrix.FloatCuMatrix()
        for c in cus:
            lstm.Feedforward(c, out)

    prm = lstm_params(lstm)
    check = cudamatrix.FloatCuMatrix()
    lstm.Feedforward(cus[0], check)
    got = np.array([[check[i, j] for j in range(check.NumCols())]
                    for i in range(check.NumRows())])
    np.testing.assert_allclose(got, lstm_numpy(utts[0][1], prm),
                               rtol=1e-3, atol=1e-5)

    def lstm_theirs():
        for _, x in utts:
            lstm_numpy(x, prm)

    report("Feedforward lstm_init.nnet", best(lstm_forward), best(lstm_theirs),
           frames)

    spliced = []
    for c in cus:
        s = cudamatrix.FloatCuMatrix()
        ft.Feedforward(c, s)
        spliced.append(s)
    targets = [pdfs[k] for k, _ in utts]

    def train():
        n = read("init.nnet")
        o = nnet.NnetTrainOptions()
        o.learn_rate = 0.008
        n.SetTrainOptions(o)
        ro = nnet.NnetDataRandomizerOptions()
        ro.minibatch_size = BATCH
        fr, tg, wr = (nnet.MatrixRandomizer(ro), nnet.PosteriorRandomizer(ro),
                      nnet.VectorRandomizer(ro))
        xent = nnet.Xent(nnet.LossOptions())
        out, diff, scratch = (cudamatrix.FloatCuMatrix(),
                              cudamatrix.FloatCuMatrix(),
                              cudamatrix.FloatCuMatrix())
        i = 0
        while i < len(spliced):
            # Fill the randomizers, then train on what they hold.
            while i < len(spliced) and not fr.IsFull():
                t = targets[i]
                fr.AddData(spliced[i])
                tg.AddData([[(int(p), 1.0)] for p in t])
                w = matrix.FloatVector()
                w.from_numpy(np.ones(len(t), dtype=np.float32))
                wr.AddData(w)
                i += 1
            while not fr.Done():
                n.Propagate(fr.Value(), out)
                xent.Eval(wr.Value(), out, tg.Value(), diff)
                n.Backpropagate(diff, scratch)
                fr.Next()
                tg.Next()
                wr.Next()

    x_all = np.concatenate([splice(x) for _, x in utts]).astype(np.float32)
    t_all = np.concatenate(targets)

    def train_numpy():
        a1, c1, a2, c2 = [p.copy() for p in (w1, b1, w2, b2)]
        lr = np.float32(0.008)
        for s in range(0, len(x_all) - BATCH + 1, BATCH):
            x, t = x_all[s:s + BATCH], t_all[s:s + BATCH]
            h = sigmoid(x @ a1.T + c1)
            y = softmax(h @ a2.T + c2)
            y[np.arange(BATCH), t] -= 1
            dh = (y @ a2) * h * (1 - h)
            a2 -= lr * (y.T @ h)
            c2 -= np.float32(0.1) * lr * y.sum(0)
            a1 -= lr * (dh.T @ x)
            c1 -= lr * dh.sum(0)

    with np.errstate(over="ignore"):
        report("Training epoch, minibatch 256", best(train), best(train_numpy),
               frames)


if __name__ == "__main__":
    main()
