/*
 * Fills one module by calling five registration routines, each for its own interface.
 */
#include "extensions/itf/itf.h"

void init_itf(pybind11::module &m) {
  pybind_itf_context_dependency_interface(m);
  pybind_itf_decodable_interface(m);
  pybind_itf_options_interface(m);
  pybind_itf_clusterable(m);
  pybind_itf_transition_information(m);
}
