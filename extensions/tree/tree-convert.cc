/*
 * Converts nested Python sequences into toolkit vectors and toolkit results back into lists and
 * tuples. The inbound functions build on each other, from a list of statistics down to single
 * ints, and throw at the first bad item, so a caller gets a complete result or none. Inbound
 * clusterables stay owned by Python, whose objects must outlive any use of the returned pointers;
 * outbound pointers that Python does not know yet become Python's to delete.
 */
#include "extensions/tree/tree-convert.h"

#include <memory>
#include <string>

#include "extensions/tree/py-event-map.h"

namespace py = pybind11;
using kaldi::BuildTreeStatsType;
using kaldi::Clusterable;
using kaldi::EventMap;
using kaldi::EventType;

namespace zemba_tree {

namespace {

// Text and byte strings pass PySequence_Check too, so they are ruled out by name; otherwise a
// string would be walked character by character. Sets and generators fail the check itself.
bool IsSequence(py::handle obj) {
  return PySequence_Check(obj.ptr()) && !py::isinstance<py::str>(obj) &&
         !py::isinstance<py::bytes>(obj) && !py::isinstance<py::bytearray>(obj);
}

py::sequence AsSequence(py::handle obj, const char *what) {
  if (!IsSequence(obj))
    throw py::type_error(std::string(what) + " must be a sequence, not " +
                         std::string(py::str(obj.get_type().attr("__name__"))));
  return py::reinterpret_borrow<py::sequence>(obj);
}

int32_t IntFromPython(py::handle obj, const char *what) {
  // In Python bool is a subclass of int, so True would pass the first test; the second one keeps
  // (1, True) from being read as (1, 1).
  if (!py::isinstance<py::int_>(obj) || py::isinstance<py::bool_>(obj))
    throw py::type_error(std::string(what) + " must be an int");
  // The cast throws for an int that does not fit 32 bits, such as 2**31, and does not wrap it.
  return obj.cast<int32_t>();
}

Clusterable *ClusterableFromPython(py::handle obj) {
  if (obj.is_none()) return nullptr;
  if (!py::isinstance<Clusterable>(obj))
    throw py::type_error("a clusterable or None was expected, got " +
                         std::string(py::str(obj.get_type().attr("__name__"))));
  return obj.cast<Clusterable *>();
}

}  // namespace

EventType EventFromPython(py::handle obj) {
  py::sequence seq = AsSequence(obj, "an event");
  EventType event;
  event.reserve(seq.size());
  for (py::handle item : seq) {
    py::sequence pair = AsSequence(item, "an event element");
    // The length is checked before indexing. [(0, 5), (1, 2)] gives the pairs {0, 5} and {1, 2},
    // in the order given; an empty sequence gives an empty event.
    if (pair.size() != 2)
      throw py::type_error("an event element must be a (key, value) pair");
    event.emplace_back(IntFromPython(pair[0], "an event key"),
                       IntFromPython(pair[1], "an event value"));
  }
  return event;
}

py::list EventToPython(const EventType &event) {
  py::list out;
  for (const auto &p : event) out.append(py::make_tuple(p.first, p.second));
  return out;
}

BuildTreeStatsType StatsFromPython(py::handle obj) {
  py::sequence seq = AsSequence(obj, "statistics");
  BuildTreeStatsType stats;
  stats.reserve(seq.size());
  for (py::handle item : seq) {
    py::sequence pair = AsSequence(item, "a statistics element");
    if (pair.size() != 2)
      throw py::type_error(
          "a statistics element must be an (event, clusterable) pair");
    stats.emplace_back(EventFromPython(pair[0]),
                       ClusterableFromPython(pair[1]));
  }
  return stats;
}

std::vector<BuildTreeStatsType> StatsListFromPython(py::handle obj) {
  py::sequence seq = AsSequence(obj, "a list of statistics");
  std::vector<BuildTreeStatsType> out;
  out.reserve(seq.size());
  for (py::handle item : seq) out.push_back(StatsFromPython(item));
  return out;
}

py::object ClusterableToPython(Clusterable *c) {
  // Null maps to None, the reverse of ClusterableFromPython, so gaps in the statistics survive a
  // round trip.
  if (c == nullptr) return py::none();
  // pybind11 hands back the registered object of a pointer it already
  // wraps; only unknown pointers get a new, owning object.
  return py::cast(c, py::return_value_policy::take_ownership);
}

py::list StatsToPython(const BuildTreeStatsType &stats) {
  py::list out;
  for (const auto &s : stats)
    out.append(
        py::make_tuple(EventToPython(s.first), ClusterableToPython(s.second)));
  return out;
}

py::list StatsListToPython(const std::vector<BuildTreeStatsType> &stats) {
  py::list out;
  for (const auto &s : stats) out.append(StatsToPython(s));
  return out;
}

std::vector<Clusterable *> ClusterablesFromPython(py::handle obj) {
  py::sequence seq = AsSequence(obj, "a clusterable list");
  std::vector<Clusterable *> out;
  out.reserve(seq.size());
  for (py::handle item : seq) out.push_back(ClusterableFromPython(item));
  return out;
}

py::list ClusterablesToPython(const std::vector<Clusterable *> &items) {
  py::list out;
  // A pointer listed twice yields one Python object twice, because the first is still alive in
  // `out` when the second is looked up.
  for (Clusterable *c : items) out.append(ClusterableToPython(c));
  return out;
}

py::object MapToPython(EventMap *map) {
  if (map == nullptr) return py::none();
  if (auto *proxy = dynamic_cast<ProxyEventMap *>(map)) {
    // Takes a reference of its own before the proxy is deleted; Object() returns a reference to
    // the proxy's member, which dies with it.
    py::object obj = proxy->Object();
    delete proxy;
    return obj;
  }
  return py::cast(map, py::return_value_policy::take_ownership);
}

}  // namespace zemba_tree
