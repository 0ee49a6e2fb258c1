// Weight pushing in the log semiring that always succeeds: every state is
// made to sum to the same value (the top eigenvalue of the transition
// matrix), so FSTs whose total weight is not finite (backoff language
// models) can be pushed too.
#ifndef KALDI_FSTEXT_PUSH_SPECIAL_H_
#define KALDI_FSTEXT_PUSH_SPECIAL_H_

#include <fst/vector-fst.h>

#include "base/kaldi-common.h"

namespace fst {

// Reweights `fst` in place (keeping it equivalent) so that, in the log
// semiring, the arcs and final weight of each state sum to one common value,
// to within delta (the ratio of the largest sum to the smallest, as a cost).
// Final weights count as arcs back to the start state. An FST with no start
// state is left unchanged; one with a state that cannot reach a final state
// is refused before it changes.
void PushSpecial(VectorFst<StdArc> *fst, float delta = kDelta);

}  // namespace fst

#endif  // KALDI_FSTEXT_PUSH_SPECIAL_H_
