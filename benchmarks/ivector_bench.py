"""i-vector extraction and one training iteration from Python.

Ten minutes of 40-dimensional features (60,000 frames: the golden
utterances' spliced, LDA-projected features tiled) in 3-second utterances
(200 of them). Times, in the same process, best of a few runs, one BLAS
thread:
  - ivector_extract with the toolkit's background model and extractor
    (defaults: at most 50 Gaussians per frame), against numpy doing the same
    steps (diagonal-GMM log-likelihoods by two matrix products, top-50
    selection with argpartition, posteriors, first-order statistics and the
    posterior mean);
  - one training iteration with the recipe's posteriors (at most 5
    Gaussians per frame, scaled by 0.1; second-order statistics on):
    IvectorExtractorStats.AccStatsForUtterance over every utterance and
    Update, against numpy forming the same statistics (counts, first- and
    second-order sums, the i-vector posterior of each utterance and its
    scatter per Gaussian) and the same update of the projections and
    variances.
Goals: extraction 0.2 s in all, accumulation 0.25 s, update 0.05 s.

Run: OPENBLAS_NUM_THREADS=1 PYTHONPATH=<build>/python /usr/bin/python3 \
         benchmarks/ivector_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import feat, gmm, hmm, ivector, matrix, transform, util  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(TOP, "tests", "data")
FRAMES, UTT_FRAMES = 60000, 300
REPEATS = 3


def best_of(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def fmat(a):
    m = matrix.FloatMatrix()
    m.from_numpy(np.ascontiguousarray(a, dtype=np.float32))
    return m


def read(obj, name):
    inp = util.Input()
    _, binary = inp.Open(os.path.join(DATA, name), True)
    obj.Read(inp.Stream(), binary)
    return obj


def features():
    lda = matrix.FloatMatrix()
    util.ReadKaldiObject(os.path.join(DATA, "ivector", "lda.mat"), lda)
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + os.path.join(DATA, "ivector", "mfcc_recipe_conf.ark"))
    parts = []
    while not reader.Done():
        spliced = feat.splice_frames(reader.Value(), 4, 4)
        parts.append(transform.apply_transform(spliced, lda).numpy().copy())
        reader.Next()
    x = np.resize(np.concatenate(parts), (FRAMES, parts[0].shape[1]))
    return [x[i:i + UTT_FRAMES] for i in range(0, FRAMES, UTT_FRAMES)]


def diag_params(ubm):
    means, inv_vars = matrix.FloatMatrix(), matrix.FloatMatrix()
    ubm.GetMeans(means)
    ubm.GetVars(inv_vars)
    mu = means.numpy().astype(np.float64)
    iv = 1.0 / inv_vars.numpy().astype(np.float64)
    w = ubm.weights().numpy().astype(np.float64)
    gconst = (np.log(w) - 0.5 * (mu.shape[1] * np.log(2 * np.pi) -
                                 np.log(iv).sum(1) + (mu * mu * iv).sum(1)))
    return (gconst.astype(np.float32), (mu * iv).T.astype(np.float32),
            (-0.5 * iv).T.astype(np.float32))


def extractor_params(ext):
    """U_i = M_i^T Sigma_i^-1 M_i and Sigma_i^-1 M_i from the text form."""
    import tempfile
    d = tempfile.mkdtemp()
    p = os.path.join(d, "ie")
    out = util.Output(p, False, True)
    ext.Write(out.Stream(), False)
    out.Close()
    with open(p) as f:
        text = f.read()
    blocks, pos = [], text.index("<M>")
    while True:
        s = text.find("[", pos)
        if s < 0:
            break
        e = text.index("]", s)
        rows = [[float(v) for v in line.split()]
                for line in text[s + 1:e].split("\n")]
        blocks.append([r for r in rows if r])
        pos = e + 1
    n = ext.NumGauss()
    M = np.array([np.array(b) for b in blocks[:n]])
    sig = []
    for b in blocks[n:2 * n]:
        full = np.zeros((len(b), len(b)))
        for r, row in enumerate(b):
            full[r, :len(row)] = row
        sig.append(full + np.tril(full, -1).T)
    sig = np.array(sig)
    sm = np.einsum("kij,kjs->kis", sig, M)
    U = np.einsum("kis,kit->kst", M, sm)
    return M, sig, sm, U


def main():
    ubm = read(gmm.DiagGmm(), os.path.join("gmm", "ubm.dubm"))
    ext = read(ivector.IvectorExtractor(), os.path.join("ivector", "extractor.ie"))
    utts = features()
    mats = [fmat(u) for u in utts]
    S = ext.IvectorDim()

    # --- extraction --------------------------------------------------------
    def ours_extract():
        return [ivector.ivector_extract(ubm, ext, m) for m in mats]

    t_extract = best_of(ours_extract)
    gconst, lin, quad = diag_params(ubm)
    M, sig, sm, U = extractor_params(ext)
    offset = ext.PriorOffset()

    def numpy_extract():
        out = []
        for x in utts:
            ll = x @ lin + (x * x) @ quad + gconst
            top = np.argpartition(-ll, 49, axis=1)[:, :50]
            sel = np.take_along_axis(ll, top, 1)
            p = np.exp(sel - sel.max(1, keepdims=True))
            p /= p.sum(1, keepdims=True)
            post = np.zeros_like(ll)
            np.put_along_axis(post, top, p, 1)
            gamma = post.sum(0).astype(np.float64)
            first = post.T.astype(np.float64) @ x
            precision = np.eye(S) + np.tensordot(gamma, U, 1)
            linear = np.einsum("kis,ki->s", sm, first)
            linear[0] += offset
            out.append(np.linalg.solve(precision, linear))
        return out

    t_numpy_extract = best_of(numpy_extract)
    ours, theirs = ours_extract(), numpy_extract()
    worst = max(np.abs(a.numpy() - b).max() for a, b in zip(ours, theirs))

    # --- one training iteration ----------------------------------------------
    posts = []
    for m in mats:
        loglikes = matrix.FloatMatrix()
        ubm.LogLikelihoods(m, loglikes)
        post = [hmm.VectorToPosteriorEntry(loglikes.Row(t), 5, 0.025)[1]
                for t in range(m.NumRows())]
        posts.append(hmm.ScalePosterior(0.1, post))
    dense = []
    for p in posts:
        d = np.zeros((len(p), ext.NumGauss()))
        for t, frame in enumerate(p):
            for g, w in frame:
                d[t, g] = w
        dense.append(d)
    opts = ivector.IvectorExtractorStatsOptions()

    def ours_acc():
        stats = ivector.IvectorExtractorStats(ext, opts)
        for m, p in zip(mats, posts):
            stats.AccStatsForUtterance(ext, m, p)
        return stats

    t_acc = best_of(ours_acc)
    stats = ours_acc()
    est = ivector.IvectorExtractorEstimationOptions()

    def ours_update():
        e = read(ivector.IvectorExtractor(), os.path.join("ivector", "extractor.ie"))
        t0 = time.perf_counter()
        stats.Update(est, e)
        return time.perf_counter() - t0

    t_update = min(ours_update() for _ in range(REPEATS))

    I, D = ext.NumGauss(), ext.FeatDim()

    def numpy_acc():
        gamma = np.zeros(I)
        Y = np.zeros((I, D, S))
        R = np.zeros((I, S, S))
        second = np.zeros((I, D, D))
        for x, post in zip(utts, dense):
            x = x.astype(np.float64)
            g = post.sum(0)
            first = post.T @ x
            for k in np.flatnonzero(g):
                second[k] += (x * post[:, k:k + 1]).T @ x
            precision = np.eye(S) + np.tensordot(g, U, 1)
            var = np.linalg.inv(precision)
            linear = np.einsum("kis,ki->s", sm, first)
            linear[0] += offset
            mean = var @ linear
            gamma += g
            Y += first[:, :, None] * mean[None, None, :]
            R += g[:, None, None] * (var + np.outer(mean, mean))[None]
        return gamma, Y, R, second

    t_numpy_acc = best_of(numpy_acc)
    gamma, Y, R, second = numpy_acc()

    def numpy_update():
        ridge = R + 1e-8 * np.eye(S)  # Gaussians without data
        newM = np.linalg.solve(ridge, Y.transpose(0, 2, 1)).transpose(0, 2, 1)
        ym = np.einsum("kis,kjs->kij", Y, newM)
        var = (second - ym - ym.transpose(0, 2, 1) +
               np.einsum("kis,kst,kjt->kij", newM, R, newM)) / \
            np.maximum(gamma, 1e-3)[:, None, None]
        var += 1e-3 * np.eye(D)
        vals, vecs = np.linalg.eigh(var)
        return newM, np.linalg.inv(var)

    t_numpy_update = best_of(numpy_update)

    print("%d frames in %d utterances of %d frames; extractor %d x %d x %d, "
          "best of %d" % (FRAMES, len(utts), UTT_FRAMES, I, D, S, REPEATS))
    print("ivector_extract       %7.3f s (%.0f frames/s)   numpy %7.3f s   "
          "ratio %.2f   (goal 0.2 s; largest difference %.1e)" %
          (t_extract, FRAMES / t_extract, t_numpy_extract,
           t_extract / t_numpy_extract, worst))
    print("AccStatsForUtterance  %7.3f s (%.0f frames/s)   numpy %7.3f s   "
          "ratio %.2f   (goal 0.25 s)" %
          (t_acc, FRAMES / t_acc, t_numpy_acc, t_acc / t_numpy_acc))
    print("Update                %7.3f s                      numpy %7.3f s   "
          "ratio %.2f   (goal 0.05 s)" %
          (t_update, t_numpy_update, t_update / t_numpy_update))


if __name__ == "__main__":
    main()
