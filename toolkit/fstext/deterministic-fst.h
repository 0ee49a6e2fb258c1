// Deterministic on-demand FSTs: FSTs whose arcs are asked for one input label
// at a time (at most one arc per state and input label, never epsilon), built
// as the lookups arrive. The kinds here wrap a backoff language model, scale
// another on-demand FST, track n-gram histories, compose two on-demand FSTs
// or cache the arcs of one; two routines compose an ordinary FST with one.
//
// Every kind checks its state ids: Final and GetArc of a state it never
// handed out raise KaldiFatalError instead of reading outside its tables.
#ifndef KALDI_FSTEXT_DETERMINISTIC_FST_H_
#define KALDI_FSTEXT_DETERMINISTIC_FST_H_

#include <fst/arc.h>
#include <fst/expanded-fst.h>
#include <fst/fst.h>
#include <fst/matcher.h>
#include <fst/mutable-fst.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "util/stl-utils.h"

namespace fst {

template <class Arc>
class DeterministicOnDemandFst {
 public:
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  typedef typename Arc::Label Label;

  virtual StateId Start() = 0;
  virtual Weight Final(StateId s) = 0;
  // True and the arc in *oarc if state s has an arc with input label
  // `ilabel` (never epsilon); false otherwise.
  virtual bool GetArc(StateId s, Label ilabel, Arc *oarc) = 0;
  virtual ~DeterministicOnDemandFst() {}
};

namespace internal {

// Raises unless 0 <= s < num_states.
inline void CheckMadeState(const char *kind, int64 s, size_t num_states) {
  if (s < 0 || static_cast<uint64>(s) >= num_states)
    KALDI_ERR << kind << ": state " << s << " was never made (it has "
              << num_states << " states)";
}

}  // namespace internal

// A language model with backoff arcs (input label epsilon, the first arc of
// a state) looked up as an on-demand FST: an arc or final weight missing at a
// state is looked for at its backoff state, times the backoff weight. The FST
// is referred to, not copied; it should be sorted on input labels.
template <class Arc>
class BackoffDeterministicOnDemandFst : public DeterministicOnDemandFst<Arc> {
 public:
  typedef typename Arc::Weight Weight;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Label Label;

  explicit BackoffDeterministicOnDemandFst(const Fst<Arc> &fst) : fst_(fst) {
    if (fst_.Properties(kExpanded, false) & kExpanded)
      expanded_ = static_cast<const ExpandedFst<Arc> *>(&fst_);
  }

  StateId Start() override { return fst_.Start(); }

  Weight Final(StateId s) override {
    CheckState(s);
    Weight backoff_weight = Weight::One();
    for (int64 steps = 0;; steps++) {
      Weight w = fst_.Final(s);
      if (w != Weight::Zero()) return Times(backoff_weight, w);
      Weight step_weight;
      s = BackoffState(s, &step_weight, steps);
      if (s == kNoStateId) return Weight::Zero();
      backoff_weight = Times(backoff_weight, step_weight);
    }
  }

  bool GetArc(StateId s, Label ilabel, Arc *oarc) override {
    if (ilabel == 0)
      KALDI_ERR << "BackoffDeterministicOnDemandFst: GetArc of epsilon";
    CheckState(s);
    Weight backoff_weight = Weight::One();
    // The sorted matcher would find nothing (and report no error) on an
    // unsorted FST.
    if (fst_.Properties(kILabelSorted, true) == 0)
      KALDI_ERR << "BackoffDeterministicOnDemandFst: the FST is not sorted on "
                   "its input labels";
    for (int64 steps = 0;; steps++) {
      SortedMatcher<Fst<Arc>> matcher(fst_, MATCH_INPUT, 1);
      matcher.SetState(s);
      if (matcher.Find(ilabel)) {
        *oarc = matcher.Value();
        oarc->weight = Times(oarc->weight, backoff_weight);
        return true;
      }
      Weight step_weight;
      s = BackoffState(s, &step_weight, steps);
      if (s == kNoStateId) return false;
      backoff_weight = Times(step_weight, backoff_weight);
    }
  }

