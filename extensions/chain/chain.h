// Registration routines of the submodule `chain`, called by the root module
// body in this order.
#ifndef ZEMBA_EXTENSIONS_CHAIN_CHAIN_H_
#define ZEMBA_EXTENSIONS_CHAIN_CHAIN_H_

#include <pybind11/pybind11.h>

void pybind_chain_supervision(pybind11::module &m);
void pybind_chain_training(pybind11::module &m);

// The class DenominatorGraph.
void pybind_chain_denominator_graph(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_CHAIN_CHAIN_H_
