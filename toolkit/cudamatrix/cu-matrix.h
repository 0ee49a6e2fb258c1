// CuMatrixBase, CuMatrix and CuSubMatrix: the GPU-library matrices.  Without
// GPU support each one works on a host matrix (Mat()) and forwards its
// operations to the CPU matrix code; the GPU-specific operations are
// computed here on the CPU.
#ifndef KALDI_CUDAMATRIX_CU_MATRIX_H_
#define KALDI_CUDAMATRIX_CU_MATRIX_H_

#include <cmath>
#include <iosfwd>
#include <type_traits>
#include <vector>

#include "cudamatrix/cu-array.h"
#include "cudamatrix/cu-common.h"
#include "cudamatrix/cu-matrixdim.h"
#include "cudamatrix/cu-value.h"
#include "cudamatrix/cu-vector.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-common.h"

namespace kaldi {

template <typename Real>
Real TraceMatMat(const CuMatrixBase<Real> &A, const CuMatrixBase<Real> &B,
                 MatrixTransposeType trans = kNoTrans);

// C[i] = alpha * op(A[i]) op(B[i]) + beta * C[i] for every i; all A[i] (and
// all B[i], all C[i]) have the same dimensions and stride.
template <typename Real>
void AddMatMatBatched(const Real alpha, std::vector<CuSubMatrix<Real> *> &C,
                      const std::vector<CuSubMatrix<Real> *> &A,
                      MatrixTransposeType transA,
                      const std::vector<CuSubMatrix<Real> *> &B,
                      MatrixTransposeType transB, const Real beta);

template <typename Real>
class CuMatrixBase {
 public:
  friend class CuMatrixBase<float>;
  friend class CuMatrixBase<double>;
  friend class CuVectorBase<float>;
  friend class CuVectorBase<double>;
  friend class VectorBase<Real>;
  friend class CuSpMatrix<Real>;
  friend class CuTpMatrix<float>;
  friend class CuTpMatrix<double>;
  friend class CuVectorBase<Real>;
  friend class CuSubMatrix<Real>;
  friend class CuRand<Real>;
  friend class CuSubVector<Real>;
  friend class CuBlockMatrix<Real>;
  friend class CuSparseMatrix<float>;
  friend class CuSparseMatrix<double>;

  // (*this)(r, c) = src(r, indexes[c]), or 0 where indexes[c] < 0.
  void CopyCols(const CuMatrixBase<Real> &src,
                const CuArrayBase<MatrixIndexT> &indexes);
  // (*this)(r, c) += src(r, indices[c]) where indices[c] >= 0.
  void AddCols(const CuMatrixBase<Real> &src,
               const CuArrayBase<MatrixIndexT> &indices);
  // Row r = src.Row(indexes[r]), or 0 where indexes[r] < 0.
  void CopyRows(const CuMatrixBase<Real> &src,
                const CuArrayBase<MatrixIndexT> &indexes);
  // Row r = the NumCols() values at src[r] (0 if src[r] is NULL).
  void CopyRows(const CuArrayBase<const Real *> &src);
  // Row r copied to dst[r] where it is not NULL.
  void CopyToRows(const CuArrayBase<Real *> &dst) const;
  // Row r += alpha * src.Row(indexes[r]) where indexes[r] >= 0.
  void AddRows(Real alpha, const CuMatrixBase<Real> &src,
               const CuArrayBase<MatrixIndexT> &indexes);
  // Row r *= src.Row(indexes[r]) elementwise where indexes[r] >= 0.
  void MulRows(const CuMatrixBase<Real> &src,
               const CuArrayBase<MatrixIndexT> &indexes);
  void AddRows(Real alpha, const CuArrayBase<const Real *> &src);
  // dst->Row(indexes[r]) += alpha * Row(r) where indexes[r] >= 0.
  void AddToRows(Real alpha, const CuArrayBase<MatrixIndexT> &indexes,
                 CuMatrixBase<Real> *dst) const;
  void AddToRows(Real alpha, const CuArrayBase<Real *> &dst) const;
  // (*this)(r, c) = sum of src(r, j) for j in [indexes[c].first,
  // indexes[c].second).
  void SumColumnRanges(const CuMatrixBase<Real> &src,
                       const CuArrayBase<Int32Pair> &indexes);
  // (*this)(r, c) += sum of src(j, c) for j in [indexes[r].first,
  // indexes[r].second).
  void AddRowRanges(const CuMatrixBase<Real> &src,
                    const CuArrayBase<Int32Pair> &indexes);

