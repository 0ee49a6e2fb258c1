// Lower-triangular packed matrices.
#include "matrix/tp-matrix.h"

#include <cmath>

#include "matrix/cblas-wrappers.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sp-matrix.h"

namespace kaldi {

template <typename Real>
void TpMatrix<Real>::Cholesky(const SpMatrix<Real> &orig) {
  KALDI_ASSERT(orig.NumRows() == this->NumRows());
  MatrixIndexT n = this->NumRows();
  if (n == 0) return;
  this->CopyFromPacked(orig);
  // The row-major lower packing is LAPACK's column-major upper packing, so
  // pptrf's U (A = U^T U) is our L (A = L L^T) in place.
  lapack_int info = Xpptrf(n, this->data_);
  if (info != 0) {
    this->SetZero();
    KALDI_ERR << "Cholesky decomposition failed. Maybe matrix is not "
                 "positive definite.";
  }
}

template <typename Real>
void TpMatrix<Real>::Invert() {
  MatrixIndexT n = this->num_rows_;
  if (n == 0) return;
  lapack_int info = Xtptri(n, this->data_);
  if (info < 0)
    KALDI_ERR << "Call to LAPACK tptri called with wrong arguments";
  if (info > 0) KALDI_ERR << "Matrix is singular";
}

template <typename Real>
void TpMatrix<Real>::Swap(TpMatrix<Real> *other) {
  std::swap(this->data_, other->data_);
  std::swap(this->num_rows_, other->num_rows_);
}

template <typename Real>
Real TpMatrix<Real>::Determinant() {
  double det = 1.0;
  for (MatrixIndexT i = 0; i < this->NumRows(); i++)
    det *= (*this)(i, i);
  return static_cast<Real>(det);
}

template <typename Real>
void TpMatrix<Real>::CopyFromMat(const MatrixBase<Real> &M,
                                 MatrixTransposeType Trans) {
  MatrixIndexT n = this->NumRows();
  KALDI_ASSERT(M.NumRows() == n && M.NumCols() == n);
  Real *out = this->data_;
  for (MatrixIndexT i = 0; i < n; i++)
    for (MatrixIndexT j = 0; j <= i; j++)
      *out++ = (Trans == kNoTrans ? M(i, j) : M(j, i));
}

template class TpMatrix<float>;
template class TpMatrix<double>;

}  // namespace kaldi
