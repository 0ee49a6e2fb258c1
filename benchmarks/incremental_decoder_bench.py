#!/usr/bin/python3
"""Decoding speed of the incremental lattice decoder against the
lattice-faster decoder followed by the phone-level pruned determinisation,
in the same process.

Decodes the recipe's six utterances (1,412 frames) from their log-likelihood
matrices over the monophone ConstFst graph (beam 13, max-active 7000,
lattice-beam 6, acoustic scale 0.083333), one thread, median of RUNS runs:
the peer is gmm_latgen_faster with determinisation (LatticeFasterDecoder,
its raw lattice and DeterminizeLatticePhonePrunedWrapper); the incremental
decoder runs Decode (which leaves the final lattice ready) and then, fed 25
frames at a time with GetLattice between, the time from its last frame to
its final lattice (FinalizeDecoding and GetLattice with final costs).
Goals: Decode 1.6 times the peer or less (the toolkit's 1.5); last frame to
final lattice 0.7 of the peer or less (toolkit 0.53).

usage: incremental_decoder_bench.py [RUNS]   (default 20; ZEMBA_BUILD_DIR as
for tests)
"""
import os
import statistics
import sys
import time

_top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("ZEMBA_BUILD_DIR",
                                               os.path.join(_top, "build")),
                                "python"))
sys.path.insert(0, os.path.join(_top, "tests", "python"))
from _zemba import decoder  # noqa: E402

import decoder_data as dd  # noqa: E402


def configure(c):
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def median(f, runs):
    f()  # warm up
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    graph = dd.const_graph()
    tm = dd.transition_model()
    likes = dd.loglikes()
    seconds = sum(m.NumRows() for _, m in likes) / 100.0
    makes = [(lambda m=m: decoder.DecodableMatrixScaledMapped(
        tm, m, dd.ACOUSTIC_SCALE)) for _, m in likes]
    plain = decoder.LatticeFasterDecoder(
        graph, configure(decoder.LatticeFasterDecoderConfig()))
    inc = decoder.LatticeIncrementalDecoder(
        graph, tm, configure(decoder.LatticeIncrementalDecoderConfig()))

    def peer():
        for make in makes:
            decoder.gmm_latgen_faster(plain, make(), tm, dd.ACOUSTIC_SCALE,
                                      True, True)

    def whole():
        for make in makes:
            inc.Decode(make())
            inc.GetLattice(inc.NumFramesDecoded(), True)

    tails = []

    def chunked():
        tails.clear()
        for make in makes:
            d = make()
            inc.InitDecoding()
            inc.AdvanceDecoding(d, 25)
            while inc.NumFramesDecoded() < d.NumFramesReady():
                inc.GetLattice(inc.NumFramesDecoded())
                inc.AdvanceDecoding(d, 25)
            t0 = time.perf_counter()
            inc.FinalizeDecoding()
            inc.GetLattice(inc.NumFramesDecoded(), True)
            tails.append(time.perf_counter() - t0)

    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    t_peer = median(peer, runs)
    t_whole = median(whole, runs)
    tail_runs = []
    for _ in range(runs):
        chunked()
        tail_runs.append(sum(tails))
    t_tail = statistics.median(tail_runs)
    print("peer (LatticeFasterDecoder + DeterminizeLatticePhonePrunedWrapper):"
          " %.4f s for %.1f s of audio (real-time factor %.5f)"
          % (t_peer, seconds, t_peer / seconds))
    print("LatticeIncrementalDecoder.Decode: %.4f s (real-time factor %.5f), "
          "ratio %.2f (goal 1.6, toolkit 1.5)"
          % (t_whole, t_whole / seconds, t_whole / t_peer))
    print("chunks of 25 frames, last frame to final lattice: %.4f s, ratio "
          "%.2f (goal 0.7, toolkit 0.53)" % (t_tail, t_tail / t_peer))


if __name__ == "__main__":
    main()