  friend Real TraceMatMat<Real>(const CuMatrixBase<Real> &A,
                                const CuMatrixBase<Real> &B,
                                MatrixTransposeType trans);

  void AddToDiag(Real value);

  MatrixIndexT NumRows() const { return mat_->NumRows(); }
  MatrixIndexT NumCols() const { return mat_->NumCols(); }
  MatrixIndexT Stride() const { return mat_->Stride(); }

  ::MatrixDim Dim() const {
    ::MatrixDim d = {NumRows(), NumCols(), Stride()};
    return d;
  }

  Real FrobeniusNorm() const {
    return std::sqrt(TraceMatMat(*this, *this, kTrans));
  }

  bool IsUnit(Real tol = 0.001) const;

  // ||*this - other||_F <= tol * ||*this||_F.
  bool ApproxEqual(const CuMatrixBase<Real> &other, float tol = 0.01) const;

  size_t SizeInBytes() const { return mat_->SizeInBytes(); }

  // Copies op(src); the dimensions must already agree.
  template <typename OtherReal>
  void CopyFromMat(const MatrixBase<OtherReal> &src,
                   MatrixTransposeType trans = kNoTrans);
  void CopyFromGeneralMat(const GeneralMatrix &src,
                          MatrixTransposeType trans = kNoTrans);
  void CopyFromMat(const MatrixBase<Real> &src,
                   MatrixTransposeType trans = kNoTrans);
  void CopyFromSp(const CuSpMatrix<Real> &M);
  template <typename OtherReal>
  void CopyFromTp(const CuTpMatrix<OtherReal> &M,
                  MatrixTransposeType trans = kNoTrans);
  // Row t - start_range = src.Row(t clamped to [clamp_low, clamp_high]),
  // for t in [start_range, end_range).
  void CopyRangeFromMatClamped(const CuMatrixBase<Real> &src,
                               int32_t start_range, int32_t end_range,
                               int32_t clamp_low, int32_t clamp_high);
  template <typename OtherReal>
  void CopyFromMat(const CuMatrixBase<OtherReal> &M,
                   MatrixTransposeType trans = kNoTrans);
  template <typename OtherReal>
  void CopyToMat(MatrixBase<OtherReal> *dst,
                 MatrixTransposeType trans = kNoTrans) const;

  // v has NumRows() * NumCols() elements (the concatenated rows) or
  // NumCols() (copied to every row).
  void CopyRowsFromVec(const CuVectorBase<Real> &v);
  void CopyRowsFromVec(const VectorBase<Real> &v);
  // v has NumRows() * NumCols() elements (the concatenated columns) or
  // NumRows() (copied to every column).
  void CopyColsFromVec(const CuVectorBase<Real> &v);
  void CopyColFromVec(const CuVectorBase<Real> &v, const MatrixIndexT col);

