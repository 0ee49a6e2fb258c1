// The input transform of nnet2 networks: LDA-like statistics of labelled
// features give an affine transform that removes the mean, makes the
// within-class covariance the unit matrix, and then shrinks the dimensions
// of little between-class variance (a dimension of between-class variance
// l is scaled by sqrt((within_class_factor + l) / (1 + l))); the singular
// values of the result are limited to max_singular_value.
#ifndef KALDI_NNET2_GET_FEATURE_TRANSFORM_H_
#define KALDI_NNET2_GET_FEATURE_TRANSFORM_H_

#include <vector>

#include "matrix/tp-matrix.h"
#include "transform/lda-estimate.h"

namespace kaldi {

struct FeatureTransformEstimateOptions {
  bool remove_offset;             // append the column removing the mean
  int32 dim;                      // dimension kept (<= 0: all)
  BaseFloat within_class_factor;  // 1: plain LDA scaling
  BaseFloat max_singular_value;   // ceiling on the singular values (> 0)

  FeatureTransformEstimateOptions()
      : remove_offset(true),
        dim(-1),
        within_class_factor(0.001),
        max_singular_value(5.0) {}
};

class FeatureTransformEstimate : public LdaEstimate {
 public:
  // The transform into *M (with opts.remove_offset, one more column, to be
  // applied to the feature with a 1 appended); the Cholesky factor of the
  // within-class covariance into *within_cholesky unless it is NULL.
  void Estimate(const FeatureTransformEstimateOptions &opts,
                Matrix<BaseFloat> *M,
                TpMatrix<BaseFloat> *within_cholesky) const;

 protected:
  static void EstimateInternal(const FeatureTransformEstimateOptions &opts,
                               const SpMatrix<double> &total_covar,
                               const SpMatrix<double> &between_covar,
                               const Vector<double> &mean, Matrix<BaseFloat> *M,
                               TpMatrix<BaseFloat> *C);
};

class FeatureTransformEstimateMulti : public FeatureTransformEstimate {
 public:
  // One transform per list of feature indexes, each estimated on those
  // dimensions alone, stacked into *M (rows in list order).
  void Estimate(const FeatureTransformEstimateOptions &opts,
                const std::vector<std::vector<int32> > &indexes,
                Matrix<BaseFloat> *M) const;

 private:
  void EstimateTransformPart(const FeatureTransformEstimateOptions &opts,
                             const std::vector<int32> &indexes,
                             const SpMatrix<double> &total_covar,
                             const SpMatrix<double> &between_covar,
                             const Vector<double> &mean,
                             Matrix<BaseFloat> *M) const;
};

}  // namespace kaldi

#endif  // KALDI_NNET2_GET_FEATURE_TRANSFORM_H_
