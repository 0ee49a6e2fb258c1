"""Transition statistics and posteriors from a Python alignment.

Builds one Python list of 10^6 transition-ids (the golden monophone
alignments repeated) and times, in the same process, best of a few runs:
  - TransitionModel.acc_stats against numpy.bincount(ali,
    minlength=NumTransitionIds()+1) (goal: ratio <= 1.5);
  - hmm.AlignmentToPosterior against [[(t, 1.0)] for t in ali] (goal:
    ratio <= 1.5).
Both include converting the Python list, as a caller would pay it.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/hmm_bench.py
"""

import os
import time

import numpy as np

from _zemba import hmm, matrix, util

N = 10 ** 6
REPEATS = 7
DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "tests", "data", "hmm")


def best_of(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    tm = hmm.TransitionModel()
    util.ReadKaldiObject(os.path.join(DATA, "mono_trans.mdl"), tm)
    frames = []
    with open(os.path.join(DATA, "mono_ali.txt")) as f:
        for line in f:
            frames.extend(int(x) for x in line.split()[1:])
    ali = (frames * (N // len(frames) + 1))[:N]
    n_ids = tm.NumTransitionIds() + 1

    stats = matrix.DoubleVector()
    tm.InitStats(stats)
    t_acc = best_of(lambda: tm.acc_stats(ali, stats))
    t_bin = best_of(lambda: np.bincount(ali, minlength=n_ids))
    counts = np.bincount(ali, minlength=n_ids)
    assert all(stats[i] == REPEATS * counts[i] for i in range(n_ids))

    t_post = best_of(lambda: hmm.AlignmentToPosterior(ali))
    t_comp = best_of(lambda: [[(t, 1.0)] for t in ali])
    assert hmm.AlignmentToPosterior(ali[:1000]) == [[(t, 1.0)] for t in
                                                    ali[:1000]]

    print("%d transition-ids, best of %d" % (N, REPEATS))
    print("acc_stats           %8.2f ms   numpy.bincount     %8.2f ms   "
          "ratio %.2f (goal <= 1.5)" % (t_acc * 1e3, t_bin * 1e3,
                                        t_acc / t_bin))
    print("AlignmentToPosterior %7.2f ms   list comprehension %8.2f ms   "
          "ratio %.2f (goal <= 1.5)" % (t_post * 1e3, t_comp * 1e3,
                                        t_post / t_comp))


if __name__ == "__main__":
    main()
