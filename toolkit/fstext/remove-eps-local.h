// Local epsilon removal: removes those epsilon arcs that can be merged with
// a neighbouring arc without adding states or arcs, keeping the FST
// equivalent. Two patterns are used for an epsilon arc a from s to t:
//  - t has a single way in (a) and several ways out: the ways out of t that
//    can combine with a move onto s; a is reweighted by the share of t's
//    weight that stays, so that t's remaining weights still sum as before;
//  - t has a single way out (one arc or a final weight): a is replaced by
//    its combination with that way out.
// Self-loops are left alone.
#ifndef KALDI_FSTEXT_REMOVE_EPS_LOCAL_H_
#define KALDI_FSTEXT_REMOVE_EPS_LOCAL_H_

#include <fst/arc.h>
#include <fst/connect.h>
#include <fst/float-weight.h>
#include <fst/mutable-fst.h>

#include <vector>

#include "base/kaldi-common.h"

namespace fst {
namespace internal {

template <class Weight>
struct PlusInSemiring {
  Weight operator()(const Weight &a, const Weight &b) const {
    return Plus(a, b);
  }
};

// Adds tropical weights as log weights, so that reweighting keeps
// stochasticity in the log semiring.
struct PlusTropicalAsLog {
  TropicalWeight operator()(const TropicalWeight &a,
                            const TropicalWeight &b) const {
    return TropicalWeight(
        Plus(LogWeight(a.Value()), LogWeight(b.Value())).Value());
  }
};

template <class Arc, class SumFn>
class LocalEpsilonRemover {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;

 public:
  explicit LocalEpsilonRemover(MutableFst<Arc> *fst) : fst_(fst) {
    if (fst_->Start() == kNoStateId) return;
    dead_ = fst_->AddState();
    StateId n = fst_->NumStates();
    in_.assign(n, 0);
    out_.assign(n, 0);
    in_[fst_->Start()]++;
    for (StateId s = 0; s < n; s++) {
      if (fst_->Final(s) != Weight::Zero()) out_[s]++;
      for (ArcIterator<MutableFst<Arc>> aiter(*fst_, s); !aiter.Done();
           aiter.Next()) {
        in_[aiter.Value().nextstate]++;
        out_[s]++;
      }
    }
    for (StateId s = 0; s < n; s++)
      for (size_t pos = 0; pos < fst_->NumArcs(s); pos++) Visit(s, pos);
    Connect(fst_);
  }

 private:
  Arc GetArc(StateId s, size_t pos) const {
    ArcIterator<MutableFst<Arc>> aiter(*fst_, s);
    aiter.Seek(pos);
    return aiter.Value();
  }
  void SetArc(StateId s, size_t pos, const Arc &arc) {
    MutableArcIterator<MutableFst<Arc>> aiter(fst_, s);
    aiter.Seek(pos);
    aiter.SetValue(arc);
  }
  void Delete(StateId s, size_t pos, Arc arc) {
    out_[s]--;
    in_[arc.nextstate]--;
    arc.nextstate = dead_;
    SetArc(s, pos, arc);
  }
  static bool Combine(const Arc &a, const Arc &b, Arc *c) {
    if ((a.ilabel != 0 && b.ilabel != 0) || (a.olabel != 0 && b.olabel != 0))
      return false;
    *c = Arc(a.ilabel != 0 ? a.ilabel : b.ilabel,
             a.olabel != 0 ? a.olabel : b.olabel, Times(a.weight, b.weight),
             b.nextstate);
    return true;
  }
  void AddFinal(StateId s, const Weight &w) {
    if (fst_->Final(s) == Weight::Zero()) out_[s]++;
    fst_->SetFinal(s, Plus(fst_->Final(s), w));
  }

  // Multiplies arc (s, pos) by `factor` and divides everything leaving its
  // destination (entered only by this arc) by it.
  void Reweight(StateId s, size_t pos, const Weight &factor) {
    Arc arc = GetArc(s, pos);
    arc.weight = Times(arc.weight, factor);
    SetArc(s, pos, arc);
    StateId t = arc.nextstate;
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst_, t); !aiter.Done();
         aiter.Next()) {
      Arc next = aiter.Value();
      if (next.nextstate == dead_) continue;
      next.weight = Divide(next.weight, factor, DIVIDE_LEFT);
      aiter.SetValue(next);
    }
    if (fst_->Final(t) != Weight::Zero())
      fst_->SetFinal(t, Divide(fst_->Final(t), factor, DIVIDE_LEFT));
  }

