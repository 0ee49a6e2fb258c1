/*
 * Fills the keyword-search submodule by running its two registration routines in turn.
 */
#include "extensions/kws/kws.h"

void init_kws(pybind11::module &m) {
  pybind_kws_functions(m);
  pybind_kws_scoring(m);
}