 private:
  void CheckState(StateId s) const {
    if (expanded_ != nullptr)
      internal::CheckMadeState("BackoffDeterministicOnDemandFst", s,
                               static_cast<size_t>(NumStates()));
    else if (s < 0)
      KALDI_ERR << "BackoffDeterministicOnDemandFst: invalid state " << s;
  }

  // The state the first arc of s backs off to, if that arc is an epsilon
  // arc (its weight in *w), else kNoStateId. A chain of backoff arcs longer
  // than the number of states is a cycle and raises.
  StateId BackoffState(StateId s, Weight *w, int64 steps) const {
    int64 limit = expanded_ != nullptr ? NumStates() : (int64{1} << 24);
    if (steps >= limit)
      KALDI_ERR << "BackoffDeterministicOnDemandFst: the backoff arcs form a "
                   "cycle";
    ArcIterator<Fst<Arc>> aiter(fst_, s);
    if (aiter.Done()) return kNoStateId;
    const Arc &arc = aiter.Value();
    if (arc.ilabel != 0) return kNoStateId;
    CheckState(arc.nextstate);
    *w = arc.weight;
    return arc.nextstate;
  }

  const Fst<Arc> &fst_;
  // The number of states is asked each time: the FST may change between
  // lookups (a Python object keeps it alive, not unchanged).
  int64 NumStates() const { return expanded_->NumStates(); }

  const ExpandedFst<Arc> *expanded_ = nullptr;  // fst_, if expanded
};

// Another on-demand FST with every cost multiplied by `scale` (a language
// model scale); tropical weights only.
class ScaleDeterministicOnDemandFst : public DeterministicOnDemandFst<StdArc> {
 public:
  typedef StdArc::Weight Weight;
  typedef StdArc::StateId StateId;
  typedef StdArc::Label Label;

  ScaleDeterministicOnDemandFst(float scale,
                                DeterministicOnDemandFst<StdArc> *det_fst)
      : scale_(scale), det_fst_(*det_fst) {}

  StateId Start() override { return det_fst_.Start(); }

  Weight Final(StateId s) override {
    Weight w = det_fst_.Final(s);
    if (w == Weight::Zero()) return w;
    return Weight(w.Value() * scale_);
  }

  bool GetArc(StateId s, Label ilabel, StdArc *oarc) override {
    if (!det_fst_.GetArc(s, ilabel, oarc)) return false;
    oarc->weight = Weight(oarc->weight.Value() * scale_);
    return true;
  }

 private:
  float scale_;
  DeterministicOnDemandFst<StdArc> &det_fst_;
};

// An unweighted acceptor of every label sequence whose states are the last
// n-1 labels seen; every label has an arc from every state.
template <class Arc>
class UnweightedNgramFst : public DeterministicOnDemandFst<Arc> {
 public:
  typedef typename Arc::Weight Weight;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Label Label;

  explicit UnweightedNgramFst(int n) : n_(n) {
    histories_.push_back(std::vector<Label>());
    state_of_[histories_.back()] = 0;
  }

  StateId Start() override { return 0; }

  Weight Final(StateId s) override {
    internal::CheckMadeState("UnweightedNgramFst", s, histories_.size());
    return Weight::One();
  }

  bool GetArc(StateId s, Label ilabel, Arc *oarc) override {
    internal::CheckMadeState("UnweightedNgramFst", s, histories_.size());
    std::vector<Label> history = histories_[s];
    history.push_back(ilabel);
    // An order below 2 keeps no history at order 1, and (as the toolkit,
    // whose comparison wraps) the whole history below 1.
    if (n_ >= 1 && history.size() > static_cast<size_t>(n_ - 1))
      history.erase(history.begin());
    auto inserted = state_of_.emplace(history, histories_.size());
    if (inserted.second) histories_.push_back(history);
    oarc->ilabel = ilabel;
    oarc->olabel = ilabel;
    oarc->weight = Weight::One();
    oarc->nextstate = inserted.first->second;
    return true;
  }

