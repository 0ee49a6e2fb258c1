// Sparse vectors and matrices (sorted (index, value) pairs per row), and
// GeneralMatrix, which holds a matrix as full, compressed or sparse.
#ifndef KALDI_MATRIX_SPARSE_MATRIX_H_
#define KALDI_MATRIX_SPARSE_MATRIX_H_

#include <iosfwd>
#include <utility>
#include <vector>

#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/matrix-common.h"

namespace kaldi {

template <typename Real>
class SparseVector {
 public:
  MatrixIndexT Dim() const { return dim_; }

  Real Sum() const;

  // Sets *vec (of dimension Dim()) to the dense form of *this.
  template <class OtherReal>
  void CopyElementsToVec(VectorBase<OtherReal> *vec) const;

  // *vec += alpha * *this.
  template <class OtherReal>
  void AddToVec(Real alpha, VectorBase<OtherReal> *vec) const;

  template <class OtherReal>
  void CopyFromSvec(const SparseVector<OtherReal> &other);

  SparseVector<Real> &operator=(const SparseVector<Real> &other);

  SparseVector(const SparseVector<Real> &other) { *this = other; }

  void Swap(SparseVector<Real> *other);

  // The largest element and its index (in the vector represented, not in
  // the stored pairs).  When every stored value is negative and some index
  // is not stored, the answer is 0 at the first index not stored.  Dim()
  // must be nonzero.
  Real Max(int32 *index) const;

  // Number of stored elements.
  MatrixIndexT NumElements() const { return pairs_.size(); }

  // Stored element i, 0 <= i < NumElements().
  const std::pair<MatrixIndexT, Real> &GetElement(MatrixIndexT i) const {
    return pairs_[i];
  }

  // The stored pairs, or NULL if none.
  std::pair<MatrixIndexT, Real> *Data();
  const std::pair<MatrixIndexT, Real> *Data() const;

  // Each element is zero with probability zero_prob, else normally
  // distributed.
  void SetRandn(BaseFloat zero_prob);

  SparseVector() : dim_(0) {}

  explicit SparseVector(MatrixIndexT dim) : dim_(dim) {
    KALDI_ASSERT(dim >= 0);
  }

  // From pairs in any order: pairs with the same index are summed, and
  // zero results dropped.
  SparseVector(MatrixIndexT dim,
               const std::vector<std::pair<MatrixIndexT, Real> > &pairs);

  // The nonzero elements of vec.
  explicit SparseVector(const VectorBase<Real> &vec);

  // kUndefined behaves as kSetZero; kCopyData keeps the elements below the
  // new dimension.
  void Resize(MatrixIndexT dim, MatrixResizeType resize_type = kSetZero);

  // Binary: "SV", the dimension, the count, then (index, value) pairs.
  // Text: "dim=D [ i v i v ... ] ".
  void Write(std::ostream &os, bool binary) const;

  void Read(std::istream &os, bool binary);

  void Scale(Real alpha);

 private:
  MatrixIndexT dim_;
  // (index, value) in increasing order of index, no index twice.
  std::vector<std::pair<MatrixIndexT, Real> > pairs_;
};

// The dot product of vec and svec.
template <typename Real>
Real VecSvec(const VectorBase<Real> &vec, const SparseVector<Real> &svec);

template <typename Real>
class SparseMatrix {
 public:
  MatrixIndexT NumRows() const;

  MatrixIndexT NumCols() const;

  // Number of stored elements.
  MatrixIndexT NumElements() const;

  Real Sum() const;

  Real FrobeniusNorm() const;

  // The nonzero elements of mat.
  explicit SparseMatrix(const MatrixBase<Real> &mat);

  // Sets *other, which must have the right size, to the dense form of
  // op(*this).
  template <class OtherReal>
  void CopyToMat(MatrixBase<OtherReal> *other,
                 MatrixTransposeType t = kNoTrans) const;

  // The stored values, row after row, into other (of NumElements()).
  void CopyElementsToVec(VectorBase<Real> *other) const;

