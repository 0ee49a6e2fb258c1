/*
 * Fills the lattice submodule by running one registration routine per topic on the same module
 * object.
 */
#include "extensions/lat/lat.h"

void init_lat(pybind11::module &m) {
  pybind_lat_arctic_weight(m);
  pybind_lat_compose_lattice_pruned(m);
  pybind_lat_confidence(m);
  // Functions registered earlier may already take these classes, since pybind11 looks up argument
  // types when a call is made.
  pybind_lat_lattice_classes(m);
  pybind_lat_determinize_lattice_pruned(m);
  pybind_lat_lattice_mmi_and_prons(m);
  pybind_lat_lattice_functions(m);
  pybind_lat_minimize_lattice(m);
  pybind_lat_phone_align_lattice(m);
  pybind_lat_push_lattice(m);
  pybind_lat_minimum_bayes_risk(m);
  pybind_lat_word_align_lattice_lexicon(m);
  pybind_lat_word_align_lattice(m);
  pybind_lat_procedures(m);
}
