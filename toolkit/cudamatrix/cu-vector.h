// CuVectorBase, CuVector and CuSubVector: the GPU-library vectors.  Without
// GPU support each one works on a host vector (Vec()) and forwards its
// operations to the CPU vector code.
#ifndef KALDI_CUDAMATRIX_CU_VECTOR_H_
#define KALDI_CUDAMATRIX_CU_VECTOR_H_

#include <iosfwd>

#include "cudamatrix/cu-array.h"
#include "cudamatrix/cu-common.h"
#include "cudamatrix/cu-value.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

template <typename Real>
Real VecVec(const CuVectorBase<Real> &v1, const CuVectorBase<Real> &v2);

template <typename Real, typename OtherReal>
Real VecVec(const CuVectorBase<Real> &v1, const CuVectorBase<OtherReal> &v2);

template <typename Real>
class CuVectorBase {
 public:
  friend class CuVectorBase<float>;
  friend class CuVectorBase<double>;
  friend class CuMatrixBase<Real>;
  friend class CuPackedMatrix<Real>;
  friend class CuSpMatrix<Real>;
  friend class CuTpMatrix<Real>;
  friend class CuRand<Real>;

  MatrixIndexT Dim() const { return vec_->Dim(); }
  inline Real *Data() { return vec_->Data(); }
  inline const Real *Data() const { return vec_->Data(); }

  // Copies src, which must have the same dimension.
  void CopyFromVec(const CuVectorBase<Real> &src);
  template <typename OtherReal>
  void CopyFromVec(const CuVectorBase<OtherReal> &M);
  template <typename OtherReal>
  void CopyFromVec(const VectorBase<OtherReal> &src);
  template <typename OtherReal>
  void CopyToVec(VectorBase<OtherReal> *dst) const;

  // The rows of M concatenated; Dim() must be M.NumRows() * M.NumCols().
  void CopyRowsFromMat(const CuMatrixBase<Real> &M);
  void CopyRowsFromMat(const MatrixBase<Real> &M);

  void SetZero();
  void Set(Real value);
  void Add(Real value);
  void Scale(Real value);

  // *this = alpha * vec + beta * *this.
  void AddVec(Real alpha, const CuVectorBase<Real> &vec, Real beta = 1.0);
  template <typename OtherReal>
  void AddVec(Real alpha, const CuVectorBase<OtherReal> &vec, Real beta = 1.0);

  // *this = alpha * (sum of the rows of mat) + beta * *this.
  void AddRowSumMat(Real alpha, const CuMatrixBase<Real> &mat, Real beta = 1.0);
  // *this = alpha * (sum of the columns of mat) + beta * *this.
  void AddColSumMat(Real alpha, const CuMatrixBase<Real> &mat, Real beta = 1.0);

  // *this = alpha * op(M) v + beta * *this.
  void AddTpVec(const Real alpha, const CuTpMatrix<Real> &M,
                const MatrixTransposeType trans, const CuVectorBase<Real> &v,
                const Real beta);
  // *this = op(M) * *this.
  void MulTp(const CuTpMatrix<Real> &M, const MatrixTransposeType trans);

  bool ApproxEqual(const CuVectorBase<Real> &other, float tol = 0.01) const;

  void InvertElements();

  // Element i = mat(i, elements[i]) (kNoTrans) or mat(elements[i], i).
  void CopyElements(const CuMatrixBase<Real> &mat,
                    const MatrixTransposeType trans,
                    const CuArrayBase<int32> &elements);

  void Floor(const CuVectorBase<Real> &src, Real floor_val,
             MatrixIndexT *floored_count = NULL);
  void Ceiling(const CuVectorBase<Real> &src, Real ceiling_val,
               MatrixIndexT *ceiled_count = NULL);
  void Pow(const CuVectorBase<Real> &src, Real power);
  inline void ApplyFloor(Real floor_val, MatrixIndexT *floored_count = NULL) {
    this->Floor(*this, floor_val, floored_count);
  }
  inline void ApplyCeiling(Real ceiling_val,
                           MatrixIndexT *ceiled_count = NULL) {
    this->Ceiling(*this, ceiling_val, ceiled_count);
  }
  inline void ApplyPow(Real power) { this->Pow(*this, power); }
  void ApplySoftMax();
  void ApplyLogSoftMax();
  void ApplyExp();
  void ApplyLog();
  Real Sum() const;
  void SetRandn();
  void SetRandUniform();

