// Dense vectors: VectorBase (an interface over storage it does not own),
// Vector (owns aligned storage) and SubVector (a view into other storage).
#ifndef KALDI_MATRIX_KALDI_VECTOR_H_
#define KALDI_MATRIX_KALDI_VECTOR_H_

#include <cstdint>
#include <istream>
#include <ostream>

#include "base/kaldi-common.h"
#include "matrix/matrix-common.h"

namespace kaldi {

// Operations on a vector whose storage is owned elsewhere (by a Vector or a
// matrix).  All dimension preconditions are checked and raise
// KaldiFatalError.
template <typename Real>
class VectorBase {
 public:
  void SetZero();
  // True if every |element| <= cutoff.
  bool IsZero(Real cutoff = 1.0e-06) const;
  void Set(Real f);
  // Standard normal values from the toolkit's random generator.
  void SetRandn();
  // Uniform values on (0, 1).
  void SetRandUniform();
  // Draws an index with probability proportional to the (nonnegative)
  // elements.
  MatrixIndexT RandCategorical() const;

  inline MatrixIndexT Dim() const { return dim_; }
  inline MatrixIndexT SizeInBytes() const { return (dim_ * sizeof(Real)); }
  inline Real *Data() { return data_; }
  inline const Real *Data() const { return data_; }

