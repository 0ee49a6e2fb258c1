// Helpers shared by the dense vector and matrix bindings: an argument type
// that gives both the toolkit object and its Python object, the text form,
// the binary pickle state, and the numpy and buffer crossings.
#ifndef ZEMBA_EXTENSIONS_MATRIX_BINDING_HELPERS_H_
#define ZEMBA_EXTENSIONS_MATRIX_BINDING_HELPERS_H_

#include <pybind11/detail/init.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "base/kaldi-error.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/storage-guard.h"

namespace zemba {

// An argument converted like `T &` that also keeps the Python object it came
// from (so that a view made from it can keep that object alive).  None and
// objects without a toolkit value do not convert.
template <typename T>
struct __attribute__((visibility("hidden"))) WithHandle {
  T *value = nullptr;
  py::handle handle;
  T &operator*() const { return *value; }
  T *operator->() const { return value; }
};

template <typename Real>
struct ElementFormat;
template <>
struct ElementFormat<float> {
  static constexpr const char *kLetter = "f";
};
template <>
struct ElementFormat<double> {
  static constexpr const char *kLetter = "d";
};

// What Write(os, binary) writes, as a string.
template <typename T>
std::string WriteToString(const T &object, bool binary) {
  std::ostringstream os;
  object.Write(os, binary);
  return os.str();
}

// The text form used by __repr__.
template <typename T>
py::str TextForm(const T &object) {
  return py::str(WriteToString(object, false));
}

// One-element tuple holding the binary serialisation.
template <typename T>
py::tuple BinaryState(const T &object) {
  return py::make_tuple(py::bytes(WriteToString(object, true)));
}

// A new T read in binary mode from a state made by BinaryState.
template <typename T>
std::unique_ptr<T> FromBinaryState(const py::tuple &state) {
  if (state.size() != 1) throw std::runtime_error("Invalid state!");
  std::string bytes = state[0].cast<std::string>();
  std::istringstream is(bytes);
  auto object = std::make_unique<T>();
  object->Read(is, true, false);
  return object;
}

// Narrows an array extent to the toolkit's index type.
inline kaldi::MatrixIndexT NarrowExtent(py::ssize_t n) {
  if (n > std::numeric_limits<kaldi::MatrixIndexT>::max())
    throw py::value_error("array dimension " + std::to_string(n) +
                          " does not fit the 32-bit matrix index type");
  return static_cast<kaldi::MatrixIndexT>(n);
}

inline void CheckNumpyDims(const py::array &a, int expected) {
  if (a.ndim() != expected)
    throw py::value_error("array has incorrect number of dimensions: " +
                          std::to_string(a.ndim()) + "; expected " +
                          std::to_string(expected));
}

// --- numpy views -------------------------------------------------------

template <typename Real>
py::array_t<Real> MatrixNumpy(py::object self) {
  auto &m = self.cast<kaldi::MatrixBase<Real> &>();
  const py::ssize_t item = sizeof(Real);
  py::array a = NumpyView(self, StorageKey(m), py::dtype::of<Real>(),
                          {m.NumRows(), m.NumCols()},
                          {static_cast<py::ssize_t>(m.Stride()) * item, item},
                          const_cast<Real *>(m.Data()));
  return py::reinterpret_steal<py::array_t<Real>>(a.release());
}

template <typename Real>
py::array_t<Real> VectorNumpy(py::object self) {
  auto &v = self.cast<kaldi::VectorBase<Real> &>();
  py::array a = NumpyView(self, StorageKey(v), py::dtype::of<Real>(), {v.Dim()},
                          {static_cast<py::ssize_t>(sizeof(Real))},
                          const_cast<Real *>(v.Data()));
  return py::reinterpret_steal<py::array_t<Real>>(a.release());
}

// --- copies from numpy -------------------------------------------------

template <typename Real>
void MatrixFromNumpy(kaldi::Matrix<Real> &self,
                     py::array_t<Real, py::array::forcecast> a) {
  CheckNumpyDims(a, 2);
  kaldi::MatrixIndexT rows = NarrowExtent(a.shape(0)),
                      cols = NarrowExtent(a.shape(1));
  CheckResize(self, rows, cols, kaldi::kSetZero, kaldi::kDefaultStride);
  self.Resize(rows, cols, kaldi::kSetZero, kaldi::kDefaultStride);
  const char *base = reinterpret_cast<const char *>(a.data());
  const py::ssize_t rs = a.strides(0), cs = a.strides(1);
  for (kaldi::MatrixIndexT i = 0; i < rows; ++i) {
    Real *dst = self.RowData(i);
    const char *src = base + i * rs;
    if (cs == static_cast<py::ssize_t>(sizeof(Real))) {
      std::memcpy(dst, src, sizeof(Real) * cols);
    } else {
      for (kaldi::MatrixIndexT j = 0; j < cols; ++j)
        std::memcpy(dst + j, src + j * cs, sizeof(Real));
    }
  }
}

template <typename Real>
void VectorFromNumpy(kaldi::Vector<Real> &self,
                     py::array_t<Real, py::array::forcecast> a) {
  CheckNumpyDims(a, 1);
  kaldi::MatrixIndexT dim = NarrowExtent(a.shape(0));
  CheckResize(self, dim);
  self.Resize(dim, kaldi::kSetZero);
  const char *base = reinterpret_cast<const char *>(a.data());
  const py::ssize_t s = a.strides(0);
  Real *dst = self.Data();
  if (s == static_cast<py::ssize_t>(sizeof(Real))) {
    if (dim > 0) std::memcpy(dst, base, sizeof(Real) * dim);
  } else {
    for (kaldi::MatrixIndexT i = 0; i < dim; ++i)
      std::memcpy(dst + i, base + i * s, sizeof(Real));
  }
}

// --- objects whose __init__ never ran -------------------------------------

// A method called on an instance made by cls.__new__(cls) alone would get a
// value that pybind11 allocates on the spot without constructing it; the
// bound classes refuse that with TypeError instead (unpickling is not
// affected: __setstate__ builds the value itself).
[[noreturn]] inline void *RefuseUnconstructedValue(size_t) {
  throw py::type_error(
      "the object holds no value: it was created without calling __init__");
}

inline void RefuseUnconstructed(py::handle cls) {
  py::detail::type_info *tinfo =
      py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(cls.ptr()));
  if (tinfo != nullptr) tinfo->operator_new = &RefuseUnconstructedValue;
}

