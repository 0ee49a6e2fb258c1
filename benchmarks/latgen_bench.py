#!/usr/bin/python3
"""Lattice generation speed of gmm_latgen_faster from Python.

The recipe's six utterances repeated REPEAT times (7: 9,884 frames, about
99 s of audio at 100 frames per second), decoded over the monophone ConstFst
graph with the toolkit's gmm-latgen-faster options (beam 13, max-active
7000, lattice-beam 6, acoustic scale 0.083333, allow-partial), one thread,
median of RUNS runs: with determinisation (the phone-level pruned
determinisation of the raw lattices, what gmm-latgen-faster writes) against
the same decoding returning the raw lattices, and their ratio (goal: 1.2 or
less; the toolkit: 0.42-0.46 s with, 0.41 s without on 101 s of held-out
digits). Goal for the determinised run: 0.4 s or less per 100 s.

usage: latgen_bench.py [RUNS]   (default 5; ZEMBA_BUILD_DIR as for tests)
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

_top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("ZEMBA_BUILD_DIR",
                                               os.path.join(_top, "build")),
                                "python"))
sys.path.insert(0, os.path.join(_top, "tests", "python"))
from _zemba import decoder, gmm  # noqa: E402

import decoder_data as dd  # noqa: E402
import gmm_data  # noqa: E402

REPEAT = 7
ACWT = dd.ACOUSTIC_SCALE


def config():
    c = decoder.LatticeFasterDecoderConfig()
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def run(d, tm, decodables, determinize):
    start = time.perf_counter()
    for make in decodables:
        ok = decoder.gmm_latgen_faster(d, make(), tm, ACWT, determinize,
                                       True)[0]
        assert ok
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    tm, am = gmm_data.model()
    feats = [f for _, f in gmm_data.features()] * REPEAT
    frames = sum(f.NumRows() for f in feats)
    decodables = [
        (lambda f=f: gmm.DecodableAmDiagGmmScaled(am, tm, f, ACWT))
        for f in feats]
    d = decoder.LatticeFasterDecoder(dd.const_graph(), config())
    run(d, tm, decodables[:6], True)  # warm-up
    times = {True: [], False: []}
    for _ in range(runs):
        for det in (False, True):
            times[det].append(run(d, tm, decodables, det))
    with_det = statistics.median(times[True])
    without = statistics.median(times[False])
    per_100s = 100.0 * 100.0 / frames
    print(f"gmm_latgen_faster on {len(feats)} utterances, {frames} frames "
          f"({frames / 100:.1f} s), median of {runs}; load "
          f"{os.getloadavg()[0]:.1f}")
    print(f"  with determinisation:    {with_det:.3f} s "
          f"({with_det * per_100s:.3f} s per 100 s; goal <= 0.4)")
    print(f"  without determinisation: {without:.3f} s "
          f"({without * per_100s:.3f} s per 100 s)")
    print(f"  ratio: {with_det / without:.3f} (goal <= 1.2; the toolkit "
          f"1.1)")


if __name__ == "__main__":
    main()
