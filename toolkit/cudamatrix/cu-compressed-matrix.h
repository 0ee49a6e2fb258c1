// CuCompressedMatrix: a GPU-library matrix stored as 8- or 16-bit integers
// (value = integer * scale) to save memory; not the CompressedMatrix format.
// Without GPU support the integers are kept in host memory.
#ifndef KALDI_CUDAMATRIX_CU_COMPRESSED_MATRIX_H_
#define KALDI_CUDAMATRIX_CU_COMPRESSED_MATRIX_H_

#include <vector>

#include "cudamatrix/cu-matrix.h"

namespace kaldi {

class CuCompressedMatrixBase {
 public:
  // Sets *this (resizing it) to the compressed form of mat.
  virtual void CopyFromMat(const CuMatrixBase<BaseFloat> &mat) = 0;

  // Decompresses into *mat, which must have the right size.
  virtual void CopyToMat(CuMatrixBase<BaseFloat> *mat) const = 0;

  virtual int32 NumRows() const = 0;

  virtual int32 NumCols() const = 0;

  virtual ~CuCompressedMatrixBase() {}
};

// I is int8, uint8, int16 or uint16.  Values map to the nearest integer of
// value / scale, scale = range / (largest I); with truncate the integers are
// clamped to I's range.  A range of 0 stores only the sign (1 for x > 0,
// else 0), for uint8.
template <typename I>
class CuCompressedMatrix : public CuCompressedMatrixBase {
 public:
  CuCompressedMatrix(BaseFloat range, bool truncate = true);

  virtual void CopyFromMat(const CuMatrixBase<BaseFloat> &mat);

  virtual void CopyToMat(CuMatrixBase<BaseFloat> *mat) const;

  virtual MatrixIndexT NumRows() const { return num_rows_; }

  virtual MatrixIndexT NumCols() const { return num_cols_; }

  virtual ~CuCompressedMatrix() {}

 private:
  std::vector<I> data_;
  BaseFloat scale_;
  bool truncate_;
  MatrixIndexT num_rows_;
  MatrixIndexT num_cols_;
};

enum CuCompressedMatrixType {
  kCompressedMatrixInt8 = 1,
  kCompressedMatrixUint8 = 2,
  kCompressedMatrixInt16 = 3,
  kCompressedMatrixUint16 = 4
};

// A new CuCompressedMatrix of the type t (owned by the caller).
CuCompressedMatrixBase *NewCuCompressedMatrix(CuCompressedMatrixType t,
                                              BaseFloat range,
                                              bool truncate = true);

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_COMPRESSED_MATRIX_H_