  template <class OtherReal>
  void CopyFromSmat(const SparseMatrix<OtherReal> &other,
                    MatrixTransposeType trans = kNoTrans);

  // *other += alpha * op(*this).
  void AddToMat(BaseFloat alpha, MatrixBase<Real> *other,
                MatrixTransposeType t = kNoTrans) const;

  SparseMatrix<Real> &operator=(const SparseMatrix<Real> &other);

  SparseMatrix(const SparseMatrix<Real> &other,
               MatrixTransposeType trans = kNoTrans) {
    this->CopyFromSmat(other, trans);
  }

  void Swap(SparseMatrix<Real> *other);

  // The rows, or NULL if there are none.
  SparseVector<Real> *Data();
  const SparseVector<Real> *Data() const;

  // From per-row (column, value) pairs in any order (a posterior); 'dim' is
  // the number of columns.
  SparseMatrix(
      int32 dim,
      const std::vector<std::vector<std::pair<MatrixIndexT, Real> > > &pairs);

  // Each element zero with probability zero_prob, else normally
  // distributed.
  void SetRandn(BaseFloat zero_prob);

  // Binary: "SM", the row count, then each row as a SparseVector.
  // Text: "rows=R " then the rows, then a newline.
  void Write(std::ostream &os, bool binary) const;

  void Read(std::istream &os, bool binary);

  const SparseVector<Real> &Row(MatrixIndexT r) const;

  // Row r = vec, which must have NumCols() dimensions.
  void SetRow(int32 r, const SparseVector<Real> &vec);

  // *this = the rows of smat_other listed in row_indexes.
  void SelectRows(const std::vector<int32> &row_indexes,
                  const SparseMatrix<Real> &smat_other);

  // *this = the rows of all *inputs, which all need the same number of
  // columns (empty ones aside); *inputs is emptied.
  void AppendSparseMatrixRows(std::vector<SparseMatrix<Real> > *inputs);

  SparseMatrix() {}

  SparseMatrix(int32 num_rows, int32 num_cols) { Resize(num_rows, num_cols); }

  // One element of 1.0 per row i at column indexes[i] (none where
  // indexes[i] < 0); dim columns.  kTrans gives the transpose.
  SparseMatrix(const std::vector<int32> &indexes, int32 dim,
               MatrixTransposeType trans = kNoTrans);

  // As above with value weights(i) in row i.
  SparseMatrix(const std::vector<int32> &indexes,
               const VectorBase<Real> &weights, int32 dim,
               MatrixTransposeType trans = kNoTrans);

  // kUndefined behaves as kSetZero.
  void Resize(MatrixIndexT rows, MatrixIndexT cols,
              MatrixResizeType resize_type = kSetZero);

  void Scale(Real alpha);

 private:
  // All of the same dimension.
  std::vector<SparseVector<Real> > rows_;
};

// tr(A op(B)).
template <typename Real>
Real TraceMatSmat(const MatrixBase<Real> &A, const SparseMatrix<Real> &B,
                  MatrixTransposeType trans = kNoTrans);

enum GeneralMatrixType { kFullMatrix, kCompressedMatrix, kSparseMatrix };

// A matrix stored as a Matrix<BaseFloat>, a CompressedMatrix or a
// SparseMatrix<BaseFloat>, read and written as whichever it holds (useful
// for training targets that may be sparse or compressed).
class GeneralMatrix {
 public:
  // The form held; kFullMatrix when empty.
  GeneralMatrixType Type() const;

  // A full matrix becomes compressed; other forms are left alone.
  void Compress();

  // A compressed matrix becomes full; other forms are left alone.
  void Uncompress();

  void Write(std::ostream &os, bool binary) const;

  // Dispatches on the stored form; in text a compressed matrix was written
  // as a full one and is read back as such.
  void Read(std::istream &is, bool binary);

  // Only for Type() == kSparseMatrix or an empty matrix.
  const SparseMatrix<BaseFloat> &GetSparseMatrix() const;

  void SwapSparseMatrix(SparseMatrix<BaseFloat> *smat);

