/*
 * Fills the nnet3 submodule by running its registration routines, the Component base before its
 * derived classes.
 */
#include "extensions/nnet3/nnet3.h"

void init_nnet3(pybind11::module &m) {
  pybind_nnet3_index(m);
  pybind_nnet3_component(m);
  pybind_nnet3_tdnn_component(m);
  pybind_nnet3_example(m);
  pybind_nnet3_chain_example(m);
  pybind_nnet3_nnet(m);
  pybind_nnet3_batch_norm_component(m);
  pybind_nnet3_affine_components(m);
}
