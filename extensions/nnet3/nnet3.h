// The submodule `nnet3`: nnet3 indexes, components, examples and networks.
// init_nnet3 registers the topics in the order declared here; a topic not
// built yet has a routine that registers nothing, in pending.cc.
#ifndef ZEMBA_EXTENSIONS_NNET3_NNET3_H_
#define ZEMBA_EXTENSIONS_NNET3_NNET3_H_

#include <pybind11/pybind11.h>

// Fills the submodule `nnet3` (created by the root module body).
void init_nnet3(pybind11::module &m);

// Index and its relatives.
void pybind_nnet3_index(pybind11::module &m);
// The nnet3 Component base.
void pybind_nnet3_component(pybind11::module &m);
// TdnnComponent.
void pybind_nnet3_tdnn_component(pybind11::module &m);
// NnetExample and its tables.
void pybind_nnet3_example(pybind11::module &m);
// NnetChainExample and its tables.
void pybind_nnet3_chain_example(pybind11::module &m);
// Nnet.
void pybind_nnet3_nnet(pybind11::module &m);
// BatchNormComponent.
void pybind_nnet3_batch_norm_component(pybind11::module &m);
// The affine components.
void pybind_nnet3_affine_components(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_NNET3_NNET3_H_
