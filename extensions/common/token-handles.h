// Decoder tokens as Python sees them: an unnamed capsule without destructor
// holding the token's address, None standing for the null token.
#ifndef ZEMBA_EXTENSIONS_COMMON_TOKEN_HANDLES_H_
#define ZEMBA_EXTENSIONS_COMMON_TOKEN_HANDLES_H_

#include <pybind11/pybind11.h>

namespace zemba {

// The token pointer of a handle: None is null, a capsule its pointer;
// anything else raises TypeError.
inline void *TokenOf(const pybind11::object &handle) {
  if (handle.is_none()) return nullptr;
  if (!PyCapsule_CheckExact(handle.ptr()))
    throw pybind11::type_error(
        "a token handle is None or a capsule read from tok");
  void *ptr =
      PyCapsule_GetPointer(handle.ptr(), PyCapsule_GetName(handle.ptr()));
  if (ptr == nullptr) throw pybind11::error_already_set();
  return ptr;
}

inline pybind11::object HandleOf(void *tok) {
  if (tok == nullptr) return pybind11::none();
  return pybind11::capsule(tok);
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_TOKEN_HANDLES_H_
