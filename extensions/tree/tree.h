// The submodule `tree`: event maps, questions, clusterables, tree building
// and context dependency. init_tree registers the topics in the order
// declared here; a topic not built yet has a routine that registers nothing,
// in pending.cc.
#ifndef ZEMBA_EXTENSIONS_TREE_TREE_H_
#define ZEMBA_EXTENSIONS_TREE_TREE_H_

#include <pybind11/pybind11.h>

// Fills the submodule `tree` (created by the root module body).
void init_tree(pybind11::module &m);

// EventMap and its trampoline, the concrete maps, GetTreeStructure.
void pybind_tree_event_map(pybind11::module &m);
// QuestionsForKey, Questions.
void pybind_tree_questions(pybind11::module &m);
// Build-tree statistics utilities and event-map construction.
void pybind_tree_build_utils(pybind11::module &m);
// Tree building, question finding and phone clustering.
void pybind_tree_build(pybind11::module &m);
// Clustering functions and their option classes.
void pybind_tree_clustering(pybind11::module &m);
// ScalarClusterable, GaussClusterable, VectorClusterable.
void pybind_tree_clusterables(pybind11::module &m);
// ContextDependency, GenRandContextDependency,
// GenRandContextDependencyLarge, MonophoneContextDependency,
// MonophoneContextDependencyShared.
void pybind_tree_context_dependency(pybind11::module &m);
// build_tree.
void pybind_tree_build_tree(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_TREE_TREE_H_
