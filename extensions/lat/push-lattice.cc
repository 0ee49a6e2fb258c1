// PushCompactLatticeStrings, PushCompactLatticeWeights.
#include "lat/push-lattice.h"

#include <fst/mutable-fst.h>

#include "extensions/lat/lat.h"
#include "lat/kaldi-lattice.h"

namespace py = pybind11;

void pybind_lat_push_lattice(py::module &m) {
  using kaldi::CompactLatticeArc;
  using kaldi::LatticeWeight;
  // If the arcs leaving a state carry the strings 4 5 and 4 6, the shared 4 moves to the arcs
  // entering it, and 5 and 6 stay behind.
  m.def(
      "PushCompactLatticeStrings",
      [](fst::MutableFst<CompactLatticeArc> *clat) {
        return fst::PushCompactLatticeStrings<LatticeWeight, int32>(clat);
      },
      "Moves the transition-ids of the strings of a compact lattice as far "
      "towards the start state as they go while every path keeps its "
      "string. Sorts the lattice topologically first if needed; returns "
      "false, leaving it unchanged, when that fails (a cycle).",
      py::arg("clat").none(false));
  // If the best path from a state costs 3 and another costs 5, the arcs entering it take on the 3,
  // and the two paths are left with 0 and 2. States whose futures differed only by such an offset
  // then compare equal, which is why lattice_to_post pushes both strings and weights before it
  // minimizes.
  m.def(
      "PushCompactLatticeWeights",
      [](fst::MutableFst<CompactLatticeArc> *clat) {
        return fst::PushCompactLatticeWeights<LatticeWeight, int32>(clat);
      },
      "Pushes the weights of a compact lattice towards the start, so that "
      "the best path from every state but the start to a final state has "
      "weight One; the total stays on the arcs out of the start. Sorts the "
      "lattice topologically first if needed; returns false, leaving it "
      "unchanged, when that fails (a cycle).",
      py::arg("clat").none(false));
}
