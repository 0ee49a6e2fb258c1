// Conversions of the tree-building arguments and results: build-tree
// statistics, clusterable lists and event maps handed back to Python.
#ifndef ZEMBA_EXTENSIONS_TREE_TREE_CONVERT_H_
#define ZEMBA_EXTENSIONS_TREE_TREE_CONVERT_H_

#include <pybind11/pybind11.h>

#include <vector>

#include "itf/clusterable-itf.h"
#include "tree/build-tree-questions.h"
#include "tree/event-map.h"

namespace zemba_tree {

// An event from any sequence of (key, value) int pairs; TypeError else.
kaldi::EventType EventFromPython(pybind11::handle obj);
pybind11::list EventToPython(const kaldi::EventType &event);

// Statistics from a sequence (not str or bytes) of (event, clusterable or
// None) pairs: the events are copied, the clusterables borrowed from their
// Python objects.  TypeError for anything else.
kaldi::BuildTreeStatsType StatsFromPython(pybind11::handle obj);
std::vector<kaldi::BuildTreeStatsType> StatsListFromPython(
    pybind11::handle obj);

// A clusterable pointer for Python: the object that already holds it, None
// for null, else a new object of its most specific class that owns it.
pybind11::object ClusterableToPython(kaldi::Clusterable *c);
// Statistics as a list of (event, clusterable) tuples, by the rule above.
pybind11::list StatsToPython(const kaldi::BuildTreeStatsType &stats);
pybind11::list StatsListToPython(
    const std::vector<kaldi::BuildTreeStatsType> &stats);

// Clusterable lists: items are clusterables or None (borrowed).
std::vector<kaldi::Clusterable *> ClusterablesFromPython(pybind11::handle obj);
pybind11::list ClusterablesToPython(
    const std::vector<kaldi::Clusterable *> &items);

// A new map the caller owns, for Python: a proxy gives back the Python
// object it holds, any other map a new object of its most specific class.
pybind11::object MapToPython(kaldi::EventMap *map);

}  // namespace zemba_tree

#endif  // ZEMBA_EXTENSIONS_TREE_TREE_CONVERT_H_
