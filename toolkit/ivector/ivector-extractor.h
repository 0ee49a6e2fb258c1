// The i-vector extractor: a factor-analysis model in which the mean of
// Gaussian i of a background GMM is M_i x for an utterance's i-vector x, with
// a unit-variance Gaussian prior on x whose mean is (prior_offset, 0, ...,
// 0). Also the statistics of one utterance, online (frame by frame)
// estimation and the accumulator that re-estimates the extractor.
//
// Notation: I Gaussians, D the feature dimension, S the i-vector dimension.
#ifndef KALDI_IVECTOR_IVECTOR_EXTRACTOR_H_
#define KALDI_IVECTOR_IVECTOR_EXTRACTOR_H_

#include <istream>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/full-gmm.h"
#include "hmm/posterior.h"
#include "itf/options-itf.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

// Options of i-vector estimation that the callers apply themselves (by
// scaling the utterance statistics and limiting their count); no class of
// this header reads them.
struct IvectorEstimationOptions {
  double acoustic_weight;  // Scale on the data term of the objective.
  double max_count;        // If > 0, the count above which the prior's
                           // weight grows with the count.
  IvectorEstimationOptions() : acoustic_weight(1.0), max_count(0.0) {}
  void Register(OptionsItf *opts) {
    opts->Register("acoustic-weight", &acoustic_weight,
                   "Weight on the data part of the objective; a small "
                   "weight gives the prior more effect.");
    opts->Register("max-count", &max_count,
                   "If > 0, the frame count (after posterior scaling) above "
                   "which the prior is scaled up.");
  }
};

class IvectorExtractor;

// Sufficient statistics of one utterance for estimating its i-vector: the
// summed posteriors gamma_i, the posterior-weighted feature sums X_i and,
// if asked for, the weighted scatters S_i (needed to update variances).
class IvectorExtractorUtteranceStats {
 public:
  IvectorExtractorUtteranceStats(int32 num_gauss, int32 feat_dim,
                                 bool need_2nd_order_stats);

  // Adds frame t of `feats` with the weights of post[t]. `post` must have
  // one entry per row, with Gaussian indices below the number of Gaussians.
  void AccStats(const MatrixBase<BaseFloat> &feats, const Posterior &post);

  // Multiplies every statistic by `scale` (the acoustic weight).
  void Scale(double scale);

  double NumFrames() const { return gamma_.Sum(); }
  int32 NumGauss() const { return gamma_.Dim(); }
  int32 FeatDim() const { return X_.NumCols(); }
  bool HasSecondOrderStats() const { return !S_.empty(); }

 protected:
  friend class IvectorExtractor;
  friend class IvectorExtractorStats;
  Vector<double> gamma_;              // [I]
  Matrix<double> X_;                  // [I][D]
  std::vector<SpMatrix<double> > S_;  // [I][D][D], or empty.
};

struct IvectorExtractorOptions {
  int ivector_dim;   // S.
  int num_iters;     // Iterations of the estimation (kept for the format of
                     // the options; the weight iteration has its own count).
  bool use_weights;  // Whether the log-weights depend on the i-vector.
  IvectorExtractorOptions()
      : ivector_dim(400), num_iters(2), use_weights(true) {}
  void Register(OptionsItf *opts) {
    opts->Register("num-iters", &num_iters,
                   "Number of iterations of i-vector estimation");
    opts->Register("ivector-dim", &ivector_dim, "Dimension of the i-vector");
    opts->Register("use-weights", &use_weights,
                   "If true, the log-weights are regressed on the i-vector");
  }
};

class OnlineIvectorEstimationStats;

class IvectorExtractor {
 public:
  friend class IvectorExtractorStats;
  friend class OnlineIvectorEstimationStats;

  // An empty extractor (no Gaussians), to be filled by Read.
  IvectorExtractor() : prior_offset_(0.0) {}

  // A new extractor for the GMM `fgmm`: the variances are the GMM's, the
  // projections random (the toolkit's generator) except their first column,
  // which holds the GMM's means divided by the prior offset 100, so that the
  // default i-vector (100, 0, ..., 0) gives the GMM's means.
  IvectorExtractor(const IvectorExtractorOptions &opts, const FullGmm &fgmm);