  void Sigmoid(const CuMatrixBase<Real> &src);
  void Heaviside(const CuMatrixBase<Real> &src);
  void Exp(const CuMatrixBase<Real> &src);
  void Log(const CuMatrixBase<Real> &src);
  void Pow(const CuMatrixBase<Real> &src, Real power);
  void PowAbs(const CuMatrixBase<Real> &src, Real power,
              bool include_sign = false);
  void Floor(const CuMatrixBase<Real> &src, Real floor_val);
  void Ceiling(const CuMatrixBase<Real> &src, Real ceiling_val);
  void ExpLimited(const CuMatrixBase<Real> &src, Real lower_limit,
                  Real upper_limit);
  void ExpSpecial(const CuMatrixBase<Real> &src);
  void SoftMaxPerRow(const CuMatrixBase<Real> &src);
  void LogSoftMaxPerRow(const CuMatrixBase<Real> &src);
  void SoftHinge(const CuMatrixBase<Real> &src);
  void GroupPnorm(const CuMatrixBase<Real> &src, Real pow);
  // *this (the input's dimensions) = derivative of GroupPnorm times
  // out_deriv.
  void DiffGroupPnorm(const CuMatrixBase<Real> &in_value,
                      const CuMatrixBase<Real> &out_value,
                      const CuMatrixBase<Real> &out_deriv, Real power);
  void GroupMax(const CuMatrixBase<Real> &src);
  void GroupMaxDeriv(const CuMatrixBase<Real> &input,
                     const CuMatrixBase<Real> &output);
  // *this = src .* (src >= 0 ? alpha : beta), alpha and beta per column.
  void ParametricRelu(const CuMatrixBase<Real> &src,
                      const CuVectorBase<Real> &alpha,
                      const CuVectorBase<Real> &beta);
  void DiffParametricRelu(const CuMatrixBase<Real> &value,
                          const CuMatrixBase<Real> &diff,
                          const CuVectorBase<Real> &alpha,
                          const CuVectorBase<Real> &beta);
  void Tanh(const CuMatrixBase<Real> &src);
  void DiffSigmoid(const CuMatrixBase<Real> &value,
                   const CuMatrixBase<Real> &diff);
  void DiffTanh(const CuMatrixBase<Real> &value,
                const CuMatrixBase<Real> &diff);
  // Backprop through the per-row softmax whose output is value.
  void DiffSoftmaxPerRow(const CuMatrixBase<Real> &value,
                         const CuMatrixBase<Real> &diff);
  // Backprop through the per-row log-softmax whose output is out_value.
  void DiffLogSoftmaxPerRow(const CuMatrixBase<Real> &out_value,
                            const CuMatrixBase<Real> &out_deriv);
  // *this holds posteriors: log_post_tgt(r) = log (*this)(r, tgt[r]), then
  // 1 is subtracted from that element.
  void DiffXent(const CuArrayBase<int32> &tgt, CuVector<Real> *log_post_tgt);

  // In-place Cholesky factor (lower triangle; upper set to zero); the
  // inverse factor goes to inv_cholesky if it is not NULL.
  void Cholesky(CuMatrixBase<Real> *inv_cholesky = NULL);
  // Inverts a symmetric positive definite matrix in place.
  void SymInvertPosDef();

  inline void ApplyPow(Real power) { this->Pow(*this, power); }
  inline void ApplyPowAbs(Real power, bool include_sign = false) {
    this->PowAbs(*this, power, include_sign);
  }
  inline void ApplyHeaviside() { this->Heaviside(*this); }
  inline void ApplyFloor(Real floor_val) { this->Floor(*this, floor_val); }
  inline void ApplyCeiling(Real ceiling_val) {
    this->Ceiling(*this, ceiling_val);
  }
  inline void ApplyExp() { this->Exp(*this); }
  inline void ApplyExpLimited(Real lower_limit, Real upper_limit) {
    this->ExpLimited(*this, lower_limit, upper_limit);
  }
  inline void ApplyExpSpecial() { this->ExpSpecial(*this); }
  inline void ApplySoftMaxPerRow() { this->SoftMaxPerRow(*this); }
  inline void ApplyLogSoftMaxPerRow() { this->LogSoftMaxPerRow(*this); }
  inline void ApplyLog() { this->Log(*this); }

  // id(r) = the column of the largest element of row r (first on ties).
  void FindRowMaxId(CuArray<int32> *id) const;

  void SetZero();
  void Set(Real value);
  void Add(Real value);
  // Zeroes the elements above the diagonal.
  void SetZeroAboveDiag();
  void Scale(Real value);

