/*
 * Fills the gmm module by calling one registration routine per topic, with the flags and the bare
 * class objects ahead of the bindings that name them.
 */
#include "extensions/gmm/gmm.h"

void init_gmm(pybind11::module &m) {
  pybind_gmm_flags(m);
  pybind_gmm_diag_gmm_class(m);
  pybind_gmm_full_gmm_class(m);
  pybind_gmm_am_diag_gmm(m);
  pybind_gmm_decodable(m);
  pybind_gmm_diag_gmm_normal(m);
  pybind_gmm_diag_gmm(m);
  pybind_gmm_ebw(m);
  pybind_gmm_full_gmm_normal(m);
  pybind_gmm_full_gmm(m);
  pybind_gmm_indirect_diff_diag_gmm(m);
  pybind_gmm_accum_am_diag_gmm(m);
  pybind_gmm_accum_diag_gmm(m);
  pybind_gmm_accum_full_gmm(m);
  pybind_gmm_procedures(m);
}
