// LatticeArc and CompactLatticeArc.
#include <fst/arc.h>

#include "extensions/common/lattice-arcs.h"
#include "extensions/lat/lat.h"
#include "fstext/lattice-weight.h"

namespace {
// These have to name the same types as the weights inside kaldi::LatticeArc and
// kaldi::CompactLatticeArc, because pybind11 finds a registered class by its C++ type and the FST
// bindings use those arcs.
typedef fst::LatticeWeightTpl<float> LatticeWeight;
typedef fst::CompactLatticeWeightTpl<LatticeWeight, int> CompactLatticeWeight;
}  // namespace

void pybind_lat_lattice_arc(pybind11::module &m) {
  zemba::pybind_arc<fst::ArcTpl<LatticeWeight>>(m, "LatticeArc", "");
}

void pybind_lat_compact_lattice_arc(pybind11::module &m) {
  zemba::pybind_arc<fst::ArcTpl<CompactLatticeWeight>>(m, "CompactLatticeArc",
                                                       "");
}
