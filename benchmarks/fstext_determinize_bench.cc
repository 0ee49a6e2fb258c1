// Star determinisation and encoded minimisation against OpenFst's own
// algorithms on one lexicon-and-grammar FST, in the same process.
//
// With a fixed seed it generates a lexicon of 20,000 words of 3 to 8 phones
// drawn from 40 (homophones and pronunciations that prefix others get
// disambiguation symbols #1, #2, ...), a one-state unigram grammar of cost
// log 20000 per word, and composes them once with OpenFst. Then it times,
// call time only, DeterminizeStar against fst::Determinize, and
// MinimizeEncoded of the result against Encode + Minimize + Decode of the
// same FST, and prints the absolute times and the two ratios (ours / peer).
//
// Usage: fstext_determinize_bench [repeats]
#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/determinize.h>
#include <fst/encode.h>
#include <fst/minimize.h>
#include <fst/vector-fst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "benchmarks/lexicon-grammar.h"
#include "fstext/determinize-star.h"
#include "fstext/fstext-utils.h"

namespace {

using bench::MakeGrammar;
using bench::MakeLexicon;
using fst::StdArc;
using fst::VectorFst;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

}  // namespace

int main(int argc, char **argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  std::mt19937 rng(1);
  VectorFst<StdArc> l = MakeLexicon(&rng), g = MakeGrammar(), lg;
  fst::ArcSort(&l, fst::OLabelCompare<StdArc>());
  fst::Compose(l, g, &lg);
  std::printf("LG: %d states, %d arcs\n", lg.NumStates(),
              static_cast<int>(fst::NumArcs(lg)));

  // Each timed call writes into a new FST and reads a copy made just before
  // it (a reused FST's storage skews the times by up to a factor of two).
  double best_star = 1e30, best_det = 1e30, best_min = 1e30, best_peer = 1e30;
  VectorFst<StdArc> star;
  int det_states = 0;
  for (int r = 0; r < repeats; r++) {
    {
      VectorFst<StdArc> out;
      auto t0 = std::chrono::steady_clock::now();
      fst::DeterminizeStar(lg, &out);
      best_star = std::min(best_star, Seconds(t0));
      star = out;
    }
    {
      VectorFst<StdArc> out;
      auto t0 = std::chrono::steady_clock::now();
      fst::Determinize(lg, &out);
      best_det = std::min(best_det, Seconds(t0));
      det_states = out.NumStates();
    }
  }
  std::printf("det(LG): ours %d states, OpenFst %d states\n", star.NumStates(),
              det_states);
  int min_states = 0, peer_states = 0;
  for (int r = 0; r < repeats; r++) {
    // Alternate which runs first.
    for (int turn = 0; turn < 2; turn++) {
      VectorFst<StdArc> f(star);
      f.SetStart(f.Start());  // the deep copy, outside the timed call
      auto t0 = std::chrono::steady_clock::now();
      if ((turn + r) % 2 == 0) {
        fst::MinimizeEncoded(&f);
        best_min = std::min(best_min, Seconds(t0));
        min_states = f.NumStates();
      } else {
        fst::EncodeMapper<StdArc> encoder(
            fst::kEncodeLabels | fst::kEncodeWeights, fst::ENCODE);
        fst::Encode(&f, &encoder);
        fst::Minimize(&f);
        fst::Decode(&f, encoder);
        best_peer = std::min(best_peer, Seconds(t0));
        peer_states = f.NumStates();
      }
    }
  }
  std::printf("min: ours %d states, OpenFst %d states\n", min_states,
              peer_states);
  std::printf(
      "DeterminizeStar %.3f s, OpenFst Determinize %.3f s, ratio %.2f\n",
      best_star, best_det, best_star / best_det);
  std::printf(
      "MinimizeEncoded %.3f s, OpenFst Encode+Minimize+Decode %.3f s, ratio "
      "%.2f\n",
      best_min, best_peer, best_min / best_peer);
  return 0;
}