  // The posterior mean (and, if var is not NULL, the variance) of the
  // i-vector given the statistics. `mean` and `var` must have dimension
  // IvectorDim(). With i-vector-dependent weights the weight term is
  // expanded around successive estimates (at most 4 times).
  void GetIvectorDistribution(const IvectorExtractorUtteranceStats &utt_stats,
                              VectorBase<double> *mean,
                              SpMatrix<double> *var) const;

  // The mean of the prior is PriorOffset() times the first unit vector.
  double PriorOffset() const { return prior_offset_; }

  // The objective (log-likelihood, summed over the frames) of the i-vector
  // distribution (mean, var), or of the point `mean` if var is NULL; the sum
  // of the acoustic and the prior terms.
  double GetAuxf(const IvectorExtractorUtteranceStats &utt_stats,
                 const VectorBase<double> &mean,
                 const SpMatrix<double> *var = NULL) const;

  // The data-dependent part of GetAuxf: the sum of the four terms below.
  double GetAcousticAuxf(const IvectorExtractorUtteranceStats &utt_stats,
                         const VectorBase<double> &mean,
                         const SpMatrix<double> *var = NULL) const;

  // The prior-dependent part of GetAuxf: the log-density of the prior at
  // `mean` or, with a variance, its expectation minus the entropy term.
  double GetPriorAuxf(const VectorBase<double> &mean,
                      const SpMatrix<double> *var = NULL) const;

  // The part due to the spread of the data around their means (from the
  // second-order statistics, or as the model predicts it without them);
  // it does not depend on the i-vector.
  double GetAcousticAuxfVariance(
      const IvectorExtractorUtteranceStats &utt_stats) const;

  // The part due to the distance of the data means from the i-vector's
  // Gaussian means.
  double GetAcousticAuxfMean(const IvectorExtractorUtteranceStats &utt_stats,
                             const VectorBase<double> &mean,
                             const SpMatrix<double> *var = NULL) const;

  // The part due to the Gaussians' normalising constants.
  double GetAcousticAuxfGconst(
      const IvectorExtractorUtteranceStats &utt_stats) const;

  // The part due to the Gaussian weights (depending on the i-vector only
  // with i-vector-dependent weights).
  double GetAcousticAuxfWeight(const IvectorExtractorUtteranceStats &utt_stats,
                               const VectorBase<double> &mean,
                               const SpMatrix<double> *var = NULL) const;

  // The terms the means contribute to the quadratic form
  // log p(x) = x^T linear - 0.5 x^T quadratic x + const; added to the
  // outputs.
  void GetIvectorDistMean(const IvectorExtractorUtteranceStats &utt_stats,
                          VectorBase<double> *linear,
                          SpMatrix<double> *quadratic) const;

  // The terms of the prior, added to the outputs.
  void GetIvectorDistPrior(const IvectorExtractorUtteranceStats &utt_stats,
                           VectorBase<double> *linear,
                           SpMatrix<double> *quadratic) const;

  // The terms of the weights (nothing without i-vector-dependent weights):
  // a safeguarded quadratic approximation around `mean`, added to the
  // outputs.
  void GetIvectorDistWeight(const IvectorExtractorUtteranceStats &utt_stats,
                            const VectorBase<double> &mean,
                            VectorBase<double> *linear,
                            SpMatrix<double> *quadratic) const;

  int32 FeatDim() const;
  int32 IvectorDim() const;
  int32 NumGauss() const;
  bool IvectorDependentWeights() const { return w_.NumRows() != 0; }

  void Write(std::ostream &os, bool binary) const;
  // Replaces the model by the stream's; on failure the model is unchanged.
  void Read(std::istream &is, bool binary);

 protected:
  void ComputeDerivedVars();
  void ComputeDerivedVars(int32 i);

  // Re-expresses the model for i-vectors y = T x: projections (and weight
  // projections) are multiplied by T^{-1}.
  void TransformIvectors(const MatrixBase<double> &T, double new_prior_offset);

  // Refuses statistics whose sizes differ from the model's.
  void CheckStats(const IvectorExtractorUtteranceStats &utt_stats,
                  const char *caller) const;
  void CheckIvectorDim(int32 dim, const char *what, const char *caller) const;