  void MulElements(const CuMatrixBase<Real> &A);
  void DivElements(const CuMatrixBase<Real> &A);
  void Max(const CuMatrixBase<Real> &A);
  void Min(const CuMatrixBase<Real> &A);
  void MulColsVec(const CuVectorBase<Real> &scale);
  void MulRowsVec(const CuVectorBase<Real> &scale);
  void MulRowsGroupMat(const CuMatrixBase<Real> &src);
  void DivRowsVec(const CuVectorBase<Real> &div);
  void InvertElements();
  // *this += alpha * op(A).
  void AddMat(Real alpha, const CuMatrixBase<Real> &A,
              MatrixTransposeType trans = kNoTrans);
  void AddSmat(Real alpha, const CuSparseMatrix<Real> &A,
               MatrixTransposeType trans = kNoTrans);
  void AddSmatMat(Real alpha, const CuSparseMatrix<Real> &A,
                  MatrixTransposeType transA, const CuMatrixBase<Real> &B,
                  Real beta);
  void AddMatSmat(Real alpha, const CuMatrixBase<Real> &A,
                  const CuSparseMatrix<Real> &B, MatrixTransposeType transB,
                  Real beta);
  // (*this)(r, elements[r]) += alpha where elements[r] >= 0.
  void AddToElements(Real alpha, const CuArrayBase<int32> &elements);
  // *this += alpha * the sum of the blocks of op(A) of *this's size (or, if
  // A is smaller, A repeated over *this).
  void AddMatBlocks(Real alpha, const CuMatrixBase<Real> &A,
                    MatrixTransposeType trans = kNoTrans);
  // *this = alpha * col (to every column) + beta * *this.
  void AddVecToCols(Real alpha, const CuVectorBase<Real> &col, Real beta = 1.0);
  // *this = alpha * row (to every row) + beta * *this.
  void AddVecToRows(Real alpha, const CuVectorBase<Real> &row, Real beta = 1.0);
  void AddMatMat(Real alpha, const CuMatrixBase<Real> &A,
                 MatrixTransposeType transA, const CuMatrixBase<Real> &B,
                 MatrixTransposeType transB, Real beta);
  // *this += alpha * x y^T.
  void AddVecVec(Real alpha, const CuVectorBase<Real> &x,
                 const CuVectorBase<Real> &y);
  void SetMatMatDivMat(const CuMatrixBase<Real> &A, const CuMatrixBase<Real> &B,
                       const CuMatrixBase<Real> &C);
  void SymAddMat2(const Real alpha, const CuMatrixBase<Real> &M,
                  MatrixTransposeType transA, Real beta);
  void AddDiagVecMat(const Real alpha, const CuVectorBase<Real> &v,
                     const CuMatrixBase<Real> &M, MatrixTransposeType transM,
                     Real beta = 1.0);
  void AddMatDiagVec(const Real alpha, const CuMatrixBase<Real> &M,
                     MatrixTransposeType transM, CuVectorBase<Real> &v,
                     Real beta = 1.0);
  void AddMatMatElements(const Real alpha, const CuMatrixBase<Real> &A,
                         const CuMatrixBase<Real> &B, const Real beta);
  void AddMatSp(const Real alpha, const CuMatrixBase<Real> &A,
                MatrixTransposeType transA, const CuSpMatrix<Real> &B,
                const Real beta);
  void AddSpMat(const Real alpha, const CuSpMatrix<Real> &A,
                const CuMatrixBase<Real> &B, MatrixTransposeType transB,
                const Real beta);
  void AddTpMat(const Real alpha, const CuTpMatrix<Real> &A,
                MatrixTransposeType transA, const CuMatrixBase<Real> &B,
                MatrixTransposeType transB, const Real beta);
  void AddMatTp(const Real alpha, const CuMatrixBase<Real> &A,
                MatrixTransposeType transA, const CuTpMatrix<Real> &B,
                MatrixTransposeType transB, const Real beta);
  void CopyLowerToUpper();
  void CopyUpperToLower();

