// Cepstral mean and variance normalization from accumulated statistics.
//
// The statistics are a 2 x (dim + 1) double matrix: row 0 holds the sums of
// the features and, in its last column, the total weight (count); row 1
// holds the sums of squares (last column zero).  Mean-only "fake" stats may
// have a single row.
#ifndef KALDI_TRANSFORM_CMVN_H_
#define KALDI_TRANSFORM_CMVN_H_

#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Resizes stats to 2 x (dim + 1) zeros; dim must be positive.
void InitCmvnStats(int32 dim, Matrix<double> *stats);

// Adds one frame with the given weight.  stats is 2 x (feat.Dim() + 1).
void AccCmvnStats(const VectorBase<BaseFloat> &feat, BaseFloat weight,
                  MatrixBase<double> *stats);

// Adds every frame (row) of feats, weighted by weights(t) if weights is not
// null (frames of weight 0 are skipped).
void AccCmvnStats(const MatrixBase<BaseFloat> &feats,
                  const VectorBase<BaseFloat> *weights,
                  MatrixBase<double> *stats);

// Subtracts the mean of the stats from every frame and, with norm_vars,
// divides by the standard deviation (variances are floored at 1e-20).
// Refuses a count below 1 and variance normalization from one-row stats.
void ApplyCmvn(const MatrixBase<double> &stats, bool norm_vars,
               MatrixBase<BaseFloat> *feats);

// The inverse: turns zero-mean (unit-variance, with norm_vars) features into
// features with the mean (and variance) of the stats.
void ApplyCmvnReverse(const MatrixBase<double> &stats, bool norm_vars,
                      MatrixBase<BaseFloat> *feats);

// Replaces the stats of the dimensions in dims by those of zero mean and
// unit variance, which turns normalization off for them.
void FakeStatsForSomeDims(const std::vector<int32> &dims,
                          MatrixBase<double> *stats);

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_CMVN_H_