  Matrix<double> w_;                // [I][S] weight projections, or empty.
  Vector<double> w_vec_;            // [I] fixed weights, used without w_.
  std::vector<Matrix<double> > M_;  // [I][D][S]
  std::vector<SpMatrix<double> > Sigma_inv_;  // [I][D][D]
  double prior_offset_;

  // Derived from the above.
  Vector<double> gconsts_;  // [I] log-density constants, no weight term.
  Matrix<double> U_;        // [I][S(S+1)/2]: row i packs M_i^T Sigma_i^-1 M_i.
  std::vector<Matrix<double> > Sigma_inv_M_;  // [I][D][S]

 private:
  // var = inverse_var^{-1}, with the eigenvalues of inverse_var floored at 1
  // first (the prior makes them at least 1 in exact arithmetic).
  static void InvertWithFlooring(const SpMatrix<double> &inverse_var,
                                 SpMatrix<double> *var);
};

// Statistics for estimating an i-vector as frames arrive: the quadratic and
// linear terms of its objective, the prior's included, so that an estimate
// costs one solve at any time.
class OnlineIvectorEstimationStats {
 public:
  // `max_count`, if > 0, makes the prior's weight grow with the count above
  // it (as if the statistics were scaled down to that count).
  OnlineIvectorEstimationStats(int32 ivector_dim, BaseFloat prior_offset,
                               BaseFloat max_count);
  OnlineIvectorEstimationStats(const OnlineIvectorEstimationStats &other);
  OnlineIvectorEstimationStats &operator=(
      const OnlineIvectorEstimationStats &other) = default;

  // Accumulate stats for one frame.
  void AccStats(const IvectorExtractor &extractor,
                const VectorBase<BaseFloat> &feature,
                const std::vector<std::pair<int32, BaseFloat> > &gauss_post);

  // Accumulate stats for a sequence (or collection) of frames.
  void AccStats(const IvectorExtractor &extractor,
                const MatrixBase<BaseFloat> &features,
                const std::vector<std::vector<std::pair<int32, BaseFloat> > >
                    &gauss_post);

  int32 IvectorDim() const { return linear_term_.Dim(); }

  // The current estimate (prior offset included in element 0): with
  // num_cg_iters >= 0, that many iterations of linear conjugate gradient
  // from the value `ivector` holds (a zero first element starts from the
  // prior offset instead); with num_cg_iters < 0 the exact solution.
  // Without frames it is the prior mean.
  void GetIvector(int32 num_cg_iters, VectorBase<double> *ivector) const;

  double NumFrames() const { return num_frames_; }
  double PriorOffset() const { return prior_offset_; }

  // The objective per frame at `ivector` minus that at the prior mean.
  double ObjfChange(const VectorBase<double> &ivector) const;

  double Count() const { return num_frames_; }

  // Scales the data statistics by 0 <= scale <= 1, keeping the prior term
  // as it should be for the new count.
  void Scale(double scale);

  void Write(std::ostream &os, bool binary) const;
  // Replaces the statistics by the stream's; on failure they are unchanged.
  void Read(std::istream &is, bool binary);

 protected:
  double Objf(const VectorBase<double> &ivector) const;
  double DefaultObjf() const;
  // Adds the change of the prior's weight from the count num_frames_ to
  // num_frames_ + tot_weight, then adds tot_weight to the count.
  void CommitCount(double tot_weight);
  void CheckExtractor(const IvectorExtractor &extractor, int32 feat_dim,
                      const char *caller) const;

  double prior_offset_;
  double max_count_;
  double num_frames_;  // Weighted.
  SpMatrix<double> quadratic_term_;
  Vector<double> linear_term_;
};

// Estimates the i-vector every `ivector_period` frames from all frames up to
// then, as online decoding would, into the rows of `ivectors` (resized to
// ceil(T / ivector_period) rows of IvectorDim()); row k uses frames 0 to
// k * ivector_period. The estimates are raw: PriorOffset() is not subtracted
// from their first element. `num_cg_iters` bounds the conjugate-gradient
// iterations per estimate (negative: to convergence). Returns the objective
// improvement per frame of the last estimate over the prior mean.
double EstimateIvectorsOnline(const Matrix<BaseFloat> &feats,
                              const Posterior &post,
                              const IvectorExtractor &extractor,
                              int32 ivector_period, int32 num_cg_iters,
                              BaseFloat max_count, Matrix<BaseFloat> *ivectors);

