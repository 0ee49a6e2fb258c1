// Probabilistic linear discriminant analysis of i-vectors (after Ioffe,
// ECCV 2006): a model in which an i-vector is a class (speaker) mean drawn
// from a Gaussian of between-class covariance plus a within-class offset,
// its estimation by expectation-maximisation from i-vectors grouped by
// class, its unsupervised adaptation to the mean and variance of a new
// domain, and batch scoring with it.
//
// The model is kept in a space where the within-class covariance is unit
// and the between-class covariance is the diagonal psi (decreasing): an
// i-vector x is moved there as transform (x - mean).
#ifndef KALDI_IVECTOR_PLDA_H_
#define KALDI_IVECTOR_PLDA_H_

#include <istream>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

// Options of TransformIvector.
struct PldaConfig {
  bool normalize_length;    // Scale the transformed i-vector to the length
                            // the model expects for its count.
  bool simple_length_norm;  // Scale it to length sqrt(dim) instead.
  PldaConfig() : normalize_length(true), simple_length_norm(false) {}
  void Register(OptionsItf *opts) {
    opts->Register("normalize-length", &normalize_length,
                   "Normalise the length of transformed i-vectors so that "
                   "their inner product with the model's inverse variance "
                   "for their count has its expected value, the dimension.");
    opts->Register("simple-length-normalization", &simple_length_norm,
                   "Normalise the length of transformed i-vectors to the "
                   "square root of the dimension instead.");
  }
};

class Plda {
 public:
  Plda() {}
  Plda(const Plda &other) = default;
  Plda &operator=(const Plda &other) = default;

  // Moves `ivector` (of dimension Dim()) into the model's space, into
  // `transformed_ivector` (also of dimension Dim()), and returns the factor
  // that makes its length what the model expects for an average of
  // `num_enroll_examples` (>= 1) i-vectors (or sqrt(Dim()) with
  // simple_length_norm); the factor is applied only with normalize_length.
  double TransformIvector(const PldaConfig &config,
                          const VectorBase<double> &ivector,
                          int32 num_enroll_examples,
                          VectorBase<double> *transformed_ivector) const;
  float TransformIvector(const PldaConfig &config,
                         const VectorBase<float> &ivector,
                         int32 num_enroll_examples,
                         VectorBase<float> *transformed_ivector) const;

  // log p(test | same class as the enrolment) - log p(test), for the
  // transformed mean of `num_enroll_utts` (>= 1) enrolment i-vectors and a
  // transformed test i-vector, both of dimension Dim().
  double LogLikelihoodRatio(
      const VectorBase<double> &transformed_enroll_ivector,
      int32 num_enroll_utts,
      const VectorBase<double> &transformed_test_ivector) const;

  // Adds smoothing_factor (in [0, 1]) times the between-class covariance to
  // the within-class covariance.
  void SmoothWithinClassCovariance(double smoothing_factor);

  // Projects the model by `in_transform` (at most Dim() rows, Dim()
  // columns): the model of the projected i-vectors.
  void ApplyTransform(const Matrix<double> &in_transform);

  int32 Dim() const { return mean_.Dim(); }
  void Write(std::ostream &os, bool binary) const;
  // Reads a model of dimension > 0 whose transform is square of that
  // dimension and psi of that length; anything else raises.
  void Read(std::istream &is, bool binary);

  const Vector<double> &Mean() const { return mean_; }
  const Matrix<double> &Transform() const { return transform_; }
  const Vector<double> &Psi() const { return psi_; }

 protected:
  void ComputeDerivedVars();  // offset_ from mean_ and transform_.
  friend class PldaEstimator;
  friend class PldaUnsupervisedAdaptor;

  Vector<double> mean_;       // Mean of the i-vectors.
  Matrix<double> transform_;  // Dim() x Dim(): within-class covariance to
                              // unit, between-class to diag(psi_).
  Vector<double> psi_;        // Between-class variances, decreasing.
  Vector<double> offset_;     // -transform_ mean_.

 private:
  double GetNormalizationFactor(const VectorBase<double> &transformed_ivector,
                                int32 num_examples) const;
};

// Log-likelihood ratios of a model over many pairs, with the terms that
// depend only on the enrolment count computed once per count. Holds a
// reference to the model, which must outlive it and stay unchanged.
class PldaRatioScorer {
 public:
  explicit PldaRatioScorer(const Plda &plda);

  // log p(test) without a class: computed once per test vector.
  double LogLikeWithoutClass(const double *test) const;
  // log p(test | class of the enrolment mean of n >= 1 i-vectors).
  double LogLikeGivenClass(const double *enroll, int32 n, const double *test);
  // Plda::LogLikelihoodRatio.
  double Ratio(const double *enroll, int32 n, const double *test) {
    return LogLikeGivenClass(enroll, n, test) - LogLikeWithoutClass(test);
  }

  // The ratios of every enrolment i-vector (count 1) against every test
  // i-vector: (*ratios)(i, j) for row i of `enroll` and row j of `test`,
  // by one matrix product (the pair terms are bilinear for a fixed count).
  void RatioMatrix(const MatrixBase<double> &enroll,
                   const MatrixBase<double> &test, Matrix<double> *ratios);

  int32 Dim() const { return dim_; }

