// SparseMatrix and GeneralMatrix.
#include <pybind11/pybind11.h>

#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/matrix/matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sparse-matrix.h"

namespace py = pybind11;

// Both classes work on float only: their constructors take a MatrixBase<float>, so a double matrix
// is not accepted.
void pybind_matrix_sparse_general(py::module &m) {
  using kaldi::GeneralMatrix;
  using kaldi::Matrix;
  using kaldi::MatrixBase;
  using kaldi::MatrixIndexT;
  using kaldi::SparseMatrix;

  zemba::BoundClass<SparseMatrix<float>> sparse(
      m, "SparseMatrix", "This class is defined for sparse matrix type.");
  sparse.def(py::init<>())
      .def(py::init<const MatrixBase<float> &>(), py::arg("mat"))
      .def(py::init([](MatrixIndexT num_rows, MatrixIndexT num_cols) {
             // Builds an all-zero matrix of the given shape. The unique_ptr frees it if Resize
             // throws.
             auto sparse = std::make_unique<SparseMatrix<float>>();
             // Sets the shape without storing an element: after SparseMatrix(3, 4), NumRows is 3,
             // NumCols is 4 and NumElements is 0.
             sparse->Resize(num_rows, num_cols, kaldi::kSetZero);
             return sparse;
           }),
           py::arg("num_rows"), py::arg("num_cols"))
      .def("NumRows", &SparseMatrix<float>::NumRows, "Return number of rows")
      .def("NumCols", &SparseMatrix<float>::NumCols, "Return number of columns")
      .def("NumElements", &SparseMatrix<float>::NumElements,
           "Return number of elements");

  zemba::BoundClass<GeneralMatrix> general(
      m, "GeneralMatrix",
      "This class is a wrapper that enables you to store a matrix in one of "
      "three forms: either as a Matrix<BaseFloat>, or a CompressedMatrix, or "
      "a SparseMatrix<BaseFloat>.  It handles the I/O for you, i.e. you read "
      "and write a single object type.  It is useful for neural-net training "
      "targets which might be sparse or not, and might be compressed or not.");
  general.def(py::init<>())
      .def(py::init<const MatrixBase<float> &>(), py::arg("mat"))
      .def(
          "GetMatrix",
          [](const GeneralMatrix &self, Matrix<float> *mat) {
            // Resizes mat to the contents' shape (kUndefined semantics).
            zemba::CheckResize(*mat, self.NumRows(), self.NumCols(),
                               kaldi::kUndefined);
            // Overwrites mat and gives it the shape of the contents: a 2 by 2 mat becomes 4 by 6
            // if the contents are. As this may replace mat's storage, CheckResize runs first with
            // that same shape, so a refusal leaves mat unchanged. None is turned away by
            // none(false) below, so mat is not null in either call.
            self.GetMatrix(mat);
          },
          "Outputs the contents as a matrix returns kFullMatrix, this will "
          "work regardless of Type().",
          py::arg("mat").none(false));
}
