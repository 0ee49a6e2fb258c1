/*
 * Stores a float matrix as small integers times one shared scale, trading accuracy for memory. The
 * constructor fixes the scale, CopyFromMat takes the size from its input and rounds the values
 * into a packed row-major buffer, and CopyToMat multiplies the integers back into a matrix the
 * caller has already sized. The factory picks the integer type at run time and hands the object
 * back through the base class.
 */
#include "cudamatrix/cu-compressed-matrix.h"

#include <cmath>
#include <limits>

namespace kaldi {

template <typename I>
CuCompressedMatrix<I>::CuCompressedMatrix(BaseFloat range, bool truncate)
    : scale_(range / std::numeric_limits<I>::max()),
      truncate_(truncate),
      num_rows_(0),
      num_cols_(0) {}

template <typename I>
void CuCompressedMatrix<I>::CopyFromMat(const CuMatrixBase<BaseFloat> &mat) {
  if (mat.NumRows() == 0) return;
  num_rows_ = mat.NumRows();
  num_cols_ = mat.NumCols();
  data_.resize(static_cast<size_t>(num_rows_) * num_cols_);
  const int min_value = std::numeric_limits<I>::min(),
            max_value = std::numeric_limits<I>::max();
  // With int8 and a range of 1 the scale is 1/127, so 0.3 becomes 38.1, is stored as 38 and reads
  // back as about 0.299.
  float inv_scale = (scale_ == 0.0 ? 0.0 : float(1.0 / scale_));
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    const BaseFloat *row = mat.RowData(r);
    I *out = data_.data() + static_cast<size_t>(r) * num_cols_;
    for (MatrixIndexT c = 0; c < num_cols_; c++) {
      if (scale_ == 0.0) {
        out[c] = (row[c] > 0.0 ? 1 : 0);
        continue;
      }
      // Nearest integer, ties to even; out-of-range values saturate before
      // the conversion to int.
      float f = std::nearbyint(row[c] * inv_scale);
      int i;
      // The negated test also catches NaN, which becomes the smallest int; casting NaN or a value
      // outside int's range would be undefined.
      if (!(f > -2147483520.0f))
        i = std::numeric_limits<int>::min();
      else if (f > 2147483520.0f)
        i = std::numeric_limits<int>::max();
      else
        i = static_cast<int>(f);
      // Without this clamp the cast below keeps only the low bits: 300 would be stored as 44 in a
      // uint8.
      if (truncate_)
        i = (i < min_value ? min_value : (i > max_value ? max_value : i));
      out[c] = static_cast<I>(i);
    }
  }
}

template <typename I>
void CuCompressedMatrix<I>::CopyToMat(CuMatrixBase<BaseFloat> *mat) const {
  KALDI_ASSERT(mat->NumRows() == num_rows_ && mat->NumCols() == num_cols_);
  // A zero scale marks sign-only storage, whose 0 and 1 come back unscaled.
  float scale = (scale_ == 0.0 ? 1.0 : scale_);
  for (MatrixIndexT r = 0; r < num_rows_; r++) {
    BaseFloat *row = mat->RowData(r);
    const I *in = data_.data() + static_cast<size_t>(r) * num_cols_;
    for (MatrixIndexT c = 0; c < num_cols_; c++) row[c] = float(in[c] * scale);
  }
}

CuCompressedMatrixBase *NewCuCompressedMatrix(CuCompressedMatrixType t,
                                              BaseFloat range, bool truncate) {
  // As in the toolkit, the matrices always truncate.
  if (t == kCompressedMatrixUint8) {
    KALDI_ASSERT(range >= 0);
    return new CuCompressedMatrix<uint8>(range);
  } else if (t == kCompressedMatrixInt8) {
    KALDI_ASSERT(range >= 0);
    return new CuCompressedMatrix<int8>(range);
  } else if (t == kCompressedMatrixUint16) {
    KALDI_ASSERT(range > 0);
    return new CuCompressedMatrix<uint16>(range);
  } else if (t == kCompressedMatrixInt16) {
    KALDI_ASSERT(range > 0);
    return new CuCompressedMatrix<int16>(range);
  } else {
    KALDI_ERR << "Unknown compressed-matrix type";
  }
}

template class CuCompressedMatrix<int8>;
template class CuCompressedMatrix<uint8>;
template class CuCompressedMatrix<int16>;
template class CuCompressedMatrix<uint16>;

}  // namespace kaldi
