// CuTpMatrix: the GPU library's lower-triangular packed matrix (host
// TpMatrix).
#ifndef KALDI_CUDAMATRIX_CU_TP_MATRIX_H_
#define KALDI_CUDAMATRIX_CU_TP_MATRIX_H_

#include "cudamatrix/cu-common.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-packed-matrix.h"
#include "matrix/matrix-common.h"
#include "matrix/tp-matrix.h"

namespace kaldi {

// Keeps a lower triangle in a host packed matrix that the base class reaches through mat_. The
// constructors defined here pass kTpHost to the base, and Mat() relies on that choice when it
// casts the host object to TpMatrix. Copying from another triangular matrix goes through the
// base's CopyFromPacked, preceded by a Resize where the object's own size has still to be set.
template <typename Real>
class CuTpMatrix : public CuPackedMatrix<Real> {
  friend class CuMatrixBase<float>;
  friend class CuMatrixBase<double>;
  friend class CuVectorBase<Real>;
  friend class CuSubMatrix<Real>;
  friend class CuRand<Real>;
  friend class CuTpMatrix<float>;
  friend class CuTpMatrix<double>;

 public:
  CuTpMatrix() : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kTpHost) {}
  explicit CuTpMatrix(MatrixIndexT r, MatrixResizeType resize_type = kSetZero)
      : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kTpHost) {
    this->Resize(r, resize_type);
  }
  explicit CuTpMatrix(const TpMatrix<Real> &orig)
      : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kTpHost) {
    // kUndefined skips the zero fill, since CopyFromPacked then writes the whole triangle.
    this->Resize(orig.NumRows(), kUndefined);
    this->CopyFromPacked(orig);
  }
  CuTpMatrix(const CuTpMatrix<Real> &orig)
      : CuPackedMatrix<Real>(CuPackedMatrix<Real>::kTpHost) {
    this->Resize(orig.NumRows(), kUndefined);
    this->CopyFromPacked(orig);
  }
  // The lower triangle of op(orig).
  explicit CuTpMatrix(const CuMatrixBase<Real> &orig,
                      MatrixTransposeType trans = kNoTrans);

  ~CuTpMatrix() {}

  // The lower triangle of op(M); the rest of M is ignored.
  void CopyFromMat(const CuMatrixBase<Real> &M,
                   MatrixTransposeType Trans = kNoTrans);

  // Unlike operator=, this does not resize, so the caller sets the size beforehand.
  void CopyFromTp(const CuTpMatrix<Real> &other) {
    CuPackedMatrix<Real>::CopyFromPacked(other);
  }
  void CopyFromTp(const TpMatrix<Real> &other) {
    CuPackedMatrix<Real>::CopyFromPacked(other);
  }

  // *this = L with L L^T = Orig.
  void Cholesky(const CuSpMatrix<Real> &Orig);
  void Invert();

  CuTpMatrix<Real> &operator=(const CuTpMatrix<Real> &in) {
    // On self-assignment, Resize with kUndefined would not promise to keep the old elements, so
    // the copy would have no sure source.
    if (&in == this) return *this;
    this->Resize(in.NumRows(), kUndefined);
    this->CopyFromPacked(in);
    return *this;
  }

  // The host triangular matrix.
  inline const TpMatrix<Real> &Mat() const {
    // The cast is unchecked: mat_ must point to a TpMatrix, never to another kind of packed
    // matrix.
    return static_cast<const TpMatrix<Real> &>(*this->mat_);
  }
  inline TpMatrix<Real> &Mat() {
    return static_cast<TpMatrix<Real> &>(*this->mat_);
  }
};

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_TP_MATRIX_H_
