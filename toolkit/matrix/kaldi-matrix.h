// Dense row-major matrices: MatrixBase (operations over storage it does not
// own), Matrix (owns 16-byte aligned rows, stride rounded up to 16 bytes by
// default) and SubMatrix (a view of a block of other storage).
#ifndef KALDI_MATRIX_KALDI_MATRIX_H_
#define KALDI_MATRIX_KALDI_MATRIX_H_

#include <algorithm>

#include "matrix/kaldi-vector.h"
#include "matrix/matrix-common.h"

namespace kaldi {

// tr(A B), or tr(A B^T) if trans == kTrans.
template <typename Real>
Real TraceMatMat(const MatrixBase<Real> &A, const MatrixBase<Real> &B,
                 MatrixTransposeType trans = kNoTrans);

template <typename Real>
class MatrixBase {
 public:
  friend class Matrix<Real>;
  friend class CuMatrixBase<Real>;
  friend class CuMatrix<Real>;
  friend class CuSubMatrix<Real>;
  friend class CuPackedMatrix<Real>;
  friend class PackedMatrix<Real>;
  friend class SparseMatrix<Real>;
  friend class SparseMatrix<float>;
  friend class SparseMatrix<double>;

  inline MatrixIndexT NumRows() const { return num_rows_; }
  inline MatrixIndexT NumCols() const { return num_cols_; }
  // Distance in elements between the starts of consecutive rows.
  inline MatrixIndexT Stride() const { return stride_; }
  size_t SizeInBytes() const {
    return static_cast<size_t>(num_rows_) * static_cast<size_t>(stride_) *
           sizeof(Real);
  }
  inline const Real *Data() const { return data_; }
  inline Real *Data() { return data_; }
  inline Real *RowData(MatrixIndexT i) {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                 static_cast<UnsignedMatrixIndexT>(num_rows_));
    return data_ + static_cast<size_t>(i) * static_cast<size_t>(stride_);
  }
  inline const Real *RowData(MatrixIndexT i) const {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                 static_cast<UnsignedMatrixIndexT>(num_rows_));
    return data_ + static_cast<size_t>(i) * static_cast<size_t>(stride_);
  }
  inline Real &operator()(MatrixIndexT r, MatrixIndexT c) {
    KALDI_PARANOID_ASSERT(static_cast<UnsignedMatrixIndexT>(r) <
                              static_cast<UnsignedMatrixIndexT>(num_rows_) &&
                          static_cast<UnsignedMatrixIndexT>(c) <
                              static_cast<UnsignedMatrixIndexT>(num_cols_));
    return *(data_ + static_cast<size_t>(r) * static_cast<size_t>(stride_) + c);
  }
  Real &Index(MatrixIndexT r, MatrixIndexT c) { return (*this)(r, c); }
  inline const Real operator()(MatrixIndexT r, MatrixIndexT c) const {
    KALDI_PARANOID_ASSERT(static_cast<UnsignedMatrixIndexT>(r) <
                              static_cast<UnsignedMatrixIndexT>(num_rows_) &&
                          static_cast<UnsignedMatrixIndexT>(c) <
                              static_cast<UnsignedMatrixIndexT>(num_cols_));
    return *(data_ + static_cast<size_t>(r) * static_cast<size_t>(stride_) + c);
  }

  void SetZero();
  void Set(Real);
  // Identity (ones on the diagonal of a possibly non-square matrix).
  void SetUnit();
  void SetRandn();
  void SetRandUniform();

  // Copies op(M); dimensions must already agree (nothing is resized).
  template <typename OtherReal>
  void CopyFromMat(const MatrixBase<OtherReal> &M,
                   MatrixTransposeType trans = kNoTrans);
  // Defined with the compressed matrix.
  void CopyFromMat(const CompressedMatrix &M);
  template <typename OtherReal>
  void CopyFromSp(const SpMatrix<OtherReal> &M);
  template <typename OtherReal>
  void CopyFromTp(const TpMatrix<OtherReal> &M,
                  MatrixTransposeType trans = kNoTrans);
  // Defined with the GPU matrix classes.
  template <typename OtherReal>
  void CopyFromMat(const CuMatrixBase<OtherReal> &M,
                   MatrixTransposeType trans = kNoTrans);

  // v has NumRows()*NumCols() elements (the concatenated rows), or
  // NumCols() elements (copied to every row).
  void CopyRowsFromVec(const VectorBase<Real> &v);
  // Defined with the GPU vector classes.
  void CopyRowsFromVec(const CuVectorBase<Real> &v);
  template <typename OtherReal>
  void CopyRowsFromVec(const VectorBase<OtherReal> &v);
  // v has NumRows()*NumCols() elements (the concatenated columns), or
  // NumRows() elements (copied to every column).
  void CopyColsFromVec(const VectorBase<Real> &v);
  void CopyColFromVec(const VectorBase<Real> &v, const MatrixIndexT col);
  void CopyRowFromVec(const VectorBase<Real> &v, const MatrixIndexT row);
  void CopyDiagFromVec(const VectorBase<Real> &v);

  inline const SubVector<Real> Row(MatrixIndexT i) const {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                 static_cast<UnsignedMatrixIndexT>(num_rows_));
    return SubVector<Real>(
        data_ + (static_cast<size_t>(i) * static_cast<size_t>(stride_)),
        NumCols());
  }
  inline SubVector<Real> Row(MatrixIndexT i) {
    KALDI_ASSERT(static_cast<UnsignedMatrixIndexT>(i) <
                 static_cast<UnsignedMatrixIndexT>(num_rows_));
    return SubVector<Real>(
        data_ + (static_cast<size_t>(i) * static_cast<size_t>(stride_)),
        NumCols());
  }
  inline SubMatrix<Real> Range(const MatrixIndexT row_offset,
                               const MatrixIndexT num_rows,
                               const MatrixIndexT col_offset,
                               const MatrixIndexT num_cols) const {
    return SubMatrix<Real>(*this, row_offset, num_rows, col_offset, num_cols);
  }
  inline SubMatrix<Real> RowRange(const MatrixIndexT row_offset,
                                  const MatrixIndexT num_rows) const {
    return SubMatrix<Real>(*this, row_offset, num_rows, 0, num_cols_);
  }
  inline SubMatrix<Real> ColRange(const MatrixIndexT col_offset,
                                  const MatrixIndexT num_cols) const {
    return SubMatrix<Real>(*this, 0, num_rows_, col_offset, num_cols);
  }

  Real Sum() const;
  Real Trace(bool check_square = true) const;
  Real Max() const;
  Real Min() const;
  void MulElements(const MatrixBase<Real> &A);
  void DivElements(const MatrixBase<Real> &A);
  void Scale(Real alpha);
  // Elementwise max / min with A.
  void Max(const MatrixBase<Real> &A);
  void Min(const MatrixBase<Real> &A);
  // Column j scaled by scale(j).
  void MulColsVec(const VectorBase<Real> &scale);
  // Row i scaled by scale(i).
  void MulRowsVec(const VectorBase<Real> &scale);
  // Each group of NumCols()/src.NumCols() columns of row i scaled by
  // src(i, group).
  void MulRowsGroupMat(const MatrixBase<Real> &src);
  // log|det|; the sign goes to *det_sign if non-NULL.
  Real LogDet(Real *det_sign = NULL) const;
  // In-place inverse (LU factorisation); singular matrices raise an error
  // when inverse_needed.
  void Invert(Real *log_det = NULL, Real *det_sign = NULL,
              bool inverse_needed = true);
  // As Invert, computed in double precision.
  void InvertDouble(Real *LogDet = NULL, Real *det_sign = NULL,
                    bool inverse_needed = true);
  void InvertElements();
  // Square matrices only (Matrix::Transpose handles any shape).
  void Transpose();

  // (*this)(r, c) = src(r, indices[c]), or 0 where indices[c] < 0.
  void CopyCols(const MatrixBase<Real> &src, const MatrixIndexT *indices);
  // Row r = src.Row(indices[r]), or 0 where indices[r] < 0.
  void CopyRows(const MatrixBase<Real> &src, const MatrixIndexT *indices);
  // (*this)(r, c) += src(r, indices[c]) where indices[c] >= 0.
  void AddCols(const MatrixBase<Real> &src, const MatrixIndexT *indices);
  // Row r = the NumCols() values at src[r] (zero if src[r] is NULL).
  void CopyRows(const Real *const *src);
  void CopyToRows(Real *const *dst) const;
  // Row r += alpha * src.Row(indexes[r]) where indexes[r] >= 0.
  void AddRows(Real alpha, const MatrixBase<Real> &src,
               const MatrixIndexT *indexes);
  void AddRows(Real alpha, const Real *const *src);
  void AddToRows(Real alpha, Real *const *dst) const;
  // dst->Row(indexes[r]) += alpha * Row(r) where indexes[r] >= 0.
  void AddToRows(Real alpha, const MatrixIndexT *indexes,
                 MatrixBase<Real> *dst) const;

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
  inline void ApplyExpSpecial() { this->ExpSpecial(*this); }
  inline void ApplyExpLimited(Real lower_limit, Real upper_limit) {
    this->ExpLimited(*this, lower_limit, upper_limit);
  }
  inline void ApplyLog() { this->Log(*this); }

  // Eigen-decomposition of a general square matrix: *this = P D P^{-1}, D
  // block-diagonal (see CreateEigenvalueMatrix); complex eigenvalues come
  // in exact conjugate pairs, the one with the positive imaginary part
  // first.
  void Eig(MatrixBase<Real> *P, VectorBase<Real> *eigs_real,
           VectorBase<Real> *eigs_imag) const;
  // *this = *this ^ pow for diagonalizable matrices, through Eig and
  // AttemptComplexPower; false (and *this unchanged) if an eigenvalue has
  // no such power: a negative real one, for any power, or a zero one for a
  // negative power.
  bool Power(Real pow);

  // Singular value decomposition *this = U diag(s) Vt (NumRows() >=
  // NumCols(); U is NumRows() x NumCols(), Vt square; either may be NULL).
  // The singular values are not sorted.
  void DestructiveSvd(VectorBase<Real> *s, MatrixBase<Real> *U,
                      MatrixBase<Real> *Vt);
  void Svd(VectorBase<Real> *s, MatrixBase<Real> *U,
           MatrixBase<Real> *Vt) const;
  void Svd(VectorBase<Real> *s) const { Svd(s, NULL, NULL); }
  Real MinSingularValue() const {
    Vector<Real> tmp(std::min(NumRows(), NumCols()));
    Svd(&tmp);
    return tmp.Min();
  }
  // Touches every element (a check for uninitialized memory); raises an
  // error if any element is NaN.
  void TestUninitialized() const;
  // Ratio of the largest to the smallest singular value.
  Real Cond() const;
  bool IsSymmetric(Real cutoff = 1.0e-05) const;
  bool IsDiagonal(Real cutoff = 1.0e-05) const;
  bool IsUnit(Real cutoff = 1.0e-05) const;
  bool IsZero(Real cutoff = 1.0e-05) const;
  Real FrobeniusNorm() const;
  // ||this - other||_F <= tol * ||this||_F.
  bool ApproxEqual(const MatrixBase<Real> &other, float tol = 0.01) const;
  bool Equal(const MatrixBase<Real> &other) const;
  Real LargestAbsElem() const;
  Real LogSumExp(Real prune = -1.0) const;
  // Softmax over all elements; returns the log of the normalizer.
  Real ApplySoftMax();
  void ApplySoftMaxPerRow();

  void Sigmoid(const MatrixBase<Real> &src);
  // 1 where src > 0, else 0.
  void Heaviside(const MatrixBase<Real> &src);
  void Exp(const MatrixBase<Real> &src);
  void Pow(const MatrixBase<Real> &src, Real power);
  void Log(const MatrixBase<Real> &src);
  void PowAbs(const MatrixBase<Real> &src, Real power,
              bool include_sign = false);
  void Floor(const MatrixBase<Real> &src, Real floor_val);
  void Ceiling(const MatrixBase<Real> &src, Real ceiling_val);
  // exp(x) for x < 0, x + 1 for x >= 0.
  void ExpSpecial(const MatrixBase<Real> &src);
  // exp(min(max(x, lower_limit), upper_limit)).
  void ExpLimited(const MatrixBase<Real> &src, Real lower_limit,
                  Real upper_limit);
  // log(1 + exp(x)).
  void SoftHinge(const MatrixBase<Real> &src);
  // Groups of src.NumCols()/NumCols() columns mapped to their p-norm.
  void GroupPnorm(const MatrixBase<Real> &src, Real power);
  // Derivative of GroupPnorm: *this(i, j) = d output(i, group) / d input(i,j)
  // (*this has the input's dimensions).
  void GroupPnormDeriv(const MatrixBase<Real> &input,
                       const MatrixBase<Real> &output, Real power);
  void GroupMax(const MatrixBase<Real> &src);
  void GroupMaxDeriv(const MatrixBase<Real> &input,
                     const MatrixBase<Real> &output);
  void Tanh(const MatrixBase<Real> &src);
  // *this = diff .* value .* (1 - value).
  void DiffSigmoid(const MatrixBase<Real> &value, const MatrixBase<Real> &diff);
  // *this = diff .* (1 - value^2).
  void DiffTanh(const MatrixBase<Real> &value, const MatrixBase<Real> &diff);

  // For symmetric positive semidefinite *this: *this = P diag(s) P^T; warns
  // if the negative eigenvalues exceed check_thresh times the largest.
  void SymPosSemiDefEig(VectorBase<Real> *s, MatrixBase<Real> *P,
                        Real check_thresh = 0.001);

  template <typename R>
  friend R kaldi::TraceMatMat(const MatrixBase<R> &A, const MatrixBase<R> &B,
                              MatrixTransposeType trans);
  friend class SubMatrix<Real>;

  void Add(const Real alpha);
  void AddToDiag(const Real alpha);
  // *this += alpha * a b^T.
  template <typename OtherReal>
  void AddVecVec(const Real alpha, const VectorBase<OtherReal> &a,
                 const VectorBase<OtherReal> &b);
  // Every row += alpha * v.
  template <typename OtherReal>
  void AddVecToRows(const Real alpha, const VectorBase<OtherReal> &v);
  // Every column += alpha * v.
  template <typename OtherReal>
  void AddVecToCols(const Real alpha, const VectorBase<OtherReal> &v);
  // *this += alpha * op(M).
  void AddMat(const Real alpha, const MatrixBase<Real> &M,
              MatrixTransposeType transA = kNoTrans);
  // Defined with the sparse matrix.
  void AddSmat(Real alpha, const SparseMatrix<Real> &A,
               MatrixTransposeType trans = kNoTrans);
  void AddSmatMat(Real alpha, const SparseMatrix<Real> &A,
                  MatrixTransposeType transA, const MatrixBase<Real> &B,
                  Real beta);
  void AddMatSmat(Real alpha, const MatrixBase<Real> &A,
                  const SparseMatrix<Real> &B, MatrixTransposeType transB,
                  Real beta);
  // *this = alpha * op(M) op(M)^T + beta * *this, *this symmetric; both
  // triangles are filled.
  void SymAddMat2(const Real alpha, const MatrixBase<Real> &M,
                  MatrixTransposeType transA, Real beta);
  // *this = alpha * diag(v) op(M) + beta * *this.
  void AddDiagVecMat(const Real alpha, const VectorBase<Real> &v,
                     const MatrixBase<Real> &M, MatrixTransposeType transM,
                     Real beta = 1.0);
  // *this = alpha * op(M) diag(v) + beta * *this.
  void AddMatDiagVec(const Real alpha, const MatrixBase<Real> &M,
                     MatrixTransposeType transM, VectorBase<Real> &v,
                     Real beta = 1.0);
  // *this = alpha * A .* B + beta * *this.
  void AddMatMatElements(const Real alpha, const MatrixBase<Real> &A,
                         const MatrixBase<Real> &B, const Real beta);
  // *this += alpha * S.
  template <typename OtherReal>
  void AddSp(const Real alpha, const SpMatrix<OtherReal> &S);
  // *this = alpha * op(A) op(B) + beta * *this (BLAS gemm).
  void AddMatMat(const Real alpha, const MatrixBase<Real> &A,
                 MatrixTransposeType transA, const MatrixBase<Real> &B,
                 MatrixTransposeType transB, const Real beta);
  // *this = A .* B ./ C elementwise (where C is 0, *this = A).
  void SetMatMatDivMat(const MatrixBase<Real> &A, const MatrixBase<Real> &B,
                       const MatrixBase<Real> &C);
  // As AddMatMat; faster when B is sparse.
  void AddMatSmat(const Real alpha, const MatrixBase<Real> &A,
                  MatrixTransposeType transA, const MatrixBase<Real> &B,
                  MatrixTransposeType transB, const Real beta);
  // As AddMatMat; faster when A is sparse.
  void AddSmatMat(const Real alpha, const MatrixBase<Real> &A,
                  MatrixTransposeType transA, const MatrixBase<Real> &B,
                  MatrixTransposeType transB, const Real beta);
  // *this = alpha * op(A) op(B) op(C) + beta * *this.
  void AddMatMatMat(const Real alpha, const MatrixBase<Real> &A,
                    MatrixTransposeType transA, const MatrixBase<Real> &B,
                    MatrixTransposeType transB, const MatrixBase<Real> &C,
                    MatrixTransposeType transC, const Real beta);
  void AddSpMat(const Real alpha, const SpMatrix<Real> &A,
                const MatrixBase<Real> &B, MatrixTransposeType transB,
                const Real beta);
  void AddTpMat(const Real alpha, const TpMatrix<Real> &A,
                MatrixTransposeType transA, const MatrixBase<Real> &B,
                MatrixTransposeType transB, const Real beta);
  void AddMatSp(const Real alpha, const MatrixBase<Real> &A,
                MatrixTransposeType transA, const SpMatrix<Real> &B,
                const Real beta);
  void AddSpMatSp(const Real alpha, const SpMatrix<Real> &A,
                  const MatrixBase<Real> &B, MatrixTransposeType transB,
                  const SpMatrix<Real> &C, const Real beta);
  void AddMatTp(const Real alpha, const MatrixBase<Real> &A,
                MatrixTransposeType transA, const TpMatrix<Real> &B,
                MatrixTransposeType transB, const Real beta);
  void AddTpTp(const Real alpha, const TpMatrix<Real> &A,
               MatrixTransposeType transA, const TpMatrix<Real> &B,
               MatrixTransposeType transB, const Real beta);
  void AddSpSp(const Real alpha, const SpMatrix<Real> &A,
               const SpMatrix<Real> &B, const Real beta);
  void CopyLowerToUpper();
  void CopyUpperToLower();
  // Gram-Schmidt on the rows (NumRows() <= NumCols()); rows that become
  // zero are replaced by random orthogonal ones.
  void OrthogonalizeRows();

  // Reads into this fixed-size matrix (sizes must match), or adds to it.
  void Read(std::istream &in, bool binary, bool add = false);
  void Write(std::ostream &out, bool binary) const;

  // The SVD through LAPACK gesvd (destroys *this).
  void LapackGesvd(VectorBase<Real> *s, MatrixBase<Real> *U,
                   MatrixBase<Real> *Vt);

 protected:
  explicit MatrixBase(Real *data, MatrixIndexT cols, MatrixIndexT rows,
                      MatrixIndexT stride)
      : data_(data), num_cols_(cols), num_rows_(rows), stride_(stride) {
    KALDI_ASSERT_IS_FLOATING_TYPE(Real);
  }
  explicit MatrixBase() : data_(NULL), num_cols_(0), num_rows_(0), stride_(0) {
    KALDI_ASSERT_IS_FLOATING_TYPE(Real);
  }
  ~MatrixBase() {}
  inline Real *Data_workaround() const { return data_; }

  Real *data_;
  MatrixIndexT num_cols_;
  MatrixIndexT num_rows_;
  MatrixIndexT stride_;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(MatrixBase);
};

