// fMPE: discriminatively trained feature offsets. Each frame's posteriors
// over the selected Gaussians of a GMM give a sparse high-dimensional vector
// (per Gaussian: posterior * (x - mu) / sigma and posterior * post_scale);
// a trained projection maps it to FeatDim() values per context, the
// contexts (weighted sums of neighbouring frames) reduce those to FeatDim(),
// and the Cholesky factor C of the model's feature covariance scales the
// result into feature space.
//
// The projection is stored transposed, projT_, of (FeatDim() + 1) *
// NumGauss() rows by FeatDim() * NumContexts() columns.
#ifndef KALDI_TRANSFORM_FMPE_H_
#define KALDI_TRANSFORM_FMPE_H_

#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm.h"
#include "gmm/mle-am-diag-gmm.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/tp-matrix.h"

namespace kaldi {

struct FmpeOptions {
  // Contexts separated by ':', each a ';'-separated list of
  // "frame-offset,weight" pairs.
  std::string context_expansion;
  BaseFloat post_scale;  // Scale on the posterior element of each Gaussian.
  FmpeOptions()
      : context_expansion(
            "0,1.0:-1,1.0:1,1.0:-2,0.5;-3,0.5:2,0.5;3,0.5:-4,0.5;-5,0.5:4,0.5;"
            "5,0.5:-6,0.333;-7,0.333;-8,0.333:6,0.333;7,0.333;8,0.333"),
        post_scale(5.0) {}
  // The string as a token, then the scale.
  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);
};

struct FmpeUpdateOptions {
  BaseFloat learning_rate;  // Scale of each element's step.
  BaseFloat l2_weight;      // Weight of the l2 penalty on the projection.
  FmpeUpdateOptions() : learning_rate(0.1), l2_weight(100.0) {}
};

class Fmpe;

// The derivative of the objective by projT_, positive and negative parts
// side by side in one matrix, and the sums that check the indirect
// derivative against the direct one.
class FmpeStats {
 public:
  FmpeStats() {}
  explicit FmpeStats(const Fmpe &fmpe) { Init(fmpe); }
  // Zeroed statistics of the projection's size.
  void Init(const Fmpe &fmpe);

  // Read with add sums into statistics of the same sizes (empty ones take
  // what is read); nothing changes when reading fails.
  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary, bool add = false);

  // Views of the two parts (statistics must be sized).
  SubMatrix<BaseFloat> DerivPlus() const;
  SubMatrix<BaseFloat> DerivMinus() const;

  // Adds the positive and negative parts of the direct and indirect
  // derivatives and of their products with the features, per dimension.
  void AccumulateChecks(const MatrixBase<BaseFloat> &feats,
                        const MatrixBase<BaseFloat> &direct_deriv,
                        const MatrixBase<BaseFloat> &indirect_deriv);
  // Logs how far the direct and indirect parts cancel.
  void DoChecks();

 private:
  Matrix<BaseFloat> deriv_;  // R x 2C: plus, then minus.
  Matrix<double> checks_;    // 8 x FeatDim().
};

class Fmpe {
 public:
  Fmpe() {}
  // Copies the GMM (at least one Gaussian) and the options; the contexts
  // are parsed from them and the projection starts at zero.
  Fmpe(const DiagGmm &gmm, const FmpeOptions &config);

  int32 FeatDim() const { return gmm_.Dim(); }
  int32 NumGauss() const { return gmm_.NumGauss(); }
  int32 NumContexts() const { return static_cast<int32>(contexts_.size()); }
  int32 ProjectionTNumRows() const { return (FeatDim() + 1) * NumGauss(); }
  int32 ProjectionTNumCols() const { return FeatDim() * NumContexts(); }

  // The offsets (to add to feat_in) into *feat_out, resized; gselect lists
  // each frame's selected Gaussians (indices within the GMM).
  void ComputeFeatures(const MatrixBase<BaseFloat> &feat_in,
                       const std::vector<std::vector<int32> > &gselect,
                       Matrix<BaseFloat> *feat_out) const;

  // Adds the derivative by the projection, given the objective's derivative
  // by the features (direct, plus indirect when not NULL), to *stats.
  void AccStats(const MatrixBase<BaseFloat> &feat_in,
                const std::vector<std::vector<int32> > &gselect,
                const MatrixBase<BaseFloat> &direct_feat_deriv,
                const MatrixBase<BaseFloat> *indirect_feat_deriv,
                FmpeStats *stats) const;

  // The GMM first (so that Gaussian selection can read the file as a GMM),
  // then the options, projT_ and C. Read checks that the sizes agree and
  // leaves the object unchanged when it fails.
  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);

  // Each element moves to the maximum of its linear gain minus a quadratic
  // step penalty of weight (plus + minus) / learning_rate and the l2 term;
  // returns the total gain under the linear assumption.
  BaseFloat Update(const FmpeUpdateOptions &config, const FmpeStats &stats);

 private:
  typedef std::vector<std::vector<std::pair<int32, BaseFloat> > > Contexts;
  // Parses a context_expansion string.
  static Contexts ParseContexts(const std::string &str);
  // The Cholesky factor of the GMM's feature covariance.
  static TpMatrix<BaseFloat> FeatureCovarianceCholesky(const DiagGmm &gmm);
  void ComputeStddevs();
  void CheckInput(const MatrixBase<BaseFloat> &feat_in,
                  const std::vector<std::vector<int32> > &gselect,
                  const char *what) const;
  // The high-dimensional entries of the frames: (gauss, frame, posterior)
  // sorted by Gaussian, then frame.
  struct Entry {
    int32 gauss;
    int32 t;
    BaseFloat post;
  };
  std::vector<Entry> Posteriors(
      const MatrixBase<BaseFloat> &feat_in,
      const std::vector<std::vector<int32> > &gselect) const;
  // The (FeatDim() + 1)-dimensional chunk of Gaussian e.gauss at frame e.t.
  void InputChunk(const MatrixBase<BaseFloat> &feat_in, const Entry &e,
                  VectorBase<BaseFloat> *chunk) const;

  DiagGmm gmm_;
  FmpeOptions config_;
  Matrix<BaseFloat> stddevs_;  // Per Gaussian, sqrt of the variances.
  Matrix<BaseFloat> projT_;
  TpMatrix<BaseFloat> C_;
  Contexts contexts_;
};

// Derivatives of sum_t,j weight * log p(x_t | pdf of the transition-id) by
// the features into *direct_deriv (resized); weights may be negative. With
// model_diff (the objective's derivative by the model's statistics) and
// indirect_deriv (both or neither), also the indirect derivative through
// the statistics with positive weight, valid for MMI. Returns the summed
// weighted log-likelihoods.
BaseFloat ComputeAmGmmFeatureDeriv(const AmDiagGmm &am_gmm,
                                   const TransitionModel &trans_model,
                                   const Posterior &posterior,
                                   const MatrixBase<BaseFloat> &features,
                                   Matrix<BaseFloat> *direct_deriv,
                                   const AccumAmDiagGmm *model_diff = NULL,
                                   Matrix<BaseFloat> *indirect_deriv = NULL);

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_FMPE_H_
