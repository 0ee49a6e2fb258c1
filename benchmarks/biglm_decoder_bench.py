#!/usr/bin/python3
"""Decoding speed of the big-language-model decoders against the plain
decoders in the same process.

Decodes the recipe's six utterances (1,412 frames) from their
log-likelihood matrices over the monophone ConstFst graph (beam 13,
max-active 7000, lattice-beam 6, acoustic scale 0.083333), one thread,
median of RUNS runs: LatticeBiglmFasterDecoder (Decode and GetRawLattice)
against LatticeFasterDecoder (the same), and BiglmFasterDecoder (Decode and
GetBestPath, min-active 20) against FasterDecoder, first with a difference
language model that cancels out (the graph's G minus itself, as the
toolkit's recipe builds it: a cached composition of the negated and the
plain back-off G) and then with the recipe's bigram in place of its
unigram. Goals: lattice ratio 0.5 or less (the toolkit gives 0.37: its
big-LM lattice search prunes harder), best-path ratio 1.1 or less
(toolkit 1.0).

usage: biglm_decoder_bench.py [RUNS]   (default 20; ZEMBA_BUILD_DIR as for
tests)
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
from _zemba import decoder, fstext, lat  # noqa: E402

import decoder_data as dd  # noqa: E402
from lattice_paths import bigram_from_arpa  # noqa: E402
from testkit import path  # noqa: E402


def lattice_config():
    c = decoder.LatticeFasterDecoderConfig()
    c.beam = 13
    c.max_active = 7000
    c.lattice_beam = 6
    return c


def faster_options(cls):
    o = cls()
    o.beam = 13
    o.max_active = 7000
    o.min_active = 20
    return o


def difference(old, new):
    minus = fstext.ScaleDeterministicOnDemandFst(
        -1.0, fstext.BackoffDeterministicOnDemandFst(old))
    plus = fstext.BackoffDeterministicOnDemandFst(new)
    return fstext.CacheDeterministicOnDemandFst(
        fstext.ComposeDeterministicOnDemandFst(minus, plus))


def lattice_work(d, decodables):
    for make in decodables:
        d.Decode(make())
        d.GetRawLattice()


def best_path_work(d, decodables):
    for make in decodables:
        d.Decode(make())
        if isinstance(d, decoder.BiglmFasterDecoder):
            d.GetBestPath(lat.Lattice())
        else:
            d.GetBestPath()


def median_time(work, d, decodables, runs):
    work(d, decodables)  # warm up (fills the difference LM's cache)
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        work(d, decodables)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    graph = dd.const_graph()
    tm = dd.transition_model()
    likes = dd.loglikes()
    seconds = sum(m.NumRows() for _, m in likes) / 100.0
    decodables = [
        (lambda m=m: decoder.DecodableMatrixScaledMapped(tm, m,
                                                         dd.ACOUSTIC_SCALE))
        for _, m in likes]
    g = fstext.VectorFst(fstext.ReadFstKaldiGeneric(path("fst", "G.fst")))
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    plain_lat = median_time(lattice_work,
                            decoder.LatticeFasterDecoder(graph,
                                                         lattice_config()),
                            decodables, runs)
    plain_best = median_time(
        best_path_work,
        decoder.FasterDecoder(graph,
                              faster_options(decoder.FasterDecoderOptions)),
        decodables, runs)
    print("peers: LatticeFasterDecoder %.4f s (real-time factor %.5f), "
          "FasterDecoder %.4f s (%.5f) for %.1f s of audio"
          % (plain_lat, plain_lat / seconds, plain_best,
             plain_best / seconds, seconds))
    for label, new in [("zero difference", g),
                       ("bigram difference", bigram_from_arpa())]:
        diff = difference(g, new)
        t_lat = median_time(
            lattice_work,
            decoder.LatticeBiglmFasterDecoder(graph, lattice_config(), diff),
            decodables, runs)
        t_best = median_time(
            best_path_work,
            decoder.BiglmFasterDecoder(
                graph, faster_options(decoder.BiglmFasterDecoderOptions),
                diff),
            decodables, runs)
        print("%s: LatticeBiglmFasterDecoder %.4f s (real-time factor %.5f), "
              "ratio to LatticeFasterDecoder %.2f (goal 0.5, toolkit 0.37); "
              "BiglmFasterDecoder %.4f s (%.5f), ratio to FasterDecoder %.2f "
              "(goal 1.1, toolkit 1.0)"
              % (label, t_lat, t_lat / seconds, t_lat / plain_lat, t_best,
                 t_best / seconds, t_best / plain_best))


if __name__ == "__main__":
    main()
