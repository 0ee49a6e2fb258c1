// Topics of `tree` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/tree/tree.h"

void pybind_tree_questions(pybind11::module &) {}
void pybind_tree_build_utils(pybind11::module &) {}
void pybind_tree_build(pybind11::module &) {}
void pybind_tree_clustering(pybind11::module &) {}
void pybind_tree_build_tree(pybind11::module &) {}
