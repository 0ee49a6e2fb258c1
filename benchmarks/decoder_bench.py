#!/usr/bin/python3
"""Decoding speed of the lattice-faster decoder from Python.

Decodes the recipe's six utterances (1,412 frames) over the monophone
ConstFst graph with the options of the toolkit's gmm-latgen-faster run
(beam 13, max-active 7000, lattice-beam 6, acoustic scale 0.083333):
Decode, GetBestPath and GetRawLattice per utterance, median of RUNS runs,
on one thread, first from GMM likelihoods (DecodableAmDiagGmmScaled over
the features) and then from the precomputed log-likelihood matrices
(DecodableMatrixScaledMapped). Goal: 0.045 s or less for the six (real-time
factor 0.0032 at 100 frames per second); the toolkit's program logs
0.059 s for them (model loading and determinisation included).

Then the same six utterances decoded by 1 and by 8 Python threads, each
thread decoding whole utterances over the one shared graph (each thread
runs the six THREAD_ROUNDS times), and the speed-up of 8 over 1 (goal: 6x
or more). As the peer that shows what the machine gives at the moment,
numpy sorting a million floats from the same 1 and 8 threads (a call that
releases the interpreter lock and shares nothing). The load average is
printed with the figures: on a loaded machine they say little.

usage: decoder_bench.py [RUNS]   (default 20; ZEMBA_BUILD_DIR as for tests)
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import statistics  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

_top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("ZEMBA_BUILD_DIR",
                                               os.path.join(_top, "build")),
                                "python"))
sys.path.insert(0, os.path.join(_top, "tests", "python"))
from _zemba import decoder, gmm  # noqa: E402

import decoder_data as dd  # noqa: E402
import gmm_data  # noqa: E402

TOOLKIT_SECONDS = 0.0594642  # gmm-latgen-faster's log (lat/mono_latgen.log)
THREAD_ROUNDS = 4


def config():
    c = decoder.LatticeFasterDecoderConfig()
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def decode_all(d, decodables):
    for make in decodables:
        d.Decode(make())
        d.GetBestPath()
        d.GetRawLattice()


def median_time(d, decodables, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        decode_all(d, decodables)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def threaded(work, threads):
    """Seconds for `threads` threads each running work() once."""
    ts = [threading.Thread(target=work) for _ in range(threads)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return time.perf_counter() - t0


def speed_up(work, repeat=3):
    """Throughput of 8 threads over 1 (each thread does the same work)."""
    one = min(threaded(work, 1) for _ in range(repeat))
    eight = min(threaded(work, 8) for _ in range(repeat))
    return one, eight, 8 * one / eight


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    graph = dd.const_graph()
    tm, am = gmm_data.model()
    feats = gmm_data.features()
    likes = dd.loglikes()
    frames = sum(m.NumRows() for _, m in likes)
    gmm_decodables = [
        (lambda f=f: gmm.DecodableAmDiagGmmScaled(am, tm, f,
                                                   dd.ACOUSTIC_SCALE))
        for _, f in feats]
    matrix_decodables = [
        (lambda m=m: decoder.DecodableMatrixScaledMapped(tm, m,
                                                         dd.ACOUSTIC_SCALE))
        for _, m in likes]
    d = decoder.LatticeFasterDecoder(graph, config())
    decode_all(d, matrix_decodables)  # warm up
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    for label, decodables in [("GMM likelihoods", gmm_decodables),
                              ("log-likelihood matrices", matrix_decodables)]:
        t = median_time(d, decodables, runs)
        print("%s: %d utterances, %d frames: %.4f s (median of %d), "
              "real-time factor %.5f (goal 0.045 s, 0.0032); toolkit %.4f s, "
              "ratio %.2fx" % (label, len(decodables), frames, t, runs,
                              t / (frames / 100.0), TOOLKIT_SECONDS,
                              TOOLKIT_SECONDS / t))

    def decode_work():
        local = decoder.LatticeFasterDecoder(graph, config())
        for _ in range(THREAD_ROUNDS):
            decode_all(local, gmm_decodables)

    one, eight, ratio = speed_up(decode_work)
    print("threads, GMM decoding: 1 thread %.3f s, 8 threads %.3f s for 8x "
          "the work: speed-up %.2fx (goal 6x)" % (one, eight, ratio))
    values = np.random.RandomState(0).standard_normal(1000000).astype(
        np.float32)
    one, eight, ratio = speed_up(lambda: [np.sort(values) for _ in range(4)])
    print("threads, numpy sort (peer): 1 thread %.3f s, 8 threads %.3f s: "
          "speed-up %.2fx" % (one, eight, ratio))


if __name__ == "__main__":
    main()
