// EventMap (with its trampoline for Python subclasses), ConstantEventMap,
// TableEventMap, SplitEventMap and GetTreeStructure.
#include "tree/event-map.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extensions/tree/py-event-map.h"
#include "extensions/tree/tree.h"

namespace py = pybind11;
using kaldi::EventAnswerType;
using kaldi::EventKeyType;
using kaldi::EventMap;
using kaldi::EventType;
using kaldi::EventValueType;

namespace zemba_tree {

namespace {

// The Python method `name` of the object behind `self`; raises
// RuntimeError for a method the Python class does not supply.
py::function Override(const PyEventMap *self, const char *name) {
  // The cast to EventMap matters: the lookup goes by registered type, and it is EventMap that is
  // registered, with PyEventMap only as its trampoline.
  py::function f = py::get_override(static_cast<const EventMap *>(self), name);
  if (!f)
    throw std::runtime_error(
        std::string("Tried to call pure virtual function \"EventMap::") + name +
        "\"");
  return f;
}

// Keeps the order of the event, which is sorted by key: the pairs (-1, 0) and (0, 5) become [(-1,
// 0), (0, 5)].
py::list EventToList(const EventType &event) {
  py::list out;
  for (const auto &p : event) out.append(py::make_tuple(p.first, p.second));
  return out;
}

// New Python objects owning copies of the maps (None for null entries):
// what a Python override receives in place of the toolkit's own maps, so
// that nothing it keeps can outlive them.
py::list CopiesToList(const std::vector<EventMap *> &maps) {
  // The result has one entry per input entry, so positions keep their meaning; in Copy they are
  // leaf numbers. Null is tested first because Copy cannot be called on it.
  py::list out;
  for (EventMap *map : maps) {
    if (map == nullptr)
      out.append(py::none());
    else
      out.append(
          py::cast(map->Copy(), py::return_value_policy::take_ownership));
  }
  return out;
}

}  // namespace

bool PyEventMap::Map(const EventType &event, EventAnswerType *ans) const {
  // The toolkit may call this from a thread that has released the interpreter lock, as the Read
  // and Write bindings do, so the lock is taken before any Python object is touched. The other
  // overrides start the same way.
  py::gil_scoped_acquire gil;
  py::function f = Override(this, "Map");
  py::object answer = ans != nullptr ? py::object(py::int_(*ans)) : py::none();
  py::object result = f(EventToList(event), answer);
  // An override may answer in two ways. (True, 7) stores 7 and returns true; (True, None) returns
  // true and leaves *ans alone. Anything other than a pair is read as a plain truth value, with no
  // answer stored.
  if (py::isinstance<py::tuple>(result) && py::len(result) == 2) {
    py::tuple pair = result;
    bool ok = pair[0].cast<bool>();
    if (!pair[1].is_none() && ans != nullptr) *ans = pair[1].cast<int32>();
    return ok;
  }
  return result.cast<bool>();
}

void PyEventMap::MultiMap(const EventType &event,
                          std::vector<EventAnswerType> *ans) const {
  py::gil_scoped_acquire gil;
  py::function f = Override(this, "MultiMap");
  py::object current = ans != nullptr ? py::cast(*ans) : py::none();
  py::object result = f(EventToList(event), current);
  // A returned list replaces the whole vector and is not appended to it. If current is [3] and the
  // override finds 5, it must return [3, 5] to keep the 3. Since current is a copy, changing it in
  // place and returning None has no effect.
  if (!result.is_none() && ans != nullptr)
    *ans = result.cast<std::vector<EventAnswerType>>();
}

void PyEventMap::GetChildren(std::vector<EventMap *> *out) const {
  py::gil_scoped_acquire gil;
  py::function f = Override(this, "GetChildren");
  py::object current =
      out != nullptr ? py::object(CopiesToList(*out)) : py::object(py::none());
  py::object result = f(current);
  if (result.is_none() || out == nullptr) return;
  // The children stay owned by their Python objects, which the Python map
  // keeps alive.
  std::vector<EventMap *> children;
  // The children are gathered in a local vector and swapped in at the end, so *out keeps its old
  // content if an item is None or not an EventMap.
  for (py::handle item : result) {
    EventMap *child = item.cast<EventMap *>();
    if (child == nullptr)
      throw py::type_error("EventMap.GetChildren: a child is None");
    children.push_back(child);
  }
  out->swap(children);
}

EventMap *PyEventMap::Copy(const std::vector<EventMap *> &new_leaves) const {
  py::gil_scoped_acquire gil;
  py::function f = Override(this, "Copy");
  // The result is wrapped in a proxy that the C++ caller owns and deletes, as it would a map made
  // by the toolkit; None becomes a null pointer.
  return MapFromPython(f(CopiesToList(new_leaves)), "Copy");
}

EventMap *PyEventMap::MapValues(
    const std::unordered_set<EventKeyType> &keys_to_map,
    const std::unordered_map<EventValueType, EventValueType> &value_map) const {
  py::gil_scoped_acquire gil;
  py::function f = Override(this, "MapValues");
  py::set keys;
  // The unordered containers are rebuilt as a Python set and dict, so the override works on its
  // own copies and cannot change the caller's.
  for (EventKeyType k : keys_to_map) keys.add(py::int_(k));
  py::dict values;
  for (const auto &kv : value_map) values[py::int_(kv.first)] = kv.second;
  return MapFromPython(f(keys, values), "MapValues");
}

EventMap *PyEventMap::Prune() const {
  py::gil_scoped_acquire gil;
  py::function f = Override(this, "Prune");
  // None is a valid answer here and becomes null, which in the toolkit means that nothing of the
  // tree is left.
  return MapFromPython(f(), "Prune");
}

EventAnswerType PyEventMap::MaxResult() const {
  py::gil_scoped_acquire gil;
  py::function f = Override(this, "MaxResult");
  return f().cast<EventAnswerType>();
}

void PyEventMap::Write(std::ostream &os, bool binary) {
  py::gil_scoped_acquire gil;
  // A class without its own Write is reported by Override: the static Write bound on EventMap is a
  // C++ function, which pybind11 does not accept as an override.
  py::function f = Override(this, "Write");
  // Only a stream that Python already holds converts (by reference); any
  // other stream fails to convert rather than handing Python a pointer to
  // a stream it cannot keep.
  f(py::cast(os, py::return_value_policy::copy), binary);
}

// target_ is taken from obj_ because obj has already been moved from. This depends on obj_ being
// declared before target_ in the class, as members are initialized in that order. The reference in
// obj_ keeps target_ valid.
ProxyEventMap::ProxyEventMap(py::object obj)
    : obj_(std::move(obj)), target_(obj_.cast<EventMap *>()) {
  if (target_ == nullptr) throw py::type_error("EventMap expected, got None");
}

ProxyEventMap::~ProxyEventMap() {
  if (!Py_IsInitialized()) {
    obj_.release();  // the interpreter is gone: nothing to drop
    return;
  }
  // A proxy may be deleted by toolkit code that runs without the lock. The reference is dropped
  // explicitly while the guard is alive, because the member's own destructor runs only after this
  // body, when the guard has already gone.
  py::gil_scoped_acquire gil;
  obj_ = py::object();
}

EventMap *MapFromPython(py::handle result, const char *what) {
  if (result.is_none()) return nullptr;
  EventMap *map = result.cast<EventMap *>();
  (void)map;
  (void)what;
  // Borrowing adds a reference, so the Python map survives after the caller's temporary result is
  // gone. The caller owns the returned proxy.
  return new ProxyEventMap(py::reinterpret_borrow<py::object>(result));
}

}  // namespace zemba_tree

