/*
 * Accumulates weighted sums and sums of squares of feature frames, and uses them to bring features
 * to zero mean and, if asked, unit variance, or to undo that. The caller holds one statistics
 * matrix: InitCmvnStats shapes it, the AccCmvnStats overloads add to it, FakeStatsForSomeDims may
 * overwrite chosen columns, and ApplyCmvn and ApplyCmvnReverse only read it. Both apply functions
 * pass through CheckStats first and work out an offset, and a scale where needed, per dimension
 * before they change any frame in place.
 */
#include "transform/cmvn.h"

#include <cmath>

namespace kaldi {

void InitCmvnStats(int32 dim, Matrix<double> *stats) {
  if (dim <= 0)
    KALDI_ERR << "InitCmvnStats: dimension must be positive; got " << dim;
  stats->Resize(2, dim + 1);
}

// A frame of value 2 with weight 0.5 adds 1 to the sum, 2 to the sum of squares and 0.5 to the
// count. The shape is tested before any write, so a refused frame leaves the stats as they were.
void AccCmvnStats(const VectorBase<BaseFloat> &feat, BaseFloat weight,
                  MatrixBase<double> *stats) {
  int32 dim = feat.Dim();
  KALDI_ASSERT(stats != NULL);
  if (stats->NumRows() != 2 || stats->NumCols() != dim + 1)
    KALDI_ERR << "AccCmvnStats: stats are " << stats->NumRows() << " x "
              << stats->NumCols() << ", expected 2 x " << (dim + 1)
              << " for features of dimension " << dim;
  double *mean = stats->RowData(0), *var = stats->RowData(1);
  const BaseFloat *x = feat.Data();
  mean[dim] += weight;
  for (int32 d = 0; d < dim; d++) {
    mean[d] += x[d] * weight;
    var[d] += x[d] * x[d] * weight;
  }
}

void AccCmvnStats(const MatrixBase<BaseFloat> &feats,
                  const VectorBase<BaseFloat> *weights,
                  MatrixBase<double> *stats) {
  int32 num_frames = feats.NumRows();
  // Checked before the loop, so a weight vector of the wrong length adds no frames at all.
  if (weights != NULL && weights->Dim() != num_frames)
    KALDI_ERR << "AccCmvnStats: " << weights->Dim() << " weights for "
              << num_frames << " frames";
  for (int32 t = 0; t < num_frames; t++) {
    BaseFloat weight = (weights == NULL) ? 1.0 : (*weights)(t);
    if (weight != 0.0) AccCmvnStats(feats.Row(t), weight, stats);
  }
}

namespace {

// Checks the stats against the features; returns the count.
double CheckStats(const MatrixBase<double> &stats, bool var_norm,
                  const MatrixBase<BaseFloat> &feats) {
  int32 dim = stats.NumCols() - 1;
  if (stats.NumRows() > 2 || stats.NumRows() < 1 || feats.NumCols() != dim)
    KALDI_ERR << "Dim mismatch: cmvn " << stats.NumRows() << 'x'
              << stats.NumCols() << ", feats " << feats.NumRows() << 'x'
              << feats.NumCols();
  if (stats.NumRows() == 1 && var_norm)
    KALDI_ERR << "You requested variance normalization but no variance stats "
              << "are supplied.";
  // Both apply functions divide by this value, so the refusal below also rules out a division by
  // zero.
  double count = stats(0, dim);
  // A count of exactly 1 is what mean-only fake stats use.
  if (count < 1.0)
    KALDI_ERR << "Insufficient stats for cepstral mean and variance "
              << "normalization: count = " << count;
  return count;
}

// x(t, d) = x(t, d) * scale(d) + offset(d) for every frame.
void ScaleAndOffset(const std::vector<BaseFloat> &scale,
                    const std::vector<BaseFloat> &offset,
                    MatrixBase<BaseFloat> *feats) {
  int32 dim = feats->NumCols();
  for (int32 t = 0; t < feats->NumRows(); t++) {
    BaseFloat *x = feats->RowData(t);
    for (int32 d = 0; d < dim; d++) x[d] = x[d] * scale[d] + offset[d];
  }
}

}  // namespace

// With variance normalization a frame x becomes x * s - mean * s, where s is one over the standard
// deviation. Frames 1 and 5 give sum 6, squares 26 and count 2: the mean is 3, the variance 13 - 9
// = 4, s is 0.5 and the offset -1.5, so 5 maps to 1 and 1 to -1.
void ApplyCmvn(const MatrixBase<double> &stats, bool var_norm,
               MatrixBase<BaseFloat> *feats) {
  KALDI_ASSERT(feats != NULL);
  double count = CheckStats(stats, var_norm, *feats);
  int32 dim = stats.NumCols() - 1;
  std::vector<BaseFloat> scale(dim, 1.0), offset(dim);
  if (!var_norm) {
    // The offset is the mean stats times -1/count rounded to BaseFloat, as
    // the toolkit's AddVec with a BaseFloat factor computes it.
    BaseFloat minus_inverse_count = -1.0 / count;
    for (int32 d = 0; d < dim; d++)
      offset[d] = static_cast<BaseFloat>(minus_inverse_count * stats(0, d));
    int32 n = feats->NumCols();
    for (int32 t = 0; t < feats->NumRows(); t++) {
      BaseFloat *x = feats->RowData(t);
      for (int32 d = 0; d < n; d++) x[d] += offset[d];
    }
    return;
  }
  for (int32 d = 0; d < dim; d++) {
    double mean = stats(0, d) / count;
    double var = stats(1, d) / count - mean * mean, floor = 1.0e-20;
    // For a constant dimension this difference of two nearly equal numbers can round to zero or
    // just below. The floor keeps the square root real and limits s to about 1e10.
    if (var < floor) {
      KALDI_WARN << "Flooring cepstral variance from " << var << " to "
                 << floor;
      var = floor;
    }
    double s = 1.0 / std::sqrt(var);
    // s != s holds only for NaN and 1 / s is zero only for an infinite s, so such a scale stops
    // here while the features are still unchanged.
    if (s != s || 1 / s == 0.0)
      KALDI_ERR << "NaN or infinity in cepstral mean/variance computation";
    scale[d] = static_cast<BaseFloat>(s);
    offset[d] = static_cast<BaseFloat>(-(mean * s));
  }
  ScaleAndOffset(scale, offset, feats);
}

// Multiplies by the standard deviation, then adds the mean: with mean 3 and variance 4, the value
// 1 goes back to 5. The variance floor must match the one in ApplyCmvn, or a floored dimension
// would not be restored.
void ApplyCmvnReverse(const MatrixBase<double> &stats, bool var_norm,
                      MatrixBase<BaseFloat> *feats) {
  KALDI_ASSERT(feats != NULL);
  double count = CheckStats(stats, var_norm, *feats);
  int32 dim = stats.NumCols() - 1;
  std::vector<BaseFloat> scale(dim, 1.0), offset(dim);
  for (int32 d = 0; d < dim; d++) {
    double mean = stats(0, d) / count;
    offset[d] = static_cast<BaseFloat>(mean);
    if (var_norm) {
      double var = stats(1, d) / count - mean * mean, floor = 1.0e-20;
      if (var < floor) {
        KALDI_WARN << "Flooring cepstral variance from " << var << " to "
                   << floor;
        var = floor;
      }
      scale[d] = static_cast<BaseFloat>(std::sqrt(var));
    }
  }
  ScaleAndOffset(scale, offset, feats);
}

// A sum of 0 and a sum of squares equal to the count make ApplyCmvn find mean 0 and variance count
// / count - 0 = 1, so the dimension passes through with scale 1 and offset 0. The count is shared
// by the whole matrix and is left alone.
void FakeStatsForSomeDims(const std::vector<int32> &dims,
                          MatrixBase<double> *stats) {
  if (stats->NumRows() != 2 || stats->NumCols() <= 1)
    KALDI_ERR << "FakeStatsForSomeDims: stats are " << stats->NumRows() << " x "
              << stats->NumCols() << ", expected 2 x (dim + 1)";
  int32 dim = stats->NumCols() - 1;
  double count = (*stats)(0, dim);
  for (size_t i = 0; i < dims.size(); i++) {
    int32 d = dims[i];
    // Indices are checked one by one, so entries before a bad one have already been replaced when
    // this raises.
    if (d < 0 || d >= dim)
      KALDI_ERR << "FakeStatsForSomeDims: dimension " << d
                << " out of range [0, " << dim << ")";
    (*stats)(0, d) = 0.0;
    (*stats)(1, d) = count;
  }
}

}  // namespace kaldi
