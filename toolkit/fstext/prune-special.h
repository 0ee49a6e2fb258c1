// Pruning that expands only the part of the input that survives, so that the
// input may be an FST computed on demand (a composition, say).
#ifndef KALDI_FSTEXT_PRUNE_SPECIAL_H_
#define KALDI_FSTEXT_PRUNE_SPECIAL_H_

#include <fst/connect.h>
#include <fst/fst.h>
#include <fst/prune.h>
#include <fst/vector-fst.h>

#include <queue>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/lattice-weight.h"

namespace fst {
namespace internal {

template <class Arc>
class SpecialPruner {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;

 public:
  SpecialPruner(const Fst<Arc> &ifst, VectorFst<Arc> *ofst, Weight beam,
                size_t max_states)
      : ifst_(ifst), ofst_(ofst), beam_(beam), max_states_(max_states) {
    ofst_->DeleteStates();
    if (ifst_.Start() == kNoStateId) return;
    ofst_->SetStart(Expand(ifst_.Start(), Weight::One()));
    while (!queue_.empty()) {
      Task task = queue_.top();
      queue_.pop();
      if (Finished(task)) break;
      Run(task);
    }
    Connect(ofst_);
    if (beam_ != Weight::One()) Prune(ofst_, beam_);
  }

 private:
  // An arc (or, with position -1, a final weight) of an expanded state,
  // reached with the best weight `weight` from the start.
  struct Task {
    StateId istate, ostate;
    size_t position;
    Weight weight;
    bool operator<(const Task &other) const {
      return Compare(weight, other.weight) < 0;
    }
  };

  bool Finished(const Task &task) const {
    if (beam_ != Weight::One() && best_ != Weight::Zero() &&
        Compare(task.weight, Times(best_, beam_)) < 0)
      return true;
    return max_states_ > 0 &&
           static_cast<size_t>(ofst_->NumStates()) > max_states_;
  }

  StateId Expand(StateId istate, const Weight &weight) {
    StateId ostate = ofst_->AddState();
    state_map_[istate] = ostate;
    size_t pos = 0;
    for (ArcIterator<Fst<Arc>> aiter(ifst_, istate); !aiter.Done();
         aiter.Next(), pos++) {
      const Arc &arc = aiter.Value();
      if (Compare(arc.weight, Weight::One()) == 1)
        KALDI_ERR << "PruneSpecial: negative cost " << arc.weight
                  << " on an arc of state " << istate;
      queue_.push(Task{istate, ostate, pos, Times(weight, arc.weight)});
    }
    Weight final = ifst_.Final(istate);
    if (final != Weight::Zero()) {
      if (Compare(final, Weight::One()) == 1)
        KALDI_ERR << "PruneSpecial: negative final cost " << final
                  << " at state " << istate;
      queue_.push(
          Task{istate, ostate, static_cast<size_t>(-1), Times(weight, final)});
    }
    return ostate;
  }

  void Run(const Task &task) {
    if (task.position == static_cast<size_t>(-1)) {
      ofst_->SetFinal(task.ostate, ifst_.Final(task.istate));
      if (best_ == Weight::Zero()) best_ = task.weight;
      return;
    }
    ArcIterator<Fst<Arc>> aiter(ifst_, task.istate);
    aiter.Seek(task.position);
    const Arc arc = aiter.Value();
    auto it = state_map_.find(arc.nextstate);
    StateId next = it != state_map_.end() ? it->second
                                          : Expand(arc.nextstate, task.weight);
    ofst_->AddArc(task.ostate, Arc(arc.ilabel, arc.olabel, arc.weight, next));
  }

  const Fst<Arc> &ifst_;
  VectorFst<Arc> *ofst_;
  Weight beam_;
  size_t max_states_;
  Weight best_ = Weight::Zero();  // the best complete path, once found
  std::unordered_map<StateId, StateId> state_map_;
  std::priority_queue<Task> queue_;
};

}  // namespace internal

// Like OpenFst's Prune, but visits only the surviving part of `ifst`: the
// best-first search stops once the next candidate is outside `beam` of the
// best path (when beam is not One) or the output has more than max_states
// states (when max_states > 0); one of the two limits must be given. Costs
// must be non-negative.
template <class Arc>
void PruneSpecial(const Fst<Arc> &ifst, VectorFst<Arc> *ofst,
                  typename Arc::Weight beam, size_t max_states = 0) {
  KALDI_ASSERT(ofst != nullptr);
  if (beam == Arc::Weight::One() && max_states == 0)
    KALDI_ERR << "PruneSpecial: give a beam other than One or a positive "
                 "max_states";
  internal::SpecialPruner<Arc> pruner(ifst, ofst, beam, max_states);
}

}  // namespace fst

#endif  // KALDI_FSTEXT_PRUNE_SPECIAL_H_