 private:
  int n_;
  std::unordered_map<std::vector<Label>, StateId, kaldi::VectorHasher<Label>>
      state_of_;
  std::vector<std::vector<Label>> histories_;
};

// The composition of two on-demand FSTs (fst1's output labels matched with
// fst2's input labels), itself on demand. Both are referred to.
template <class Arc>
class ComposeDeterministicOnDemandFst : public DeterministicOnDemandFst<Arc> {
 public:
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  typedef typename Arc::Label Label;

  ComposeDeterministicOnDemandFst(DeterministicOnDemandFst<Arc> *fst1,
                                  DeterministicOnDemandFst<Arc> *fst2)
      : fst1_(fst1), fst2_(fst2) {
    KALDI_ASSERT(fst1 != nullptr && fst2 != nullptr);
    StateId s1 = fst1_->Start(), s2 = fst2_->Start();
    if (s1 == kNoStateId || s2 == kNoStateId) {
      start_ = kNoStateId;
    } else {
      start_ = 0;
      pairs_.emplace_back(s1, s2);
      state_of_[pairs_.back()] = 0;
    }
  }

  StateId Start() override { return start_; }

  Weight Final(StateId s) override {
    internal::CheckMadeState("ComposeDeterministicOnDemandFst", s,
                             pairs_.size());
    const std::pair<StateId, StateId> pair = pairs_[s];
    return Times(fst1_->Final(pair.first), fst2_->Final(pair.second));
  }

  bool GetArc(StateId s, Label ilabel, Arc *oarc) override {
    if (ilabel == 0)
      KALDI_ERR << "ComposeDeterministicOnDemandFst: GetArc of epsilon";
    internal::CheckMadeState("ComposeDeterministicOnDemandFst", s,
                             pairs_.size());
    const std::pair<StateId, StateId> pair = pairs_[s];
    Arc arc1;
    if (!fst1_->GetArc(pair.first, ilabel, &arc1)) return false;
    std::pair<StateId, StateId> next(arc1.nextstate, pair.second);
    Label olabel = 0;
    Weight weight = arc1.weight;
    if (arc1.olabel != 0) {
      Arc arc2;
      if (!fst2_->GetArc(pair.second, arc1.olabel, &arc2)) return false;
      next.second = arc2.nextstate;
      olabel = arc2.olabel;
      weight = Times(arc1.weight, arc2.weight);
    }
    auto inserted = state_of_.emplace(next, pairs_.size());
    if (inserted.second) pairs_.push_back(next);
    oarc->ilabel = ilabel;
    oarc->olabel = olabel;
    oarc->weight = weight;
    oarc->nextstate = inserted.first->second;
    return true;
  }

 private:
  DeterministicOnDemandFst<Arc> *fst1_;
  DeterministicOnDemandFst<Arc> *fst2_;
  std::unordered_map<std::pair<StateId, StateId>, StateId,
                     kaldi::PairHasher<StateId>>
      state_of_;
  std::vector<std::pair<StateId, StateId>> pairs_;
  StateId start_;
};

// Another on-demand FST with a hash table of its last `num_cached_arcs`
// arcs found (one slot per hash of state and label; missing arcs are not
// cached).
template <class Arc>
class CacheDeterministicOnDemandFst : public DeterministicOnDemandFst<Arc> {
 public:
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  typedef typename Arc::Label Label;

  // A negative size fails in the vector's constructor (std::length_error).
  CacheDeterministicOnDemandFst(DeterministicOnDemandFst<Arc> *fst,
                                StateId num_cached_arcs = 100000)
      : fst_(fst), cached_arcs_(num_cached_arcs) {
    KALDI_ASSERT(fst != nullptr);
    if (num_cached_arcs <= 0)
      KALDI_ERR << "CacheDeterministicOnDemandFst: num_cached_arcs must be "
                   "positive, got "
                << num_cached_arcs;
    for (auto &slot : cached_arcs_) slot.first = kNoStateId;
  }

