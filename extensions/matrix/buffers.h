// Buffer crossings of the dense vector and matrix bindings: the buffer
// export of the owning classes and sub-views built over a Python buffer.
#ifndef ZEMBA_EXTENSIONS_MATRIX_BUFFERS_H_
#define ZEMBA_EXTENSIONS_MATRIX_BUFFERS_H_

#include <pybind11/detail/init.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "base/kaldi-error.h"
#include "extensions/common/numpy.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zemba {

// Ties an element type to its one-letter code in Python's struct notation. The general template is
// only declared, so an element type other than float or double fails to compile.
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

// --- buffer export of the owning classes --------------------------------

template <typename Real>
bool DescribeMatrix(PyObject *obj, ExportedStorage *out) {
  // Serves as the callback for EnableCountedBuffer; a null value gives false and leaves out
  // untouched.
  auto *m = ConstructedValue<kaldi::Matrix<Real>>(obj);
  if (m == nullptr) return false;
  out->data = m->Data();
  out->key = StorageKey(*m);
  out->itemsize = sizeof(Real);
  out->format = ElementFormat<Real>::kLetter;
  out->ndim = 2;
  out->shape[0] = m->NumRows();
  out->shape[1] = m->NumCols();
  // kaldi counts its stride in elements, the buffer protocol in bytes. A float matrix of 3 rows
  // and 5 columns with stride 8 exports shape (3, 5) and strides (32, 4), which steps over the
  // padding.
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
  // A null format stands for unsigned bytes in the buffer protocol, hence "B", which then fails
  // the comparison. The whole string must match, so "<f" is refused for float.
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

// Builds a SubMatrix over the buffer's own memory, without a copy. Rows may be padded, but
// elements within a row must be adjacent: the first two columns of a 3 by 4 float32 array have
// strides (16, 4) and give stride 4, while the transpose of that array has (4, 16) and is refused.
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
  // With fewer than two rows no step to a next row is taken, so the buffer's row stride is ignored
  // and the row length stands in.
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
  // b refers to what held owns, so the view is built before held is moved away. The unique_ptr
  // gives up the view last, so that an exception before then frees it and leaves value_ptr unset.
  AttachBuffer(std::move(held), reinterpret_cast<PyObject *>(v_h.inst));
  v_h.value_ptr() = view.release();
}

// Same scheme in one dimension: every second element of a float array has stride 8 instead of 4
// and is refused. For a dimension of 0 or 1 the stride is not looked at.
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

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_MATRIX_BUFFERS_H_