  CuSubVector<Real> Range(const MatrixIndexT o, const MatrixIndexT l) {
    return CuSubVector<Real>(*this, o, l);
  }
  const CuSubVector<Real> Range(const MatrixIndexT o,
                                const MatrixIndexT l) const {
    return CuSubVector<Real>(*this, o, l);
  }

  void CopyColFromMat(const CuMatrixBase<Real> &mat, MatrixIndexT col);
  template <typename OtherReal>
  void CopyColFromMat(const CuMatrixBase<OtherReal> &mat, MatrixIndexT col);

  // *this = alpha * op(M) v + beta * *this.
  void AddMatVec(const Real alpha, const CuMatrixBase<Real> &M,
                 MatrixTransposeType trans, const CuVectorBase<Real> &v,
                 const Real beta);
  // *this = alpha * v .* r + beta * *this.
  void AddVecVec(Real alpha, const CuVectorBase<Real> &v,
                 const CuVectorBase<Real> &r, Real beta);
  // *this = alpha * S v + beta * *this.
  void AddSpVec(const Real alpha, const CuSpMatrix<Real> &S,
                const CuVectorBase<Real> &v, const Real beta);
  // *this = alpha * diag(op(M) op(M)^T) + beta * *this.
  void AddDiagMat2(Real alpha, const CuMatrixBase<Real> &M,
                   MatrixTransposeType trans, Real beta);
  // *this = alpha * diag(op(M) op(N)) + beta * *this.
  void AddDiagMatMat(Real alpha, const CuMatrixBase<Real> &M,
                     MatrixTransposeType transM, const CuMatrixBase<Real> &N,
                     MatrixTransposeType transN, Real beta = 1.0);

  inline CuValue<Real> operator()(MatrixIndexT i) {
    KALDI_PARANOID_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                          static_cast<UnsignedMatrixIndexT>(Dim()));
    return CuValue<Real>(Data() + i);
  }
  inline Real operator()(MatrixIndexT i) const {
    KALDI_PARANOID_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                          static_cast<UnsignedMatrixIndexT>(Dim()));
    return Data()[i];
  }

  // The p-norm, for p = 1 or p = 2.
  Real Norm(Real p);

  void CopyDiagFromPacked(const CuPackedMatrix<Real> &M);
  void CopyDiagFromMat(const CuMatrix<Real> &M);

  Real Max() const;
  Real Min() const;

  // Replaces every element equal to orig by changed.
  void ReplaceValue(Real orig, Real changed);

  void MulElements(const CuVectorBase<Real> &v);
  void DivElements(const CuVectorBase<Real> &v);

  // The host vector the operations work on.
  inline const VectorBase<Real> &Vec() const { return *vec_; }
  inline VectorBase<Real> &Vec() { return *vec_; }

 protected:
  CuVectorBase() : vec_(NULL) {}
  ~CuVectorBase() {}

  // The storage: the owned vector of a CuVector or the view of a
  // CuSubVector.  Set by the derived class.
  VectorBase<Real> *vec_;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(CuVectorBase);
};

// A vector that owns its elements.
template <typename Real>
class CuVector : public CuVectorBase<Real> {
  friend class CuVectorBase<float>;
  friend class CuVectorBase<double>;
  friend class CuMatrixBase<Real>;
  friend class CuPackedMatrix<Real>;
  friend class CuSpMatrix<Real>;
  friend class CuTpMatrix<Real>;

