// Lower-triangular packed matrices.
#include "matrix/tp-matrix.h"

#include <cmath>

#include "matrix/cblas-wrappers.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sp-matrix.h"

namespace kaldi {

// Fills, factors and inverts lower-triangular matrices packed row after row, row j starting at
// element j(j+1)/2. Cholesky and CopyFromMat write into storage that must already have the
// matching size, while Invert replaces the contents in place. Numerical failure is reported
// through KALDI_ERR, and by then Cholesky has already overwritten the old contents.
template <typename Real>
void TpMatrix<Real>::Cholesky(const SpMatrix<Real> &orig) {
  KALDI_ASSERT(orig.NumRows() == this->NumRows());
  MatrixIndexT n = this->NumRows();
  this->SetZero();
  // Row by row: L(j, k) = (A(j, k) - L(j, :k) . L(k, :k)) / L(k, k), then
  // L(j, j) = sqrt(A(j, j) - |L(j, :j)|^2).
  Real *data = this->data_;
  const Real *a = orig.Data();
  for (MatrixIndexT j = 0; j < n; j++) {
    Real *row_j = data + (static_cast<size_t>(j) * (j + 1)) / 2;
    const Real *a_j = a + (static_cast<size_t>(j) * (j + 1)) / 2;
    Real d(0.0);
    for (MatrixIndexT k = 0; k < j; k++) {
      const Real *row_k = data + (static_cast<size_t>(k) * (k + 1)) / 2;
      // Needs row k complete and row j filled up to column k - 1, which the order of the two loops
      // guarantees.
      Real s = (k > 0 ? cblas_Xdot(k, row_k, 1, row_j, 1) : Real(0));
      row_j[k] = s = (a_j[k] - s) / row_k[k];
      d = d + s * s;
    }
    d = a_j[j] - d;
    // For A = [4 2; 2 5], row 1 gets 2 / 2 = 1, leaving d = 5 - 1 = 4 and a diagonal of 2. A NaN
    // also fails this test and raises the error.
    if (d >= 0.0) {
      row_j[j] = std::sqrt(d);
    } else {
      KALDI_ERR << "Cholesky decomposition failed. Maybe matrix is not "
                   "positive definite.";
    }
  }
}

template <typename Real>
void TpMatrix<Real>::Invert() {
  MatrixIndexT n = this->num_rows_;
  if (n == 0) return;
  lapack_int info = Xtptri(n, this->data_);
  if (info < 0) KALDI_ERR << "Call to LAPACK tptri called with wrong arguments";
  if (info > 0) KALDI_ERR << "Matrix is singular";
}

template <typename Real>
void TpMatrix<Real>::Swap(TpMatrix<Real> *other) {
  std::swap(this->data_, other->data_);
  std::swap(this->num_rows_, other->num_rows_);
}

// Accumulates in double even for float matrices; an empty matrix gives 1.
template <typename Real>
Real TpMatrix<Real>::Determinant() {
  double det = 1.0;
  for (MatrixIndexT i = 0; i < this->NumRows(); i++) det *= (*this)(i, i);
  return static_cast<Real>(det);
}

template <typename Real>
void TpMatrix<Real>::CopyFromMat(const MatrixBase<Real> &M,
                                 MatrixTransposeType Trans) {
  MatrixIndexT n = this->NumRows();
  KALDI_ASSERT(M.NumRows() == n && M.NumCols() == n);
  Real *out = this->data_;
  // The loops visit elements in packed order, so out just advances; with kTrans they read M's
  // upper triangle.
  for (MatrixIndexT i = 0; i < n; i++)
    for (MatrixIndexT j = 0; j <= i; j++)
      *out++ = (Trans == kNoTrans ? M(i, j) : M(j, i));
}

template class TpMatrix<float>;
template class TpMatrix<double>;

}  // namespace kaldi
