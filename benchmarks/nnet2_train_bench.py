"""Speed of nnet2 training from Python against numpy, one BLAS thread.

The ten minutes of examples (the golden egs.ark, 1,412 frames, repeated 43
times: 60,716 examples): TrainNnetSimple with minibatches of 32 (the
preconditioned update of init.mdl's two affine layers included), against
numpy's forward pass, backward pass and plain SGD step on the same
minibatches, their inputs formatted beforehand (goal: within 2x). Then
DoBackpropParallel summing the exact gradient over the same examples in
minibatches of 256, on one thread and on four, and its speed-up.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/nnet2_train_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import hmm, matrix, nnet2, util  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                    "data")
REPEATS = 3
COPIES = 43
MINIBATCH = 32


def best(f):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def read_net():
    inp = util.Input()
    inp.Open(os.path.join(DATA, "nnet2", "init.mdl"), True)
    hmm.TransitionModel().Read(inp.Stream(), True)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), True)
    return am.GetNnet()


def numpy_params(net):
    v = matrix.FloatVector(net.GetParameterDim())
    net.Vectorize(v)
    p, o, prm = v.numpy().copy(), 0, []
    for shape in ((64, 195), (64,), (67, 64), (67,)):
        size = int(np.prod(shape))
        prm.append(p[o:o + size].reshape(shape).copy())
        o += size
    return prm


def main():
    reader = nnet2._SequentialNnetExampleReader(
        "ark:" + os.path.join(DATA, "nnet2", "egs.ark"))
    egs = []
    while not reader.Done():
        egs.append(reader.Value())
        reader.Next()
    tmp = tempfile.mkdtemp()
    ark = os.path.join(tmp, "egs.ark")
    writer = nnet2._NnetExampleWriter("ark:" + ark)
    for copy in range(COPIES):
        for i, eg in enumerate(egs):
            writer.Write("c%d-%d" % (copy, i), eg)
    writer.Close()
    all_egs = egs * COPIES
    frames = len(all_egs)

    config = nnet2.NnetSimpleTrainerConfig()
    config.minibatch_size = MINIBATCH

    def ours():
        nnet = read_net()
        r = nnet2._SequentialNnetExampleReader("ark:" + ark)
        assert nnet2.TrainNnetSimple(config, nnet, r) == frames

    net = read_net()
    batches = []
    for s in range(0, frames, MINIBATCH):
        batch = all_egs[s:s + MINIBATCH]
        m = matrix.FloatMatrix()
        nnet2.FormatNnetInput(net, batch, m)
        x = m.numpy().reshape(len(batch), 195).copy()
        y = np.array([eg.labels[0][0][0] for eg in batch])
        batches.append((x, y))
    lr = np.float32(0.04)

    def theirs():
        w1, b1, w2, b2 = numpy_params(net)
        for x, y in batches:
            h = np.tanh(x @ w1.T + b1)
            a = h @ w2.T + b2
            e = np.exp(a - a.max(1, keepdims=True))
            p = e / e.sum(1, keepdims=True)
            da = -p
            da[np.arange(len(y)), y] += 1.0
            dh = (da @ w2) * (1 - h * h)
            w2 += lr * (da.T @ h)
            b2 += lr * da.sum(0)
            w1 += lr * (dh.T @ x)
            b1 += lr * dh.sum(0)

    t_ours, t_theirs = best(ours), best(theirs)
    print("%-40s %8.4f s  %9.0f frames/s   numpy %8.4f s   ratio %.2f" %
          ("TrainNnetSimple minibatch 32", t_ours, frames / t_ours, t_theirs,
           t_ours / t_theirs))

    def gradient(threads):
        grad = nnet2.Nnet(net)
        grad.SetZero(True)
        return lambda: nnet2.DoBackpropParallel(net, 256, threads, all_egs,
                                                0.0, grad)

    one, four = best(gradient(1)), best(gradient(4))
    print("%-40s %8.4f s  %9.0f frames/s" %
          ("DoBackpropParallel gradient, 1 thread", one, frames / one))
    print("%-40s %8.4f s  %9.0f frames/s   speed-up %.2f" %
          ("DoBackpropParallel gradient, 4 threads", four, frames / four,
           one / four))
    os.remove(ark)
    os.rmdir(tmp)


if __name__ == "__main__":
    main()