// A matrix that owns its storage.
template <typename Real>
class Matrix : public MatrixBase<Real> {
 public:
  Matrix();
  Matrix(const MatrixIndexT r, const MatrixIndexT c,
         MatrixResizeType resize_type = kSetZero,
         MatrixStrideType stride_type = kDefaultStride)
      : MatrixBase<Real>() {
    Resize(r, c, resize_type, stride_type);
  }
  // Defined with the GPU matrix classes.
  template <typename OtherReal>
  explicit Matrix(const CuMatrixBase<OtherReal> &cu,
                  MatrixTransposeType trans = kNoTrans);
  void Swap(Matrix<Real> *other);
  // Defined with the GPU matrix classes.
  void Swap(CuMatrix<Real> *mat);
  explicit Matrix(const MatrixBase<Real> &M,
                  MatrixTransposeType trans = kNoTrans);
  Matrix(const Matrix<Real> &M);
  template <typename OtherReal>
  explicit Matrix(const MatrixBase<OtherReal> &M,
                  MatrixTransposeType trans = kNoTrans);
  template <typename OtherReal>
  explicit Matrix(const SpMatrix<OtherReal> &M) : MatrixBase<Real>() {
    Resize(M.NumRows(), M.NumRows(), kUndefined);
    this->CopyFromSp(M);
  }
  // Defined with the compressed matrix.
  explicit Matrix(const CompressedMatrix &C);
  template <typename OtherReal>
  explicit Matrix(const TpMatrix<OtherReal> &M,
                  MatrixTransposeType trans = kNoTrans)
      : MatrixBase<Real>() {
    if (trans == kNoTrans) {
      Resize(M.NumRows(), M.NumCols(), kUndefined);
      this->CopyFromTp(M);
    } else {
      Resize(M.NumCols(), M.NumRows(), kUndefined);
      this->CopyFromTp(M, kTrans);
    }
  }

