#include "extensions/common/parts.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace zemba {

namespace {

// Weak references to the live handles, by key. Never destroyed: at exit the
// interpreter lock may be gone.
std::unordered_map<const void *, std::vector<py::weakref> > &Registry() {
  static auto *registry =
      new std::unordered_map<const void *, std::vector<py::weakref> >();
  return *registry;
}

// Forgets the weak reference `ref` under `key` (its handle was collected).
void Forget(const void *key, py::handle ref) {
  auto it = Registry().find(key);
  if (it == Registry().end()) return;
  std::vector<py::weakref> &refs = it->second;
  refs.erase(std::remove_if(refs.begin(), refs.end(),
                            [&](const py::weakref &r) { return r.is(ref); }),
             refs.end());
  if (refs.empty()) Registry().erase(it);
}

}  // namespace

void RecordPart(py::handle part, const void *key) {
  // Made before the registry is touched: making Python objects may run the
  // collector, whose callbacks change the registry.
  py::cpp_function forget([key](py::handle ref) { Forget(key, ref); });
  py::weakref ref(part, forget);
  std::vector<py::weakref> &refs = Registry()[key];
  for (const py::weakref &r : refs)
    if (r().is(part)) return;
  refs.push_back(std::move(ref));
}

bool HasParts(const void *key) {
  auto it = Registry().find(key);
  if (it == Registry().end()) return false;
  for (const py::weakref &r : it->second)
    if (!r().is_none()) return true;
  return false;
}

void HandOverParts(const void *key, py::object keeper) {
  auto it = Registry().find(key);
  if (it == Registry().end()) return;
  std::vector<py::weakref> refs = std::move(it->second);
  Registry().erase(it);
  for (const py::weakref &r : refs) {
    py::object part = r();
    if (!part.is_none()) py::detail::keep_alive_impl(part, keeper);
  }
}

}  // namespace zemba
