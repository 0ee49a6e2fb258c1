/*
 * Builds new feature matrices by copying whole rows or blocks of columns. Each function works out
 * the output size and refuses bad arguments, then sizes the output through a shared helper that
 * turns an empty result into 0 x 0, and only then copies. Because the output is resized before the
 * feature rows are copied, it must not be an input matrix.
 */
#include "feat/feature-functions-extra.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kaldi {

namespace {

// Copies row `from` of src into row `to` of dst (same column count).
inline void CopyRow(const MatrixBase<BaseFloat> &src, int32 from,
                    MatrixBase<BaseFloat> *dst, int32 to) {
  // Works on one row at a time because the two matrices may have different strides.
  std::memcpy(dst->RowData(to), src.RowData(from),
              sizeof(BaseFloat) * src.NumCols());
}

// rows x cols, or 0 x 0 when either is 0 (a matrix has both or neither).
void ResizeOrEmpty(int32 rows, int32 cols, Matrix<BaseFloat> *output) {
  if (rows == 0 || cols == 0)
    output->Resize(0, 0);
  else
    output->Resize(rows, cols, kUndefined);
}

}  // namespace

void SelectVoicedFrames(const MatrixBase<BaseFloat> &feats,
                        const VectorBase<BaseFloat> &voiced,
                        Matrix<BaseFloat> *output) {
  int32 num_rows = feats.NumRows();
  if (voiced.Dim() != num_rows)
    KALDI_ERR << "SelectVoicedFrames: the voiced vector has " << voiced.Dim()
              << " elements but the features have " << num_rows << " rows";
  const BaseFloat *v = voiced.Data();
  int32 num_voiced = 0;
  // A first pass only counts, so that the output can be sized once before the copy.
  for (int32 i = 0; i < num_rows; i++)
    if (v[i] != 0.0) num_voiced++;
  ResizeOrEmpty(num_voiced, feats.NumCols(), output);
  if (output->NumRows() == 0) return;
  int32 next = 0;
  for (int32 i = 0; i < num_rows; i++)
    if (v[i] != 0.0) CopyRow(feats, i, output, next++);
}

void SubsampleFrames(const MatrixBase<BaseFloat> &feats, int32 n, int32 offset,
                     Matrix<BaseFloat> *output) {
  int32 num_rows = feats.NumRows(), num_cols = feats.NumCols();
  if (n <= 0) {
    // Widened before the negation, since the most negative int32 has no positive counterpart in
    // int32.
    int64 repeat = -static_cast<int64>(n);
    int64 out_rows = repeat * num_rows;
    if (out_rows > std::numeric_limits<int32>::max())
      KALDI_ERR << "SubsampleFrames: repeating " << num_rows << " rows "
                << repeat << " times gives more rows than a matrix holds";
    ResizeOrEmpty(static_cast<int32>(out_rows), num_cols, output);
    // With n = -3 and two input rows, i / repeat gives 0, 0, 0, 1, 1, 1. When repeat is 0 the
    // output is empty, so the division is not reached.
    for (int32 i = 0; i < output->NumRows(); i++)
      CopyRow(feats, static_cast<int32>(i / repeat), output, i);
    return;
  }
  if (offset < 0)
    KALDI_ERR << "SubsampleFrames: offset must be nonnegative; got " << offset;
  // The + 1 counts the row at offset itself: 10 rows with offset 1 and n = 3 give (10 - 1 - 1) / 3
  // + 1 = 3, namely rows 1, 4 and 7.
  int32 out_rows =
      offset >= num_rows
          ? 0
          : static_cast<int32>((static_cast<int64>(num_rows) - 1 - offset) / n +
                               1);
  ResizeOrEmpty(out_rows, num_cols, output);
  for (int32 k = 0; k < output->NumRows(); k++)
    CopyRow(feats, static_cast<int32>(offset + static_cast<int64>(k) * n),
            output, k);
}

void PasteFeatures(const std::vector<Matrix<BaseFloat> > &in, int32 tolerance,
                   Matrix<BaseFloat> *output) {
  if (tolerance < 0)
    KALDI_ERR << "PasteFeatures: the tolerance must be nonnegative; got "
              << tolerance;
  if (in.empty()) {
    output->Resize(0, 0);
    return;
  }
  int32 min_len = in[0].NumRows(), max_len = in[0].NumRows();
  int64 tot_dim = 0;
  for (const Matrix<BaseFloat> &m : in) {
    min_len = std::min(min_len, m.NumRows());
    max_len = std::max(max_len, m.NumRows());
    tot_dim += m.NumCols();
  }
  // Lengths 100 and 98 pass with a tolerance of 2, and the output then has 98 rows.
  if (static_cast<int64>(max_len) - min_len > tolerance)
    KALDI_ERR << "PasteFeatures: lengths differ by more than the tolerance: "
              << "shortest " << min_len << " rows, longest " << max_len
              << " rows, tolerance " << tolerance;
  if (tot_dim > std::numeric_limits<int32>::max())
    KALDI_ERR << "PasteFeatures: " << tot_dim
              << " columns in all do not fit a matrix";
  ResizeOrEmpty(min_len, static_cast<int32>(tot_dim), output);
  if (output->NumRows() == 0) return;
  int32 col = 0;
  for (const Matrix<BaseFloat> &m : in) {
    int32 dim = m.NumCols();
    if (dim > 0)
      output->Range(0, min_len, col, dim)
          .CopyFromMat(m.Range(0, min_len, 0, dim));
    col += dim;
  }
}

}  // namespace kaldi
