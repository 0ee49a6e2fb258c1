"""GMM likelihoods, accumulation and re-estimation from Python.

On one thread (OpenBLAS held to one) and 60,000 frames (the six test
utterances repeated), times, best of a few runs:
  - gmm_compute_likes with the tri1 model (168 pdfs; goal 0.5 s or less);
  - AccumAmDiagGmm.acc_stats with the mono model over aligned frames (the
    golden alignments repeated with the features; goal 0.15 s or less);
  - AmDiagGmm.mle_update of mono from those statistics (goal 0.02 s);
and prints frames per second and the ratio to numpy doing the same work in
the same process: float32 products with a log-sum-exp per pdf for the
likelihoods, the per-pdf weighted sums of features and squares (component
posteriors included) for the statistics.

The toolkit's gmm-compute-likes, gmm-acc-stats-ali and gmm-est are timed
apart on the same input with their default options.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/gmm_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import gmm, hmm, matrix, util  # noqa: E402

FRAMES = 60000
REPEATS = 5
DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "tests", "data")


def read_model(name):
    inp = util.Input()
    ok, binary = inp.Open(os.path.join(DATA, "gmm", name), True)
    assert ok
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = gmm.AmDiagGmm()
    am.Read(inp.Stream(), binary)
    return tm, am


def utterances():
    """[(features as numpy, alignment)] of the test utterances."""
    ali = {}
    with open(os.path.join(DATA, "hmm", "mono_ali.txt")) as f:
        for line in f:
            fields = line.split()
            if fields:
                ali[fields[0]] = [int(x) for x in fields[1:]]
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + os.path.join(DATA, "gmm", "mono_input_feats.ark"))
    out = []
    while not reader.Done():
        out.append((reader.Value().numpy().copy(), ali[reader.Key()]))
        reader.Next()
    return out


def fmat(a):
    m = matrix.FloatMatrix()
    m.from_numpy(np.ascontiguousarray(a, dtype=np.float32))
    return m


def best_time(fn):
    times = []
    result = None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def stacked(am):
    """Every Gaussian of every pdf side by side: (gconsts, means_invvars,
    inv_vars, pdf offsets), float32."""
    g, mi, iv, offsets = [], [], [], [0]
    for p in range(am.NumPdfs()):
        pdf = am.GetPdf(p)
        g.append(pdf.gconsts().numpy())
        mi.append(pdf.means_invvars().numpy())
        iv.append(pdf.inv_vars().numpy())
        offsets.append(offsets[-1] + pdf.NumGauss())
    return (np.concatenate(g), np.concatenate(mi), np.concatenate(iv),
            np.array(offsets))


def numpy_loglikes(x, gconsts, means_invvars, inv_vars, offsets):
    comp = gconsts + x @ means_invvars.T - 0.5 * ((x * x) @ inv_vars.T)
    out = np.empty((x.shape[0], len(offsets) - 1), dtype=np.float32)
    for p in range(len(offsets) - 1):
        block = comp[:, offsets[p]:offsets[p + 1]]
        m = block.max(axis=1, keepdims=True)
        out[:, p] = (m + np.log(np.exp(block - m).sum(axis=1,
                                                      keepdims=True)))[:, 0]
    return out


def numpy_stats(x, pdfs, gconsts, means_invvars, inv_vars, offsets):
    """Component posteriors of each frame's own pdf, then the per-Gaussian
    occupancies and weighted sums of features and squares."""
    num_gauss = len(gconsts)
    occ = np.zeros(num_gauss)
    sx = np.zeros((num_gauss, x.shape[1]))
    sx2 = np.zeros((num_gauss, x.shape[1]))
    order = np.argsort(pdfs, kind="stable")
    bounds = np.searchsorted(pdfs[order], np.arange(len(offsets)))
    for p in range(len(offsets) - 1):
        rows = order[bounds[p]:bounds[p + 1]]
        if len(rows) == 0:
            continue
        lo, hi = offsets[p], offsets[p + 1]
        xs = x[rows]
        comp = (gconsts[lo:hi] + xs @ means_invvars[lo:hi].T -
                0.5 * ((xs * xs) @ inv_vars[lo:hi].T))
        comp -= comp.max(axis=1, keepdims=True)
        post = np.exp(comp)
        post /= post.sum(axis=1, keepdims=True)
        occ[lo:hi] += post.sum(axis=0)
        sx[lo:hi] += post.T @ xs
        sx2[lo:hi] += post.T @ (xs * xs)
    return occ, sx, sx2


def main():
    utts = utterances()
    feats = np.concatenate([f for f, _ in utts])
    reps = -(-FRAMES // feats.shape[0])
    x = np.tile(feats, (reps, 1))[:FRAMES]
    big = fmat(x)
    print("%d frames of dimension %d, OPENBLAS_NUM_THREADS=%s" %
          (FRAMES, x.shape[1], os.environ["OPENBLAS_NUM_THREADS"]))

    # Likelihoods with the tri1 model.
    _, tri1 = read_model("tri1_final.mdl")
    ours, likes = best_time(lambda: gmm.gmm_compute_likes(tri1, big))
    params = stacked(tri1)
    theirs, ref = best_time(lambda: numpy_loglikes(x, *params))
    assert np.allclose(likes.numpy(), ref, rtol=1e-4, atol=1e-2)
    print("gmm_compute_likes (tri1, %d pdfs, %d Gaussians): %.3f s, "
          "%.0f frames/s (goal 0.5 s); numpy %.3f s, ratio %.2fx" %
          (tri1.NumPdfs(), tri1.NumGauss(), ours, FRAMES / ours, theirs,
           theirs / ours))

    # Statistics with the mono model over aligned frames.
    tm, mono = read_model("mono_final.mdl")
    pieces, aligned = [], 0
    while aligned < FRAMES:
        for f, a in utts:
            n = min(len(a), FRAMES - aligned)
            if n <= 0:
                break
            pieces.append((fmat(f[:n]), a[:n]))
            aligned += n

    def accumulate():
        acc = gmm.AccumAmDiagGmm()
        acc.init(mono)
        for m, a in pieces:
            acc.acc_stats(mono, tm, a, m)
        return acc
    ours, acc = best_time(accumulate)
    pdfs = np.concatenate([[tm.TransitionIdToPdf(t) for t in a]
                           for _, a in pieces])
    xa = np.concatenate([m.numpy() for m, _ in pieces])
    mparams = stacked(mono)
    theirs, (occ, _, _) = best_time(lambda: numpy_stats(xa, pdfs, *mparams))
    assert abs(occ.sum() - acc.TotCount()) < 1e-3 * acc.TotCount()
    print("acc_stats (mono, %d pdfs, %d Gaussians, %d aligned frames): "
          "%.3f s, %.0f frames/s (goal 0.15 s); numpy %.3f s, ratio %.2fx" %
          (mono.NumPdfs(), mono.NumGauss(), aligned, ours, aligned / ours,
           theirs, theirs / ours))

    # Re-estimation of mono from those statistics (gmm-est's defaults).
    state = mono.__getstate__()

    def update():
        model = gmm.AmDiagGmm.__new__(gmm.AmDiagGmm)
        model.__setstate__(state)
        t0 = time.perf_counter()
        model.mle_update(acc)
        return time.perf_counter() - t0
    ours = min(update() for _ in range(REPEATS))

    _, acc_sx, acc_sx2 = numpy_stats(xa, pdfs, *mparams)
    sizes = np.diff(mparams[3])

    def numpy_update():
        # Weights, means and floored variances from the same statistics.
        pdf_occ = np.add.reduceat(occ, mparams[3][:-1]).repeat(sizes)
        w = occ / np.maximum(pdf_occ, 1e-10)
        safe = np.maximum(occ, 1e-10)[:, None]
        mean = acc_sx / safe
        var = np.maximum(acc_sx2 / safe - mean * mean, 1e-3)
        return w, mean, 1.0 / var
    theirs, _ = best_time(numpy_update)
    print("mle_update (mono): %.4f s (goal 0.02 s); numpy %.4f s, "
          "ratio %.2fx" % (ours, theirs, theirs / ours))


if __name__ == "__main__":
    main()