 public:
  CuVector() { this->vec_ = &vec_storage_; }
  CuVector(MatrixIndexT dim, MatrixResizeType t = kSetZero) {
    this->vec_ = &vec_storage_;
    Resize(dim, t);
  }
  CuVector(const CuVectorBase<Real> &v);
  CuVector(const VectorBase<Real> &v);
  explicit CuVector(const CuVector<Real> &v) : CuVectorBase<Real>() {
    this->vec_ = &vec_storage_;
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
  }
  CuVector(CuVector<Real> &&v) noexcept : CuVectorBase<Real>() {
    this->vec_ = &vec_storage_;
    vec_storage_.Swap(&v.vec_storage_);
  }
  template <typename OtherReal>
  explicit CuVector(const CuVectorBase<OtherReal> &v) : CuVectorBase<Real>() {
    this->vec_ = &vec_storage_;
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
  }
  template <typename OtherReal>
  explicit CuVector(const VectorBase<OtherReal> &v) : CuVectorBase<Real>() {
    this->vec_ = &vec_storage_;
    Resize(v.Dim(), kUndefined);
    this->CopyFromVec(v);
  }

  // kSetZero or kUndefined.
  void Resize(MatrixIndexT dim, MatrixResizeType t = kSetZero);

  ~CuVector() {}

  CuVector<Real> &operator=(const CuVectorBase<Real> &other) {
    if (&other == this) return *this;
    Resize(other.Dim(), kUndefined);
    this->CopyFromVec(other);
    return *this;
  }
  CuVector<Real> &operator=(const CuVector<Real> &other) {
    if (&other == this) return *this;
    Resize(other.Dim(), kUndefined);
    this->CopyFromVec(other);
    return *this;
  }
  CuVector<Real> &operator=(const VectorBase<Real> &other) {
    Resize(other.Dim());
    this->CopyFromVec(other);
    return *this;
  }

  void Swap(CuVector<Real> *vec) { vec_storage_.Swap(&vec->vec_storage_); }
  void Swap(Vector<Real> *vec) { vec_storage_.Swap(vec); }

  // The dense vector forms ("FV"/"DV" or text).  As in the toolkit, Write
  // goes through a float vector, so a double vector is written as "FV".
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &is, bool binary) const;

 private:
  void Destroy() { vec_storage_.Resize(0); }
  Vector<Real> vec_storage_;
};

// A view of part of another vector (or of a matrix row).
template <typename Real>
class CuSubVector : public CuVectorBase<Real> {
 public:
  CuSubVector(const CuVectorBase<Real> &t, const MatrixIndexT origin,
              const MatrixIndexT length)
      : CuVectorBase<Real>(), view_(t.Vec(), origin, length) {
    this->vec_ = &view_;
  }
  CuSubVector(const CuSubVector &other)
      : CuVectorBase<Real>(), view_(other.view_) {
    this->vec_ = &view_;
  }
  CuSubVector(const Real *data, MatrixIndexT length)
      : CuVectorBase<Real>(), view_(data, length) {
    this->vec_ = &view_;
  }
  // Row 'row' of matrix.
  CuSubVector(const CuMatrixBase<Real> &matrix, MatrixIndexT row)
      : CuVectorBase<Real>(), view_(matrix.RowData(row), matrix.NumCols()) {
    this->vec_ = &view_;
  }

 private:
  CuSubVector &operator=(const CuSubVector &other);
  SubVector<Real> view_;
};

template <typename Real>
std::ostream &operator<<(std::ostream &out, const CuVectorBase<Real> &vec);

template <typename Real>
bool ApproxEqual(const CuVectorBase<Real> &a, const CuVectorBase<Real> &b,
                 Real tol = 0.01) {
  return a.ApproxEqual(b, tol);
}

template <typename Real>
inline void AssertEqual(const CuVectorBase<Real> &a,
                        const CuVectorBase<Real> &b, Real tol = 0.01) {
  KALDI_ASSERT(a.ApproxEqual(b, tol));
}

template <typename Real>
template <typename OtherReal>
void VectorBase<Real>::CopyFromVec(const CuVectorBase<OtherReal> &cu) {
  cu.CopyToVec(this);
}

template <typename Real>
template <typename OtherReal>
Vector<Real>::Vector(const CuVectorBase<OtherReal> &cu) : VectorBase<Real>() {
  Resize(cu.Dim(), kUndefined);
  cu.CopyToVec(this);
}

// v1^T M v2.
template <typename Real>
Real VecMatVec(const CuVectorBase<Real> &v1, const CuMatrixBase<Real> &M,
               const CuVectorBase<Real> &v2);

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_VECTOR_H_
