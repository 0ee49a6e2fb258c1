/*
 * Passes the submodule and the root module to their registration routines.
 */
#include "extensions/chain/chain.h"

void init_chain(pybind11::module &m) { pybind_chain_denominator_graph(m); }

void init_chain_root(pybind11::module &root) {
  pybind_chain_supervision(root);
  pybind_chain_training(root);
}
