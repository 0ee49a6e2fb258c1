// Pruned lattice determinisation against determinisation then pruning, in
// the same process, on the raw lattices of the monophone decode.
//
// The six utterances' log-likelihoods are decoded with HCLG_mono.fst as the
// toolkit's gmm-latgen-faster does (beam 13, max-active 7000, acoustic
// scale 0.083333) at lattice beams 6 and 9; each raw lattice is inverted
// (words on the input side), sorted topologically and on input labels.
// Then it times, call time only and best of `repeats`, DeterminizeLatticePruned
// at the lattice beam against DeterminizeLattice followed by PruneLattice at
// the same beam, and prints the absolute times and the ratio (ours / peer)
// per beam, summed over the utterances.
//
// Usage: lat_determinize_bench [repeats]
#include <fst/arcsort.h>
#include <fst/invert.h>
#include <fst/topsort.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "decoder/decodable-matrix.h"
#include "decoder/lattice-faster-decoder.h"
#include "fstext/determinize-lattice.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "hmm/transition-model.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"
#include "lat/lattice-functions.h"
#include "util/kaldi-io.h"
#include "util/table-types.h"

namespace {

using kaldi::CompactLattice;
using kaldi::Lattice;
using kaldi::LatticeArc;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

std::string DataPath(const std::string &rel) {
  const char *root = std::getenv("ZEMBA_TEST_DATA");
  return std::string(root != nullptr ? root : "tests/data") + "/" + rel;
}

std::vector<Lattice> RawLattices(const kaldi::TransitionModel &trans,
                                 const fst::Fst<fst::StdArc> &graph,
                                 float lattice_beam) {
  kaldi::LatticeFasterDecoderConfig config;
  config.beam = 13.0;
  config.max_active = 7000;
  config.lattice_beam = lattice_beam;
  std::vector<Lattice> out;
  kaldi::SequentialBaseFloatMatrixReader reader(
      "ark:" + DataPath("gmm/mono_loglikes.ark"));
  for (; !reader.Done(); reader.Next()) {
    kaldi::DecodableMatrixScaledMapped decodable(trans, reader.Value(),
                                                 0.083333f);
    kaldi::LatticeFasterDecoder decoder(graph, config);
    decoder.Decode(&decodable);
    Lattice lat;
    decoder.GetRawLattice(&lat);
    fst::Invert(&lat);
    fst::TopSort(&lat);
    fst::ArcSort(&lat, fst::ILabelCompare<LatticeArc>());
    out.push_back(lat);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  kaldi::TransitionModel trans;
  {
    bool binary;
    kaldi::Input ki(DataPath("gmm/mono_final.mdl"), &binary);
    trans.Read(ki.Stream(), binary);
  }
  std::unique_ptr<fst::Fst<fst::StdArc>> graph(
      fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
  for (float beam : {6.0f, 9.0f}) {
    std::vector<Lattice> lats = RawLattices(trans, *graph, beam);
    size_t states = 0, arcs = 0;
    for (const Lattice &l : lats) {
      states += l.NumStates();
      arcs += fst::NumArcs(l);
    }
    fst::DeterminizeLatticePrunedOptions opts;
    opts.max_mem = 50000000;
    fst::DeterminizeLatticeOptions peer_opts;
    peer_opts.max_mem = 50000000;
    double ours = 1e30, peer = 1e30;
    size_t our_states = 0, peer_states = 0;
    bool ok = true, peer_ok = true;
    for (int r = 0; r < repeats; r++) {
      double t_ours = 0, t_peer = 0;
      our_states = peer_states = 0;
      for (const Lattice &lat : lats) {
        Lattice copy(lat);
        CompactLattice det;
        auto t0 = std::chrono::steady_clock::now();
        ok = fst::DeterminizeLatticePruned(copy, beam, &det, opts) && ok;
        t_ours += Seconds(t0);
        our_states += det.NumStates();

        Lattice copy2(lat);
        CompactLattice det2;
        t0 = std::chrono::steady_clock::now();
        peer_ok = fst::DeterminizeLattice<kaldi::LatticeWeight, int32>(
                      copy2, &det2, peer_opts) &&
                  peer_ok;
        kaldi::PruneLattice(beam, &det2);
        t_peer += Seconds(t0);
        peer_states += det2.NumStates();
      }
      ours = std::min(ours, t_ours);
      peer = std::min(peer, t_peer);
    }
    std::printf(
        "lattice beam %.0f: %zu raw lattices, %zu states, %zu arcs\n"
        "  DeterminizeLatticePruned            %9.3f ms  (%zu states%s)\n"
        "  DeterminizeLattice + PruneLattice   %9.3f ms  (%zu states%s)\n"
        "  ratio ours / peer                   %9.3f\n",
        beam, lats.size(), states, arcs, ours * 1e3, our_states,
        ok ? "" : ", stopped at a limit", peer * 1e3, peer_states,
        peer_ok ? "" : ", stopped at max_mem", ours / peer);
  }
  return 0;
}