  // Reads any of the binary forms "FM", "DM" (through a temporary of the
  // other precision), compressed ("CM"...) or the text form, resizing.
  void Read(std::istream &in, bool binary, bool add = false);
  void RemoveRow(MatrixIndexT i);
  // Transposes any shape (reallocating if not square).
  void Transpose();
  ~Matrix() { Destroy(); }

  // kCopyData keeps the overlapping block and zeroes the rest.
  void Resize(const MatrixIndexT r, const MatrixIndexT c,
              MatrixResizeType resize_type = kSetZero,
              MatrixStrideType stride_type = kDefaultStride);

  Matrix<Real> &operator=(const MatrixBase<Real> &other) {
    if (MatrixBase<Real>::NumRows() != other.NumRows() ||
        MatrixBase<Real>::NumCols() != other.NumCols())
      Resize(other.NumRows(), other.NumCols(), kUndefined);
    MatrixBase<Real>::CopyFromMat(other);
    return *this;
  }
  Matrix<Real> &operator=(const Matrix<Real> &other) {
    if (MatrixBase<Real>::NumRows() != other.NumRows() ||
        MatrixBase<Real>::NumCols() != other.NumCols())
      Resize(other.NumRows(), other.NumCols(), kUndefined);
    MatrixBase<Real>::CopyFromMat(other);
    return *this;
  }

