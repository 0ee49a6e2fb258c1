// Minimum Bayes risk decoding of word lattices (Xu et al., "Minimum Bayes
// risk decoding and system combination based on a recursion for edit
// distance"): the word sequence of least expected edit distance to the
// lattice, with confusion-network bins ("sausages"), their times and word
// posteriors.
#ifndef KALDI_LAT_SAUSAGES_H_
#define KALDI_LAT_SAUSAGES_H_

#include <map>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "lat/kaldi-lattice.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

struct MinimumBayesRiskOptions {
  // If true, the hypothesis is updated (MBR decoding); if false the output
  // is the MAP path, with the statistics (confidences) computed for it.
  bool decode_mbr = true;
  // If true, the one-best keeps its <eps> bins.
  bool print_silence = false;

  void Register(OptionsItf *opts);
};

// All work is done in the constructor; the accessors give the results.
// The lattice must be acyclic (scaled as wanted beforehand) and have a
// start state.
class MinimumBayesRisk {
 public:
  explicit MinimumBayesRisk(
      const CompactLattice &clat,
      MinimumBayesRiskOptions opts = MinimumBayesRiskOptions());
  // Starts from `words` instead of the lattice's best path.
  MinimumBayesRisk(const CompactLattice &clat, const std::vector<int32> &words,
                   MinimumBayesRiskOptions opts = MinimumBayesRiskOptions());
  // As above, with times of the words.
  MinimumBayesRisk(const CompactLattice &clat, const std::vector<int32> &words,
                   const std::vector<std::pair<BaseFloat, BaseFloat>> &times,
                   MinimumBayesRiskOptions opts = MinimumBayesRiskOptions());

  // The one-best word sequence (without epsilons unless print_silence).
  const std::vector<int32> &GetOneBest() const { return R_; }
  // Per bin, the average (begin, end) time of each word in it.
  const std::vector<std::vector<std::pair<BaseFloat, BaseFloat>>> GetTimes()
      const {
    return times_;
  }
  // The average (begin, end) time of each bin.
  const std::vector<std::pair<BaseFloat, BaseFloat>> GetSausageTimes() const {
    return sausage_times_;
  }
  // The (begin, end) time of each one-best word, overlaps repaired.
  const std::vector<std::pair<BaseFloat, BaseFloat>> &GetOneBestTimes() const {
    return one_best_times_;
  }
  // The posterior of each one-best word in its bin.
  const std::vector<BaseFloat> &GetOneBestConfidences() const {
    return one_best_confidences_;
  }
  // The expected edit distance of the one-best to the lattice.
  BaseFloat GetBayesRisk() const { return L_; }
  // Per bin, (word, posterior) pairs, most likely first.
  const std::vector<std::vector<std::pair<int32, BaseFloat>>> &GetSausageStats()
      const {
    return gamma_;
  }

 private:
  struct Arc {
    int32 word;
    int32 start_node;
    int32 end_node;
    BaseFloat loglike;
  };

  void PrepareLatticeAndInitStats(CompactLattice *clat);
  void MbrDecode();
  void AccStats();
  double EditDistance(int32 N, int32 Q, Vector<double> *alpha,
                      Matrix<double> *alpha_dash,
                      Vector<double> *alpha_dash_arc);

  // The cost of matching word a with b; a deletion is penalized slightly
  // more so that ties are broken towards substitution.
  static double l(int32 a, int32 b, bool penalize = false) {
    if (a == b) return 0.0;
    return penalize ? 1.0 + 1.0e-05 : 1.0;
  }
  int32 r(int32 q) const { return R_[q - 1]; }
  static void RemoveEps(std::vector<int32> *vec);
  // Makes vec <eps> w1 <eps> w2 ... wn <eps>.
  static void NormalizeEps(std::vector<int32> *vec);
  static void AddToMap(int32 i, double d, std::map<int32, double> *m) {
    if (d != 0) (*m)[i] += d;
  }

  MinimumBayesRiskOptions opts_;
  std::vector<Arc> arcs_;                // arcs, nodes numbered from 1
  std::vector<std::vector<int32>> pre_;  // arcs into each node
  std::vector<int32> state_times_;       // frame of each node, from 1
  std::vector<int32> R_;                 // current hypothesis
  double L_ = 0.0;                       // its expected edit distance
  std::vector<std::vector<std::pair<int32, BaseFloat>>> gamma_;
  std::vector<std::vector<std::pair<BaseFloat, BaseFloat>>> times_;
  std::vector<std::pair<BaseFloat, BaseFloat>> sausage_times_;
  std::vector<std::pair<BaseFloat, BaseFloat>> one_best_times_;
  std::vector<BaseFloat> one_best_confidences_;
};

}  // namespace kaldi

#endif  // KALDI_LAT_SAUSAGES_H_
