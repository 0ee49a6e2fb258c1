// CuSpMatrix: the GPU library's symmetric packed matrix (host SpMatrix).
#ifndef KALDI_CUDAMATRIX_CU_SP_MATRIX_H_
#define KALDI_CUDAMATRIX_CU_SP_MATRIX_H_

#include <cmath>

#include "cudamatrix/cu-common.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-packed-matrix.h"
#include "matrix/matrix-common.h"
#include "matrix/sp-matrix.h"

namespace kaldi {

// tr(A B).
template <typename Real, typename OtherReal>
Real TraceSpSp(const CuSpMatrix<Real> &A, const CuSpMatrix<OtherReal> &B);

// Every constructor passes kSpHost to the base, so mat_ holds an SpMatrix. The casts in Mat()
// depend on this, and a new constructor must do the same.
template <typename Real>
class CuSpMatrix : public CuPackedMatrix<Real> {
  friend class CuMatrixBase<Real>;
  friend class CuVectorBase<Real>;
  friend class CuTpMatrix<Real>;
  friend class CuSubMatrix<Real>;
  friend class CuRand<Real>;

 public:
  CuSpMatrix() : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kSpHost) {}
  explicit CuSpMatrix(MatrixIndexT r, MatrixResizeType resize_type = kSetZero)
      : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kSpHost) {
    this->Resize(r, resize_type);
  }
  explicit CuSpMatrix(const SpMatrix<Real> &orig)
      : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kSpHost) {
    this->Resize(orig.NumRows(), kUndefined);
    this->CopyFromPacked(orig);
  }
  // Starts from the base's kind constructor rather than its copy constructor, which would allocate
  // a plain PackedMatrix and make the cast in Mat() invalid.
  CuSpMatrix(const CuSpMatrix<Real> &orig)
      : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kSpHost) {
    this->Resize(orig.NumRows(), kUndefined);
    this->CopyFromPacked(orig);
  }
  // The size is taken from the rows of orig, and CopyFromMat then asserts that orig is square.
  explicit CuSpMatrix(const CuMatrixBase<Real> &orig,
                      SpCopyType copy_type = kTakeLower)
      : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kSpHost) {
    this->Resize(orig.NumRows(), kUndefined);
    CopyFromMat(orig, copy_type);
  }

  CuSpMatrix<Real> &operator=(const CuSpMatrix<Real> &in) {
    // Without this test, self-assignment would resize with kUndefined and could lose the values
    // before they were copied.
    if (&in == this) return *this;
    this->Resize(in.NumRows(), kUndefined);
    this->CopyFromPacked(in);
    return *this;
  }

  ~CuSpMatrix() {}

  inline void Resize(MatrixIndexT nRows,
                     MatrixResizeType resize_type = kSetZero) {
    CuPackedMatrix<Real>::Resize(nRows, resize_type);
  }

  // For a symmetric matrix tr(A A) is the sum of the squares of its elements, with each
  // off-diagonal value counted twice. The rows (1, 2) and (2, 3) give 1 + 4 + 4 + 9 = 18, so the
  // norm is about 4.24.
  Real FrobeniusNorm() const { return std::sqrt(TraceSpSp(*this, *this)); }

  bool IsUnit(Real tol = 0.001) const;

  bool ApproxEqual(const CuSpMatrix<Real> &other, Real tol = 0.001) const;

  // Does not resize: the base asserts that both sizes already agree. Use assignment when the size
  // may differ.
  void CopyFromSp(const CuSpMatrix<Real> &other) {
    CuPackedMatrix<Real>::CopyFromPacked(other);
  }
  void CopyFromSp(const SpMatrix<Real> &other) {
    CuPackedMatrix<Real>::CopyFromPacked(other);
  }

  // From a square matrix; copy_type says which triangle (or the mean).
  void CopyFromMat(const CuMatrixBase<Real> &orig,
                   SpCopyType copy_type = kTakeLower);

  void CopyToSp(SpMatrix<Real> *dst) const {
    CuPackedMatrix<Real>::CopyToPacked(dst);
  }

  // Returns a proxy holding the address of the stored element, so it must not be kept across a
  // Resize or Destroy. Since only one triangle is stored, (r, c) and (c, r) reach the same element
  // and a write through one shows in both.
  inline CuValue<Real> operator()(MatrixIndexT r, MatrixIndexT c) {
    return CuValue<Real>(&Mat()(r, c));
  }
  inline Real operator()(MatrixIndexT r, MatrixIndexT c) const {
    return Mat()(r, c);
  }

  // In-place inverse (positive definite matrices).
  void Invert();

  // *this += alpha * v v^T.
  void AddVec2(const Real alpha, const CuVectorBase<Real> &v);

  // *this = alpha * op(M) op(M)^T + beta * *this.
  void AddMat2(const Real alpha, const CuMatrixBase<Real> &M,
               MatrixTransposeType transM, const Real beta);

  // Gives public access to the protected AddPacked for symmetric operands only. ApproxEqual calls
  // it with alpha = -1 to form a difference.
  void AddSp(const Real alpha, const CuSpMatrix<Real> &Ma) {
    this->AddPacked(alpha, Ma);
  }

  // The host symmetric matrix.
  inline const SpMatrix<Real> &Mat() const {
    // Hides the base's Mat() to give the symmetric type. The static_cast is unchecked and is valid
    // only because the constructors chose kSpHost.
    return static_cast<const SpMatrix<Real> &>(*this->mat_);
  }
  inline SpMatrix<Real> &Mat() {
    return static_cast<SpMatrix<Real> &>(*this->mat_);
  }
};

template <typename Real>
inline bool ApproxEqual(const CuSpMatrix<Real> &A, const CuSpMatrix<Real> &B,
                        Real tol = 0.001) {
  return A.ApproxEqual(B, tol);
}

// The tolerance is relative, as in the member ApproxEqual, which also asserts that the sizes
// agree. A size mismatch therefore fails an assertion instead of comparing as unequal.
template <typename Real>
inline void AssertEqual(const CuSpMatrix<Real> &A, const CuSpMatrix<Real> &B,
                        Real tol = 0.001) {
  KALDI_ASSERT(ApproxEqual(A, B, tol));
}

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_SP_MATRIX_H_