 private:
  void Destroy();
  void Init(const MatrixIndexT r, const MatrixIndexT c,
            const MatrixStrideType stride_type);
};

// The header of an HTK feature file.
struct HtkHeader {
  int32 mNSamples;
  int32 mSamplePeriod;
  int16 mSampleSize;
  uint16 mSampleKind;
};

// HTK feature files (big-endian); return false on failure.
template <typename Real>
bool ReadHtk(std::istream &is, Matrix<Real> *M, HtkHeader *header_ptr);
template <typename Real>
bool WriteHtk(std::ostream &os, const MatrixBase<Real> &M, HtkHeader htk_hdr);
template <typename Real>
bool WriteSphinx(std::ostream &os, const MatrixBase<Real> &M);

// A view of a block of a matrix (or of raw memory).  Like the toolkit's, it
// lets a const matrix's elements be changed through the view.
template <typename Real>
class SubMatrix : public MatrixBase<Real> {
 public:
  SubMatrix(const MatrixBase<Real> &T, const MatrixIndexT ro,
            const MatrixIndexT r, const MatrixIndexT co, const MatrixIndexT c);
  SubMatrix(Real *data, MatrixIndexT num_rows, MatrixIndexT num_cols,
            MatrixIndexT stride);
  ~SubMatrix() {}
  SubMatrix(const SubMatrix &other)
      : MatrixBase<Real>(other.data_, other.num_cols_, other.num_rows_,
                         other.stride_) {}

