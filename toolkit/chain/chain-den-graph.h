// The denominator graph of chain training: an acceptor over pdf-id + 1
// labels (the phone language model expanded into HMM states), held as the
// arcs into and out of every state with probabilities instead of weights,
// and initial probabilities that the leaky HMM re-enters by.
#ifndef KALDI_CHAIN_CHAIN_DEN_GRAPH_H_
#define KALDI_CHAIN_CHAIN_DEN_GRAPH_H_

#include <fst/vector-fst.h>

#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "cudamatrix/cu-vector.h"

namespace kaldi {
namespace chain {

// One arc of the graph seen from one of its ends: `hmm_state` is the other
// end (the destination of an arc out of a state, the source of an arc into
// it).
struct DenominatorGraphTransition {
  BaseFloat transition_prob;  // exp(-weight)
  int32 pdf_id;               // label - 1
  int32 hmm_state;
};

class DenominatorGraph {
 public:
  // Builds the graph from an epsilon-free acceptor whose labels are pdf-ids
  // plus one, all in [1, num_pdfs]. Raises KaldiFatalError for an FST
  // without states or start state, arcs to states that do not exist, labels
  // outside that range and states whose outgoing probability (final
  // included) is not in (0, 100).
  DenominatorGraph(const fst::StdVectorFst &fst, int32 num_pdfs);

  int32 NumStates() const { return static_cast<int32>(forward_.size()); }
  int32 NumPdfs() const { return num_pdfs_; }

  // [begin, end) into Transitions() of the arcs out of state s.
  const std::pair<int32, int32> &ForwardRange(int32 s) const {
    return forward_[s];
  }
  // [begin, end) into Transitions() of the arcs into state s.
  const std::pair<int32, int32> &BackwardRange(int32 s) const {
    return backward_[s];
  }
  const DenominatorGraphTransition *Transitions() const {
    return transitions_.data();
  }
  int32 NumTransitions() const {
    return static_cast<int32>(transitions_.size() / 2);
  }

  // The probability of each state when a sequence starts (or the leaky HMM
  // jumps): the state occupancy averaged over 100 steps of the graph run
  // from its start state, each state's arcs and final probability
  // normalised to sum to one.
  const CuVector<BaseFloat> &InitialProbs() const { return initial_probs_; }

 private:
  void SetTransitions(const fst::StdVectorFst &fst);
  void SetInitialProbs(const fst::StdVectorFst &fst);

  int32 num_pdfs_;
  std::vector<std::pair<int32, int32> > forward_, backward_;
  // The arcs out of every state in state order, then the arcs into every
  // state in state order.
  std::vector<DenominatorGraphTransition> transitions_;
  CuVector<BaseFloat> initial_probs_;
};

}  // namespace chain
}  // namespace kaldi

#endif  // KALDI_CHAIN_CHAIN_DEN_GRAPH_H_
