/*
 * Fills the submodule by passing one module object through every topic's routine.
 */
#include "extensions/hmm/hmm.h"

void init_hmm(pybind11::module &m) {
  pybind_hmm_topology(m);
  pybind_hmm_graph(m);
  pybind_hmm_transition_model(m);
  pybind_hmm_posterior(m);
  pybind_hmm_tree_accu(m);
  pybind_hmm_procedures(m);
}