 private:
  SubMatrix<Real> &operator=(const SubMatrix<Real> &other);
};

template <typename Real>
bool ApproxEqual(const MatrixBase<Real> &A, const MatrixBase<Real> &B,
                 Real tol = 0.01) {
  return A.ApproxEqual(B, tol);
}

template <typename Real>
inline void AssertEqual(const MatrixBase<Real> &A, const MatrixBase<Real> &B,
                        float tol = 0.01) {
  KALDI_ASSERT(A.ApproxEqual(B, tol));
}

template <typename Real>
double TraceMat(const MatrixBase<Real> &A) {
  return A.Trace();
}

// tr(op(A) op(B) op(C)).
template <typename Real>
Real TraceMatMatMat(const MatrixBase<Real> &A, MatrixTransposeType transA,
                    const MatrixBase<Real> &B, MatrixTransposeType transB,
                    const MatrixBase<Real> &C, MatrixTransposeType transC);
template <typename Real>
Real TraceMatMatMatMat(const MatrixBase<Real> &A, MatrixTransposeType transA,
                       const MatrixBase<Real> &B, MatrixTransposeType transB,
                       const MatrixBase<Real> &C, MatrixTransposeType transC,
                       const MatrixBase<Real> &D, MatrixTransposeType transD);

// Sorts singular values (or eigenvalues) from greatest to least, permuting
// the columns of U and the rows of Vt to match.
template <typename Real>
void SortSvd(VectorBase<Real> *s, MatrixBase<Real> *U,
             MatrixBase<Real> *Vt = NULL, bool sort_on_absolute_value = true);

