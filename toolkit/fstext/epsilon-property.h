// Per-state epsilon information, and a rewrite that keeps epsilon and
// non-epsilon arcs apart at every state. An epsilon arc here has both labels
// 0.
#ifndef KALDI_FSTEXT_EPSILON_PROPERTY_H_
#define KALDI_FSTEXT_EPSILON_PROPERTY_H_

#include <fst/connect.h>
#include <fst/vector-fst.h>

#include <vector>

#include "base/kaldi-common.h"

namespace fst {

enum {
  kStateHasEpsilonArcsEntering = 0x1,
  kStateHasNonEpsilonArcsEntering = 0x2,
  kStateHasEpsilonArcsLeaving = 0x4,
  kStateHasNonEpsilonArcsLeaving = 0x8
};

// Sets (*epsilon_info)[s], for each state s, to the OR of the flags above.
template <class Arc>
void ComputeStateInfo(const VectorFst<Arc> &fst,
                      std::vector<char> *epsilon_info) {
  typedef typename Arc::StateId StateId;
  KALDI_ASSERT(epsilon_info != nullptr);
  epsilon_info->assign(fst.NumStates(), 0);
  for (StateId s = 0; s < fst.NumStates(); s++)
    for (ArcIterator<VectorFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      bool eps = arc.ilabel == 0 && arc.olabel == 0;
      (*epsilon_info)[arc.nextstate] |= static_cast<char>(
          eps ? kStateHasEpsilonArcsEntering : kStateHasNonEpsilonArcsEntering);
      (*epsilon_info)[s] |= static_cast<char>(
          eps ? kStateHasEpsilonArcsLeaving : kStateHasNonEpsilonArcsLeaving);
    }
}

// Rewrites `fst`, keeping it equivalent, so that no state has both epsilon
// and non-epsilon arcs entering it, nor both leaving it: a state entered by
// both gets a new state in front of it that takes its non-epsilon arcs in,
// and a state left by both moves its non-epsilon arcs out to a new state
// reached by an epsilon arc. Refused (before anything changes) where that
// cannot work: a start state entered by both kinds, or a state left by both
// kinds that has a non-epsilon self-loop.
template <class Arc>
void EnsureEpsilonProperty(VectorFst<Arc> *fst) {
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Weight Weight;
  KALDI_ASSERT(fst != nullptr);
  std::vector<char> info;
  ComputeStateInfo(*fst, &info);
  const char kBothIn =
      kStateHasEpsilonArcsEntering | kStateHasNonEpsilonArcsEntering;
  const char kBothOut =
      kStateHasEpsilonArcsLeaving | kStateHasNonEpsilonArcsLeaving;
  StateId old_n = fst->NumStates();
  for (StateId s = 0; s < old_n; s++) {
    if ((info[s] & kBothIn) == kBothIn && s == fst->Start())
      KALDI_ERR << "EnsureEpsilonProperty: the start state " << s
                << " is entered by epsilon and non-epsilon arcs (a cyclic FST "
                   "this cannot handle)";
    if ((info[s] & kBothOut) == kBothOut)
      for (ArcIterator<VectorFst<Arc>> aiter(*fst, s); !aiter.Done();
           aiter.Next()) {
        const Arc &arc = aiter.Value();
        if ((arc.ilabel != 0 || arc.olabel != 0) && arc.nextstate == s)
          KALDI_ERR << "EnsureEpsilonProperty: state " << s
                    << " has a non-epsilon self-loop and epsilon arcs leaving "
                       "it (a cyclic FST this cannot handle)";
      }
  }
  StateId dead = fst->AddState();
  std::vector<StateId> front(old_n, kNoStateId);
  for (StateId s = 0; s < old_n; s++)
    if ((info[s] & kBothIn) == kBothIn) {
      front[s] = fst->AddState();
      fst->AddArc(front[s], Arc(0, 0, Weight::One(), s));
    }
  for (StateId s = 0; s < old_n; s++)
    for (MutableArcIterator<VectorFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      if ((arc.ilabel != 0 || arc.olabel != 0) && arc.nextstate < old_n &&
          front[arc.nextstate] != kNoStateId) {
        arc.nextstate = front[arc.nextstate];
        aiter.SetValue(arc);
      }
    }
  for (StateId s = 0; s < old_n; s++) {
    if ((info[s] & kBothOut) != kBothOut) continue;
    StateId moved = fst->AddState();
    std::vector<Arc> to_move;
    for (MutableArcIterator<VectorFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      if (arc.ilabel != 0 || arc.olabel != 0) {
        to_move.push_back(arc);
        arc.nextstate = dead;
        aiter.SetValue(arc);
      }
    }
    for (const Arc &arc : to_move) fst->AddArc(moved, arc);
    fst->AddArc(s, Arc(0, 0, Weight::One(), moved));
  }
  Connect(fst);
}

}  // namespace fst

#endif  // KALDI_FSTEXT_EPSILON_PROPERTY_H_
