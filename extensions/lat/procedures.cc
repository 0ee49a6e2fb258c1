// The module procedures of `lat`, in their order.
#include "extensions/lat/lat.h"

namespace py = pybind11;

void pybind_lat_procedures(py::module &m) {
  pybind_lat_linear_to_lattice(m);
  pybind_lat_word_align_lattice_lexicon_procedure(m);
  pybind_lat_lattice_procedures(m);
  pybind_lat_lm_rescore_carpa(m);
  pybind_lat_lm_fst_procedures(m);
}
