"""Forced alignment from Python.

On one thread (OpenBLAS held to one) and the six test utterances repeated 35
times (49,420 frames, 494 s of speech), times gmm_align_compiled with the
recipe's options (acoustic scale 0.1, transition scale 1.0, self-loop scale
0.1, beam 10, retry beam 40) on the precompiled training graphs, a copy of
the graph per call included (goal 0.40 s or less), best of a few runs; and
prints frames per second and the ratio to numpy computing only the
per-frame log-likelihoods of every pdf (float32 products and a log-sum-exp
per pdf), the bulk of the work the aligner does on the frames it visits.

The toolkit's gmm-align-compiled is timed apart on the same input.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/align_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import fstext, gmm, hmm, matrix, util  # noqa: E402

COPIES = 35
REPEATS = 3
DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "tests", "data")


def read_model():
    inp = util.Input()
    ok, binary = inp.Open(os.path.join(DATA, "gmm", "mono_final.mdl"), True)
    assert ok
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = gmm.AmDiagGmm()
    am.Read(inp.Stream(), binary)
    return tm, am


def inputs():
    graphs = {}
    reader = fstext.SequentialVectorFstReader(
        "ark:" + os.path.join(DATA, "align", "train_graphs.fsts"))
    while not reader.Done():
        graphs[reader.Key()] = fstext.VectorFst(reader.Value())
        reader.Next()
    feats = []
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + os.path.join(DATA, "gmm", "mono_input_feats.ark"))
    while not reader.Done():
        feats.append((graphs[reader.Key()], matrix.FloatMatrix(reader.Value())))
        reader.Next()
    return feats


def numpy_loglikes(am, feats):
    """Per-pdf diagonal-GMM log-likelihoods of every frame in numpy."""
    pdfs = []
    for p in range(am.NumPdfs()):
        d = am.GetPdf(p)
        pdfs.append((d.gconsts().numpy().copy(),
                     d.means_invvars().numpy().copy(),
                     d.inv_vars().numpy().copy()))
    out = []
    for x in feats:
        x2 = x * x
        cols = []
        for g, mi, iv in pdfs:
            ll = g + x @ mi.T - 0.5 * (x2 @ iv.T)
            m = ll.max(axis=1, keepdims=True)
            cols.append((m + np.log(np.exp(ll - m).sum(axis=1,
                                                       keepdims=True)))[:, 0])
        out.append(np.stack(cols, axis=1))
    return out


def best(fn):
    times = []
    for _ in range(REPEATS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    tm, am = read_model()
    utts = inputs() * COPIES
    frames = sum(f.NumRows() for _, f in utts)

    def align():
        for g, f in utts:
            r = gmm.gmm_align_compiled(tm, am, fstext.VectorFst(g), f, 0.1,
                                       1.0, 0.1, 10.0, 40.0)
            assert r[4]

    t_align = best(align)
    np_feats = [f.numpy().copy() for _, f in utts]
    t_np = best(lambda: numpy_loglikes(am, np_feats))
    print(f"gmm_align_compiled: {frames} frames in {t_align:.3f} s "
          f"({frames / t_align:,.0f} frames/s; goal 0.40 s)")
    print(f"numpy log-likelihoods of every pdf: {t_np:.3f} s; "
          f"ratio numpy / align {t_np / t_align:.2f}")


if __name__ == "__main__":
    main()
