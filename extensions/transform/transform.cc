/*
 * Builds the module's contents by handing the same module object to one registration function per
 * topic.
 */
#include "extensions/transform/transform.h"

void init_transform(pybind11::module &m) {
  // pybind11 needs a base class registered before a class bound as derived from it, so the order
  // matters.
  pybind_transform_affine_xform_stats(m);
  pybind_transform_compose_transforms(m);
  pybind_transform_basis_fmllr(m);
  pybind_transform_cmvn(m);
  pybind_transform_compressed_affine_xform_stats(m);
  pybind_transform_regtree_decodables(m);
  pybind_transform_fmllr_diag_gmm(m);
  pybind_transform_fmllr_raw(m);
  pybind_transform_fmpe(m);
  pybind_transform_lda_estimate(m);
  pybind_transform_linear_vtln(m);
  pybind_transform_mllt(m);
  pybind_transform_regression_tree(m);
  pybind_transform_regtree_fmllr(m);
  pybind_transform_regtree_mllr(m);
  pybind_transform_procedures(m);
}
