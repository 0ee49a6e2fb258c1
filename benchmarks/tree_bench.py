"""Tree-statistics accumulation on one long utterance.

The golden utterances (features and alignments) repeated and concatenated
to 49,420 frames (494 s at 100 frames per second), accumulated by one
hmm.accumulate_tree_stats call, against numpy computing the same counts,
sums and sums of squares per event from the same matrix and a precomputed
per-frame event index (argsort, take, numpy.add.reduceat). Call time only,
best of a few runs, in the same process. Goal: ratio <= 1.5.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/tree_bench.py
"""

import os
import time

import numpy as np

from _zemba import hmm, matrix, util

FRAMES = 49420
REPEATS = 7
DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "tests", "data")


def best_of(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    tm = hmm.TransitionModel()
    util.ReadKaldiObject(os.path.join(DATA, "hmm", "mono0_trans.mdl"), tm)
    ali = {}
    with open(os.path.join(DATA, "hmm", "mono_ali.txt")) as f:
        for line in f:
            fields = line.split()
            if fields:
                ali[fields[0]] = [int(x) for x in fields[1:]]
    rows, alignment = [], []
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + os.path.join(DATA, "nnet1", "mono_input_feats.ark"))
    while not reader.Done():
        rows.append(np.array(reader.Value().numpy()))
        alignment.extend(ali[reader.Key()])
        reader.Next()
    reps = FRAMES // len(alignment)
    feats_np = np.concatenate(rows * reps)
    alignment = alignment * reps
    assert feats_np.shape[0] == len(alignment) == FRAMES
    feats = matrix.FloatMatrix(*feats_np.shape)
    feats.numpy()[:] = feats_np

    opts = hmm.AccumulateTreeStatsOptions()
    opts.ci_phones_str = "1:2:3:4:5:6:7:8:9:10"
    info = hmm.AccumulateTreeStatsInfo(opts)

    t_ours = best_of(lambda: hmm.accumulate_tree_stats(tm, info, alignment,
                                                       feats))
    stats = hmm.accumulate_tree_stats(tm, info, alignment, feats)

    # The per-frame event index, precomputed: frames in event order are
    # what the toolkit visits per event.
    event_ids = {tuple(map(tuple, e)): i for i, (e, _) in enumerate(stats)}
    frame_event = frame_events(tm, info, alignment, event_ids)
    x = feats_np.astype(np.float64)

    def numpy_stats():
        order = np.argsort(frame_event, kind="stable")
        sorted_x = np.take(x, order, axis=0)
        starts = np.flatnonzero(np.r_[True, np.diff(frame_event[order]) != 0])
        counts = np.diff(np.r_[starts, FRAMES])
        sums = np.add.reduceat(sorted_x, starts, axis=0)
        sums2 = np.add.reduceat(sorted_x * sorted_x, starts, axis=0)
        return counts, sums, sums2

    t_numpy = best_of(numpy_stats)
    counts, _, _ = numpy_stats()
    assert list(counts) == [round(c.Normalizer()) for _, c in stats]

    print("%d frames, %d events, best of %d" % (FRAMES, len(stats), REPEATS))
    print("accumulate_tree_stats %8.2f ms   numpy (argsort, take, reduceat) "
          "%8.2f ms   ratio %.2f (goal <= 1.5)" %
          (t_ours * 1e3, t_numpy * 1e3, t_ours / t_numpy))


def frame_events(tm, info, alignment, event_ids):
    """The event of each frame, as the accumulation forms it."""
    # The alignments are reordered: a phone ends with its final transition
    # and the self-loops that follow it.
    pieces, cur, ended = [], [], False
    for tid in alignment:
        if ended and not tm.IsSelfLoop(tid):
            pieces.append(cur)
            cur, ended = [], False
        cur.append(tid)
        ended = ended or tm.IsFinal(tid)
    pieces.append(cur)
    phones = [tm.TransitionIdToPhone(p[0]) for p in pieces]
    ci = set(info.ci_phones)
    out = []
    for k, piece in enumerate(pieces):
        window = [phones[j] if 0 <= j < len(phones) else 0
                  for j in range(k - 1, k + 2)]
        ctx = [(j, window[j]) for j in range(3)
               if window[1] not in ci or j == 1]
        for tid in piece:
            event = tuple(sorted([(-1, tm.TransitionIdToPdfClass(tid))] + ctx))
            out.append(event_ids[event])
    return np.array(out, dtype=np.int64)


if __name__ == "__main__":
    main()
