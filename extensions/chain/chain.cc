#include "extensions/chain/chain.h"

void init_chain(pybind11::module &m) {
  pybind_chain_denominator_graph(m);
  pybind_chain_supervision(m);
  pybind_chain_training(m);
}