  // Only for Type() == kCompressedMatrix or an empty matrix.
  const CompressedMatrix &GetCompressedMatrix() const;

  void SwapCompressedMatrix(CompressedMatrix *cmat);

  // Only for Type() == kFullMatrix.
  const Matrix<BaseFloat> &GetFullMatrix() const;

  // The contents as a full matrix, whatever the form; resizes *mat.
  void GetMatrix(Matrix<BaseFloat> *mat) const;

  void SwapFullMatrix(Matrix<BaseFloat> *mat);

  // The contents into *mat, which must have the right size.
  void CopyToMat(MatrixBase<BaseFloat> *mat,
                 MatrixTransposeType trans = kNoTrans) const;

  // Defined with the GPU matrix classes.
  void CopyToMat(CuMatrixBase<BaseFloat> *cu_mat,
                 MatrixTransposeType trans = kNoTrans) const;

  // *mat += alpha * op(*this).
  void AddToMat(BaseFloat alpha, MatrixBase<BaseFloat> *mat,
                MatrixTransposeType trans = kNoTrans) const;

  // Defined with the GPU matrix classes.
  void AddToMat(BaseFloat alpha, CuMatrixBase<BaseFloat> *cu_mat,
                MatrixTransposeType trans = kNoTrans) const;

  void Scale(BaseFloat alpha);

  GeneralMatrix &operator=(const MatrixBase<BaseFloat> &mat);

  GeneralMatrix &operator=(const CompressedMatrix &mat);

  GeneralMatrix &operator=(const SparseMatrix<BaseFloat> &smat);

  MatrixIndexT NumRows() const;

  MatrixIndexT NumCols() const;

  explicit GeneralMatrix(const MatrixBase<BaseFloat> &mat) { *this = mat; }

  explicit GeneralMatrix(const CompressedMatrix &cmat) { *this = cmat; }

  explicit GeneralMatrix(const SparseMatrix<BaseFloat> &smat) { *this = smat; }

  GeneralMatrix() {}

  GeneralMatrix &operator=(const GeneralMatrix &other);

  GeneralMatrix(const GeneralMatrix &other) { *this = other; }

  // Sets to the empty matrix.
  void Clear();

  void Swap(GeneralMatrix *other);

 private:
  // At most one of the three is nonempty; it gives the type.
  Matrix<BaseFloat> mat_;
  CompressedMatrix cmat_;
  SparseMatrix<BaseFloat> smat_;
};

// The rows of all of src, in order, into *mat: sparse if every input is
// sparse (or empty), else full (compression is not kept).
void AppendGeneralMatrixRows(const std::vector<const GeneralMatrix *> &src,
                             GeneralMatrix *mat);

// The rows r of 'in' with keep_rows[r] true (keep_rows has in.NumRows()
// elements, at least one true).
template <typename Real>
void FilterSparseMatrixRows(const SparseMatrix<Real> &in,
                            const std::vector<bool> &keep_rows,
                            SparseMatrix<Real> *out);

template <typename Real>
void FilterMatrixRows(const Matrix<Real> &in,
                      const std::vector<bool> &keep_rows, Matrix<Real> *out);

void FilterCompressedMatrixRows(const CompressedMatrix &in,
                                const std::vector<bool> &keep_rows,
                                Matrix<BaseFloat> *out);

// As above, keeping the form, except that a compressed matrix gives a full
// one.
void FilterGeneralMatrixRows(const GeneralMatrix &in,
                             const std::vector<bool> &keep_rows,
                             GeneralMatrix *out);

// Rows row_offset .. row_offset + num_rows - 1 of 'in', in the same form,
// with the first or last row repeated for rows outside 'in'.  A compressed
// matrix is cut without decompressing.
void ExtractRowRangeWithPadding(const GeneralMatrix &in, int32 row_offset,
                                int32 num_rows, GeneralMatrix *out);

}  // namespace kaldi

#endif  // KALDI_MATRIX_SPARSE_MATRIX_H_