  inline CuSubMatrix<Real> Range(const MatrixIndexT row_offset,
                                 const MatrixIndexT num_rows,
                                 const MatrixIndexT col_offset,
                                 const MatrixIndexT num_cols) const {
    return CuSubMatrix<Real>(*this, row_offset, num_rows, col_offset, num_cols);
  }
  inline CuSubMatrix<Real> RowRange(const MatrixIndexT row_offset,
                                    const MatrixIndexT num_rows) const {
    return CuSubMatrix<Real>(*this, row_offset, num_rows, 0, NumCols());
  }
  inline CuSubMatrix<Real> ColRange(const MatrixIndexT col_offset,
                                    const MatrixIndexT num_cols) const {
    return CuSubMatrix<Real>(*this, 0, NumRows(), col_offset, num_cols);
  }

  inline const CuSubVector<Real> Row(MatrixIndexT i) const {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                 static_cast<UnsignedMatrixIndexT>(NumRows()));
    return CuSubVector<Real>(RowData(i), NumCols());
  }
  inline CuSubVector<Real> Row(MatrixIndexT i) {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                 static_cast<UnsignedMatrixIndexT>(NumRows()));
    return CuSubVector<Real>(RowData(i), NumCols());
  }

  inline CuValue<Real> operator()(MatrixIndexT r, MatrixIndexT c) {
    return CuValue<Real>(&(*mat_)(r, c));
  }
  inline Real operator()(MatrixIndexT r, MatrixIndexT c) const {
    return (*mat_)(r, c);
  }

  Real Sum() const;
  Real Max() const;
  Real Min() const;
  Real Trace(bool check_square = true) const;

  void SetRandn();
  void SetRandUniform();

  // The dense matrix forms ("FM"/"DM" or text).
  void Write(std::ostream &os, bool binary) const;

  // (*this)(row, column) += alpha * weight for each element.
  void AddElements(Real alpha, const std::vector<MatrixElement<Real> > &input);
  // (*this)(indexes[i]) += alpha * input[i].
  void AddElements(Real alpha, const CuArrayBase<Int32Pair> &indexes,
                   const Real *input);
  // output[i] = (*this)(indexes[i]).
  void Lookup(const std::vector<Int32Pair> &indexes, Real *output) const;
  void Lookup(const CuArrayBase<Int32Pair> &indexes, Real *output) const;

  // *mask (resized) = 1 where *this equals mat, else 0.
  void EqualElementMask(const CuMatrixBase<Real> &mat,
                        CuMatrix<Real> *mask) const;

  inline const Real *RowData(MatrixIndexT r) const { return mat_->RowData(r); }
  inline Real *RowData(MatrixIndexT r) { return mat_->RowData(r); }
  inline const Real *Data() const { return mat_->Data(); }
  inline Real *Data() { return mat_->Data(); }

  // The host matrix the operations work on.
  inline const MatrixBase<Real> &Mat() const { return *mat_; }
  inline MatrixBase<Real> &Mat() { return *mat_; }

 protected:
  CuMatrixBase() : mat_(NULL) {}
  ~CuMatrixBase() {}

  // The storage: the owned matrix of a CuMatrix or the view of a
  // CuSubMatrix.  Set by the derived class.
  MatrixBase<Real> *mat_;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(CuMatrixBase);
};

// A matrix that owns its elements.
template <typename Real>
class CuMatrix : public CuMatrixBase<Real> {
 public:
  CuMatrix() { this->mat_ = &mat_storage_; }

  CuMatrix(MatrixIndexT rows, MatrixIndexT cols,
           MatrixResizeType resize_type = kSetZero,
           MatrixStrideType stride_type = kDefaultStride) {
    this->mat_ = &mat_storage_;
    Resize(rows, cols, resize_type, stride_type);
  }

  CuMatrix(const CuMatrix<Real> &other, MatrixTransposeType trans = kNoTrans);

  CuMatrix(CuMatrix<Real> &&other) noexcept {
    this->mat_ = &mat_storage_;
    mat_storage_.Swap(&other.mat_storage_);
  }

  explicit CuMatrix(const CuMatrixBase<Real> &other,
                    MatrixTransposeType trans = kNoTrans);

