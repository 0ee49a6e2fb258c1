/*
 * Converts between the library's array, vector and dense types and the host sparse matrix in
 * smat_, which does the numerical work. Index arrays are first copied into std::vector, the form
 * the host routines take, while dense arguments are passed on through Mat() or Vec(). Shape and
 * index checks, and the shortcuts for empty matrices, come before the host calls.
 */
#include "cudamatrix/cu-sparse-matrix.h"

#include <vector>

namespace kaldi {

template <typename Real>
template <typename OtherReal>
void CuSparseMatrix<Real>::CopyToMat(CuMatrixBase<OtherReal> *M,
                                     MatrixTransposeType trans) const {
  // The target is not resized. A 2 by 5 sparse matrix needs a 2 by 5 target with kNoTrans and a 5
  // by 2 target with kTrans.
  if (trans == kNoTrans)
    KALDI_ASSERT(M->NumRows() == NumRows() && M->NumCols() == NumCols());
  else
    KALDI_ASSERT(M->NumRows() == NumCols() && M->NumCols() == NumRows());
  // Clearing comes before the early return, so a matrix with no stored elements still yields a
  // correct all-zero result.
  M->SetZero();
  if (NumElements() == 0) return;
  smat_.CopyToMat(&(M->Mat()), trans);
}

template <typename Real>
void CuSparseMatrix<Real>::SelectRows(const CuArray<int32> &row_indexes,
                                      const CuSparseMatrix<Real> &smat_other) {
  std::vector<int32> rows;
  row_indexes.CopyToVec(&rows);
  // Negative indexes are rejected here, unlike in the constructors below, where a negative index
  // means an empty row.
  for (int32 r : rows) KALDI_ASSERT(r >= 0 && r < smat_other.NumRows());
  smat_.SelectRows(rows, smat_other.smat_);
}

template <typename Real>
CuSparseMatrix<Real>::CuSparseMatrix(const CuArray<int32> &indexes, int32 dim,
                                     MatrixTransposeType trans) {
  std::vector<int32> idx;
  indexes.CopyToVec(&idx);
  SparseMatrix<Real> tmp(idx, dim, trans);
  smat_.Swap(&tmp);
}

// With indexes (2, -1, 0), weights (5, 7, 9) and dim 3, row 0 holds 5 at column 2, row 1 is empty
// and row 2 holds 9 at column 0. The weight 7 goes unused. The result is built in a temporary and
// swapped into the empty smat_.
template <typename Real>
CuSparseMatrix<Real>::CuSparseMatrix(const CuArray<int32> &indexes,
                                     const CuVectorBase<Real> &weights,
                                     int32 dim, MatrixTransposeType trans) {
  std::vector<int32> idx;
  indexes.CopyToVec(&idx);
  SparseMatrix<Real> tmp(idx, weights.Vec(), dim, trans);
  smat_.Swap(&tmp);
}

template <typename Real>
Real TraceMatSmat(const CuMatrixBase<Real> &A, const CuSparseMatrix<Real> &B,
                  MatrixTransposeType trans) {
  if (A.NumCols() == 0) {
    KALDI_ASSERT(B.NumCols() == 0);
    return 0.0;
  }
  // With no stored elements the trace has no terms, so the host routine is skipped.
  if (B.NumElements() == 0) return 0.0;
  return TraceMatSmat(A.Mat(), B.Smat(), trans);
}

template class CuSparseMatrix<float>;
template class CuSparseMatrix<double>;

// Instantiating the class does not instantiate its member templates, so each pair of source and
// target precision is listed separately.
template void CuSparseMatrix<float>::CopyToMat(CuMatrixBase<float> *,
                                               MatrixTransposeType) const;
template void CuSparseMatrix<float>::CopyToMat(CuMatrixBase<double> *,
                                               MatrixTransposeType) const;
template void CuSparseMatrix<double>::CopyToMat(CuMatrixBase<float> *,
                                                MatrixTransposeType) const;
template void CuSparseMatrix<double>::CopyToMat(CuMatrixBase<double> *,
                                                MatrixTransposeType) const;
template float TraceMatSmat(const CuMatrixBase<float> &,
                            const CuSparseMatrix<float> &, MatrixTransposeType);
template double TraceMatSmat(const CuMatrixBase<double> &,
                             const CuSparseMatrix<double> &,
                             MatrixTransposeType);

}  // namespace kaldi
