// Topics of `chain` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/chain/chain.h"

void pybind_chain_denominator_graph(pybind11::module &) {}
void pybind_chain_training(pybind11::module &) {}
