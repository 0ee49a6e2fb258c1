// Registration routines of the submodule `nnet3`, called by the root module
// body in this order.
#ifndef ZEMBA_EXTENSIONS_NNET3_NNET3_H_
#define ZEMBA_EXTENSIONS_NNET3_NNET3_H_

#include <pybind11/pybind11.h>

void pybind_nnet3_index(pybind11::module &m);
void pybind_nnet3_component(pybind11::module &m);
void pybind_nnet3_example(pybind11::module &m);
void pybind_nnet3_chain_example(pybind11::module &m);
void pybind_nnet3_nnet(pybind11::module &m);
void pybind_nnet3_affine_components(pybind11::module &m);

// The class TdnnComponent.
void pybind_nnet3_tdnn_component(pybind11::module &m);

// The class BatchNormComponent.
void pybind_nnet3_batch_norm_component(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_NNET3_NNET3_H_
