// numpy crossings of toolkit vectors and matrices: array extents narrowed to
// the toolkit's 32-bit index type, arrays copied into vectors and matrices,
// numpy views of vector and matrix storage (counted by the storage guard),
// and FloatWave, the argument type of a one-dimensional float32 wave.
//
//   .def("compute", [](const T &self, const zemba::FloatWave &wave) {
//     kaldi::Vector<float> samples;
//     zemba::CopyArrayToVector(wave.array, &samples);  // lock may be released
//     ...
//   })
#ifndef ZEMBA_EXTENSIONS_COMMON_NUMPY_H_
#define ZEMBA_EXTENSIONS_COMMON_NUMPY_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "extensions/common/storage-guard.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zemba {

// Narrows an array extent to the toolkit's index type; ValueError if it
// does not fit.
inline kaldi::MatrixIndexT NarrowExtent(py::ssize_t n) {
  if (n > std::numeric_limits<kaldi::MatrixIndexT>::max())
    throw py::value_error("array dimension " + std::to_string(n) +
                          " does not fit the 32-bit matrix index type");
  return static_cast<kaldi::MatrixIndexT>(n);
}

// ValueError unless `a` has `expected` dimensions.
inline void CheckNumpyDims(const py::array &a, int expected) {
  if (a.ndim() != expected)
    throw py::value_error("array has incorrect number of dimensions: " +
                          std::to_string(a.ndim()) + "; expected " +
                          std::to_string(expected));
}

// Copies a one-dimensional array of Real elements (an array_t<Real>), in
// logical order whatever its strides, into `out` (resized). Touches no
// Python object: may run without the interpreter lock while the array
// stays alive.
template <typename Real>
void CopyArrayToVector(const py::array &a, kaldi::Vector<Real> *out) {
  CheckNumpyDims(a, 1);
  kaldi::MatrixIndexT dim = NarrowExtent(a.shape(0));
  out->Resize(dim, kaldi::kUndefined);
  const char *base = reinterpret_cast<const char *>(a.data());
  const py::ssize_t s = a.strides(0);
  Real *dst = out->Data();
  if (s == static_cast<py::ssize_t>(sizeof(Real))) {
    if (dim > 0) std::memcpy(dst, base, sizeof(Real) * dim);
  } else {
    for (kaldi::MatrixIndexT i = 0; i < dim; ++i)
      std::memcpy(dst + i, base + i * s, sizeof(Real));
  }
}

// Copies a two-dimensional array into `self`, refusing (BufferError) when
// the new shape would replace viewed storage.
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

// Copies a one-dimensional array into `self`, refusing (BufferError) when
// the new size would replace viewed storage.
template <typename Real>
void VectorFromNumpy(kaldi::Vector<Real> &self,
                     py::array_t<Real, py::array::forcecast> a) {
  CheckNumpyDims(a, 1);
  CheckResize(self, NarrowExtent(a.shape(0)));
  CopyArrayToVector<Real>(a, &self);
}

// A numpy view of the storage of the matrix held by `self`, keeping `self`
// alive and counted by the storage guard.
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

// The same for the vector held by `self`.
template <typename Real>
py::array_t<Real> VectorNumpy(py::object self) {
  auto &v = self.cast<kaldi::VectorBase<Real> &>();
  py::array a = NumpyView(self, StorageKey(v), py::dtype::of<Real>(), {v.Dim()},
                          {static_cast<py::ssize_t>(sizeof(Real))},
                          const_cast<Real *>(v.Data()));
  return py::reinterpret_steal<py::array_t<Real>>(a.release());
}

// A wave argument: any object that numpy turns into a float32 array (a
// float32 array itself without a copy), but not None.
struct FloatWave {
  py::array_t<float, py::array::forcecast> array;
};

}  // namespace zemba

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zemba::FloatWave> {
  using Array = array_t<float, array::forcecast>;
  PYBIND11_TYPE_CASTER(zemba::FloatWave, handle_type_name<Array>::name);
  bool load(handle src, bool convert) {
    if (src.is_none()) return false;
    make_caster<Array> inner;
    if (!inner.load(src, convert)) return false;
    value.array = cast_op<Array &&>(std::move(inner));
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_COMMON_NUMPY_H_
