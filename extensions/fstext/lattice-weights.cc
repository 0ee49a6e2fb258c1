// LatticeWeight, ScaleTupleWeight and CompactLatticeWeight.
#include "extensions/common/lattice-weights.h"

#include "extensions/fstext/fstext.h"

// Registers the float lattice weight before the compact weight built on it, using shared templates
// that take the Python name and docstring of each class.
void pybind_fstext_lattice_weights(pybind11::module &m) {
  zemba::pybind_lattice_weight<float>(
      m, "LatticeWeight",
      "Contain two values: value1 is the lm cost and value2 is the acoustic "
      "cost.");
  zemba::pybind_compact_lattice_weight<fst::LatticeWeightTpl<float>, int>(
      m, "CompactLatticeWeight",
      "Contain two members: fst::LatticeWeight and std::vector<int>");
}
