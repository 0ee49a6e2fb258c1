/*
 * Exposes kaldi's resize, stride and transpose enums to Python, so that the vector and matrix
 * bindings can use their values as default arguments.
 */
#include "extensions/matrix/matrix.h"
#include "matrix/matrix-common.h"

namespace py = pybind11;

void pybind_matrix_enums(py::module &m) {
  // kUndefined saves the clearing of memory and suits callers that overwrite every element anyway.
  py::enum_<kaldi::MatrixResizeType>(m, "MatrixResizeType", py::arithmetic(),
                                     "Matrix initialization policies")
      .value("kSetZero", kaldi::kSetZero, "Set to zero")
      .value("kUndefined", kaldi::kUndefined, "Leave undefined")
      .value("kCopyData", kaldi::kCopyData, "Copy any previously existing data")
      .export_values();

  // With kDefaultStride, a row of 5 floats takes 20 bytes and is padded to 32, so the stride is 8
  // elements; kStrideEqualNumCols would make it 5.
  py::enum_<kaldi::MatrixStrideType>(m, "MatrixStrideType", py::arithmetic(),
                                     "Matrix stride policies")
      .value("kDefaultStride", kaldi::kDefaultStride,
             "Set to a multiple of 16 in bytes")
      .value("kStrideEqualNumCols", kaldi::kStrideEqualNumCols,
             "Set to the number of columns")
      .export_values();

  py::enum_<kaldi::MatrixTransposeType>(
      m, "MatrixTransposeType", py::arithmetic(),
      "this enums equal to CblasTrans and CblasNoTrans constants from CBLAS "
      "library we are writing them as literals because we don't want to "
      "include here matrix/kaldi-blas.h, which puts many symbols into global "
      "scope (like 'real') via the header f2c.h")
      .value("kTrans", kaldi::kTrans, "CblasTrans == 112")
      .value("kNoTrans", kaldi::kNoTrans, "CblasNoTrans == 111")
      .export_values();
}