// EventMap is registered first because the three concrete maps name it as their base, and with
// PyEventMap as trampoline so that Python subclasses can be called from C++.
void pybind_tree_event_map(py::module &m) {
  using zemba_tree::PyEventMap;
  py::class_<EventMap, PyEventMap>(
      m, "EventMap",
      "A decision tree: it maps an event (a list of (key, value) pairs, "
      "sorted and unique on the key) to an integer answer, in practice a "
      "pdf-id.  Python subclasses supply its operations (Map, MultiMap, "
      "GetChildren, Copy, MapValues, Prune, MaxResult, Write) as methods.")
      .def(py::init<>())
      .def_static(
          "Read",
          [](std::istream &is, bool binary) {
            // The lock is released only during the read and is held again when the result is
            // converted. Python owns the new map; a stored null map comes back as None.
            return EventMap::Read(is, binary);
          },
          py::arg("is").none(false), py::arg("binary"),
          py::return_value_policy::take_ownership,
          py::call_guard<py::gil_scoped_release>())
      .def_static(
          "Write",
          [](std::ostream &os, bool binary, EventMap *emap) {
            // None is accepted for emap and arrives as null, which the toolkit writes as an empty
            // map. A map written in Python reaches PyEventMap::Write, which takes the lock again.
            EventMap::Write(os, binary, emap);
          },
          py::arg("os").none(false), py::arg("binary"), py::arg("emap"),
          py::call_guard<py::gil_scoped_release>());
  // Registering the concrete classes, even without methods, lets pybind11 give a returned EventMap
  // pointer its actual type in Python.
  py::class_<kaldi::ConstantEventMap, EventMap>(m, "ConstantEventMap");
  py::class_<kaldi::TableEventMap, EventMap>(m, "TableEventMap");
  py::class_<kaldi::SplitEventMap, EventMap>(m, "SplitEventMap");

  m.def(
      "GetTreeStructure",
      [](const EventMap &map) {
        int32 num_leaves = 0;
        std::vector<int32> parents;
        // A single split with two leaves gives num_leaves 2 and parents [2, 2, 2]: node 2 is the
        // root and its own parent. When ok is false the other two items describe no tree, so ok
        // has to be tested first.
        bool ok = kaldi::GetTreeStructure(map, &num_leaves, &parents);
        return py::make_tuple(ok, num_leaves, parents);
      },
      "If 'map' is a tree whose leaves are numbered 0 to num_leaves - 1, "
      "each exactly once, returns (True, num_leaves, parents): parents has "
      "one entry per node of the tree (leaves first, leaf i being the node "
      "whose map answers i, then the inner nodes), the parent of node i "
      "being above i, except the last node, the root, which is its own "
      "parent.  Returns False as the first item if the map is not such a "
      "tree (e.g. if several leaves share a number).",
      py::arg("map").none(false));
}
