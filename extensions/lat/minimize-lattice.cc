// MinimizeCompactLattice.
#include "lat/minimize-lattice.h"

#include <fst/mutable-fst.h>

#include "extensions/lat/lat.h"
#include "lat/kaldi-lattice.h"

namespace py = pybind11;

void pybind_lat_minimize_lattice(py::module &m) {
  // The default delta, fst::kDelta, is 1/1024 in OpenFst, the same tolerance that lattice_to_post
  // passes when it minimizes.
  m.def(
      "MinimizeCompactLattice",
      [](fst::MutableFst<kaldi::CompactLatticeArc> *clat, float delta) {
        // Works in place on the caller's lattice, so only the success flag comes back. The
        // template arguments are spelled out as the weight and integer types that make up the
        // compact arc's weight.
        return fst::MinimizeCompactLattice<kaldi::LatticeWeight, int32>(clat,
                                                                        delta);
      },
      "Merges the states of a deterministic compact lattice whose futures "
      "are the same (weights equal within delta), then trims it; the result "
      "is topologically sorted. Push the strings and weights first to merge "
      "more. Returns false, leaving clat unchanged, when it cannot be sorted "
      "topologically (it has a cycle).",
      py::arg("clat").none(false), py::arg("delta") = fst::kDelta);
}
