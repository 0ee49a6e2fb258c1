// Pushing of compact lattices: strings towards the start (each state's arcs
// and final weight share no leading labels that could move before it), and
// weights towards the start (the best cost from each state to a final state
// becomes One, what is left stays on the arcs out of the start).
#ifndef KALDI_LAT_PUSH_LATTICE_H_
#define KALDI_LAT_PUSH_LATTICE_H_

#include <fst/arc.h>
#include <fst/mutable-fst.h>

#include "base/kaldi-common.h"
#include "fstext/lattice-weight.h"

namespace fst {

// Moves labels of the strings as far towards the start state as they can go
// while every path keeps its string. Sorts `clat` topologically first if it
// is not; returns false, leaving it unchanged, when that fails (a cycle).
// Raises when the start state is not state 0 after sorting.
template <class Weight, class IntType>
bool PushCompactLatticeStrings(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *clat);

// Pushes the weights so that the best path from every state to a final
// state has weight One, except from the start state, which keeps the total.
// Sorts topologically first, as above, with the same result and check.
template <class Weight, class IntType>
bool PushCompactLatticeWeights(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *clat);

}  // namespace fst

#endif  // KALDI_LAT_PUSH_LATTICE_H_