  void MergeForward(StateId s, size_t pos, const Arc &arc) {
    StateId t = arc.nextstate;
    Weight removed = Weight::Zero(), kept = Weight::Zero();
    std::vector<Arc> to_add;
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst_, t); !aiter.Done();
         aiter.Next()) {
      Arc next = aiter.Value();
      if (next.nextstate == dead_) continue;
      Arc combined;
      if (Combine(arc, next, &combined)) {
        removed = sum_(removed, next.weight);
        out_[t]--;
        in_[next.nextstate]--;
        next.nextstate = dead_;
        aiter.SetValue(next);
        to_add.push_back(combined);
      } else {
        kept = sum_(kept, next.weight);
      }
    }
    Weight final = fst_->Final(t);
    if (final != Weight::Zero()) {
      if (arc.ilabel == 0 && arc.olabel == 0) {
        removed = sum_(removed, final);
        AddFinal(s, Times(arc.weight, final));
        out_[t]--;
        fst_->SetFinal(t, Weight::Zero());
      } else {
        kept = sum_(kept, final);
      }
    }
    if (removed != Weight::Zero()) {
      if (kept == Weight::Zero())
        Delete(s, pos, arc);
      else
        Reweight(s, pos, Divide(kept, sum_(removed, kept), DIVIDE_LEFT));
    }
    for (const Arc &a : to_add) {
      out_[s]++;
      in_[a.nextstate]++;
      fst_->AddArc(s, a);
    }
  }

  void MergeWithOnlyExit(StateId s, size_t pos, const Arc &arc) {
    StateId t = arc.nextstate;
    bool only_entry = in_[t] == 1;
    Weight final = fst_->Final(t);
    if (final != Weight::Zero()) {
      if (arc.ilabel != 0 || arc.olabel != 0) return;
      AddFinal(s, Times(arc.weight, final));
      if (only_entry) {
        out_[t]--;
        fst_->SetFinal(t, Weight::Zero());
      }
      Delete(s, pos, arc);
      return;
    }
    MutableArcIterator<MutableFst<Arc>> aiter(fst_, t);
    while (!aiter.Done() && aiter.Value().nextstate == dead_) aiter.Next();
    KALDI_ASSERT(!aiter.Done());
    Arc next = aiter.Value();
    Arc combined;
    if (!Combine(arc, next, &combined)) return;
    if (only_entry) {
      out_[t]--;
      in_[next.nextstate]--;
      next.nextstate = dead_;
      aiter.SetValue(next);
    }
    out_[s]++;
    in_[combined.nextstate]++;
    fst_->AddArc(s, combined);
    Delete(s, pos, arc);
  }

  void Visit(StateId s, size_t pos) {
    Arc arc = GetArc(s, pos);
    StateId t = arc.nextstate;
    if (t == dead_ || t == s) return;
    if (in_[t] == 1 && out_[t] > 1)
      MergeForward(s, pos, arc);
    else if (out_[t] == 1)
      MergeWithOnlyExit(s, pos, arc);
  }

  MutableFst<Arc> *fst_;
  StateId dead_ = kNoStateId;
  std::vector<StateId> in_;   // arcs in, plus one for the start state
  std::vector<StateId> out_;  // arcs out, plus one for a final weight
  SumFn sum_;
};

}  // namespace internal

// Removes some (not necessarily all) epsilons, never adding states or arcs.
template <class Arc>
void RemoveEpsLocal(MutableFst<Arc> *fst) {
  KALDI_ASSERT(fst != nullptr);
  internal::LocalEpsilonRemover<Arc,
                                internal::PlusInSemiring<typename Arc::Weight>>
      remover(fst);
}

// As RemoveEpsLocal, reweighting so that stochasticity in the log semiring
// is kept.
inline void RemoveEpsLocalSpecial(MutableFst<StdArc> *fst) {
  KALDI_ASSERT(fst != nullptr);
  internal::LocalEpsilonRemover<StdArc, internal::PlusTropicalAsLog> remover(
      fst);
}

}  // namespace fst

#endif  // KALDI_FSTEXT_REMOVE_EPS_LOCAL_H_
