// The symmetric and triangular packed GPU-library matrices.
#include "cudamatrix/cu-packed-matrix.h"

#include <cmath>

#include "cudamatrix/cu-sp-matrix.h"
#include "cudamatrix/cu-tp-matrix.h"
#include "cudamatrix/cu-vector.h"

namespace kaldi {

// The caller must already have given *this the right size, because nothing here resizes it and the
// assertion rejects both a size mismatch and a non-square M. The CuSpMatrix constructor from a
// full matrix calls Resize first for this reason.
template <typename Real>
void CuSpMatrix<Real>::CopyFromMat(const CuMatrixBase<Real> &M,
                                   SpCopyType copy_type) {
  KALDI_ASSERT(this->NumRows() == M.NumRows() && M.NumRows() == M.NumCols());
  Mat().CopyFromMat(M.Mat(), copy_type);
}

template <typename Real>
void CuSpMatrix<Real>::Invert() {
  Mat().Invert();
}

template <typename Real>
void CuSpMatrix<Real>::AddVec2(const Real alpha, const CuVectorBase<Real> &v) {
  KALDI_ASSERT(v.Dim() == this->NumRows());
  Mat().AddVec2(alpha, v.Vec());
}

// The size of *this must equal the row count of op(M). A 3 by 5 M therefore needs a 3 by 3 target
// with kNoTrans and a 5 by 5 target with kTrans.
template <typename Real>
void CuSpMatrix<Real>::AddMat2(const Real alpha, const CuMatrixBase<Real> &M,
                               MatrixTransposeType transM, const Real beta) {
  KALDI_ASSERT((transM == kNoTrans && this->NumRows() == M.NumRows()) ||
               (transM == kTrans && this->NumRows() == M.NumCols()));
  Mat().AddMat2(alpha, M.Mat(), transM, beta);
}

template <typename Real>
bool CuSpMatrix<Real>::IsUnit(Real tol) const {
  // ||*this - I||_F^2 <= tol * NumRows(), as the toolkit tests it.
  CuMatrix<Real> full(*this);
  return full.IsUnit(tol);
}

template <typename Real>
bool CuSpMatrix<Real>::ApproxEqual(const CuSpMatrix<Real> &B, Real tol) const {
  KALDI_ASSERT(this->NumRows() == B.NumRows());
  // The difference is formed in a copy, so neither operand changes.
  CuSpMatrix<Real> diff(*this);
  diff.AddSp(-1.0, B);
  Real a = this->FrobeniusNorm(), b = B.FrobeniusNorm(),
       d = diff.FrobeniusNorm();
  // The tolerance is relative to the larger norm: with norms 10 and 8 and tol 0.001, a difference
  // of norm up to 0.01 passes. Using <= rather than < lets two zero matrices compare equal.
  return (d <= tol * std::max(a, b));
}

template <typename Real, typename OtherReal>
Real TraceSpSp(const CuSpMatrix<Real> &A, const CuSpMatrix<OtherReal> &B) {
  KALDI_ASSERT(A.NumRows() == B.NumRows());
  return TraceSpSp(A.Mat(), B.Mat());
}

// Passing kTpHost makes the base allocate a TpMatrix. The storage may start undefined because
// CopyFromMat fills it right afterwards, but Resize has to come first to satisfy that method's
// size assertion.
template <typename Real>
CuTpMatrix<Real>::CuTpMatrix(const CuMatrixBase<Real> &orig,
                             MatrixTransposeType trans)
    : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kTpHost) {
  KALDI_ASSERT(orig.NumRows() == orig.NumCols());
  this->Resize(orig.NumRows(), kUndefined);
  CopyFromMat(orig, trans);
}

template <typename Real>
void CuTpMatrix<Real>::CopyFromMat(const CuMatrixBase<Real> &M,
                                   MatrixTransposeType Trans) {
  KALDI_ASSERT(this->NumRows() == M.NumRows() && M.NumRows() == M.NumCols());
  Mat().CopyFromMat(M.Mat(), Trans);
}

// Resizes itself to fit orig, so any earlier size and contents are lost. The result is the
// lower-triangular factor C with orig = C C^T, which requires orig to be positive definite.
template <typename Real>
void CuTpMatrix<Real>::Cholesky(const CuSpMatrix<Real> &orig) {
  this->Resize(orig.NumRows(), kUndefined);
  Mat().Cholesky(orig.Mat());
}

template <typename Real>
void CuTpMatrix<Real>::Invert() {
  Mat().Invert();
}

template class CuSpMatrix<float>;
template class CuSpMatrix<double>;
template class CuTpMatrix<float>;
template class CuTpMatrix<double>;
// TraceSpSp is instantiated for matching precisions only, although its template accepts two
// different element types.
template float TraceSpSp(const CuSpMatrix<float> &, const CuSpMatrix<float> &);
template double TraceSpSp(const CuSpMatrix<double> &,
                          const CuSpMatrix<double> &);

}  // namespace kaldi
