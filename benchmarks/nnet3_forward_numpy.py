"""The nnet3 forward pass against numpy: the recipe's trained network (two
TDNN layers of 64 with test-mode batch norm, 67 log-softmax outputs) over the
golden features repeated to ten minutes (252 utterances), one thread. numpy
runs in this process, per utterance, in single precision, from the
network's parameter views (LinearParams, BiasParams, Scale, Offset); the
module's DecodableNnetSimple runs in the benchmark program
nnet3_forward_bench (CPU time, chunks of 50). Goal: the module within 1.1x
numpy.

Run: OPENBLAS_NUM_THREADS=1 PYTHONPATH=<build>/python /usr/bin/python3 \\
  benchmarks/nnet3_forward_numpy.py [<build>]
"""
import os
import re
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

_top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.environ.get(
    "ZEMBA_BUILD_DIR", os.path.join(_top, "build"))
sys.path.insert(0, os.path.join(BUILD, "python"))
from _zemba import nnet3, util  # noqa: E402

MODEL = os.path.join(_top, "tests", "data", "nnet3", "model", "trained.raw")
FEATS = os.path.join(_top, "tests", "data", "gmm", "mono_input_feats.ark")
UTTERANCES = 252


def params(net):
    out = []
    for i in (0, 2, 3, 5, 6):
        c = net.GetComponent(i)
        if isinstance(c, nnet3.BatchNormComponent):
            c.SetTestMode(True)
            v = (c.Scale(), c.Offset())
            out.append(tuple(np.array([x[k] for k in range(x.Dim())],
                                      dtype=np.float32) for x in v))
        else:
            w, b = c.LinearParams(), c.BiasParams()
            out.append((np.array([[w[r, k] for k in range(w.NumCols())]
                                  for r in range(w.NumRows())],
                                 dtype=np.float32),
                        np.array([b[k] for k in range(b.Dim())],
                                 dtype=np.float32)))
    return out


def forward(p, feats):
    def splice(x):
        return np.hstack([x[:-2], x[1:-1], x[2:]])
    x = np.vstack([feats[:1], feats[:1], feats, feats[-1:], feats[-1:]])
    h = splice(x) @ p[0][0].T + p[0][1]
    h = np.maximum(h, 0) * p[1][0] + p[1][1]
    h = splice(h) @ p[2][0].T + p[2][1]
    h = np.maximum(h, 0) * p[3][0] + p[3][1]
    y = h @ p[4][0].T + p[4][1]
    m = y.max(axis=1, keepdims=True)
    return y - (np.log(np.exp(y - m).sum(axis=1, keepdims=True)) + m)


def main():
    inp = util.Input(MODEL, True)
    net = nnet3.Nnet()
    net.Read(inp.Stream(), True)
    p = params(net)
    utts = []
    reader = util.SequentialBaseFloatMatrixReader("ark:" + FEATS)
    while not reader.Done():
        utts.append(np.array(reader.Value().numpy(), dtype=np.float32))
        reader.Next()
    all_utts = (utts * (UTTERANCES // len(utts) + 1))[:UTTERANCES]
    frames = sum(u.shape[0] for u in all_utts)
    best = None
    for _ in range(5):
        t0 = time.process_time()
        total = sum(float(forward(p, u).sum()) for u in all_utts)
        dt = time.process_time() - t0
        best = dt if best is None else min(best, dt)
    program = os.path.join(BUILD, "benchmarks", "nnet3_forward_bench")
    runs = []
    for _ in range(5):
        out = subprocess.run([program, MODEL, FEATS], capture_output=True,
                             text=True, check=True).stdout
        runs.append(float(re.search(r"DecodableNnetSimple:\s+([0-9.e-]+) s",
                                    out).group(1)))
    ours = min(runs)
    print("%d utterances, %d frames (%.0f s), one thread, CPU time, best of 5"
          % (UTTERANCES, frames, frames / 100.0))
    print("numpy per utterance         %.4f s   (output sum %.6g)" % (best,
                                                                     total))
    print("DecodableNnetSimple (50)    %.4f s   %.2fx numpy (goal 1.1x)" % (
        ours, ours / best))


if __name__ == "__main__":
    main()