// The block-diagonal eigenvalue matrix of Eig: [a b; -b a] blocks for the
// complex pairs a +- ib.
template <typename Real>
void CreateEigenvalueMatrix(const VectorBase<Real> &real,
                            const VectorBase<Real> &imag, MatrixBase<Real> *D);

// (x_re + i x_im)^power in place, the power of the modulus and the angle
// times the power; false (x unchanged) if x is a negative real, whatever
// the power, or if x is 0 and the power negative.
template <typename Real>
bool AttemptComplexPower(Real *x_re, Real *x_im, Real power);

template <typename Real>
std::ostream &operator<<(std::ostream &Out, const MatrixBase<Real> &M);
template <typename Real>
std::istream &operator>>(std::istream &In, MatrixBase<Real> &M);
template <typename Real>
std::istream &operator>>(std::istream &In, Matrix<Real> &M);

template <typename Real>
bool SameDim(const MatrixBase<Real> &M, const MatrixBase<Real> &N) {
  return (M.NumRows() == N.NumRows() && M.NumCols() == N.NumCols());
}

template <typename Real>
Matrix<Real>::Matrix() : MatrixBase<Real>(NULL, 0, 0, 0) {}

template <typename Real>
inline std::ostream &operator<<(std::ostream &os, const MatrixBase<Real> &M) {
  M.Write(os, false);
  return os;
}
template <typename Real>
inline std::istream &operator>>(std::istream &is, Matrix<Real> &M) {
  M.Read(is, false);
  return is;
}
template <typename Real>
inline std::istream &operator>>(std::istream &is, MatrixBase<Real> &M) {
  M.Read(is, false);
  return is;
}

}  // namespace kaldi

#endif  // KALDI_MATRIX_KALDI_MATRIX_H_
