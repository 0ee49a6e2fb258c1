// Symmetric packed matrices: factorisations, eigenproblems and the
// products used by covariance estimation.
#include "matrix/sp-matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "matrix/cblas-wrappers.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/tp-matrix.h"

namespace kaldi {

// Exchanges pointers and sizes, so no elements are copied and the two matrices may differ in size.
template <typename Real>
void SpMatrix<Real>::Swap(SpMatrix<Real> *other) {
  std::swap(this->data_, other->data_);
  std::swap(this->num_rows_, other->num_rows_);
}

// *this must already have the size of M. The copy type decides how the two triangles of M become
// one.
template <typename Real>
void SpMatrix<Real>::CopyFromMat(const MatrixBase<Real> &M,
                                 SpCopyType copy_type) {
  KALDI_ASSERT(this->NumRows() == M.NumRows() && M.NumRows() == M.NumCols());
  MatrixIndexT D = this->NumRows();
  switch (copy_type) {
    case kTakeMeanAndCheck: {
      // Each off-diagonal pair adds its mean to good_sum and half its difference to bad_sum. For a
      // 2x2 M with 1 on the diagonal and 1.1 and 0.9 off it, good_sum is 3 and bad_sum 0.1, which
      // exceeds 0.03 and raises the error; with 1.01 and 0.99 bad_sum is 0.01 and the copy is
      // accepted.
      Real good_sum = 0.0, bad_sum = 0.0;
      for (MatrixIndexT i = 0; i < D; i++) {
        for (MatrixIndexT j = 0; j < i; j++) {
          Real a = M(i, j), b = M(j, i), avg = 0.5 * (a + b),
               diff = 0.5 * (a - b);
          (*this)(i, j) = avg;
          good_sum += std::abs(avg);
          bad_sum += std::abs(diff);
        }
        good_sum += std::abs(M(i, i));
        (*this)(i, i) = M(i, i);
      }
      // The test is relative to the size of the elements and runs after the copy, so *this has
      // already been overwritten when the error is raised.
      if (bad_sum > 0.01 * good_sum)
        KALDI_ERR << "SpMatrix::Copy(), source matrix is not symmetric: "
                  << bad_sum << ">" << good_sum;
      break;
    }
    case kTakeMean:
      for (MatrixIndexT i = 0; i < D; i++) {
        for (MatrixIndexT j = 0; j < i; j++)
          (*this)(i, j) = 0.5 * (M(i, j) + M(j, i));
        (*this)(i, i) = M(i, i);
      }
      break;
    case kTakeLower:
      for (MatrixIndexT i = 0; i < D; i++)
        for (MatrixIndexT j = 0; j <= i; j++) (*this)(i, j) = M(i, j);
      break;
    case kTakeUpper:
      // Element (i, j) of the lower triangle is read from M(j, i), its mirror image above the
      // diagonal.
      for (MatrixIndexT i = 0; i < D; i++)
        for (MatrixIndexT j = 0; j <= i; j++) (*this)(i, j) = M(j, i);
      break;
    default:
      KALDI_ASSERT("Invalid argument to SpMatrix::CopyFromMat" && 0);
  }
}

template <typename Real>
Real SpMatrix<Real>::Trace() const {
  const Real *data = this->data_;
  MatrixIndexT num_rows = this->num_rows_;
  Real ans = 0.0;
  // The diagonal of packed storage sits at offsets 0, 2, 5, 9 and so on, so the gap grows by one
  // each time: i becomes 2 before the first jump and 3 before the second.
  for (int32 i = 1; i <= num_rows; i++, data += i) ans += *data;
  return ans;
}

template <typename Real>
void SpMatrix<Real>::Invert(Real *logdet, Real *det_sign, bool need_inverse) {
  MatrixIndexT rows = this->num_rows_;
  if (rows == 0) {
    if (logdet) *logdet = 0.0;
    if (det_sign) *det_sign = 1;
    return;
  }
  std::vector<lapack_int> ipiv(rows);
  lapack_int result = Xsptrf(rows, this->data_, &ipiv[0]);
  KALDI_ASSERT(result >= 0 && "sptrf called with wrong arguments");
  // A positive result means an exactly zero pivot block. That is an error when the inverse is
  // wanted; otherwise it is reported as sign 0 and log-determinant minus infinity.
  if (result > 0) {  // Singular.
    if (det_sign) *det_sign = 0;
    if (logdet) *logdet = -std::numeric_limits<Real>::infinity();
    if (need_inverse)
      KALDI_ERR << "Inverting singular symmetric matrix: factorization "
                   "failed";
    return;
  }
  if (logdet != NULL || det_sign != NULL) {
    // The determinant is that of the block-diagonal factor D.
    Real prod = 1.0, log_prod = 0.0;
    int sign = 1;
    for (int i = 0; i < static_cast<int>(rows); i++) {
      // LAPACK marks a 1x1 pivot with a positive ipiv entry and both rows of a 2x2 pivot with
      // negative ones. The extra i++ consumes the second row, so a block contributes its 2x2
      // determinant just once.
      if (ipiv[i] > 0) {
        prod *= (*this)(i, i);
      } else {  // First row of a 2x2 block.
        i++;
        Real diag1 = (*this)(i, i), diag2 = (*this)(i - 1, i - 1),
             offdiag = (*this)(i, i - 1);
        prod *= diag1 * diag2 - offdiag * offdiag;
      }
      // The running product is moved into log_prod before it can overflow or underflow, and at the
      // last row. Pivots -2 and 3 give prod = -6 at the end, so sign becomes -1 and log_prod is
      // log 6, about 1.79.
      if (i == static_cast<int>(rows - 1) || std::fabs(prod) < 1.0e-10 ||
          std::fabs(prod) > 1.0e+10) {
        if (prod < 0) {
          prod = -prod;
          sign *= -1;
        }
        log_prod += kaldi::Log(std::abs(prod));
        prod = 1.0;
      }
    }
    if (logdet != NULL) *logdet = log_prod;
    if (det_sign != NULL) *det_sign = sign;
  }
  // At this point data_ holds the factors and no longer the matrix. A caller that wants just the
  // determinant must therefore work on a copy, as LogDet does.
  if (!need_inverse) return;
  result = Xsptri(rows, this->data_, &ipiv[0]);
  if (result != 0)
    KALDI_ERR << "Inverting symmetric matrix: matrix is singular";
}

// Same contract as Invert, computed in double. Because the work is done on dmat, *this keeps its
// values when inverse_needed is false.
template <typename Real>
void SpMatrix<Real>::InvertDouble(Real *logdet, Real *det_sign,
                                  bool inverse_needed) {
  SpMatrix<double> dmat(*this);
  double logdet_tmp, det_sign_tmp;
  // NULL is passed on for outputs the caller did not ask for, which lets Invert skip the
  // determinant when neither is wanted.
  dmat.Invert(logdet ? &logdet_tmp : NULL, det_sign ? &det_sign_tmp : NULL,
              inverse_needed);
  if (logdet) *logdet = logdet_tmp;
  if (det_sign) *det_sign = det_sign_tmp;
  if (inverse_needed) this->CopyFromSp(dmat);
}

// P may be NULL when just the eigenvalues are needed. s and P must already have the right size, as
// nothing is resized here.
template <typename Real>
void SpMatrix<Real>::Eig(VectorBase<Real> *s, MatrixBase<Real> *P) const {
  MatrixIndexT dim = this->NumRows();
  KALDI_ASSERT(s->Dim() == dim);
  KALDI_ASSERT(P == NULL || (P->NumRows() == dim && P->NumCols() == dim));
  if (dim == 0) return;
  // Infinities and NaNs are rejected before LAPACK sees them, so bad input gives a clear message
  // here.
  for (size_t i = 0; i < (static_cast<size_t>(dim) * (dim + 1)) / 2; i++)
    if (!std::isfinite(this->data_[i]))
      KALDI_ERR << "Eig: matrix has non-finite elements";
  // spev destroys its input, so a copy is passed and the method can stay const.
  SpMatrix<Real> A(*this);
  Matrix<Real> Z;
  if (P) Z.Resize(dim, dim, kUndefined);
  Real dummy = 0;
  lapack_int info = Xspev(P ? 'V' : 'N', dim, A.Data(), s->Data(),
                          P ? Z.Data() : &dummy, P ? Z.Stride() : dim);
  if (info != 0) KALDI_ERR << "Eig: LAPACK spev failed with code " << info;
  if (P) P->CopyFromMat(Z);
}

// Does the full decomposition, sorts, and keeps the first eig_dim entries, where eig_dim is the
// length of s. The cost is that of all dim eigenvalues, however few are requested.
template <typename Real>
void SpMatrix<Real>::TopEigs(VectorBase<Real> *s, MatrixBase<Real> *P,
                             MatrixIndexT lanczos_dim) const {
  MatrixIndexT dim = this->NumRows(), eig_dim = s->Dim();
  KALDI_ASSERT(eig_dim <= dim && P->NumRows() == dim &&
               P->NumCols() == eig_dim);
  Vector<Real> s_full(dim);
  Matrix<Real> P_full(dim, dim);
  Eig(&s_full, &P_full);
  SortSvd(&s_full, &P_full);
  s->CopyFromVec(s_full.Range(0, eig_dim));
  P->CopyFromMat(P_full.ColRange(0, eig_dim));
}

template <typename Real>
void SpMatrix<Real>::EigInternal(VectorBase<Real> *s, MatrixBase<Real> *P,
                                 Real tolerance, int recurse) const {
  Eig(s, P);
}

// Replaces *this by a tridiagonal T and, if Q is given, sets Q so that the old matrix equals Q^T T
// Q. Passing T and Q on to Qr completes an eigen-decomposition.
template <typename Real>
void SpMatrix<Real>::Tridiagonalize(MatrixBase<Real> *Q) {
  MatrixIndexT n = this->NumRows();
  KALDI_ASSERT(Q == NULL || (Q->NumRows() == n && Q->NumCols() == n));
  if (n == 0) return;
  // e and tau have n - 1 entries, but at least one is allocated so that n = 1 still passes valid
  // pointers.
  Vector<Real> d(n), e(std::max(n - 1, 1)), tau(std::max(n - 1, 1));
  lapack_int info = Xsptrd(n, this->data_, d.Data(), e.Data(), tau.Data());
  if (info != 0) KALDI_ERR << "Tridiagonalize: LAPACK sptrd failed";
  if (Q != NULL) {
    // LAPACK gives S = Z T Z^T with Z column-major; our Q is Z^T, which is
    // Z's column-major storage read row by row.
    Matrix<Real> Z(n, n, kUndefined, kStrideEqualNumCols);
    // opgtr rebuilds Z from the reflectors that sptrd left in data_ and tau, so *this can be
    // cleared only after this call.
    info = Xopgtr(n, this->data_, tau.Data(), Z.Data(), n);
    if (info != 0) KALDI_ERR << "Tridiagonalize: LAPACK opgtr failed";
    Q->CopyFromMat(Z);
  }
  this->SetZero();
  for (MatrixIndexT i = 0; i < n; i++) {
    (*this)(i, i) = d(i);
    if (i + 1 < n) (*this)(i + 1, i) = e(i);
  }
}

// Diagonalises a tridiagonal *this in place. If Q is given it is updated to keep Q^T (*this) Q
// unchanged; after Tridiagonalize, the rows of Q are then eigenvectors of the original matrix.
template <typename Real>
void SpMatrix<Real>::Qr(MatrixBase<Real> *Q) {
  MatrixIndexT n = this->NumRows();
  KALDI_ASSERT(IsTridiagonal());
  KALDI_ASSERT(Q == NULL || Q->NumRows() == n);
  if (n == 0) return;
  // steqr works on the diagonal and subdiagonal as two separate arrays and overwrites both, d with
  // the eigenvalues.
  Vector<Real> d(n), e(std::max(n - 1, 1));
  for (MatrixIndexT i = 0; i < n; i++) {
    d(i) = (*this)(i, i);
    if (i + 1 < n) e(i) = (*this)(i + 1, i);
  }
  Matrix<Real> Z;
  Real dummy = 0;
  if (Q != NULL) Z.Resize(n, n, kUndefined, kStrideEqualNumCols);
  lapack_int info = Xsteqr(Q ? 'I' : 'N', n, d.Data(), e.Data(),
                           Q ? Z.Data() : &dummy, Q ? n : 1);
  if (info != 0) KALDI_ERR << "Qr: LAPACK steqr failed to converge";
  if (Q != NULL) {
    // T = Z D Z^T (Z column-major, so Z.Data() read row-major is Z^T);
    // keeping Q^T T Q fixed means Q <- Z^T Q.
    Matrix<Real> Qold(*Q);
    Q->AddMatMat(1.0, Z, kNoTrans, Qold, kNoTrans, 0.0);
  }
  this->SetZero();
  for (MatrixIndexT i = 0; i < n; i++) (*this)(i, i) = d(i);
}

template <typename Real>
void SpMatrix<Real>::SymPosSemiDefEig(VectorBase<Real> *s, MatrixBase<Real> *P,
                                      Real tolerance) const {
  Eig(s, P);
  if (s->Dim() == 0) return;
  Real max = s->Max(), min = s->Min();
  // The comparison is written as a negated <= so that a NaN among the two limits also ends in the
  // error. An all-zero matrix passes, since 0 <= 0.
  if (!(-min <= tolerance * max))
    KALDI_ERR << "SymPosSemiDefEig: matrix is not positive semidefinite: "
                 "eigenvalues range from "
              << min << " to " << max;
  s->ApplyFloor(0.0);
}

// Raises the matrix to a real power through its eigenvalues, so it must be positive semidefinite.
// A power of 1 returns before the size check and leaves the elements exactly as they are.
template <typename Real>
void SpMatrix<Real>::ApplyPow(Real power) {
  if (power == 1) return;
  MatrixIndexT D = this->NumRows();
  KALDI_ASSERT(D > 0);
  Matrix<Real> U(D, D);
  Vector<Real> l(D);
  (*this).SymPosSemiDefEig(&l, &U);
  // The copy keeps the original eigenvalues for the error message, since l is being changed in
  // place when the failure occurs.
  Vector<Real> l_copy(l);
  try {
    // Half the power is enough because AddMat2 multiplies the scaled U by its own transpose. For
    // power -1 an eigenvalue of 4 becomes 0.5 here and 0.25 in the result.
    l.ApplyPow(power * 0.5);
  } catch (...) {
    KALDI_ERR << "Error taking power " << (power * 0.5) << " of vector "
              << l_copy;
  }
  U.MulColsVec(l);
  (*this).AddMat2(1.0, U, kNoTrans, 0.0);
}

template <typename Real>
Real SpMatrix<Real>::MaxAbsEig() const {
  Vector<Real> s(this->NumRows());
  this->Eig(&s, static_cast<MatrixBase<Real> *>(NULL));
  // The largest absolute value is at one end of the range: eigenvalues from -5 to 3 give 5.
  return std::max(s.Max(), -s.Min());
}

// Tries a Cholesky factorisation and turns its failure, signalled as a KaldiFatalError, into
// false. Other exceptions pass through. The matrix must not be empty.
template <typename Real>
bool SpMatrix<Real>::IsPosDef() const {
  MatrixIndexT D = (*this).NumRows();
  KALDI_ASSERT(D > 0);
  try {
    TpMatrix<Real> C(D);
    C.Cholesky(*this);
    for (MatrixIndexT r = 0; r < D; r++)
      if (C(r, r) == 0.0) return false;
    return true;
  } catch (const KaldiFatalError &) {
    return false;
  }
}

template <typename Real>
Real SpMatrix<Real>::LogPosDefDet() const {
  TpMatrix<Real> chol(this->NumRows());
  double det = 0.0;
  chol.Cholesky(*this);  // Raises an error if not positive definite.
  // The determinant is the square of the product of the Cholesky diagonal, hence the factor 2 on
  // return. For diag(4, 9) the factors are 2 and 3, giving 2 (log 2 + log 3) = log 36. The sum is
  // kept in double to limit rounding in the float version.
  for (MatrixIndexT i = 0; i < this->NumRows(); i++)
    det += kaldi::Log(static_cast<double>(chol(i, i)));
  return static_cast<Real>(2 * det);
}

// Works for indefinite matrices too, with the sign returned through det_sign. A singular matrix
// gives minus infinity rather than an error, because no inverse is requested.
template <typename Real>
Real SpMatrix<Real>::LogDet(Real *det_sign) const {
  Real log_det;
  SpMatrix<Real> tmp(*this);
  tmp.Invert(&log_det, det_sign, false);
  return log_det;
}

template <typename Real>
template <typename OtherReal>
void SpMatrix<Real>::AddVec2(const Real alpha, const VectorBase<OtherReal> &v) {
  KALDI_ASSERT(v.Dim() == this->NumRows());
  MatrixIndexT n = this->NumRows();
  if (n == 0) return;
  // AddVec2 is instantiated for float and double alone, so equal sizes mean equal types and the
  // cast changes nothing; it is there so that this branch compiles for mixed types. Those take the
  // plain loop instead.
  if (sizeof(Real) == sizeof(OtherReal)) {
    cblas_Xspr(n, alpha, reinterpret_cast<const Real *>(v.Data()), 1,
               this->data_);
  } else {
    Real *data = this->data_;
    const OtherReal *v_data = v.Data();
    for (MatrixIndexT i = 0; i < n; i++)
      for (MatrixIndexT j = 0; j <= i; j++, data++)
        *data += alpha * v_data[i] * v_data[j];
  }
}

// Adds alpha (v w^T + w v^T), the symmetric form of the outer product, so passing the same vector
// twice adds 2 alpha v v^T.
template <typename Real>
void SpMatrix<Real>::AddVecVec(const Real alpha, const VectorBase<Real> &v,
                               const VectorBase<Real> &w) {
  MatrixIndexT n = this->NumRows();
  KALDI_ASSERT(n == v.Dim() && n == w.Dim());
  if (n == 0) return;
  cblas_Xspr2(n, alpha, v.Data(), 1, w.Data(), 1, this->data_);
}

// Computes beta (*this) + alpha diag(v) S diag(v). For v = (0.5, 2), S(1, 0) = 3, alpha = 1 and
// beta = 0, element (1, 0) becomes 2 * 0.5 * 3 = 3. S may be *this, because an element depends on
// no other element.
template <typename Real>
void SpMatrix<Real>::AddVec2Sp(const Real alpha, const VectorBase<Real> &v,
                               const SpMatrix<Real> &S, const Real beta) {
  KALDI_ASSERT(v.Dim() == this->NumRows() && S.NumRows() == this->NumRows());
  const Real *Sdata = S.Data(), *vdata = v.Data();
  Real *data = this->data_;
  MatrixIndexT dim = this->num_rows_;
  for (MatrixIndexT r = 0; r < dim; r++)
    for (MatrixIndexT c = 0; c <= r; c++, Sdata++, data++)
      *data = beta * *data + alpha * vdata[r] * vdata[c] * *Sdata;
}

// Touches the diagonal alone, stepping through packed storage as Trace does. An empty matrix is
// rejected by the assertion.
template <typename Real>
template <typename OtherReal>
void SpMatrix<Real>::AddDiagVec(const Real alpha,
                                const VectorBase<OtherReal> &v) {
  int32 num_rows = this->num_rows_;
  KALDI_ASSERT(num_rows == v.Dim() && num_rows > 0);
  const OtherReal *src = v.Data();
  Real *dst = this->data_;
  if (alpha == 1.0)
    for (int32 i = 1; i <= num_rows; i++, src++, dst += i) *dst += *src;
  else
    for (int32 i = 1; i <= num_rows; i++, src++, dst += i) *dst += alpha * *src;
}

template <typename Real>
void SpMatrix<Real>::AddMat2(const Real alpha, const MatrixBase<Real> &M,
                             MatrixTransposeType transM, const Real beta) {
  KALDI_ASSERT((transM == kNoTrans && this->NumRows() == M.NumRows()) ||
               (transM == kTrans && this->NumRows() == M.NumCols()));
  MatrixIndexT this_dim = this->NumRows(),
               m_other_dim = (transM == kNoTrans ? M.NumCols() : M.NumRows());
  if (this_dim == 0) return;
  // With nothing to add, just the scaling by beta remains. This also covers an M whose inner
  // dimension is 0.
  if (alpha == 0.0 || m_other_dim == 0) {
    if (beta != 1.0) this->Scale(beta);
    return;
  }
  // syrk works on a full square matrix, not on packed storage, so the sum is built in a temporary.
  // Its old contents matter only when beta is nonzero, so for beta = 0 it can stay uninitialised.
  Matrix<Real> temp_mat(this_dim, this_dim, kUndefined);
  if (beta != 0.0) {
    temp_mat.CopyFromSp(*this);
  }
  cblas_Xsyrk(transM, this_dim, m_other_dim, alpha, M.Data(), M.Stride(), beta,
              temp_mat.Data(), temp_mat.Stride());
  Real *data = this->data_;
  // The lower triangle is copied back row by row, which is exactly the order of packed storage.
  for (MatrixIndexT i = 0; i < this_dim; i++) {
    const Real *row = temp_mat.RowData(i);
    for (MatrixIndexT j = 0; j <= i; j++) *data++ = row[j];
  }
}

template <typename Real>
void SpMatrix<Real>::AddMat2Sp(const Real alpha, const MatrixBase<Real> &M,
                               MatrixTransposeType transM,
                               const SpMatrix<Real> &A, const Real beta) {
  if (transM == kNoTrans) {
    KALDI_ASSERT(M.NumCols() == A.NumRows() && M.NumRows() == this->num_rows_);
  } else {
    KALDI_ASSERT(M.NumRows() == A.NumRows() && M.NumCols() == this->num_rows_);
  }
  // Rows of *this are overwritten while A is still being read, so the two must be different
  // objects.
  KALDI_ASSERT(this != &A);
  MatrixIndexT Adim = A.NumRows(), dim = this->num_rows_;
  if (dim == 0) return;
  // Row r of the lower triangle: t = A m_r (m_r = row r of op(M)), then
  // (*this)(r, 0..r) = beta (*this)(r, 0..r) + alpha op(M)(0..r, :) t, one
  // spmv and one gemv per row (the rounding of results computed elsewhere
  // with this product depends on that order).
  Vector<Real> tmp(Adim);
  const Real *m_data = M.Data();
  MatrixIndexT m_stride = M.Stride();
  Real *row_data = this->data_;
  // r has already been incremented when row_data moves, so the rows start at offsets 0, 1, 3, 6,
  // matching r(r+1)/2.
  for (MatrixIndexT r = 0; r < dim; r++, row_data += r) {
    if (Adim == 0) {
      for (MatrixIndexT c = 0; c <= r; c++) row_data[c] *= beta;
      continue;
    }
    if (transM == kNoTrans) {
      cblas_Xspmv(Adim, 1.0, A.Data(), M.RowData(r), 1, 0.0, tmp.Data(), 1);
      cblas_Xgemv(kNoTrans, r + 1, Adim, alpha, m_data, m_stride, tmp.Data(), 1,
                  beta, row_data, 1);
    } else {
      // Row r of the transposed M is column r of M, read from m_data + r in steps of the stride.
      // The gemv below then uses the first r + 1 columns of M.
      cblas_Xspmv(Adim, 1.0, A.Data(), m_data + r, m_stride, 0.0, tmp.Data(),
                  1);
      cblas_Xgemv(kTrans, Adim, r + 1, alpha, m_data, m_stride, tmp.Data(), 1,
                  beta, row_data, 1);
    }
  }
}

template <typename Real>
void SpMatrix<Real>::AddSmat2Sp(const Real alpha, const MatrixBase<Real> &M,
                                MatrixTransposeType transM,
                                const SpMatrix<Real> &A, const Real beta) {
  AddMat2Sp(alpha, M, transM, A, beta);
}

template <typename Real>
void SpMatrix<Real>::AddTp2Sp(const Real alpha, const TpMatrix<Real> &T,
                              MatrixTransposeType transM,
                              const SpMatrix<Real> &A, const Real beta) {
  // T is expanded to a full matrix with zeros above the diagonal, so the general product can be
  // used. That costs a temporary of the full square size.
  Matrix<Real> Tmat(T);
  AddMat2Sp(alpha, Tmat, transM, A, beta);
}

template <typename Real>
void SpMatrix<Real>::AddTp2(const Real alpha, const TpMatrix<Real> &T,
                            MatrixTransposeType transM, const Real beta) {
  Matrix<Real> Tmat(T);
  AddMat2(alpha, Tmat, transM, beta);
}

// Computes beta (*this) + alpha M diag(v) M^T, or M^T diag(v) M for kTrans, as a series of
// rank-one updates. Entries of v may be negative, which scaling M by square roots would not allow.
template <typename Real>
void SpMatrix<Real>::AddMat2Vec(const Real alpha, const MatrixBase<Real> &M,
                                MatrixTransposeType transM,
                                const VectorBase<Real> &v, const Real beta) {
  this->Scale(beta);
  KALDI_ASSERT((transM == kNoTrans && this->NumRows() == M.NumRows() &&
                M.NumCols() == v.Dim()) ||
               (transM == kTrans && this->NumRows() == M.NumCols() &&
                M.NumRows() == v.Dim()));
  if (transM == kNoTrans) {
    const Real *Mdata = M.Data(), *vdata = v.Data();
    Real *data = this->data_;
    MatrixIndexT dim = this->NumRows(), mcols = M.NumCols(),
                 mstride = M.Stride();
    // Column col of M starts at Mdata and its elements are mstride apart, so moving to the next
    // column is a step of one element.
    for (MatrixIndexT col = 0; col < mcols; col++, vdata++, Mdata += 1)
      cblas_Xspr(dim, *vdata * alpha, Mdata, mstride, data);
  } else {
    const Real *Mdata = M.Data(), *vdata = v.Data();
    Real *data = this->data_;
    MatrixIndexT dim = this->NumRows(), mrows = M.NumRows(),
                 mstride = M.Stride();
    for (MatrixIndexT row = 0; row < mrows; row++, vdata++, Mdata += mstride)
      cblas_Xspr(dim, *vdata * alpha, Mdata, 1, data);
  }
}

// Floors *this against alpha * C, which must be positive definite, and returns how many
// eigenvalues were raised. In one dimension with *this = 2 and C = 3, alpha = 1 gives D = 2/3,
// raised to 1, so the result is 3; alpha = 0.5 gives D = 4/3 and the value stays 2.
template <typename Real>
int SpMatrix<Real>::ApplyFloor(const SpMatrix<Real> &C, Real alpha,
                               bool verbose) {
  MatrixIndexT dim = this->NumRows();
  int nfloored = 0;
  KALDI_ASSERT(C.NumRows() == dim);
  KALDI_ASSERT(alpha > 0);
  TpMatrix<Real> L(dim);
  L.Cholesky(C);
  // The factor enters C = L L^T twice, so its square root is applied to L.
  L.Scale(std::sqrt(alpha));  // Equivalent to scaling C by alpha.
  TpMatrix<Real> LInv(L);
  LInv.Invert();
  SpMatrix<Real> D(dim);
  {  // D = L^{-1} * (*this) * L^{-T}
    Matrix<Real> LInvFull(LInv);
    D.AddMat2Sp(1.0, LInvFull, kNoTrans, (*this), 0.0);
  }
  Vector<Real> l(dim);
  Matrix<Real> U(dim, dim);
  // Eig is used instead of SymPosSemiDefEig because *this may have negative eigenvalues; they are
  // below 1 and get floored like the others.
  D.Eig(&l, &U);
  if (verbose)
    KALDI_LOG << "ApplyFloor: flooring following diagonal to 1: " << l;
  for (MatrixIndexT i = 0; i < l.Dim(); i++) {
    if (l(i) < 1.0) {
      nfloored++;
      l(i) = 1.0;
    }
  }
  // Splits the eigenvalues evenly between the two copies of U in the product that follows. They
  // are all at least 1 here, so the root is well defined.
  l.ApplyPow(0.5);
  U.MulColsVec(l);
  D.AddMat2(1.0, U, kNoTrans, 0.0);  // D' = U diag(l') U^T.
  {
    Matrix<Real> LFull(L);
    (*this).AddMat2Sp(1.0, LFull, kNoTrans, D, 0.0);  // L D' L^T.
  }
  return nfloored;
}

// Floors the eigenvalues at an absolute value and returns how many were raised. The matrix is
// rebuilt even if that number is 0, so its elements need not stay bit for bit the same.
template <typename Real>
int SpMatrix<Real>::ApplyFloor(Real floor) {
  MatrixIndexT Dim = this->NumRows();
  int nfloored = 0;
  Vector<Real> s(Dim);
  Matrix<Real> P(Dim, Dim);
  (*this).Eig(&s, &P);
  // The floor may be zero or negative. That works because AddMat2Vec applies s directly as weights
  // and takes no square root.
  for (MatrixIndexT i = 0; i < Dim; i++) {
    if (s(i) < floor) {
      nfloored++;
      s(i) = floor;
    }
  }
  (*this).AddMat2Vec(1.0, P, kNoTrans, s, 0.0);
  return nfloored;
}

template <typename Real>
bool SpMatrix<Real>::IsDiagonal(Real cutoff) const {
  MatrixIndexT R = this->NumRows();
  Real bad_sum = 0.0, good_sum = 0.0;
  for (MatrixIndexT i = 0; i < R; i++)
    for (MatrixIndexT j = 0; j <= i; j++) {
      if (i == j)
        good_sum += std::abs((*this)(i, j));
      else
        bad_sum += std::abs((*this)(i, j));
    }
  // Compares sums, so many small off-diagonal elements can add up to a failure. An all-zero or
  // empty matrix counts as diagonal.
  return !(bad_sum > good_sum * cutoff);
}

// The largest absolute deviation from the identity decides, so the cutoff applies to single
// elements and does not scale with the matrix size.
template <typename Real>
bool SpMatrix<Real>::IsUnit(Real cutoff) const {
  MatrixIndexT R = this->NumRows();
  Real max = 0.0;
  for (MatrixIndexT i = 0; i < R; i++)
    for (MatrixIndexT j = 0; j <= i; j++)
      max = std::max(max, static_cast<Real>(
                              std::abs((*this)(i, j) - (i == j ? 1.0 : 0.0))));
  return max <= cutoff;
}

template <typename Real>
bool SpMatrix<Real>::IsTridiagonal(Real cutoff) const {
  MatrixIndexT R = this->NumRows();
  Real max_abs_2diag = 0.0, max_abs_offdiag = 0.0;
  for (MatrixIndexT i = 0; i < R; i++)
    for (MatrixIndexT j = 0; j <= i; j++) {
      // j + 1 < i picks elements more than one place below the diagonal, such as (2, 0). The
      // diagonal and first subdiagonal supply the scale for the cutoff, and a zero matrix passes.
      if (j + 1 < i)
        max_abs_offdiag = std::max(max_abs_offdiag, std::abs((*this)(i, j)));
      else
        max_abs_2diag = std::max(max_abs_2diag, std::abs((*this)(i, j)));
    }
  return max_abs_offdiag <= cutoff * max_abs_2diag;
}

template <typename Real>
bool SpMatrix<Real>::IsZero(Real cutoff) const {
  // Max and Min assert a non-empty matrix, so the empty case has to be answered first.
  if (this->num_rows_ == 0) return true;
  return this->Max() <= cutoff && this->Min() >= -cutoff;
}

template <typename Real>
Real SpMatrix<Real>::FrobeniusNorm() const {
  Real sum = 0.0;
  MatrixIndexT R = this->NumRows();
  for (MatrixIndexT i = 0; i < R; i++) {
    // Each stored off-diagonal element stands for two in the full matrix. For diagonal 1, 3 and
    // off-diagonal 2 the sum is 1 + 8 + 9 = 18.
    for (MatrixIndexT j = 0; j < i; j++)
      sum += (*this)(i, j) * (*this)(i, j) * 2;
    sum += (*this)(i, i) * (*this)(i, i);
  }
  return std::sqrt(sum);
}

template <typename Real>
bool SpMatrix<Real>::ApproxEqual(const SpMatrix<Real> &other, float tol) const {
  if (this->NumRows() != other.NumRows())
    KALDI_ERR << "SpMatrix::AproxEqual, size mismatch, " << this->NumRows()
              << " vs. " << other.NumRows();
  SpMatrix<Real> tmp(*this);
  tmp.AddSp(-1.0, other);
  // The tolerance is relative to the larger of the two norms. Two zero matrices compare equal
  // because the test is <=.
  return tmp.FrobeniusNorm() <=
         tol * std::max(this->FrobeniusNorm(), other.FrobeniusNorm());
}

// Raises small eigenvalues so that the largest is at most maxCond times the smallest, then stores
// the matrix, or its inverse if invert is true. Returns the number of eigenvalues at or below the
// floor; one equal to it is counted although its value does not change.
template <typename Real>
MatrixIndexT SpMatrix<Real>::LimitCond(Real maxCond, bool invert) {
  MatrixIndexT Dim = this->NumRows();
  Vector<Real> s(Dim);
  Matrix<Real> P(Dim, Dim);
  (*this).SymPosSemiDefEig(&s, &P);
  KALDI_ASSERT(maxCond > 1);
  // A largest eigenvalue of 100 with maxCond = 1000 gives a floor of 0.1. The lower limit of
  // 1.0e-40 below matters for an all-zero matrix, where the floor would be 0 and inversion would
  // divide by it.
  Real floor = s.Max() / maxCond;
  if (floor < 0) floor = 0;
  if (floor < 1.0e-40) {
    KALDI_WARN << "LimitCond: limiting " << floor << " to 1.0e-40";
    floor = 1.0e-40;
  }
  MatrixIndexT nfloored = 0;
  for (MatrixIndexT i = 0; i < Dim; i++) {
    if (s(i) <= floor) nfloored++;
    // Square roots are stored because AddMat2 squares them again: with floor 0.1, a value of 0.04
    // ends up as 0.1, or as 10 when inverting.
    if (invert)
      s(i) = 1.0 / std::sqrt(std::max(s(i), floor));
    else
      s(i) = std::sqrt(std::max(s(i), floor));
  }
  P.MulColsVec(s);
  (*this).AddMat2(1.0, P, kNoTrans, 0.0);  // P floor(s) P^T.
  return nfloored;
}

// ---------------------------------------------------------------------------
// Free functions

template <typename Real, typename OtherReal>
Real TraceSpSp(const SpMatrix<Real> &A, const SpMatrix<OtherReal> &B) {
  KALDI_ASSERT(A.NumRows() == B.NumRows());
  Real ans = 0.0;
  const Real *Aptr = A.Data();
  const OtherReal *Bptr = B.Data();
  MatrixIndexT R = A.NumRows();
  for (MatrixIndexT r = 0; r < R; r++) {
    // The trace of A B is the sum of products over the full matrices, so each stored off-diagonal
    // pair counts twice. Both pointers simply walk the packed arrays in step.
    for (MatrixIndexT c = 0; c < r; c++) ans += 2.0 * *(Aptr++) * *(Bptr++);
    ans += *(Aptr++) * *(Bptr++);  // Diagonal.
  }
  return ans;
}

float TraceSpSp(const SpMatrix<float> &A, const SpMatrix<float> &B) {
  // The explicit template arguments select the template above; a plain call would choose this
  // non-template overload and recurse without end.
  return TraceSpSp<float, float>(A, B);
}
double TraceSpSp(const SpMatrix<double> &A, const SpMatrix<double> &B) {
  return TraceSpSp<double, double>(A, B);
}

// A plain dot product of the packed arrays, which counts off-diagonal elements once. It equals the
// trace of A B if the caller has already doubled the off-diagonal elements of one argument.
template <typename Real>
Real TraceSpSpLower(const SpMatrix<Real> &A, const SpMatrix<Real> &B) {
  MatrixIndexT adim = A.NumRows();
  KALDI_ASSERT(adim == B.NumRows());
  MatrixIndexT dim = (adim * (adim + 1)) / 2;
  if (dim == 0) return 0.0;
  return cblas_Xdot(dim, A.Data(), 1, B.Data(), 1);
}

// B need not be symmetric: A(r, c) multiplies the sum of B(r, c) and B(c, r), so both triangles of
// B are read.
template <typename Real>
Real TraceSpMat(const SpMatrix<Real> &A, const MatrixBase<Real> &B) {
  KALDI_ASSERT(A.NumRows() == B.NumRows() && A.NumCols() == B.NumCols() &&
               "KALDI_ERR: TraceSpMat: arguments have mismatched dimension");
  MatrixIndexT R = A.NumRows();
  Real ans = 0.0;
  const Real *Aptr = A.Data(), *Bptr = B.Data();
  MatrixIndexT bStride = B.Stride();
  for (MatrixIndexT r = 0; r < R; r++) {
    for (MatrixIndexT c = 0; c < r; c++) {
      // ans += A_{c,r} B_{r,c} + A_{r,c} B_{c,r}
      ans += *(Aptr++) * (Bptr[r * bStride + c] + Bptr[c * bStride + r]);
    }
    ans += *(Aptr++) * Bptr[r * bStride + r];
  }
  return ans;
}

template <typename Real>
Real TraceMatSpMat(const MatrixBase<Real> &A, MatrixTransposeType transA,
                   const SpMatrix<Real> &B, const MatrixBase<Real> &C,
                   MatrixTransposeType transC) {
  KALDI_ASSERT((transA == kTrans ? A.NumCols() : A.NumRows()) ==
                   (transC == kTrans ? C.NumRows() : C.NumCols()) &&
               (transA == kTrans ? A.NumRows() : A.NumCols()) == B.NumRows() &&
               (transC == kTrans ? C.NumCols() : C.NumRows()) == B.NumRows() &&
               "TraceMatSpMat: arguments have wrong dimension.");
  // The trace is unchanged by cyclic rotation, so tr(A B C) = tr(B C A). This needs one full
  // matrix product, and the symmetric B enters just in the final sum.
  Matrix<Real> tmp(B.NumRows(), B.NumRows());
  tmp.AddMatMat(1.0, C, transC, A, transA, 0.0);  // tmp = C * A.
  return TraceSpMat(B, tmp);
}

template <typename Real>
Real TraceMatSpMatSp(const MatrixBase<Real> &A, MatrixTransposeType transA,
                     const SpMatrix<Real> &B, const MatrixBase<Real> &C,
                     MatrixTransposeType transC, const SpMatrix<Real> &D) {
  MatrixIndexT a_rows = (transA == kTrans ? A.NumCols() : A.NumRows()),
               a_cols = (transA == kTrans ? A.NumRows() : A.NumCols()),
               c_rows = (transC == kTrans ? C.NumCols() : C.NumRows()),
               c_cols = (transC == kTrans ? C.NumRows() : C.NumCols());
  KALDI_ASSERT(a_cols == B.NumRows() && c_rows == B.NumRows() &&
               c_cols == D.NumRows() && a_rows == D.NumRows() &&
               "TraceMatSpMatSp: arguments have mismatched dimension.");
  // The product is split as (A B)(C D), and TraceMatMat sums over the two halves, so the four-way
  // product itself is not formed.
  Matrix<Real> tmpAB(transA == kTrans ? A.NumCols() : A.NumRows(), B.NumCols());
  tmpAB.AddMatSp(1.0, A, transA, B, 0.0);
  Matrix<Real> tmpCD(transC == kTrans ? C.NumCols() : C.NumRows(), D.NumCols());
  tmpCD.AddMatSp(1.0, C, transC, D, 0.0);
  return TraceMatMat(tmpAB, tmpCD, kNoTrans);
}

template <typename Real>
Real VecSpVec(const VectorBase<Real> &v1, const SpMatrix<Real> &M,
              const VectorBase<Real> &v2) {
  MatrixIndexT D = M.NumRows();
  KALDI_ASSERT(v1.Dim() == D && v1.Dim() == v2.Dim());
  Vector<Real> tmp_vec(D);
  // M is symmetric, so M v1 dotted with v2 gives v1^T M v2 with no transpose to handle.
  tmp_vec.AddSpVec(1.0, M, v1, 0.0);
  return VecVec(tmp_vec, v2);
}

// The solvers rely on these limits: K caps the condition number left after flooring, and eps is
// the absolute lower limit for eigenvalues.
void SolverOptions::Check() const { KALDI_ASSERT(K > 10 && eps < 1.0e-10); }

// The member definitions are in this file, so these two lines provide the class to other
// translation units. Member templates are not covered by them and are instantiated separately
// below.
template class SpMatrix<float>;
template class SpMatrix<double>;

// AddVec2, AddDiagVec and TraceSpSp may mix precisions, so all four pairings of float and double
// are listed.
#define KALDI_SP_CROSS(R, O)                                                \
  template void SpMatrix<R>::AddVec2<O>(const R, const VectorBase<O> &);    \
  template void SpMatrix<R>::AddDiagVec<O>(const R, const VectorBase<O> &); \
  template R TraceSpSp<R, O>(const SpMatrix<R> &, const SpMatrix<O> &);
KALDI_SP_CROSS(float, float)
KALDI_SP_CROSS(float, double)
KALDI_SP_CROSS(double, float)
KALDI_SP_CROSS(double, double)
#undef KALDI_SP_CROSS

#define KALDI_SP_FUNCS(R)                                                \
  template R TraceSpSpLower(const SpMatrix<R> &, const SpMatrix<R> &);   \
  template R TraceSpMat(const SpMatrix<R> &, const MatrixBase<R> &);     \
  template R TraceMatSpMat(const MatrixBase<R> &, MatrixTransposeType,   \
                           const SpMatrix<R> &, const MatrixBase<R> &,   \
                           MatrixTransposeType);                         \
  template R TraceMatSpMatSp(const MatrixBase<R> &, MatrixTransposeType, \
                             const SpMatrix<R> &, const MatrixBase<R> &, \
                             MatrixTransposeType, const SpMatrix<R> &);  \
  template R VecSpVec(const VectorBase<R> &, const SpMatrix<R> &,        \
                      const VectorBase<R> &);
KALDI_SP_FUNCS(float)
KALDI_SP_FUNCS(double)
#undef KALDI_SP_FUNCS

}  // namespace kaldi
