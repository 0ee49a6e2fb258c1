/*
 * Fills `tree` by handing one module object to every topic routine, one after another.
 */
#include "extensions/tree/tree.h"

void init_tree(pybind11::module &m) {
  pybind_tree_event_map(m);
  pybind_tree_questions(m);
  pybind_tree_build_utils(m);
  pybind_tree_build(m);
  pybind_tree_clustering(m);
  pybind_tree_clusterables(m);
  pybind_tree_context_dependency(m);
  pybind_tree_build_tree(m);
}
