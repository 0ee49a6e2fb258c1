// CuSparseMatrix: the GPU library's sparse matrix; without GPU support it
// holds a SparseMatrix (Smat()) and forwards to it.
#ifndef KALDI_CUDAMATRIX_CU_SPARSE_MATRIX_H_
#define KALDI_CUDAMATRIX_CU_SPARSE_MATRIX_H_

#include <iosfwd>
#include <vector>

#include "cudamatrix/cu-array.h"
#include "cudamatrix/cu-common.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"
#include "matrix/sparse-matrix.h"

namespace kaldi {

// tr(A op(B)).
template <typename Real>
Real TraceMatSmat(const CuMatrixBase<Real> &A, const CuSparseMatrix<Real> &B,
                  MatrixTransposeType trans = kNoTrans);

template <typename Real>
class CuSparseMatrix {
 public:
  friend class CuMatrixBase<float>;
  friend class CuMatrixBase<double>;
  friend class CuVectorBase<float>;
  friend class CuVectorBase<double>;
  friend Real TraceMatSmat<Real>(const CuMatrixBase<Real> &A,
                                 const CuSparseMatrix<Real> &B,
                                 MatrixTransposeType trans);

  MatrixIndexT NumRows() const { return smat_.NumRows(); }
  MatrixIndexT NumCols() const { return smat_.NumCols(); }
  MatrixIndexT NumElements() const { return smat_.NumElements(); }

  // Sets *dest, which must have the size of op(*this).
  template <typename OtherReal>
  void CopyToMat(CuMatrixBase<OtherReal> *dest,
                 MatrixTransposeType trans = kNoTrans) const;

  Real Sum() const { return smat_.Sum(); }
  Real FrobeniusNorm() const { return smat_.FrobeniusNorm(); }

  CuSparseMatrix<Real> &operator=(const SparseMatrix<Real> &smat) {
    smat_ = smat;
    return *this;
  }
  CuSparseMatrix<Real> &operator=(const CuSparseMatrix<Real> &smat) {
    smat_ = smat.smat_;
    return *this;
  }

  template <typename OtherReal>
  void CopyFromSmat(const SparseMatrix<OtherReal> &smat) {
    smat_.CopyFromSmat(smat);
  }
  void CopyFromSmat(const CuSparseMatrix<Real> &smat,
                    MatrixTransposeType trans = kNoTrans) {
    smat_.CopyFromSmat(smat.smat_, trans);
  }

  // *this = the rows of smat_other listed in row_indexes.
  void SelectRows(const CuArray<int32> &row_indexes,
                  const CuSparseMatrix<Real> &smat_other);

  template <typename OtherReal>
  void CopyToSmat(SparseMatrix<OtherReal> *smat) const {
    smat->CopyFromSmat(smat_);
  }

  // The stored values, row after row (vec has NumElements()).
  void CopyElementsToVec(CuVectorBase<Real> *vec) const {
    smat_.CopyElementsToVec(&(vec->Vec()));
  }

  void Swap(SparseMatrix<Real> *smat) { smat_.Swap(smat); }
  void Swap(CuSparseMatrix<Real> *smat) { smat_.Swap(&smat->smat_); }

  void SetRandn(BaseFloat zero_prob) { smat_.SetRandn(zero_prob); }

  // The sparse-matrix forms ("SM" or text).
  void Write(std::ostream &os, bool binary) const { smat_.Write(os, binary); }
  void Read(std::istream &is, bool binary) { smat_.Read(is, binary); }

  CuSparseMatrix() {}
  explicit CuSparseMatrix(const SparseMatrix<Real> &smat) : smat_(smat) {}
  CuSparseMatrix(const CuSparseMatrix<Real> &smat,
                 MatrixTransposeType trans = kNoTrans)
      : smat_(smat.smat_, trans) {}
  // One element of 1 per row i at column indexes[i] (none where negative);
  // dim columns; kTrans gives the transpose.
  CuSparseMatrix(const CuArray<int32> &indexes, int32 dim,
                 MatrixTransposeType trans = kNoTrans);
  // As above with value weights(i) in row i.
  CuSparseMatrix(const CuArray<int32> &indexes,
                 const CuVectorBase<Real> &weights, int32 dim,
                 MatrixTransposeType trans = kNoTrans);
  ~CuSparseMatrix() {}

  // The host sparse matrix.
  inline const SparseMatrix<Real> &Smat() const { return smat_; }
  inline SparseMatrix<Real> &Smat() { return smat_; }

 private:
  SparseMatrix<Real> smat_;
};

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_SPARSE_MATRIX_H_