// The T that `obj` holds (owned, or referred to for another owner), or null
// when `obj` is not a T or its __init__ has not run (RefuseUnconstructed
// keeps such an instance without value).
template <typename T>
T *ConstructedValue(PyObject *obj) {
  const py::detail::type_info *tinfo = py::detail::get_type_info(typeid(T));
  if (tinfo == nullptr || !PyObject_TypeCheck(obj, tinfo->type)) return nullptr;
  auto v_h =
      reinterpret_cast<py::detail::instance *>(obj)->get_value_and_holder(
          tinfo, false);
  if (!v_h) return nullptr;
  return v_h.template value_ptr<T>();
}

// --- buffer export of the owning classes --------------------------------

template <typename Real>
bool DescribeMatrix(PyObject *obj, ExportedStorage *out) {
  auto *m = ConstructedValue<kaldi::Matrix<Real>>(obj);
  if (m == nullptr) return false;
  out->data = m->Data();
  out->key = StorageKey(*m);
  out->itemsize = sizeof(Real);
  out->format = ElementFormat<Real>::kLetter;
  out->ndim = 2;
  out->shape[0] = m->NumRows();
  out->shape[1] = m->NumCols();
  out->strides[0] = static_cast<py::ssize_t>(m->Stride()) * sizeof(Real);
  out->strides[1] = sizeof(Real);
  return true;
}

template <typename Real>
bool DescribeVector(PyObject *obj, ExportedStorage *out) {
  auto *v = ConstructedValue<kaldi::Vector<Real>>(obj);
  if (v == nullptr) return false;
  out->data = v->Data();
  out->key = StorageKey(*v);
  out->itemsize = sizeof(Real);
  out->format = ElementFormat<Real>::kLetter;
  out->ndim = 1;
  out->shape[0] = v->Dim();
  out->strides[0] = sizeof(Real);
  return true;
}

// --- sub-views over a buffer ---------------------------------------------