// Options of IvectorExtractorStats.
struct IvectorExtractorStatsOptions {
  bool update_variances;          // Keep second-order statistics.
  bool compute_auxf;              // Accumulate the objective.
  int32 num_samples_for_weights;  // Samples of the i-vector per utterance
                                  // for the weight statistics; > 1.
  int cache_size;                 // Utterances whose R statistics are
                                  // gathered before one matrix product.
  IvectorExtractorStatsOptions()
      : update_variances(true),
        compute_auxf(true),
        num_samples_for_weights(10),
        cache_size(100) {}
  void Register(OptionsItf *opts) {
    opts->Register("update-variances", &update_variances,
                   "If true, update the Gaussian variances");
    opts->Register("compute-auxf", &compute_auxf,
                   "If true, compute the objective on the training data");
    opts->Register("num-samples-for-weights", &num_samples_for_weights,
                   "Number of samples of the i-vector distribution for the "
                   "weight statistics (more than 1)");
    opts->Register("cache-size", &cache_size,
                   "Utterances cached before the R statistics are added "
                   "(affects speed and memory only)");
  }
};

// Options of the extractor's re-estimation.
struct IvectorExtractorEstimationOptions {
  double variance_floor_factor;  // Floor of each variance, as a factor of
                                 // the average variance; in (0, 1].
  double gaussian_min_count;     // Gaussians with less count keep their
                                 // parameters.
  int32 num_threads;             // Worker threads of the update.
  bool diagonalize;              // Rotate the i-vector space so that the
                                 // average quadratic term is diagonal.
  IvectorExtractorEstimationOptions()
      : variance_floor_factor(0.1),
        gaussian_min_count(100.0),
        num_threads(1),
        diagonalize(true) {}
  void Register(OptionsItf *opts) {
    opts->Register("variance-floor-factor", &variance_floor_factor,
                   "Each variance is floored to this times the global "
                   "average variance");
    opts->Register("gaussian-min-count", &gaussian_min_count,
                   "Minimum count of a Gaussian below which its parameters "
                   "are not updated");
    opts->Register("num-threads", &num_threads,
                   "Number of threads of the update");
    opts->Register("diagonalize", &diagonalize,
                   "If true, diagonalize the quadratic term of the objective, "
                   "ordering the i-vector dimensions by importance");
  }
};

// The statistics for re-estimating an IvectorExtractor. Accumulation may run
// on several threads at once into one object.
class IvectorExtractorStats {
 public:
  IvectorExtractorStats()
      : tot_auxf_(0.0), R_num_cached_(0), num_ivectors_(0.0) {}
  IvectorExtractorStats(const IvectorExtractor &extractor,
                        const IvectorExtractorStatsOptions &stats_opts);
  explicit IvectorExtractorStats(const IvectorExtractorStats &other);

  // Adds the statistics of `other` (same sizes) to these.
  void Add(const IvectorExtractorStats &other);

  void AccStatsForUtterance(const IvectorExtractor &extractor,
                            const MatrixBase<BaseFloat> &feats,
                            const Posterior &post);

  // As above with every Gaussian's posterior from `fgmm` (which must have
  // the extractor's Gaussians and dimension); returns the total
  // log-likelihood of the frames under `fgmm`.
  double AccStatsForUtterance(const IvectorExtractor &extractor,
                              const MatrixBase<BaseFloat> &feats,
                              const FullGmm &fgmm);

  // With `add`, the stream's statistics are added to these (which must be
  // empty or of the same sizes); on failure these are unchanged.
  void Read(std::istream &is, bool binary, bool add = false);

  // Adds the cached R statistics in, then writes.
  void Write(std::ostream &os, bool binary);
  // Refuses to write while R statistics are cached.
  void Write(std::ostream &os, bool binary) const;

  // Updates `extractor` (of the sizes of these statistics) and returns the
  // objective improvement per frame. Runs opts.num_threads threads; the
  // result does not depend on their number.
  double Update(const IvectorExtractorEstimationOptions &opts,
                IvectorExtractor *extractor) const;

  double AuxfPerFrame() const { return tot_auxf_ / gamma_.Sum(); }

  // Logs the proportion of the variance explained by the i-vector model
  // versus the Gaussians.
  void IvectorVarianceDiagnostic(const IvectorExtractor &extractor) const;

