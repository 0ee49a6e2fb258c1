#include "extensions/lat/lat.h"

namespace py = pybind11;

void init_lat(py::module &root) {
  py::module m = root.def_submodule("lat", "lat pybind for Kaldi");
  // pybind_lat_arctic_weight(m);
  // pybind_lat_compose_lattice_pruned(m);
  // SentenceLevelConfidence (compact-lattice form, then lattice form).
  pybind_lat_lattice_classes(m);
  // pybind_lat_determinize_lattice_pruned(m);
  // pybind_lat_lattice_mmi_and_prons(m);
  // pybind_lat_lattice_functions(m);
  // MinimizeCompactLattice; pybind_lat_phone_align_lattice(m);
  // PushCompactLatticeStrings, PushCompactLatticeWeights;
  // pybind_lat_minimum_bayes_risk(m); the word-align lexicon group;
  // pybind_lat_word_align_lattice(m); the module's own procedures.
}