// Checks format and number of dimensions as the sub-view constructors do.
template <typename Real>
void CheckViewBuffer(const Py_buffer &b, int expected_ndim) {
  std::string format = b.format != nullptr ? b.format : "B";
  if (format != ElementFormat<Real>::kLetter) {
    throw kaldi::KaldiFatalError(std::string("Expected format: ") +
                                 ElementFormat<Real>::kLetter +
                                 "\nCurrent format: " + format);
  }
  if (b.ndim != expected_ndim) {
    throw kaldi::KaldiFatalError(
        "Expected dim: " + std::to_string(expected_ndim) +
        "\nCurrent dim: " + std::to_string(b.ndim));
  }
  if (b.readonly) {
    throw kaldi::KaldiFatalError(
        "Expected a writable buffer\nCurrent buffer: read-only");
  }
}

template <typename Real>
void InitSubMatrixFromBuffer(py::detail::value_and_holder &v_h,
                             py::buffer buffer) {
  HeldBuffer held = RequestBuffer(buffer);
  const Py_buffer &b = *held;
  CheckViewBuffer<Real>(b, 2);
  const py::ssize_t item = sizeof(Real);
  py::ssize_t rows = b.shape[0], cols = b.shape[1];
  py::ssize_t row_stride = b.strides[0], col_stride = b.strides[1];
  if (cols > 1 && col_stride != item) {
    throw kaldi::KaldiFatalError(
        "Expected adjacent elements within a row\nCurrent column stride: " +
        std::to_string(col_stride) + " bytes");
  }
  py::ssize_t stride = cols;
  if (rows > 1) {
    if (row_stride < 0 || row_stride % item != 0 || row_stride / item < cols) {
      throw kaldi::KaldiFatalError(
          "Expected a non-negative row stride of whole elements, at least the "
          "row length\nCurrent row stride: " +
          std::to_string(row_stride) + " bytes");
    }
    stride = row_stride / item;
  }
  auto view = std::make_unique<kaldi::SubMatrix<Real>>(
      static_cast<Real *>(b.buf), NarrowExtent(rows), NarrowExtent(cols),
      NarrowExtent(stride));
  AttachBuffer(std::move(held), reinterpret_cast<PyObject *>(v_h.inst));
  v_h.value_ptr() = view.release();
}

template <typename Real>
void InitSubVectorFromBuffer(py::detail::value_and_holder &v_h,
                             py::buffer buffer) {
  HeldBuffer held = RequestBuffer(buffer);
  const Py_buffer &b = *held;
  CheckViewBuffer<Real>(b, 1);
  py::ssize_t dim = b.shape[0];
  if (dim > 1 && b.strides[0] != static_cast<py::ssize_t>(sizeof(Real))) {
    throw kaldi::KaldiFatalError(
        "Expected adjacent elements\nCurrent stride: " +
        std::to_string(b.strides[0]) + " bytes");
  }
  auto view = std::make_unique<kaldi::SubVector<Real>>(
      static_cast<Real *>(b.buf), NarrowExtent(dim));
  AttachBuffer(std::move(held), reinterpret_cast<PyObject *>(v_h.inst));
  v_h.value_ptr() = view.release();
}

// A Python object already made, returned under the class name of T (so
// that signatures name the class, not `object`).
template <typename T>
struct __attribute__((visibility("hidden"))) Typed {
  py::object object;
};

// Makes `view` (a new sub-vector or sub-matrix object) keep `owner` alive
// and count against the owner's storage.
template <typename View, typename Owner>
Typed<std::decay_t<View>> TiedView(View &&view,
                                   const WithHandle<Owner> &owner) {
  py::object result = py::cast(std::forward<View>(view));
  TieView(result, owner.handle, StorageKey(*owner));
  return {std::move(result)};
}

}  // namespace zemba

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<zemba::WithHandle<T>> {
  PYBIND11_TYPE_CASTER(zemba::WithHandle<T>, make_caster<T>::name);

  bool load(handle src, bool convert) {
    make_caster<T> inner;
    if (!inner.load(src, convert)) return false;
    T *ptr = static_cast<T *>(inner);
    if (ptr == nullptr) return false;
    value.value = ptr;
    value.handle = src;
    return true;
  }

  static handle cast(const zemba::WithHandle<T> &src, return_value_policy,
                     handle) {
    return src.handle.inc_ref();
  }
};

template <typename T>
struct type_caster<zemba::Typed<T>> {
  PYBIND11_TYPE_CASTER(zemba::Typed<T>, make_caster<T>::name);

  bool load(handle, bool) { return false; }

  static handle cast(const zemba::Typed<T> &src, return_value_policy, handle) {
    return src.object.inc_ref();
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_MATRIX_BINDING_HELPERS_H_
