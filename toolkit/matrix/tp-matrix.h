// Lower-triangular matrices in packed storage.
#ifndef KALDI_MATRIX_TP_MATRIX_H_
#define KALDI_MATRIX_TP_MATRIX_H_

#include "matrix/packed-matrix.h"

namespace kaldi {

// Keeps a lower triangle, diagonal included, in the packed array of the base class, which also
// does the copying, adding and resizing. Element access computes the packed position and depends
// on constness: a const matrix reads zero above the diagonal, while a non-const one fails an
// assertion there, even for a plain read. The size must be set by a constructor or Resize before
// Cholesky or CopyFromMat, since neither resizes.
template <typename Real>
class TpMatrix : public PackedMatrix<Real> {
  friend class CuTpMatrix<float>;
  friend class CuTpMatrix<double>;

 public:
  TpMatrix() : PackedMatrix<Real>() {}
  explicit TpMatrix(MatrixIndexT r, MatrixResizeType resize_type = kSetZero)
      : PackedMatrix<Real>(r, resize_type) {}
  TpMatrix(const TpMatrix<Real> &orig) : PackedMatrix<Real>(orig) {}
  // Defined with the GPU matrix classes.
  explicit TpMatrix(const CuTpMatrix<Real> &cu);
  template <typename OtherReal>
  explicit TpMatrix(const TpMatrix<OtherReal> &orig)
      : PackedMatrix<Real>(orig) {}

  // Reads the upper triangle as zero.
  Real operator()(MatrixIndexT r, MatrixIndexT c) const {
    // As unsigned, a negative c becomes huge, so it lands here and fails the assertion. Checking c
    // alone is enough, because r is smaller than c.
    if (static_cast<UnsignedMatrixIndexT>(c) >
        static_cast<UnsignedMatrixIndexT>(r)) {
      KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(c) <
                   static_cast<UnsignedMatrixIndexT>(this->num_rows_));
      return 0;
    }
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(r) <
                 static_cast<UnsignedMatrixIndexT>(this->num_rows_));
    // Rows 0 to r - 1 hold r(r+1)/2 elements, so (2, 1) is at 3 + 1 = 4. The product is formed in
    // size_t to keep a large r from overflowing the index type.
    return *(this->data_ + (static_cast<size_t>(r) * (r + 1)) / 2 + c);
  }
  Real &operator()(MatrixIndexT r, MatrixIndexT c) {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(r) <
                 static_cast<UnsignedMatrixIndexT>(this->num_rows_));
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(c) <=
                     static_cast<UnsignedMatrixIndexT>(r) &&
                 "you cannot access the upper triangle of TpMatrix using "
                 "a non-const matrix object.");
    return *(this->data_ + (static_cast<size_t>(r) * (r + 1)) / 2 + c);
  }

  // *this = L with L L^T = orig (orig positive definite).
  void Cholesky(const SpMatrix<Real> &orig);
  void Invert();
  // Inverts a double-precision copy and converts the result back, so only the final copy rounds to
  // Real.
  void InvertDouble() {
    TpMatrix<double> dmat(*this);
    dmat.Invert();
    (*this).CopyFromTp(dmat);
  }
  // Exchanges the data pointers and row counts without copying elements, so the two sizes may
  // differ.
  void Swap(TpMatrix<Real> *other);
  // Product of the diagonal.
  Real Determinant();
  // The lower triangle of M (or of M^T); the rest of M is ignored.
  void CopyFromMat(const MatrixBase<Real> &M,
                   MatrixTransposeType Trans = kNoTrans);
  // Defined with the GPU matrix classes.
  void CopyFromMat(const CuTpMatrix<Real> &other);
  void CopyFromTp(const TpMatrix<Real> &other) {
    PackedMatrix<Real>::CopyFromPacked(other);
  }
  template <typename OtherReal>
  void CopyFromTp(const TpMatrix<OtherReal> &other) {
    PackedMatrix<Real>::CopyFromPacked(other);
  }
  void AddTp(const Real alpha, const TpMatrix<Real> &M) {
    this->AddPacked(alpha, M);
  }
  TpMatrix<Real> &operator=(const TpMatrix<Real> &other) {
    PackedMatrix<Real>::operator=(other);
    return *this;
  }
  using PackedMatrix<Real>::Scale;
  void Resize(MatrixIndexT nRows, MatrixResizeType resize_type = kSetZero) {
    PackedMatrix<Real>::Resize(nRows, resize_type);
  }
};

}  // namespace kaldi

#endif  // KALDI_MATRIX_TP_MATRIX_H_
