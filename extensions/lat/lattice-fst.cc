// The lattice FST classes over LatticeArc: bases, Lattice and its iterators.
#include "extensions/common/fst.h"
#include "extensions/lat/lat.h"
#include "fstext/lattice-utils.h"
#include "lat/kaldi-lattice.h"

namespace py = pybind11;

namespace zemba {

// Counterpart of the compact-lattice specialization, for state-level lattices whose weights are a
// plain pair of graph and acoustic cost.
template <>
void ScaleLatticeFst(kaldi::Lattice *lat, float acoustic_scale,
                     float lm_scale) {
  // Unit scales would leave the weights as they are, so the pass over the states and arcs is
  // skipped. The comparison is exact: 0.9999f still scales.
  if (acoustic_scale == 1.0f && lm_scale == 1.0f) return;
  fst::ScaleLattice(fst::LatticeScale(lm_scale, acoustic_scale), lat);
}

}  // namespace zemba

void pybind_lat_lattice_fsts(py::module &m) {
  using Arc = kaldi::LatticeArc;
  using F = kaldi::Lattice;
  zemba::pybind_fst<Arc>(m, "LatticeBase", "");
  zemba::pybind_expanded_fst<Arc>(m, "LatticeExpandedBase", "");
  zemba::pybind_mutable_fst<Arc>(m, "LatticeMutableBase", "");
  zemba::pybind_lattice_fst<Arc>(m, "Lattice", "");
  // The iterators are bound over the concrete Lattice type, while the four classes above are given
  // the arc type.
  zemba::pybind_state_iterator<F>(m, "LatticeStateIterator", "");
  zemba::pybind_arc_iterator<F>(m, "LatticeArcIterator", "");
  zemba::pybind_mutable_arc_iterator<F>(m, "LatticeMutableArcIterator", "");
}
