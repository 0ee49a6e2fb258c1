// Minimisation of deterministic compact lattices: states with the same
// future (final weight, and arcs with the same labels, weights within delta,
// strings, and equivalent destinations) are merged, from the end backwards.
// For a lattice that was determinised, pushing its strings and weights first
// makes far more states equal.
#ifndef KALDI_LAT_MINIMIZE_LATTICE_H_
#define KALDI_LAT_MINIMIZE_LATTICE_H_

#include <fst/arc.h>
#include <fst/mutable-fst.h>

#include "base/kaldi-common.h"
#include "fstext/lattice-weight.h"

namespace fst {

// Merges equivalent states of `clat` and trims it; the result is
// topologically sorted. Returns false, leaving `clat` unchanged, when it
// cannot be sorted topologically (a cycle). Cost: linear in the size of the
// lattice, times the size of the groups of states whose futures hash alike.
template <class Weight, class IntType>
bool MinimizeCompactLattice(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, IntType>>> *clat,
    float delta = kDelta);

}  // namespace fst

#endif  // KALDI_LAT_MINIMIZE_LATTICE_H_