  inline Real operator()(MatrixIndexT i) const {
    KALDI_PARANOID_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                          static_cast<UnsignedMatrixIndexT>(dim_));
    return *(data_ + i);
  }
  inline Real &operator()(MatrixIndexT i) {
    KALDI_PARANOID_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                          static_cast<UnsignedMatrixIndexT>(dim_));
    return *(data_ + i);
  }

  // Elements [o, o + l) as a view.
  SubVector<Real> Range(const MatrixIndexT o, const MatrixIndexT l) {
    return SubVector<Real>(*this, o, l);
  }
  const SubVector<Real> Range(const MatrixIndexT o,
                              const MatrixIndexT l) const {
    return SubVector<Real>(*this, o, l);
  }

  // Copies v (same dimension required).
  void CopyFromVec(const VectorBase<Real> &v);
  // Copies the packed data of M (dimension must be n(n+1)/2).
  template <typename OtherReal>
  void CopyFromPacked(const PackedMatrix<OtherReal> &M);
  template <typename OtherReal>
  void CopyFromVec(const VectorBase<OtherReal> &v);
  // Defined with the GPU vector classes.
  template <typename OtherReal>
  void CopyFromVec(const CuVectorBase<OtherReal> &v);

  // *this = max(v, floor_val) elementwise; optionally counts floored values.
  void Floor(const VectorBase<Real> &v, Real floor_val,
             MatrixIndexT *floored_count = nullptr);
  void Ceiling(const VectorBase<Real> &v, Real ceil_val,
               MatrixIndexT *ceiled_count = nullptr);
  void Pow(const VectorBase<Real> &v, Real power);
  void ApplyLog();
  void ApplyLogAndCopy(const VectorBase<Real> &v);
  void ApplyExp();
  void ApplyAbs();
  inline void ApplyFloor(Real floor_val,
                         MatrixIndexT *floored_count = nullptr) {
    this->Floor(*this, floor_val, floored_count);
  }
  inline void ApplyCeiling(Real ceil_val,
                           MatrixIndexT *ceiled_count = nullptr) {
    this->Ceiling(*this, ceil_val, ceiled_count);
  }
  // Floors elementwise by floor_vec; returns how many were floored.
  MatrixIndexT ApplyFloor(const VectorBase<Real> &floor_vec);
  // Softmax in place; returns the log of the normalizer.
  Real ApplySoftMax();
  // Log-softmax in place; returns the log of the normalizer.
  Real ApplyLogSoftMax();
  void Tanh(const VectorBase<Real> &src);
  void Sigmoid(const VectorBase<Real> &src);
  inline void ApplyPow(Real power) { this->Pow(*this, power); }
  // |x|^power, keeping the sign of x if include_sign.
  void ApplyPowAbs(Real power, bool include_sign = false);
  // The p-norm (p >= 0; p = infinity gives the max-abs norm).
  Real Norm(Real p) const;
  // ||this - other|| <= tol * ||this||.
  bool ApproxEqual(const VectorBase<Real> &other, float tol = 0.01) const;
  void InvertElements();

  // *this += alpha * v.
  template <typename OtherReal>
  void AddVec(const Real alpha, const VectorBase<OtherReal> &v);
  // *this += alpha * v .^ 2.
  void AddVec2(const Real alpha, const VectorBase<Real> &v);
  template <typename OtherReal>
  void AddVec2(const Real alpha, const VectorBase<OtherReal> &v);
  // *this = alpha * op(M) v + beta * *this.
  void AddMatVec(const Real alpha, const MatrixBase<Real> &M,
                 const MatrixTransposeType trans, const VectorBase<Real> &v,
                 const Real beta);
  // As AddMatVec, faster when v is sparse.
  void AddMatSvec(const Real alpha, const MatrixBase<Real> &M,
                  const MatrixTransposeType trans, const VectorBase<Real> &v,
                  const Real beta);
  // *this = alpha * M v + beta * *this.
  void AddSpVec(const Real alpha, const SpMatrix<Real> &M,
                const VectorBase<Real> &v, const Real beta);
  // *this = alpha * op(M) v + beta * *this.
  void AddTpVec(const Real alpha, const TpMatrix<Real> &M,
                const MatrixTransposeType trans, const VectorBase<Real> &v,
                const Real beta);
  void ReplaceValue(Real orig, Real changed);
  void MulElements(const VectorBase<Real> &v);
  template <typename OtherReal>
  void MulElements(const VectorBase<OtherReal> &v);
  void DivElements(const VectorBase<Real> &v);
  template <typename OtherReal>
  void DivElements(const VectorBase<OtherReal> &v);
  void Add(Real c);
  // *this = alpha * v .* r + beta * *this.
  void AddVecVec(Real alpha, const VectorBase<Real> &v,
                 const VectorBase<Real> &r, Real beta);
  // *this = alpha * v ./ r + beta * *this.
  void AddVecDivVec(Real alpha, const VectorBase<Real> &v,
                    const VectorBase<Real> &r, Real beta);
  void Scale(Real alpha);
  // *this = op(M) * *this.
  void MulTp(const TpMatrix<Real> &M, const MatrixTransposeType trans);
  // Solves op(M) x = *this for x, in place.
  void Solve(const TpMatrix<Real> &M, const MatrixTransposeType trans);

  // Concatenates the rows of M (Dim() == rows * cols).
  void CopyRowsFromMat(const MatrixBase<Real> &M);
  template <typename OtherReal>
  void CopyRowsFromMat(const MatrixBase<OtherReal> &M);
  // Defined with the GPU matrix classes.
  void CopyRowsFromMat(const CuMatrixBase<Real> &M);
  // Concatenates the columns of M.
  void CopyColsFromMat(const MatrixBase<Real> &M);
  void CopyRowFromMat(const MatrixBase<Real> &M, MatrixIndexT row);
  template <typename OtherReal>
  void CopyRowFromMat(const MatrixBase<OtherReal> &M, MatrixIndexT row);
  template <typename OtherReal>
  void CopyRowFromSp(const SpMatrix<OtherReal> &S, MatrixIndexT row);
  template <typename OtherReal>
  void CopyColFromMat(const MatrixBase<OtherReal> &M, MatrixIndexT col);
  void CopyDiagFromMat(const MatrixBase<Real> &M);
  void CopyDiagFromPacked(const PackedMatrix<Real> &M);
  inline void CopyDiagFromSp(const SpMatrix<Real> &M);
  inline void CopyDiagFromTp(const TpMatrix<Real> &M);

  Real Max() const;
  Real Max(MatrixIndexT *index) const;
  Real Min() const;
  Real Min(MatrixIndexT *index) const;
  Real Sum() const;
  // Sum of logs of the elements (computed without overflow).
  Real SumLog() const;
  // *this = alpha * (sum of the rows of M) + beta * *this.
  void AddRowSumMat(Real alpha, const MatrixBase<Real> &M, Real beta = 1.0);
  // *this = alpha * (sum of the columns of M) + beta * *this.
  void AddColSumMat(Real alpha, const MatrixBase<Real> &M, Real beta = 1.0);
  // *this = alpha * diag(M M^T) (or diag(M^T M) if trans) + beta * *this.
  void AddDiagMat2(Real alpha, const MatrixBase<Real> &M,
                   MatrixTransposeType trans = kNoTrans, Real beta = 1.0);
  // *this = alpha * diag(op(M) op(N)) + beta * *this.
  void AddDiagMatMat(Real alpha, const MatrixBase<Real> &M,
                     MatrixTransposeType transM, const MatrixBase<Real> &N,
                     MatrixTransposeType transN, Real beta = 1.0);
  // log(sum(exp(x))); with prune > 0, terms below max - prune are ignored.
  Real LogSumExp(Real prune = -1.0) const;

  // Reads into this fixed-size vector (size must match, or add to it).
  void Read(std::istream &in, bool binary, bool add = false);
  void Write(std::ostream &Out, bool binary) const;

  friend class VectorBase<double>;
  friend class VectorBase<float>;
  friend class CuVectorBase<Real>;
  friend class CuVector<Real>;

 protected:
  ~VectorBase() {}
  explicit VectorBase() : data_(NULL), dim_(0) {
    KALDI_ASSERT_IS_FLOATING_TYPE(Real);
  }
  // Copies sz elements from Data.
  void CopyFromPtr(const Real *Data, MatrixIndexT sz);

  Real *data_;
  MatrixIndexT dim_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(VectorBase);
};

// A vector that owns its (16-byte aligned) storage.
template <typename Real>
class Vector : public VectorBase<Real> {
 public:
  Vector() : VectorBase<Real>() {}
  explicit Vector(const MatrixIndexT s, MatrixResizeType resize_type = kSetZero)
      : VectorBase<Real>() {
    Resize(s, resize_type);
  }
  // Defined with the GPU vector classes.
  template <typename OtherReal>
  explicit Vector(const CuVectorBase<OtherReal> &cu);
  Vector(const Vector<Real> &v) : VectorBase<Real>() {
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
  }
  explicit Vector(const VectorBase<Real> &v) : VectorBase<Real>() {
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
  }
  template <typename OtherReal>
  explicit Vector(const VectorBase<OtherReal> &v) : VectorBase<Real>() {
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
  }

