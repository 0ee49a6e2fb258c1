// The lattice FST classes over CompactLatticeArc: bases, CompactLattice and its
// iterators.
#include "extensions/common/fst.h"
#include "extensions/lat/lat.h"
#include "fstext/lattice-utils.h"
#include "lat/kaldi-lattice.h"

namespace py = pybind11;

namespace zemba {

// An explicit specialization has to be declared before the first use that would instantiate the
// general template, so it stands ahead of the registration routine.
template <>
void ScaleLatticeFst(kaldi::CompactLattice *lat, float acoustic_scale,
                     float lm_scale) {
  if (acoustic_scale == 1.0f && lm_scale == 1.0f) return;
  // LatticeScale takes the graph scale first, the reverse of this function's parameters. With
  // lm_scale 1 and acoustic_scale 0.1, a weight (5, 20) becomes (5, 2); the transition-id strings
  // stay as they are.
  fst::ScaleLattice(fst::LatticeScale(lm_scale, acoustic_scale), lat);
}

}  // namespace zemba

void pybind_lat_compact_lattice_fsts(py::module &m) {
  using Arc = kaldi::CompactLatticeArc;
  using F = kaldi::CompactLattice;
  // Bases come before the classes built on them: pybind11 refuses a class whose declared base is
  // not registered yet.
  zemba::pybind_fst<Arc>(m, "CompactLatticeBase", "");
  zemba::pybind_expanded_fst<Arc>(m, "CompactLatticeExpandedBase", "");
  zemba::pybind_mutable_fst<Arc>(m, "CompactLatticeMutableBase", "");
  zemba::pybind_lattice_fst<Arc>(m, "CompactLattice", "");
  zemba::pybind_state_iterator<F>(m, "CompactLatticeStateIterator", "");
  zemba::pybind_arc_iterator<F>(m, "CompactLatticeArcIterator", "");
  zemba::pybind_mutable_arc_iterator<F>(m, "CompactLatticeMutableArcIterator",
                                        "");
}