  template <typename OtherReal>
  explicit CuMatrix(const MatrixBase<OtherReal> &other,
                    MatrixTransposeType trans = kNoTrans);

  explicit CuMatrix(const CuSpMatrix<Real> &M);

  template <typename OtherReal>
  explicit CuMatrix(const CuTpMatrix<OtherReal> &M,
                    MatrixTransposeType trans = kNoTrans);

  template <typename OtherReal>
  explicit CuMatrix(const CuMatrixBase<OtherReal> &M,
                    MatrixTransposeType trans = kNoTrans);

  CuMatrix<Real> &operator=(const CuMatrixBase<Real> &other) {
    if (&other == this) return *this;
    this->Resize(other.NumRows(), other.NumCols(), kUndefined);
    this->CopyFromMat(other);
    return *this;
  }
  CuMatrix<Real> &operator=(const CuMatrix<Real> &other) {
    if (&other == this) return *this;
    this->Resize(other.NumRows(), other.NumCols(), kUndefined);
    this->CopyFromMat(other);
    return *this;
  }
  CuMatrix<Real> &operator=(const MatrixBase<Real> &other) {
    this->Resize(other.NumRows(), other.NumCols(), kUndefined);
    this->CopyFromMat(other);
    return *this;
  }

  // Transposes any shape.
  void Transpose();

  // kSetZero or kUndefined; a size with zero rows or columns must be 0 x 0.
  void Resize(MatrixIndexT rows, MatrixIndexT cols,
              MatrixResizeType resize_type = kSetZero,
              MatrixStrideType stride_type = kDefaultStride);

  void Swap(Matrix<Real> *mat) { mat_storage_.Swap(mat); }
  void Swap(CuMatrix<Real> *mat) { mat_storage_.Swap(&mat->mat_storage_); }
  // Converts between precisions (a copy, then a swap).
  template <typename OtherReal>
  void Swap(CuMatrix<OtherReal> *mat);

  // Reads any dense (or compressed) matrix form, resizing.
  void Read(std::istream &is, bool binary);

  ~CuMatrix() {}

  inline const Matrix<Real> &Mat() const { return mat_storage_; }
  inline Matrix<Real> &Mat() { return mat_storage_; }

  // For each element (m, label, weight): *tot_objf += weight *
  // log(output(m, label)), *tot_weight += weight, and (*this)(m, label) +=
  // weight / output(m, label).
  void CompObjfAndDeriv(const std::vector<MatrixElement<Real> > &elements,
                        const CuMatrix<Real> &A, Real *tot_objf,
                        Real *tot_weight);

 private:
  void Destroy() { mat_storage_.Resize(0, 0); }
  Matrix<Real> mat_storage_;
};

// A view of a block of another matrix (or of raw memory).
template <typename Real>
class CuSubMatrix : public CuMatrixBase<Real> {
 public:
  inline CuSubMatrix(const CuMatrixBase<Real> &mat,
                     const MatrixIndexT row_offset, const MatrixIndexT num_rows,
                     const MatrixIndexT col_offset, const MatrixIndexT num_cols)
      : CuMatrixBase<Real>(),
        view_(mat.Mat(), row_offset, num_rows, col_offset, num_cols) {
    this->mat_ = &view_;
  }

  inline CuSubMatrix(const Real *data, const MatrixIndexT num_rows,
                     const MatrixIndexT num_cols, const MatrixIndexT stride)
      : CuMatrixBase<Real>(),
        view_(const_cast<Real *>(data), num_rows, num_cols, stride) {
    this->mat_ = &view_;
  }

  inline CuSubMatrix(const CuSubMatrix &other)
      : CuMatrixBase<Real>(), view_(other.view_) {
    this->mat_ = &view_;
  }

 private:
  CuSubMatrix<Real> &operator=(const CuSubMatrix<Real> &other);
  SubMatrix<Real> view_;
};