  StateId Start() override { return fst_->Start(); }
  Weight Final(StateId s) override { return fst_->Final(s); }

  bool GetArc(StateId s, Label ilabel, Arc *oarc) override {
    if (s < 0 || ilabel == 0)
      KALDI_ERR << "CacheDeterministicOnDemandFst: GetArc needs a state and "
                   "a label that is not epsilon, got "
                << s << " and " << ilabel;
    std::pair<StateId, Arc> &slot = cached_arcs_[Index(s, ilabel)];
    if (slot.first == s && slot.second.ilabel == ilabel) {
      *oarc = slot.second;
      return true;
    }
    Arc arc;
    if (!fst_->GetArc(s, ilabel, &arc)) return false;
    slot.first = s;
    slot.second = arc;
    *oarc = arc;
    return true;
  }

 private:
  size_t Index(StateId s, Label ilabel) const {
    // Two primes; unsigned arithmetic, so that the hash never overflows.
    const uint64 p1 = 26597, p2 = 50329;
    return static_cast<size_t>(
        (static_cast<uint64>(s) * p1 + static_cast<uint64>(ilabel) * p2) %
        cached_arcs_.size());
  }

  DeterministicOnDemandFst<Arc> *fst_;
  std::vector<std::pair<StateId, Arc>> cached_arcs_;
};

// A template for wrapping a language model: histories are label sequences
// starting with the beginning-of-sentence symbol; every word costs 0.25 and
// every final weight is 0.5, in place of the model's scores. The model
// pointer is kept and never used.
template <class Arc>
class LmExampleDeterministicOnDemandFst : public DeterministicOnDemandFst<Arc> {
 public:
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  typedef typename Arc::Label Label;

  LmExampleDeterministicOnDemandFst(void *lm, Label bos_symbol,
                                    Label eos_symbol)
      : lm_(lm), bos_symbol_(bos_symbol), eos_symbol_(eos_symbol) {
    histories_.push_back(std::vector<Label>(1, bos_symbol));
    state_of_[histories_.back()] = 0;
  }

  StateId Start() override { return 0; }

  Weight Final(StateId s) override {
    internal::CheckMadeState("LmExampleDeterministicOnDemandFst", s,
                             histories_.size());
    const float log_prob = -0.5;
    return Weight(-log_prob);
  }

  bool GetArc(StateId s, Label ilabel, Arc *oarc) override {
    internal::CheckMadeState("LmExampleDeterministicOnDemandFst", s,
                             histories_.size());
    const float log_prob = -0.25;
    std::vector<Label> history = histories_[s];
    history.push_back(ilabel);
    auto inserted = state_of_.emplace(history, histories_.size());
    if (inserted.second) histories_.push_back(history);
    oarc->ilabel = ilabel;
    oarc->olabel = ilabel;
    oarc->nextstate = inserted.first->second;
    oarc->weight = Weight(-log_prob);
    return true;
  }

