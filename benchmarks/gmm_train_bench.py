"""One iteration of GMM training from Python.

On one thread (OpenBLAS held to one) and the six test utterances repeated 35
times (49,420 frames, 494 s of speech) with their recipe alignments, times
one training iteration of the monophone system as gmm-acc-stats-ali and
gmm-est do it (goal 0.15 s or less), best of a few runs:
  - AccumAmDiagGmm.acc_stats over every aligned utterance;
  - TransitionModel.acc_stats (the transition counts);
  - AmDiagGmm.mle_update and TransitionModel.mle_update (gmm-est's
    defaults);
and prints each part, their sum, frames per second and the ratio to numpy
doing the same accumulation in the same process: the component posteriors
of each frame under its aligned pdf, then the posterior-weighted counts,
first- and second-order statistics of every Gaussian, and the transition
counts.

The toolkit's gmm-acc-stats-ali and gmm-est are timed apart on the same
input.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/gmm_train_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import gmm, hmm, matrix, util  # noqa: E402

COPIES = 35
REPEATS = 5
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
    """[(features, alignment)] of the test utterances."""
    ali = {}
    with open(os.path.join(DATA, "hmm", "mono_ali.txt")) as f:
        for line in f:
            fields = line.split()
            if fields:
                ali[fields[0]] = [int(x) for x in fields[1:]]
    out = []
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + os.path.join(DATA, "gmm", "mono_input_feats.ark"))
    while not reader.Done():
        out.append((matrix.FloatMatrix(reader.Value()), ali[reader.Key()]))
        reader.Next()
    return out


def best(fn):
    times, result = [], None
    for _ in range(REPEATS):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def stacked(am):
    """Every Gaussian of every pdf side by side, float32, with the pdf
    offsets."""
    g, mi, iv, offsets = [], [], [], [0]
    for p in range(am.NumPdfs()):
        pdf = am.GetPdf(p)
        g.append(pdf.gconsts().numpy())
        mi.append(pdf.means_invvars().numpy())
        iv.append(pdf.inv_vars().numpy())
        offsets.append(offsets[-1] + pdf.NumGauss())
    return (np.concatenate(g), np.concatenate(mi), np.concatenate(iv),
            np.array(offsets))


def numpy_accumulate(x, pdfs, tids, num_tids, params):
    """Per-Gaussian occupancies and posterior-weighted sums of features and
    squares (each frame under its own pdf), and the transition counts."""
    gconsts, means_invvars, inv_vars, offsets = params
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
    counts = np.bincount(tids, minlength=num_tids + 1).astype(np.float64)
    return occ, sx, sx2, counts


def main():
    tm, am = read_model()
    utts = inputs() * COPIES
    frames = sum(len(a) for _, a in utts)
    print("%d frames (%d utterances), OPENBLAS_NUM_THREADS=%s" %
          (frames, len(utts), os.environ["OPENBLAS_NUM_THREADS"]))
    am_state, tm_state = am.__getstate__(), tm.__getstate__()

    def accumulate():
        acc = gmm.AccumAmDiagGmm()
        acc.init(am)
        for f, a in utts:
            acc.acc_stats(am, tm, a, f)
        return acc

    def transition_counts():
        stats = matrix.DoubleVector(tm.NumTransitionIds() + 1)
        for _, a in utts:
            tm.acc_stats(a, stats)
        return stats

    t_acc, acc = best(accumulate)
    t_trans, stats = best(transition_counts)

    def updates():
        # gmm-est on fresh copies of the models, the copying not timed.
        model = gmm.AmDiagGmm.__new__(gmm.AmDiagGmm)
        model.__setstate__(am_state)
        trans = hmm.TransitionModel.__new__(hmm.TransitionModel)
        trans.__setstate__(tm_state)
        t0 = time.perf_counter()
        model.mle_update(acc)
        t1 = time.perf_counter()
        trans.mle_update(stats)
        t2 = time.perf_counter()
        return t1 - t0, t2 - t1
    t_gmm_update, t_trans_update = (min(x) for x in
                                    zip(*(updates() for _ in range(REPEATS))))

    def iteration():
        """The whole iteration on fresh copies of the models, made before
        the clock starts."""
        model = gmm.AmDiagGmm.__new__(gmm.AmDiagGmm)
        model.__setstate__(am_state)
        trans = hmm.TransitionModel.__new__(hmm.TransitionModel)
        trans.__setstate__(tm_state)
        t0 = time.perf_counter()
        acc = accumulate()
        counts = transition_counts()
        model.mle_update(acc)
        trans.mle_update(counts)
        return time.perf_counter() - t0
    t_whole = min(iteration() for _ in range(REPEATS))

    x = np.concatenate([f.numpy() for f, _ in utts])
    tids = np.concatenate([np.asarray(a, dtype=np.int64) for _, a in utts])
    pdf_of = np.asarray(tm.TransitionIdToPdfArray())
    params = stacked(am)
    t_np, (occ, _, _, counts) = best(lambda: numpy_accumulate(
        x, pdf_of[tids], tids, tm.NumTransitionIds(), params))
    assert abs(occ.sum() - acc.TotCount()) < 1e-3 * acc.TotCount()
    assert np.array_equal(counts, stats.numpy())

    total = t_acc + t_trans + t_gmm_update + t_trans_update
    print("AccumAmDiagGmm.acc_stats: %.4f s (%.0f frames/s)" %
          (t_acc, frames / t_acc))
    print("TransitionModel.acc_stats: %.4f s" % t_trans)
    print("AmDiagGmm.mle_update: %.4f s" % t_gmm_update)
    print("TransitionModel.mle_update: %.4f s" % t_trans_update)
    print("one iteration: %.4f s as the sum of its parts, %.4f s in one go "
          "(goal 0.15 s)" % (total, t_whole))
    print("numpy accumulation (component posteriors, first- and second-order "
          "statistics, transition counts): %.4f s; ratio numpy / ours %.2fx" %
          (t_np, t_np / (t_acc + t_trans)))


if __name__ == "__main__":
    main()
