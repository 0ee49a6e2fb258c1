// Text form and binary-state pickling of toolkit objects that have
// Write(os, binary) and Read(is, binary[, add]).
//
//   .def("__repr__", &zemba::TextForm<kaldi::TransitionModel>)
//   .def(py::pickle(&zemba::BinaryState<T>, &zemba::FromBinaryState<T>))
//
// The state is a one-element tuple holding the toolkit's binary
// serialisation as bytes; any other tuple size raises RuntimeError
// "Invalid state!".
#ifndef ZEMBA_EXTENSIONS_COMMON_PICKLE_H_
#define ZEMBA_EXTENSIONS_COMMON_PICKLE_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace zemba {

// Raises RuntimeError "Invalid state!" unless `state` has `size` elements.
inline void CheckStateSize(const pybind11::tuple &state, size_t size) {
  if (state.size() != size) throw std::runtime_error("Invalid state!");
}

// What Write(os, binary) writes, as a string.
template <typename T>
std::string WriteToString(const T &object, bool binary) {
  std::ostringstream os;
  object.Write(os, binary);
  return os.str();
}

// The text form (Write with binary false), as a Python str.
template <typename T>
pybind11::str TextForm(const T &object) {
  return pybind11::str(WriteToString(object, false));
}

// One-element tuple holding the binary serialisation.
template <typename T>
pybind11::tuple BinaryState(const T &object) {
  return pybind11::make_tuple(pybind11::bytes(WriteToString(object, true)));
}

namespace internal {

// Read(is, binary, add) where T has it (accumulators, matrices), else
// Read(is, binary).
template <typename T>
auto ReadBinary(T &object, std::istream &is, int)
    -> decltype(object.Read(is, true, false), void()) {
  object.Read(is, true, false);
}
template <typename T>
void ReadBinary(T &object, std::istream &is, long) {  // NOLINT
  object.Read(is, true);
}

}  // namespace internal

// A new T read in binary mode from a state made by BinaryState.
template <typename T>
std::unique_ptr<T> FromBinaryState(const pybind11::tuple &state) {
  CheckStateSize(state, 1);
  std::string bytes = state[0].cast<std::string>();
  std::istringstream is(bytes);
  auto object = std::make_unique<T>();
  internal::ReadBinary(*object, is, 0);
  return object;
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_PICKLE_H_
