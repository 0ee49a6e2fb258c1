// Packed lower-triangular storage shared by the symmetric (SpMatrix) and
// triangular (TpMatrix) matrices: element (r, c), c <= r, is at
// r(r+1)/2 + c.
#ifndef KALDI_MATRIX_PACKED_MATRIX_H_
#define KALDI_MATRIX_PACKED_MATRIX_H_

#include <algorithm>

#include "matrix/kaldi-vector.h"
#include "matrix/matrix-common.h"

namespace kaldi {

template <typename Real>
std::ostream &operator<<(std::ostream &out, const PackedMatrix<Real> &M);

template <typename Real>
class PackedMatrix {
  friend class CuPackedMatrix<Real>;

 public:
  PackedMatrix() : data_(NULL), num_rows_(0) {}
  explicit PackedMatrix(MatrixIndexT r, MatrixResizeType resize_type = kSetZero)
      : data_(NULL), num_rows_(0) {
    Resize(r, resize_type);
  }
  explicit PackedMatrix(const PackedMatrix<Real> &orig)
      : data_(NULL), num_rows_(0) {
    Resize(orig.num_rows_, kUndefined);
    CopyFromPacked(orig);
  }
  template <typename OtherReal>
  explicit PackedMatrix(const PackedMatrix<OtherReal> &orig)
      : data_(NULL), num_rows_(0) {
    Resize(orig.NumRows(), kUndefined);
    CopyFromPacked(orig);
  }

  void SetZero();
  void SetUnit();
  void SetRandn();
  Real Trace() const;

  PackedMatrix<Real> &operator=(const PackedMatrix<Real> &other) {
    Resize(other.NumRows(), kUndefined);
    CopyFromPacked(other);
    return *this;
  }
  ~PackedMatrix() { Destroy(); }

  // kCopyData keeps the leading block and zeroes the rest.
  void Resize(MatrixIndexT nRows, MatrixResizeType resize_type = kSetZero);
  void AddToDiag(const Real r);
  void ScaleDiag(const Real alpha);
  void SetDiag(const Real alpha);

  template <typename OtherReal>
  void CopyFromPacked(const PackedMatrix<OtherReal> &orig);
  // orig has NumRows()(NumRows()+1)/2 elements.
  template <typename OtherReal>
  void CopyFromVec(const SubVector<OtherReal> &orig);

  Real *Data() { return data_; }
  const Real *Data() const { return data_; }
  inline MatrixIndexT NumRows() const { return num_rows_; }
  inline MatrixIndexT NumCols() const { return num_rows_; }
  size_t SizeInBytes() const {
    size_t nr = static_cast<size_t>(num_rows_);
    return ((nr * (nr + 1)) / 2) * sizeof(Real);
  }

  // Lower triangle only (c <= r).
  Real operator()(MatrixIndexT r, MatrixIndexT c) const {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(r) <
                     static_cast<UnsignedMatrixIndexT>(num_rows_) &&
                 static_cast<UnsignedMatrixIndexT>(c) <
                     static_cast<UnsignedMatrixIndexT>(num_rows_) &&
                 c <= r);
    return *(data_ + (static_cast<size_t>(r) * (r + 1)) / 2 + c);
  }
  Real &operator()(MatrixIndexT r, MatrixIndexT c) {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(r) <
                     static_cast<UnsignedMatrixIndexT>(num_rows_) &&
                 static_cast<UnsignedMatrixIndexT>(c) <
                     static_cast<UnsignedMatrixIndexT>(num_rows_) &&
                 c <= r);
    return *(data_ + (static_cast<size_t>(r) * (r + 1)) / 2 + c);
  }

  // Over the packed elements (the lower triangle).
  Real Max() const {
    KALDI_ASSERT(num_rows_ > 0);
    return *(std::max_element(data_, data_ + SizeInBytes() / sizeof(Real)));
  }
  Real Min() const {
    KALDI_ASSERT(num_rows_ > 0);
    return *(std::min_element(data_, data_ + SizeInBytes() / sizeof(Real)));
  }

  void Scale(Real c);

  friend std::ostream &operator<< <>(std::ostream &out,
                                     const PackedMatrix<Real> &m);
  // Binary: "FP"/"DP" token, int32 size, the packed data (the other
  // precision is read through a temporary).  Text: "[", rows of the lower
  // triangle, "]".
  void Read(std::istream &in, bool binary, bool add = false);
  void Write(std::ostream &out, bool binary) const;

  void Destroy();
  void Swap(PackedMatrix<Real> *other);
  // Exchanges contents with a square matrix: *this takes its lower triangle,
  // and *other becomes the full matrix of the old lower triangle (upper part
  // zero).
  void Swap(Matrix<Real> *other);

 protected:
  void AddPacked(const Real alpha, const PackedMatrix<Real> &M);
  Real *data_;
  MatrixIndexT num_rows_;

 private:
  void Init(MatrixIndexT dim);
};

template <typename Real>
std::ostream &operator<<(std::ostream &os, const PackedMatrix<Real> &M) {
  M.Write(os, false);
  return os;
}

template <typename Real>
std::istream &operator>>(std::istream &is, PackedMatrix<Real> &M) {
  M.Read(is, false);
  return is;
}

}  // namespace kaldi

#endif  // KALDI_MATRIX_PACKED_MATRIX_H_
