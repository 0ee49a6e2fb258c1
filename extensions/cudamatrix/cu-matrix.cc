// FloatCuMatrixBase, FloatCuMatrix and FloatCuSubMatrix: GPU matrices over
// host memory.
#include "cudamatrix/cu-matrix.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "extensions/common/unconstructed.h"
#include "extensions/cudamatrix/cudamatrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

using kaldi::CuMatrix;
using kaldi::CuMatrixBase;
using kaldi::CuSubMatrix;
using kaldi::MatrixIndexT;

void pybind_cudamatrix_cu_matrix(py::module &m) {
  using Base = CuMatrixBase<float>;
  // The nodelete holder keeps Python from destroying a matrix through the base class; the derived
  // classes below use the default holder, which does delete. No __init__ is defined here, so the
  // base cannot be created from Python.
  zemba::BoundClass<Base, std::unique_ptr<Base, py::nodelete>> base(
      m, "FloatCuMatrixBase", "Matrix for CUDA computing");
  base.def("NumRows", &Base::NumRows, "Return number of rows")
      .def("NumCols", &Base::NumCols, "Return number of columns")
      .def("Stride", &Base::Stride, "Return stride")
      .def("ApplyExp", &Base::ApplyExp)
      .def("SetZero", &Base::SetZero)
      .def("Set", &Base::Set, py::arg("value"))
      .def("Add", &Base::Add, py::arg("value"))
      .def("Scale", &Base::Scale, py::arg("value"))
      .def("__getitem__", [](const Base &self,
                             std::pair<MatrixIndexT, MatrixIndexT> key) {
        // Negative indices are refused, not counted from the end. With 2 rows and 3 columns, (1,
        // 2) passes, while (2, 0) and (0, -1) raise IndexError.
        if (key.first < 0 || key.first >= self.NumRows() || key.second < 0 ||
            key.second >= self.NumCols())
          throw py::index_error("index (" + std::to_string(key.first) + ", " +
                                std::to_string(key.second) +
                                ") is out of range for a matrix of " +
                                std::to_string(self.NumRows()) + " rows and " +
                                std::to_string(self.NumCols()) + " columns");
        // Rows lie Stride() elements apart, which can be more than NumCols(): with a stride of 4,
        // (1, 2) reads element 1 * 4 + 2 = 6. The cast to size_t comes before the product, so a
        // large matrix does not overflow the 32-bit index type.
        return static_cast<double>(
            self.Data()[static_cast<size_t>(key.first) * self.Stride() +
                        key.second]);
      });

  // pybind11 looks up the base when it creates a derived class, so FloatCuMatrixBase has to be
  // registered first.
  zemba::BoundClass<CuMatrix<float>, Base> owning(m, "FloatCuMatrix");
  owning.def(py::init<>())
      .def(py::init([](MatrixIndexT rows, MatrixIndexT cols,
                       kaldi::MatrixResizeType resize_type,
                       kaldi::MatrixStrideType stride_type) {
             // The unique_ptr frees the matrix if Resize throws; on return its ownership passes to
             // the Python object.
             auto mat = std::make_unique<CuMatrix<float>>();
             mat->Resize(rows, cols, resize_type, stride_type);
             return mat;
           }),
           py::arg("rows"), py::arg("cols"),
           py::arg("resize_type") = kaldi::kSetZero,
           py::arg("MatrixStrideType") = kaldi::kDefaultStride)
      .def(py::init<const kaldi::MatrixBase<float> &,
                    kaldi::MatrixTransposeType>(),
           py::arg("other"), py::arg("trans") = kaldi::kNoTrans);

  zemba::BoundClass<CuSubMatrix<float>, Base> view(m, "FloatCuSubMatrix");
}
