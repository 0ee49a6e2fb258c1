// The expansion shared by word and phone alignment of compact lattices.
// Each output state stands for an input state together with what has been
// read along the path but not yet put on an output arc (transition-ids,
// words, a weight). From a state the aligner either puts out one arc (when
// the pending sequence holds a complete unit) or follows the input arcs,
// adding epsilon arcs that carry their weights; epsilons are removed at the
// end. States are expanded last in, first out, as the toolkit does, so the
// output is numbered as the toolkit numbers it.
#ifndef KALDI_LAT_LATTICE_ALIGNER_H_
#define KALDI_LAT_LATTICE_ALIGNER_H_

#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/pre-determinize.h"
#include "itf/options-itf.h"
#include "itf/transition-information.h"
#include "lat/kaldi-lattice.h"
#include "util/stl-utils.h"

namespace kaldi {
namespace internal {

// The options the word aligners share: the label of partial words and
// whether self-loops were reordered (and, unless null, the silence label).
inline void RegisterAlignerLabels(OptionsItf *opts, int32 *silence_label,
                                  int32 *partial_word_label, bool *reorder) {
  if (silence_label != nullptr)
    opts->Register("silence-label", silence_label,
                   "Word label of silence arcs in the word-aligned lattice "
                   "(zero is OK)");
  opts->Register("partial-word-label", partial_word_label,
                 "Word label of partial words at the end of utterances that "
                 "did not reach a final state (zero is OK)");
  opts->Register("reorder", reorder,
                 "True if the lattices come from graphs built with reordered "
                 "self-loops (typically true)");
}

// What an aligner has read along one path and not yet put out.
struct AlignerPending {
  std::vector<int32> tids;
  std::vector<int32> words;
  LatticeWeight weight = LatticeWeight::One();

  bool IsEmpty() const { return tids.empty() && words.empty(); }
  bool operator==(const AlignerPending &other) const {
    return tids == other.tids && words == other.words && weight == other.weight;
  }
  size_t Hash() const {
    VectorHasher<int32> vh;
    return vh(tids) + 90647 * vh(words);
  }
  // Takes the first n transition-ids out.
  std::vector<int32> TakeTids(size_t n) {
    std::vector<int32> out(tids.begin(), tids.begin() + n);
    tids.erase(tids.begin(), tids.begin() + n);
    return out;
  }
  int32 TakeWord() {
    int32 w = words.front();
    words.erase(words.begin());
    return w;
  }
  // The weight to put on an arc going out now; the pending weight is reset.
  LatticeWeight TakeWeight() {
    LatticeWeight w = weight;
    weight = LatticeWeight::One();
    return w;
  }
};

// Index just past the phone that starts at tids[begin]: past its final
// transition-id and, with `reorder`, the self-loops after it. Returns
// tids.size() when the phone (or what may follow it) is not complete yet.
// Sets *changed when a transition-id of another phone comes first.
inline size_t EndOfPhone(const TransitionInformation &tmodel,
                         const std::vector<int32> &tids, size_t begin,
                         bool reorder, bool *changed) {
  size_t len = tids.size(), i = begin;
  int32 phone = tmodel.TransitionIdToPhone(tids[begin]);
  for (; i < len; i++) {
    if (tmodel.TransitionIdToPhone(tids[i]) != phone) *changed = true;
    if (tmodel.IsFinal(tids[i])) break;
  }
  if (i == len) return len;
  i++;
  if (reorder)
    while (i < len && tmodel.IsSelfLoop(tids[i])) i++;
  return i;
}

// The output states of an aligner: one per (input state, pending) pair
// met, numbered in the order met and queued for expansion, last in first
// out. Pending must have operator== and Hash().
template <class Pending>
class AlignerStates {
 public:
  typedef CompactLatticeArc::StateId StateId;
  typedef std::pair<StateId, Pending> Tuple;

  explicit AlignerStates(CompactLattice *lat_out) : lat_out_(lat_out) {}

  // The output state of `tuple`, added (and queued) if new.
  StateId GetState(const Tuple &tuple) {
    auto it = map_.find(tuple);
    if (it != map_.end()) return it->second;
    StateId s = lat_out_->AddState();
    map_.emplace(tuple, s);
    queue_.emplace_back(tuple, s);
    return s;
  }
  // Adds `arc` from `from` to the state of `to`.
  void AddArc(StateId from, CompactLatticeArc arc, const Tuple &to) {
    arc.nextstate = GetState(to);
    lat_out_->AddArc(from, arc);
  }
  bool Empty() const { return queue_.empty(); }
  // The state expanded next, taken off the queue.
  std::pair<Tuple, StateId> Pop() {
    std::pair<Tuple, StateId> back = std::move(queue_.back());
    queue_.pop_back();
    return back;
  }
  void ClearQueue() { queue_.clear(); }

