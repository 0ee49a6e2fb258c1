"""Feature transforms and adaptation statistics on one long utterance.

The golden utterances (features and alignments) repeated 43 times and
concatenated to 60,716 frames (45,881 outside silence in tri3_si_ali), on
one thread (OPENBLAS_NUM_THREADS=1, set before numpy loads), against numpy
computing the same with matrix products in the same process:
  - apply_transform of final.mat (40 x 117) over the spliced frames, and of
    a 40 x 41 fMLLR transform over the 40-dimensional frames, against
    x @ T[:, :D].T + T[:, D] (goal: ratio <= 1.2);
  - one speaker's accumulate_from_alignment under tri3 (goal <= 0.6 s), against
    numpy's 40 weighted X+^T X+ products of the same frames;
  - compute_transform, full, 40 iterations (goal <= 60 ms);
  - acc_lda of the 117-dimensional frames (goal <= 0.15 s), against numpy's
    per-class sums and total scatter;
  - gmm_acc_mllt under tri3 with rand_prune 0.25 (goal <= 0.6 s), against
    numpy's 40 weighted scatters of the same frames;
  - two speakers' accumulation in two threads against one after the other.
Call time only, best of a few runs. Prints each time, frames per second and
the ratio to numpy.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/transform_bench.py
"""

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "tests", "python"))

from _zemba import transform  # noqa: E402
from transform_data import (alignments, fm, lda_input_spliced, matrices,  # noqa: E402
                            model, read_matrix, silence_set, trans_model)

REPEATS = 5
COPIES = 43  # 43 x 1412 = 60,716 frames


def best_of(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, seconds, frames, numpy_seconds=None, goal=None):
    line = "%-44s %8.1f ms  %10.0f frames/s" % (name, 1e3 * seconds,
                                                 frames / seconds)
    if numpy_seconds is not None:
        line += "  numpy %8.1f ms  ratio %.2f" % (1e3 * numpy_seconds,
                                                 seconds / numpy_seconds)
    if goal is not None:
        line += "  (goal %s)" % goal
    print(line)


def long_utterance(pairs, ali):
    keys = [k for k, _ in pairs]
    x = np.concatenate([m.numpy() for _, m in pairs] * COPIES)
    a = sum((ali[k] for k in keys), []) * COPIES
    return fm(x), a


def main():
    tm, am = model("tri3_final.mdl")
    sil = silence_set()
    ali3 = alignments("transform", "tri3_si_ali.txt")
    feats40, ali = long_utterance(matrices("transform", "lda_input_feats.txt"), ali3)
    spliced, _ = long_utterance(lda_input_spliced(), ali3)
    n = feats40.NumRows()
    assert n == 60716 == len(ali)
    phones = np.array([tm.TransitionIdToPhone(t) for t in ali])
    speech = phones > 10
    print("%d frames, %d outside silence" % (n, speech.sum()))

    # apply_transform.
    lda = read_matrix("transform", "final.mat")
    x117 = spliced.numpy()
    t = lda.numpy()
    ours = best_of(lambda: transform.apply_transform(spliced, lda))
    ref = best_of(lambda: x117 @ t.T)
    report("apply_transform final.mat (117 -> 40)", ours, n, ref, "ratio <= 1.2")
    fmllr = dict(matrices("transform", "tri3_fmllr.txt"))["spk01"]
    x40 = feats40.numpy()
    f = fmllr.numpy()
    ours = best_of(lambda: transform.apply_transform(feats40, fmllr))
    ref = best_of(lambda: x40 @ f[:, :40].T + f[:, 40])
    report("apply_transform 40 x 41", ours, n, ref, "ratio <= 1.2")

    # fMLLR accumulation and estimation.
    def accumulate():
        stats = transform.FmllrDiagGmmAccs(40)
        transform.accumulate_from_alignment(tm, am, feats40, ali, sil, stats, 0.0)
        return stats

    ours = best_of(accumulate, 3)
    xs = np.hstack([x40[speech], np.ones((speech.sum(), 1), np.float32)]).astype(np.float64)
    w = np.random.default_rng(0).random((speech.sum(), 40))
    ref = best_of(lambda: [xs.T @ (xs * w[:, i:i + 1]) for i in range(40)], 3)
    report("accumulate_from_alignment (tri3)", ours, n, ref, "<= 600 ms")
    stats = accumulate()
    opts = transform.FmllrOptions()
    ours = best_of(lambda: transform.FmllrDiagGmmAccs(stats).compute_transform(am, opts))
    report("compute_transform (full, 40 iterations)", ours, n, None, "<= 60 ms")

    # LDA statistics.
    tm_mono = trans_model("mono_final.mdl")
    ali_mono = alignments("hmm", "mono_ali.txt")
    keys = [k for k, _ in lda_input_spliced()]
    a_mono = sum((ali_mono[k] for k in keys), []) * COPIES

    def acc_lda():
        est = transform.LdaEstimate()
        est.Init(tm_mono.NumPdfs(), 117)
        est.acc_lda(tm_mono, a_mono, spliced, sil)

    ours = best_of(acc_lda)
    pdfs = np.array([tm_mono.TransitionIdToPdf(t) for t in a_mono])
    mono_speech = np.array([tm_mono.TransitionIdToPhone(t) for t in a_mono]) > 10
    x_sp = x117[mono_speech].astype(np.float64)
    p_sp = pdfs[mono_speech]

    def lda_numpy():
        onehot = np.zeros((len(p_sp), tm_mono.NumPdfs()))
        onehot[np.arange(len(p_sp)), p_sp] = 1.0
        return onehot.T @ x_sp, x_sp.T @ x_sp

    ref = best_of(lda_numpy)
    report("acc_lda (117 dims)", ours, n, ref, "<= 150 ms")

    # MLLT statistics.
    def mllt():
        accs = transform.MlltAccs(40, 0.25)
        accs.gmm_acc_mllt(am, tm, ali, feats40, sil)

    ours = best_of(mllt, 3)
    xd = x40[speech].astype(np.float64)
    ref = best_of(lambda: [xd.T @ (xd * w[:, i:i + 1]) for i in range(40)], 3)
    report("gmm_acc_mllt (tri3, rand_prune 0.25)", ours, n, ref, "<= 600 ms")

    # Two speakers in two threads.
    half = n // 2
    parts = [(fm(x40[:half]), ali[:half]), (fm(x40[half:]), ali[half:])]

    def one(part):
        stats = transform.FmllrDiagGmmAccs(40)
        transform.accumulate_from_alignment(tm, am, part[0], part[1], sil,
                                            stats, 0.0, two_models=True)

    serial = best_of(lambda: [one(p) for p in parts], 3)

    def threaded():
        ths = [threading.Thread(target=one, args=(p,)) for p in parts]
        for th in ths:
            th.start()
        for th in ths:
            th.join()

    parallel = best_of(threaded, 3)
    print("two speakers (two-model pass): one thread %.1f ms, two threads "
          "%.1f ms, speed-up %.2f" % (1e3 * serial, 1e3 * parallel,
                                      serial / parallel))


if __name__ == "__main__":
    main()
