// Topics of `hmm` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/hmm/hmm.h"

void pybind_hmm_graph(pybind11::module &) {}
void pybind_hmm_procedures(pybind11::module &) {}