  void Swap(Vector<Real> *other);
  ~Vector() { Destroy(); }

  // Reads, resizing as needed (or adds, see VectorBase::Read).
  void Read(std::istream &in, bool binary, bool add = false);
  // kCopyData keeps the common prefix and zeroes the rest.
  void Resize(MatrixIndexT length, MatrixResizeType resize_type = kSetZero);
  void RemoveElement(MatrixIndexT i);

  Vector<Real> &operator=(const Vector<Real> &other) {
    Resize(other.Dim(), kUndefined);
    this->CopyFromVec(other);
    return *this;
  }
  Vector<Real> &operator=(const VectorBase<Real> &other) {
    Resize(other.Dim(), kUndefined);
    this->CopyFromVec(other);
    return *this;
  }

 private:
  void Init(const MatrixIndexT dim);
  void Destroy();
};

// A view of a range of a vector, a matrix row, packed storage or raw memory.
// It owns nothing; the viewed storage must outlive it.
template <typename Real>
class SubVector : public VectorBase<Real> {
 public:
  SubVector(const VectorBase<Real> &t, const MatrixIndexT origin,
            const MatrixIndexT length)
      : VectorBase<Real>() {
    KALDI_ASSERT(origin >= 0 && length >= 0 &&
                 static_cast<UnsignedMatrixIndexT>(origin) +
                         static_cast<UnsignedMatrixIndexT>(length) <=
                     static_cast<UnsignedMatrixIndexT>(t.Dim()));
    this->data_ = const_cast<Real *>(t.Data() + origin);
    this->dim_ = length;
  }
  // The packed elements of M, n(n+1)/2 of them.
  SubVector(const PackedMatrix<Real> &M) {
    int64_t n = M.NumRows(), size = (n * (n + 1)) / 2;
    KALDI_ASSERT(size <= 2147483647 &&
                 "packed matrix too large to view as a vector");
    this->data_ = const_cast<Real *>(M.Data());
    this->dim_ = static_cast<MatrixIndexT>(size);
  }
  SubVector(const SubVector &other) : VectorBase<Real>() {
    this->data_ = other.data_;
    this->dim_ = other.dim_;
  }
  SubVector(const Real *data, MatrixIndexT length) : VectorBase<Real>() {
    KALDI_ASSERT(length >= 0);
    this->data_ = const_cast<Real *>(data);
    this->dim_ = length;
  }
  // Row `row` of matrix.
  SubVector(const MatrixBase<Real> &matrix, MatrixIndexT row) {
    this->data_ = const_cast<Real *>(matrix.RowData(row));
    this->dim_ = matrix.NumCols();
  }
  ~SubVector() {}

 private:
  SubVector &operator=(const SubVector &other);
};

template <typename Real>
std::ostream &operator<<(std::ostream &out, const VectorBase<Real> &v);
template <typename Real>
std::istream &operator>>(std::istream &in, VectorBase<Real> &v);
template <typename Real>
std::istream &operator>>(std::istream &in, Vector<Real> &v);

template <typename Real>
bool ApproxEqual(const VectorBase<Real> &a, const VectorBase<Real> &b,
                 Real tol = 0.01) {
  return a.ApproxEqual(b, tol);
}

template <typename Real>
inline void AssertEqual(VectorBase<Real> &a, VectorBase<Real> &b,
                        float tol = 0.01) {
  KALDI_ASSERT(a.ApproxEqual(b, tol));
}

// Dot product.
template <typename Real>
Real VecVec(const VectorBase<Real> &v1, const VectorBase<Real> &v2);
template <typename Real, typename OtherReal>
Real VecVec(const VectorBase<Real> &v1, const VectorBase<OtherReal> &v2);
// v1^T M v2.
template <typename Real>
Real VecMatVec(const VectorBase<Real> &v1, const MatrixBase<Real> &M,
               const VectorBase<Real> &v2);

template <typename Real>
std::ostream &operator<<(std::ostream &os, const VectorBase<Real> &rv) {
  rv.Write(os, false);
  return os;
}
template <typename Real>
std::istream &operator>>(std::istream &is, VectorBase<Real> &rv) {
  rv.Read(is, false);
  return is;
}
template <typename Real>
std::istream &operator>>(std::istream &is, Vector<Real> &rv) {
  rv.Read(is, false);
  return is;
}

template <typename Real>
inline void VectorBase<Real>::CopyDiagFromSp(const SpMatrix<Real> &M) {
  CopyDiagFromPacked(M);
}
template <typename Real>
inline void VectorBase<Real>::CopyDiagFromTp(const TpMatrix<Real> &M) {
  CopyDiagFromPacked(M);
}

}  // namespace kaldi

#endif  // KALDI_MATRIX_KALDI_VECTOR_H_