  // Adds the cached R statistics in. Their meaning does not change, so this
  // is allowed on a const object.
  void FlushCache() const;

 protected:
  void CommitStatsForUtterance(const IvectorExtractor &extractor,
                               const IvectorExtractorUtteranceStats &utt_stats);
  void CommitStatsForM(const IvectorExtractor &extractor,
                       const IvectorExtractorUtteranceStats &utt_stats,
                       const VectorBase<double> &ivec_mean,
                       const SpMatrix<double> &ivec_var);
  void CommitStatsForSigma(const IvectorExtractor &extractor,
                           const IvectorExtractorUtteranceStats &utt_stats);
  void CommitStatsForWPoint(const IvectorExtractor &extractor,
                            const IvectorExtractorUtteranceStats &utt_stats,
                            const VectorBase<double> &ivector, double weight);
  void CommitStatsForW(const IvectorExtractor &extractor,
                       const IvectorExtractorUtteranceStats &utt_stats,
                       const VectorBase<double> &ivec_mean,
                       const SpMatrix<double> &ivec_var);
  void CommitStatsForPrior(const VectorBase<double> &ivec_mean,
                           const SpMatrix<double> &ivec_var);

  double UpdateProjections(const IvectorExtractorEstimationOptions &opts,
                           IvectorExtractor *extractor) const;
  double UpdateProjection(const IvectorExtractorEstimationOptions &opts,
                          int32 gaussian, IvectorExtractor *extractor) const;
  double UpdateWeights(const IvectorExtractorEstimationOptions &opts,
                       IvectorExtractor *extractor) const;
  double UpdateWeight(const IvectorExtractorEstimationOptions &opts,
                      int32 gaussian, IvectorExtractor *extractor) const;
  double UpdateVariances(const IvectorExtractorEstimationOptions &opts,
                         IvectorExtractor *extractor) const;
  double UpdatePrior(const IvectorExtractorEstimationOptions &opts,
                     IvectorExtractor *extractor) const;
  double PriorDiagnostics(double old_prior_offset) const;

  // Refuses an extractor of other sizes than these statistics.
  void CheckDims(const IvectorExtractor &extractor, const char *caller) const;
  // Refuses statistics of other sizes than these.
  void CheckSameSizes(const IvectorExtractorStats &other,
                      const char *caller) const;
  // Sizes the R cache for the present statistics if it is not.
  void SizeCache();

  IvectorExtractorStatsOptions config_;  // Not written: a read accumulator
                                         // has the default options.
  double tot_auxf_;

  std::mutex gamma_Y_lock_;
  Vector<double> gamma_;            // [I]
  std::vector<Matrix<double> > Y_;  // [I][D][S]

  // [I][S(S+1)/2]: row i packs sum over utterances of gamma_i E[x x^T].
  mutable std::mutex R_lock_;
  mutable Matrix<double> R_;

  // The last utterances' gamma and E[x x^T], added to R_ by one matrix
  // product when the cache fills or is flushed.
  mutable std::mutex R_cache_lock_;
  mutable int32 R_num_cached_;
  mutable Matrix<double> R_gamma_cache_;         // [cache_size][I]
  mutable Matrix<double> R_ivec_scatter_cache_;  // [cache_size][S(S+1)/2]

  std::mutex weight_stats_lock_;
  Matrix<double> Q_;  // Like R_, for the weights (empty without them).
  Matrix<double> G_;  // [I][S] linear term of the weights.

  std::mutex variance_stats_lock_;
  std::vector<SpMatrix<double> > S_;  // [I][D][D] raw scatters, or empty.

  std::mutex prior_stats_lock_;
  double num_ivectors_;
  Vector<double> ivector_sum_;
  SpMatrix<double> ivector_scatter_;

 private:
  // The orthogonal transform A of the dimensions 1..S-1 that diagonalises
  // the average quadratic term after the transform T.
  void GetOrthogonalIvectorTransform(const SubMatrix<double> &T,
                                     IvectorExtractor *extractor,
                                     Matrix<double> *A) const;
  IvectorExtractorStats &operator=(const IvectorExtractorStats &) = delete;
};

}  // namespace kaldi

#endif  // KALDI_IVECTOR_IVECTOR_EXTRACTOR_H_