 private:
  struct CountTerms {
    std::vector<double> scale;    // n psi / (n psi + 1)
    std::vector<double> inv_var;  // 1 / (1 + psi / (n psi + 1))
    double constant;              // -0.5 (log det + dim log 2 pi)
  };
  const CountTerms &Terms(int32 n);

  const Plda &plda_;
  int32 dim_;
  std::vector<double> inv_total_var_;  // 1 / (1 + psi)
  double without_constant_;
  std::unordered_map<int32, CountTerms> terms_;
};

// Training statistics: i-vectors grouped by class.
class PldaStats {
 public:
  PldaStats() {}
  PldaStats(const PldaStats &) = delete;
  PldaStats &operator=(const PldaStats &) = delete;

  // Adds the rows of `group` (at least one; of dimension Dim() unless none
  // was set) as the samples of one new class, each with weight `weight`.
  void AddSamples(double weight, const Matrix<double> &group);

  int32 Dim() const { return dim_; }
  // Sets the dimension of empty statistics.
  void Init(int32 dim);
  // Orders the classes by their number of samples.
  void Sort();
  bool IsSorted() const;

 protected:
  friend class PldaEstimator;

  struct ClassInfo {
    double weight;
    std::shared_ptr<Vector<double>> mean;  // Shared so that sorting is cheap.
    int32 num_examples;
    bool operator<(const ClassInfo &other) const {
      return num_examples < other.num_examples;
    }
  };

  int32 dim_ = 0;
  int64 num_classes_ = 0;
  int64 num_examples_ = 0;
  double class_weight_ = 0.0;        // Sum of the class weights.
  double example_weight_ = 0.0;      // Sum of weight times samples.
  Vector<double> sum_;               // Weighted sum of the class means.
  SpMatrix<double> offset_scatter_;  // Weighted scatter about class means.
  std::vector<ClassInfo> class_info_;
};

struct PldaEstimationConfig {
  int32 num_em_iters;  // Iterations of expectation-maximisation.
  PldaEstimationConfig() : num_em_iters(10) {}
  void Register(OptionsItf *opts) {
    opts->Register("num-em-iters", &num_em_iters,
                   "Number of iterations of E-M for PLDA estimation");
  }
};

// Estimates a model from statistics, which it refers to (they must outlive
// it) and which must be sorted when it is built.
class PldaEstimator {
 public:
  explicit PldaEstimator(const PldaStats &stats);
  PldaEstimator(const PldaEstimator &) = delete;
  PldaEstimator &operator=(const PldaEstimator &) = delete;

  // Runs config.num_em_iters iterations from the current covariances and
  // writes the model into `output`.
  void Estimate(const PldaEstimationConfig &config, Plda *output);

 private:
  typedef PldaStats::ClassInfo ClassInfo;
  double ComputeObjfPart1() const;
  double ComputeObjfPart2() const;
  double ComputeObjf() const;
  int32 Dim() const { return stats_.Dim(); }
  void EstimateOneIter();
  void InitParameters();
  void ResetPerIterStats();
  void GetStatsFromIntraClass();
  void GetStatsFromClassMeans();
  void EstimateFromStats();
  void GetOutput(Plda *plda);

  const PldaStats &stats_;
  SpMatrix<double> within_var_;
  SpMatrix<double> between_var_;
  SpMatrix<double> within_var_stats_;
  double within_var_count_ = 0.0;
  SpMatrix<double> between_var_stats_;
  double between_var_count_ = 0.0;
};

struct PldaUnsupervisedAdaptorConfig {
  BaseFloat mean_diff_scale;      // Weight of the outer product of the mean
                                  // shift added to the adaptation variance.
  BaseFloat within_covar_scale;   // Share of excess variance given to the
                                  // within-class covariance.
  BaseFloat between_covar_scale;  // Share given to the between-class one.
  PldaUnsupervisedAdaptorConfig()
      : mean_diff_scale(1.0),
        within_covar_scale(0.3),
        between_covar_scale(0.7) {}
  void Register(OptionsItf *opts) {
    opts->Register("mean-diff-scale", &mean_diff_scale,
                   "Weight with which the outer product of the shift of the "
                   "mean is added to the adaptation data's variance");
    opts->Register("within-covar-scale", &within_covar_scale,
                   "Share of the excess variance in a direction given to the "
                   "within-class covariance");
    opts->Register("between-covar-scale", &between_covar_scale,
                   "Share of the excess variance in a direction given to the "
                   "between-class covariance");
  }
};

// Adapts a model to the mean and variance of unlabelled in-domain
// i-vectors.
class PldaUnsupervisedAdaptor {
 public:
  PldaUnsupervisedAdaptor() : tot_weight_(0.0) {}
  // Adds one i-vector (all of one dimension) with weight >= 0.
  void AddStats(double weight, const Vector<double> &ivector);
  void AddStats(double weight, const Vector<float> &ivector);
  // Adapts `plda` (of the i-vectors' dimension) to the statistics.
  void UpdatePlda(const PldaUnsupervisedAdaptorConfig &config,
                  Plda *plda) const;

 private:
  double tot_weight_;
  Vector<double> mean_stats_;
  SpMatrix<double> variance_stats_;
};

}  // namespace kaldi

#endif  // KALDI_IVECTOR_PLDA_H_
