// The submodule `chain` (the denominator graph) and the chain classes and
// functions of the root module (supervision, training options, objective).
#ifndef ZEMBA_EXTENSIONS_CHAIN_CHAIN_H_
#define ZEMBA_EXTENSIONS_CHAIN_CHAIN_H_

#include <pybind11/pybind11.h>

// Fills the submodule `chain` (DenominatorGraph alone).
void init_chain(pybind11::module &m);
// Registers the chain classes and functions that live in the root module,
// after `chain` is filled: Supervision, then the training options and the
// objective.
void init_chain_root(pybind11::module &root);

// DenominatorGraph.
void pybind_chain_denominator_graph(pybind11::module &m);
// Chain supervision.
void pybind_chain_supervision(pybind11::module &m);
// ChainTrainingOptions and the chain objective.
void pybind_chain_training(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_CHAIN_CHAIN_H_