 private:
  void *lm_;
  Label bos_symbol_;
  Label eos_symbol_;
  std::unordered_map<std::vector<Label>, StateId, kaldi::VectorHasher<Label>>
      state_of_;
  std::vector<std::vector<Label>> histories_;
};

namespace internal {

// The breadth-first composition shared by the two routines below. `Lookup`
// maps (state of the on-demand FST, arc of `fst`) to whether the arc
// matches, filling the on-demand arc; `Combine` makes the output arc.
template <class Arc, class Lookup, class Combine>
void ComposeWithOnDemand(const Fst<Arc> &fst,
                         DeterministicOnDemandFst<Arc> *det_fst, bool det_first,
                         MutableFst<Arc> *ofst, Lookup lookup,
                         Combine combine) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  // Pairs are (state of fst, state of det_fst).
  typedef std::pair<StateId, StateId> Pair;
  KALDI_ASSERT(det_fst != nullptr && ofst != nullptr);
  ofst->DeleteStates();
  StateId start = fst.Start(), det_start = det_fst->Start();
  if (start == kNoStateId || det_start == kNoStateId) return;
  std::unordered_map<Pair, StateId, kaldi::PairHasher<StateId>> state_of;
  std::deque<Pair> queue;
  auto state_for = [&](const Pair &pair) {
    auto inserted = state_of.emplace(pair, kNoStateId);
    if (inserted.second) {
      inserted.first->second = ofst->AddState();
      queue.push_back(pair);
    }
    return inserted.first->second;
  };
  ofst->SetStart(state_for(Pair(start, det_start)));
  while (!queue.empty()) {
    Pair pair = queue.front();
    queue.pop_front();
    StateId s = state_of[pair];
    Weight final_weight =
        det_first ? Times(det_fst->Final(pair.second), fst.Final(pair.first))
                  : Times(fst.Final(pair.first), det_fst->Final(pair.second));
    if (final_weight != Weight::Zero()) ofst->SetFinal(s, final_weight);
    for (ArcIterator<Fst<Arc>> aiter(fst, pair.first); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      Arc det_arc;
      bool moved = false;
      if (!lookup(pair.second, arc, &det_arc, &moved)) continue;
      Pair next(arc.nextstate, moved ? det_arc.nextstate : pair.second);
      StateId t = state_for(next);
      ofst->AddArc(s, combine(arc, det_arc, moved, t));
    }
  }
}

}  // namespace internal

// Composes `fst1` (an FST, for example a lattice) with the on-demand `fst2`
// into `fst_composed`: fst1's output labels are looked up in fst2; an arc of
// fst1 with output epsilon moves fst1 alone. Reaches only what the lookups
// reach; does not Connect.
template <class Arc>
void ComposeDeterministicOnDemand(const Fst<Arc> &fst1,
                                  DeterministicOnDemandFst<Arc> *fst2,
                                  MutableFst<Arc> *fst_composed) {
  internal::ComposeWithOnDemand(
      fst1, fst2, false, fst_composed,
      [fst2](typename Arc::StateId s2, const Arc &arc1, Arc *arc2,
             bool *moved) {
        if (arc1.olabel == 0) return true;
        *moved = true;
        return fst2->GetArc(s2, arc1.olabel, arc2);
      },
      [](const Arc &arc1, const Arc &arc2, bool moved,
         typename Arc::StateId t) {
        if (!moved) return Arc(arc1.ilabel, 0, arc1.weight, t);
        return Arc(arc1.ilabel, arc2.olabel, Times(arc1.weight, arc2.weight),
                   t);
      });
}

// `*fst_composed = Compose(Inverse(*fst2), fst1)`: the on-demand FST, with
// its labels swapped, on the left; fst1's input labels are looked up as
// fst2's input labels. An arc of fst1 with input epsilon moves fst1 alone.
// Does not Connect.
template <class Arc>
void ComposeDeterministicOnDemandInverse(const Fst<Arc> &fst1,
                                         DeterministicOnDemandFst<Arc> *fst2,
                                         MutableFst<Arc> *fst_composed) {
  internal::ComposeWithOnDemand(
      fst1, fst2, true, fst_composed,
      [fst2](typename Arc::StateId s2, const Arc &arc1, Arc *arc2,
             bool *moved) {
        if (arc1.ilabel == 0) return true;
        *moved = true;
        return fst2->GetArc(s2, arc1.ilabel, arc2);
      },
      [](const Arc &arc1, const Arc &arc2, bool moved,
         typename Arc::StateId t) {
        if (!moved) return Arc(0, arc1.olabel, arc1.weight, t);
        // The inverse of fst2: its output label is the input here.
        return Arc(arc2.olabel, arc1.olabel, Times(arc2.weight, arc1.weight),
                   t);
      });
}

}  // namespace fst

#endif  // KALDI_FSTEXT_DETERMINISTIC_FST_H_