template <typename Real>
bool ApproxEqual(const CuMatrixBase<Real> &A, const CuMatrixBase<Real> &B,
                 Real tol = 0.01) {
  return A.ApproxEqual(B, tol);
}

template <typename Real>
inline void AssertEqual(const CuMatrixBase<Real> &A,
                        const CuMatrixBase<Real> &B, float tol = 0.01) {
  KALDI_ASSERT(A.ApproxEqual(B, tol));
}

template <typename Real>
bool SameDim(const CuMatrixBase<Real> &M, const CuMatrixBase<Real> &N) {
  return (M.NumRows() == N.NumRows() && M.NumCols() == N.NumCols());
}

template <typename Real>
bool SameDimAndStride(const CuMatrixBase<Real> &M,
                      const CuMatrixBase<Real> &N) {
  return (M.NumRows() == N.NumRows() && M.NumCols() == N.NumCols() &&
          M.Stride() == N.Stride());
}

template <typename Real>
std::ostream &operator<<(std::ostream &out, const CuMatrixBase<Real> &mat);

// The host matrices' members that take GPU matrices.
template <typename Real>
template <typename OtherReal>
Matrix<Real>::Matrix(const CuMatrixBase<OtherReal> &M,
                     MatrixTransposeType trans)
    : MatrixBase<Real>() {
  if (trans == kNoTrans)
    Resize(M.NumRows(), M.NumCols(), kUndefined);
  else
    Resize(M.NumCols(), M.NumRows(), kUndefined);
  M.CopyToMat(this, trans);
}

template <typename Real>
template <typename OtherReal>
void MatrixBase<Real>::CopyFromMat(const CuMatrixBase<OtherReal> &cu,
                                   MatrixTransposeType trans) {
  cu.CopyToMat(this, trans);
}

template <typename Real>
template <typename OtherReal>
void CuMatrixBase<Real>::CopyFromMat(const MatrixBase<OtherReal> &src,
                                     MatrixTransposeType trans) {
  Mat().CopyFromMat(src, trans);
}

template <typename Real>
template <typename OtherReal>
void CuMatrixBase<Real>::CopyFromMat(const CuMatrixBase<OtherReal> &M,
                                     MatrixTransposeType trans) {
  if (static_cast<const void *>(&M) == static_cast<const void *>(this) &&
      trans == kNoTrans)
    return;
  Mat().CopyFromMat(M.Mat(), trans);
}

template <typename Real>
template <typename OtherReal>
void CuMatrixBase<Real>::CopyToMat(MatrixBase<OtherReal> *dst,
                                   MatrixTransposeType trans) const {
  dst->CopyFromMat(Mat(), trans);
}

template <typename Real>
template <typename OtherReal>
CuMatrix<Real>::CuMatrix(const MatrixBase<OtherReal> &other,
                         MatrixTransposeType trans)
    : CuMatrixBase<Real>() {
  this->mat_ = &mat_storage_;
  if (trans == kNoTrans)
    Resize(other.NumRows(), other.NumCols(), kUndefined);
  else
    Resize(other.NumCols(), other.NumRows(), kUndefined);
  this->CopyFromMat(other, trans);
}

template <typename Real>
template <typename OtherReal>
CuMatrix<Real>::CuMatrix(const CuMatrixBase<OtherReal> &M,
                         MatrixTransposeType trans)
    : CuMatrixBase<Real>() {
  this->mat_ = &mat_storage_;
  if (trans == kNoTrans)
    Resize(M.NumRows(), M.NumCols(), kUndefined);
  else
    Resize(M.NumCols(), M.NumRows(), kUndefined);
  this->CopyFromMat(M, trans);
}

template <typename Real>
template <typename OtherReal>
void CuMatrix<Real>::Swap(CuMatrix<OtherReal> *mat) {
  if constexpr (std::is_same<Real, OtherReal>::value) {
    Swap(mat);
  } else {
    CuMatrix<Real> this_copy(*mat);
    CuMatrix<OtherReal> other_copy(*this);
    this->Swap(&this_copy);
    mat->Swap(&other_copy);
  }
}

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_MATRIX_H_
