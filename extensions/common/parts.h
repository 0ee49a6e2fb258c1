// Handles to the parts of a container: an element of a list member, a
// component of a network, a model of a set of models.
//
// A binding hands a part out with MakePart(&part, owner, key): a Python
// object that refers to the part in place (changes through it change the
// container) and keeps `owner`, the Python object of the container, alive.
// It is recorded under `key`, the address of the container's member that
// holds the part (the vector of elements, say). Until the container drops or
// replaces what it holds under `key`, the handle is the container's own
// part.
//
// Before the container replaces that content (a Read, an assignment of the
// list, a Swap), the binding moves the old content out to the heap and
// passes it to KeepOldParts(key, std::move(old)): every live handle recorded
// under `key` then keeps the old content alive, apart from the container,
// and never reaches its new content. Moving a std::vector or a unique_ptr
// keeps the addresses of the parts, so the handles stay valid as they are.
//
// All functions must be called with the interpreter lock held.
#ifndef ZEMBA_EXTENSIONS_COMMON_PARTS_H_
#define ZEMBA_EXTENSIONS_COMMON_PARTS_H_

#include <pybind11/pybind11.h>

#include <memory>

namespace zemba {

// Records `part` (a Python object referring to storage reached through
// `key`) until it is collected or handed over.
void RecordPart(pybind11::handle part, const void *key);

// True if live handles are recorded under `key`.
bool HasParts(const void *key);

// Makes every live handle recorded under `key` keep `keeper` alive, and
// forgets them.
void HandOverParts(const void *key, pybind11::object keeper);

// A Python object for *part, in place, keeping `owner` alive, recorded
// under `key`. The same part gives the same object while it lives.
template <class T>
pybind11::object MakePart(T *part, pybind11::handle owner, const void *key) {
  pybind11::object obj = pybind11::cast(
      part, pybind11::return_value_policy::reference_internal, owner);
  RecordPart(obj, key);
  return obj;
}

// Hands the old content of `key` to the live handles of its parts (deleted
// when the last of them goes), or deletes it at once if there are none.
template <class T>
void KeepOldParts(const void *key, std::unique_ptr<T> old) {
  if (!HasParts(key)) return;
  pybind11::capsule keeper(old.release(),
                           [](void *p) { delete static_cast<T *>(p); });
  HandOverParts(key, std::move(keeper));
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_PARTS_H_
