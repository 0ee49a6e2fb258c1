/*
 * Measures how far the best sentence of a lattice is ahead of the next one, as a difference of
 * path costs. The state-level form turns the words to the input side, determinizes so that a word
 * sequence keeps one path, and hands the result to the compact form. That form does the measuring:
 * it extracts the two best paths, reads off their words and weights, and subtracts. Without
 * determinization the two best paths could carry the same words, and their gap would say nothing
 * about the sentence.
 */
#include "lat/confidence.h"

#include <fst/fstlib.h>

#include <cmath>
#include <limits>

#include "fstext/fstext-utils.h"
#include "fstext/lattice-utils.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/lattice-functions.h"

namespace kaldi {

BaseFloat SentenceLevelConfidence(const CompactLattice &clat, int32 *num_paths,
                                  std::vector<int32> *best_sentence,
                                  std::vector<int32> *second_best_sentence) {
  // The n-best of a compact lattice would append strings along every path:
  // the state-level lattice is cheaper.
  Lattice lat;
  fst::ConvertLattice(clat, &lat);
  std::vector<Lattice> nbest;
  fst::NbestAsFsts(lat, 2, &nbest);
  int32 n = nbest.size();
  if (num_paths != nullptr) *num_paths = n;
  if (best_sentence != nullptr) best_sentence->clear();
  if (second_best_sentence != nullptr) second_best_sentence->clear();
  LatticeWeight w1, w2;
  if (n >= 1)
    fst::GetLinearSymbolSequence<LatticeArc, int32>(nbest[0], nullptr,
                                                    best_sentence, &w1);
  if (n >= 2)
    fst::GetLinearSymbolSequence<LatticeArc, int32>(nbest[1], nullptr,
                                                    second_best_sentence, &w2);
  if (n == 0) return 0.0;
  if (n == 1) return std::numeric_limits<BaseFloat>::infinity();
  BaseFloat best_cost = ConvertToCost(w1), second_cost = ConvertToCost(w2);
  BaseFloat ans = second_cost - best_cost;
  // Rounding can push the difference slightly below zero, so costs of 1000 and 999 tolerate
  // anything down to -1.999 without a warning. The negated test also warns on a NaN.
  if (!(ans >= -0.001 * (std::fabs(best_cost) + std::fabs(second_cost))))
    KALDI_WARN << "Very negative difference." << ans;
  return ans < 0 ? 0 : ans;
}

BaseFloat SentenceLevelConfidence(const Lattice &lat, int32 *num_paths,
                                  std::vector<int32> *best_sentence,
                                  std::vector<int32> *second_best_sentence) {
  int32 longest = LongestSentenceLength(lat);
  fst::DeterminizeLatticePrunedOptions opts;
  // Room for the two best sentences, and a little more.
  opts.max_arcs = longest * 2 + 4 + longest;
  Lattice inverse(lat);
  fst::Invert(&inverse);  // words on the input side
  CompactLattice clat;
  // The infinite beam drops nothing on cost and rules out a retry. Expansion is best first, so the
  // arc limit spares the cheapest sentences longest: a longest sentence of 10 words allows 10 * 2
  // + 4 + 10 = 34 arcs.
  fst::DeterminizeLatticePruned(
      inverse, std::numeric_limits<double>::infinity(), &clat, opts);
  return SentenceLevelConfidence(clat, num_paths, best_sentence,
                                 second_best_sentence);
}

}  // namespace kaldi
