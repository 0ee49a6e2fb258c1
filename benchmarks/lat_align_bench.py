#!/usr/bin/python3
"""Speed of word alignment, phone alignment and MBR decoding of lattices.

The recipe's six decoded utterances (1,412 frames): their lattices at
lattice beam 6 (the toolkit's own, lat/mono_lat.ark) and, when pruned
determinisation is available, at lattice beam 10 (decoded here from the
recipe's log-likelihoods and determinised as the decoder does), each set
20 rounds. Printed per 100 s of audio for WordAlignLattice (with the
recipe's word-boundary file), PhoneAlignLattice and MinimumBayesRisk (on
the lattices scaled by the acoustic scale), with the ratio to
LatticeForwardBackward over the same lattices (converted to Lattice
beforehand) as the peer. Goals: word and phone alignment at most 3x the
peer, MBR at most 1.5x. The toolkit, per 100 s at lattice beam 6 (10):
word alignment 2.5 ms (3.1), phone alignment 2.7 ms (3.1), MBR 1.4 ms,
forward-backward 1.4 ms.

usage: lat_align_bench.py [ROUNDS]   (default 20; ZEMBA_BUILD_DIR as for
tests)
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import sys  # noqa: E402
import time  # noqa: E402

_top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("ZEMBA_BUILD_DIR",
                                               os.path.join(_top, "build")),
                                "python"))
sys.path.insert(0, os.path.join(_top, "tests", "python"))
import tempfile  # noqa: E402

from _zemba import decoder, fstext, lat, util  # noqa: E402

import decoder_data as dd  # noqa: E402
from testkit import path  # noqa: E402


def golden_lattices():
    reader = lat.SequentialCompactLatticeReader(
        "ark:" + path("fst", "mono_lat.ark"))
    out = []
    while not reader.Done():
        out.append(lat.CompactLattice(reader.Value()))
        reader.Next()
    return out


def decoded_lattices(tm, lattice_beam, tmp):
    """The recipe's utterances decoded at this lattice beam and determinised
    as gmm-latgen-faster does (acoustic scale removed)."""
    c = decoder.LatticeFasterDecoderConfig()
    c.beam, c.max_active, c.lattice_beam = 13, 7000, lattice_beam
    d = decoder.LatticeFasterDecoder(dd.const_graph(), c)
    ark = os.path.join(tmp, "lat%d.ark" % lattice_beam)
    clat_writer = lat.CompactLatticeWriter("ark:" + ark)
    for key, m in dd.loglikes():
        decoder.DecodeUtteranceLatticeFaster(
            d, decoder.DecodableMatrixScaledMapped(tm, m, dd.ACOUSTIC_SCALE),
            tm, None, key, dd.ACOUSTIC_SCALE, True, True,
            util.Int32VectorWriter(""), util.Int32VectorWriter(""),
            clat_writer, lat.LatticeWriter(""))
    clat_writer.Close()
    reader = lat.SequentialCompactLatticeReader("ark:" + ark)
    out = []
    while not reader.Done():
        out.append(lat.CompactLattice(reader.Value()))
        reader.Next()
    return out


def timed(rounds, work):
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(rounds):
            work()
        best = min(best, time.perf_counter() - t0)
    return best / rounds


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    tm = dd.transition_model()
    info = lat.WordBoundaryInfo(lat.WordBoundaryInfoNewOpts(),
                                path("lat", "word_boundary.int"))
    frames = sum(m.NumRows() for _, m in dd.loglikes())
    per100 = 100.0 / (frames / 100.0)
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    with tempfile.TemporaryDirectory() as tmp:
        sets = [("lattice beam 6", golden_lattices()),
                ("lattice beam 10", decoded_lattices(tm, 10, tmp))]
    for label, lattices in sets:
        scaled = []
        for c in lattices:
            s = lat.CompactLattice(c)
            s.ScaleLattice(acoustic_scale=dd.ACOUSTIC_SCALE)
            scaled.append(s)
        as_lattice = []
        for s in scaled:
            L = lat.Lattice()
            fstext.ConvertLattice(s, L)
            L.TopSort()
            as_lattice.append(L)
        out = lat.CompactLattice()
        popts = lat.PhoneAlignLatticeOptions()

        def word_align():
            for c in lattices:
                lat.WordAlignLattice(c, tm, info, 0, out)

        def phone_align():
            for c in lattices:
                lat.PhoneAlignLattice(c, tm, popts, out)

        def mbr():
            for s in scaled:
                lat.MinimumBayesRisk(s)

        def forward_backward():
            for L in as_lattice:
                lat.LatticeForwardBackward(L)

        peer = timed(rounds, forward_backward)
        arcs = sum(c.NumArcs(s) for c in lattices
                   for s in range(c.NumStates()))
        print("%s (%d lattices, %d arcs): forward-backward (peer) %.2f ms "
              "per 100 s" % (label, len(lattices), arcs, peer * per100 * 1e3))
        for name, work, goal in [("word alignment", word_align, 3.0),
                                 ("phone alignment", phone_align, 3.0),
                                 ("MBR", mbr, 1.5)]:
            t = timed(rounds, work)
            print("  %-15s %.2f ms per 100 s, %.2fx the peer (goal %.1fx)" %
                  (name, t * per100 * 1e3, t / peer, goal))


if __name__ == "__main__":
    main()
