// FST bytes: the Python face of FST images (fstext/fst-image.h). Bytes-like
// arguments are viewed without a copy; images become Python bytes; the
// toolkit's refusals become what the module's readers give: the header
// error as KaldiFatalError, anything else as None.
#ifndef ZEMBA_EXTENSIONS_COMMON_FST_BYTES_H_
#define ZEMBA_EXTENSIONS_COMMON_FST_BYTES_H_

#include <fst/fst.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/kaldi-error.h"
#include "extensions/common/pickle.h"
#include "fstext/fst-image.h"

namespace zemba {

// A read-only view of the bytes of a Python bytes, bytearray or str (its
// UTF-8 form), holding a reference to the object so that the bytes stay put
// while the view lives. Used with the interpreter lock held.
struct BytesView {
  pybind11::object owner;
  const char *data = nullptr;
  size_t size = 0;
};

// The image of `fst` as Python bytes. Raises KaldiFatalError when OpenFst's
// writer fails.
template <class Arc>
pybind11::bytes FstToBytes(const fst::Fst<Arc> &fst) {
  const std::string image = fst::WriteFstImage(fst);
  PyObject *obj = PyBytes_FromStringAndSize(
      image.data(), static_cast<Py_ssize_t>(image.size()));
  if (obj == nullptr) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  return pybind11::reinterpret_steal<pybind11::bytes>(obj);
}

// Reads an FST of type F (fst::VectorFst<A>, fst::ConstFst<A>) from FST
// bytes. Raises KaldiFatalError "Reading FST: error reading FST header" when
// no header can be read; returns null when the header names another FST or
// arc type or the body is damaged.
template <class F>
std::unique_ptr<F> FstFromBytes(const char *data, size_t size) {
  fst::ReadFstImageHeader(data, size);
  try {
    return fst::ReadFstImage<F>(data, size);
  } catch (const kaldi::KaldiFatalError &) {
    return nullptr;
  }
}

template <class F>
std::unique_ptr<F> FstFromBytes(const BytesView &bytes) {
  return FstFromBytes<F>(bytes.data, bytes.size);
}

// Reads the FST file `name` (standard input when empty), or null on any
// failure.
template <class F>
std::unique_ptr<F> ReadFstFile(const std::string &name) {
  try {
    return fst::ReadFstImageFile<F>(name);
  } catch (const kaldi::KaldiFatalError &) {
    return nullptr;
  }
}

// The pickle state of a VectorFst: a one-element tuple of FST bytes.
template <class F>
std::unique_ptr<F> FstFromPickleState(const pybind11::tuple &state) {
  CheckStateSize(state, 1);
  BytesView bytes = state[0].cast<BytesView>();
  return FstFromBytes<F>(bytes);
}

}  // namespace zemba

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zemba::BytesView> {
 public:
  PYBIND11_TYPE_CASTER(zemba::BytesView, _("str"));

  bool load(handle src, bool) {
    if (!src) return false;
    PyObject *o = src.ptr();
    if (PyBytes_Check(o)) {
      value.data = PyBytes_AS_STRING(o);
      value.size = static_cast<size_t>(PyBytes_GET_SIZE(o));
    } else if (PyByteArray_Check(o)) {
      value.data = PyByteArray_AS_STRING(o);
      value.size = static_cast<size_t>(PyByteArray_GET_SIZE(o));
    } else if (PyUnicode_Check(o)) {
      Py_ssize_t n = 0;
      const char *p = PyUnicode_AsUTF8AndSize(o, &n);
      if (p == nullptr) {
        PyErr_Clear();
        return false;
      }
      value.data = p;
      value.size = static_cast<size_t>(n);
    } else {
      return false;
    }
    value.owner = reinterpret_borrow<object>(src);
    return true;
  }

  static handle cast(const zemba::BytesView &v, return_value_policy, handle) {
    return PyBytes_FromStringAndSize(v.data, static_cast<Py_ssize_t>(v.size));
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_COMMON_FST_BYTES_H_