 private:
  struct TupleHash {
    size_t operator()(const Tuple &t) const {
      return t.first + 102763 * t.second.Hash();
    }
  };
  CompactLattice *lat_out_;
  std::vector<std::pair<Tuple, StateId>> queue_;
  std::unordered_map<Tuple, StateId, TupleHash> map_;
};

// Policy: a class with
//   bool KeepWord() const;    // whether words read are kept pending
//   bool Output(AlignerPending *p, CompactLatticeArc *arc);
//   void Force(AlignerPending *p, CompactLatticeArc *arc);
// Output puts out an arc when `p` holds a complete unit; Force puts out
// what is left at the end of the lattice.
template <class Policy>
class LatticeAligner {
 public:
  typedef CompactLatticeArc::StateId StateId;

  LatticeAligner(const CompactLattice &lat, const TransitionInformation &tmodel,
                 Policy *policy, CompactLattice *lat_out)
      : lat_(lat),
        tmodel_(tmodel),
        policy_(policy),
        lat_out_(lat_out),
        states_(lat_out) {
    fst::CreateSuperFinal(&lat_);
    // An acyclic lattice never has more pending than all its arcs hold.
    for (StateId s = 0; s < lat_.NumStates(); s++) {
      for (fst::ArcIterator<CompactLattice> aiter(lat_, s); !aiter.Done();
           aiter.Next()) {
        const CompactLatticeArc &arc = aiter.Value();
        max_pending_tids_ += arc.weight.String().size();
        if (arc.ilabel != 0) max_pending_words_++;
        for (int32 tid : arc.weight.String())
          if (tid < 1 || tid > tmodel_.NumTransitionIds())
            KALDI_ERR << "Transition-id " << tid
                      << " in the lattice is not in the model (which has "
                      << tmodel_.NumTransitionIds() << ")";
      }
    }
  }

  // Expands the whole lattice, or stops once the output has more than
  // max_states states (max_states > 0) and returns false. The output keeps
  // its epsilon arcs; the caller removes them.
  bool Expand(int32 max_states) {
    lat_out_->DeleteStates();
    if (lat_.Start() == fst::kNoStateId) return true;
    lat_out_->SetStart(states_.GetState(Tuple(lat_.Start(), AlignerPending())));
    while (!states_.Empty()) {
      if (max_states > 0 && lat_out_->NumStates() > max_states) return false;
      ProcessQueueElement();
    }
    return true;
  }

 private:
  typedef AlignerStates<AlignerPending>::Tuple Tuple;

  void AddArc(StateId from, const CompactLatticeArc &arc, const Tuple &to) {
    states_.AddArc(from, arc, to);
  }

  void ProcessQueueElement() {
    std::pair<Tuple, StateId> popped = states_.Pop();
    Tuple tuple = std::move(popped.first);
    StateId out_state = popped.second;
    CompactLatticeArc arc;
    if (policy_->Output(&tuple.second, &arc)) {
      AddArc(out_state, arc, tuple);
      return;
    }
    // Nothing complete to put out: follow the input.
    if (lat_.Final(tuple.first) != CompactLatticeWeight::Zero()) {
      // After CreateSuperFinal the only final weight is One.
      if (tuple.second.IsEmpty()) {
        CompactLatticeWeight w(tuple.second.weight, std::vector<int32>());
        lat_out_->SetFinal(out_state, Plus(lat_out_->Final(out_state), w));
      } else {
        Tuple forced(tuple);
        policy_->Force(&forced.second, &arc);
        AddArc(out_state, arc, forced);
      }
    }
    for (fst::ArcIterator<CompactLattice> aiter(lat_, tuple.first);
         !aiter.Done(); aiter.Next()) {
      const CompactLatticeArc &in_arc = aiter.Value();
      Tuple next(in_arc.nextstate, tuple.second);
      AlignerPending &p = next.second;
      const std::vector<int32> &str = in_arc.weight.String();
      p.tids.insert(p.tids.end(), str.begin(), str.end());
      if (in_arc.ilabel != 0 && policy_->KeepWord())
        p.words.push_back(in_arc.ilabel);
      LatticeWeight w = Times(p.TakeWeight(), in_arc.weight.Weight());
      if (p.tids.size() > max_pending_tids_ ||
          p.words.size() > max_pending_words_)
        KALDI_ERR << "Aligning the lattice: the sequence waiting for a "
                  << "unit to end grows without bound (a cycle that never "
                  << "ends a phone or word)";
      AddArc(
          out_state,
          CompactLatticeArc(0, 0, CompactLatticeWeight(w, std::vector<int32>()),
                            fst::kNoStateId),
          next);
    }
  }

  CompactLattice lat_;
  const TransitionInformation &tmodel_;
  Policy *policy_;
  CompactLattice *lat_out_;
  size_t max_pending_tids_ = 0;
  size_t max_pending_words_ = 0;
  AlignerStates<AlignerPending> states_;
};

}  // namespace internal
}  // namespace kaldi

#endif  // KALDI_LAT_LATTICE_ALIGNER_H_
