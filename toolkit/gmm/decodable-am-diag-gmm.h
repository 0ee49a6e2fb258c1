// Decodables over a diagonal-GMM acoustic model: the log-likelihood of a
// frame under a pdf, cached per pdf for the current frame.
#ifndef KALDI_GMM_DECODABLE_AM_DIAG_GMM_H_
#define KALDI_GMM_DECODABLE_AM_DIAG_GMM_H_

#include <memory>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"

namespace kaldi {

// Indices are pdf ids plus one. The model and features are referred to, not
// copied: they must outlive the decodable.
class DecodableAmDiagGmmUnmapped : public DecodableInterface {
 public:
  DecodableAmDiagGmmUnmapped(const AmDiagGmm &am,
                             const Matrix<BaseFloat> &feats,
                             BaseFloat log_sum_exp_prune = -1.0)
      : acoustic_model_(am),
        feature_matrix_(feats),
        previous_frame_(-1),
        log_sum_exp_prune_(log_sum_exp_prune),
        data_squared_(feats.NumCols()) {
    ResetLogLikeCache();
  }

  BaseFloat LogLikelihood(int32 frame, int32 state_index) override {
    return LogLikelihoodZeroBased(frame, state_index - 1);
  }
  int32 NumFramesReady() const override { return feature_matrix_.NumRows(); }
  int32 NumIndices() const override { return acoustic_model_.NumPdfs(); }
  bool IsLastFrame(int32 frame) const override;

 protected:
  void ResetLogLikeCache();
  // Log-likelihood of `frame` under pdf `state_index` (zero-based): the
  // pdf's constants plus two matrix-vector products, then a log-sum-exp.
  virtual BaseFloat LogLikelihoodZeroBased(int32 frame, int32 state_index);
  void CheckFrame(int32 frame) const;

  const AmDiagGmm &acoustic_model_;
  const Matrix<BaseFloat> &feature_matrix_;
  int32 previous_frame_;
  BaseFloat log_sum_exp_prune_;

  struct LikelihoodCacheRecord {
    BaseFloat log_like;  // the cached value
    int32 hit_time;      // the frame it belongs to, -1 for none
  };
  std::vector<LikelihoodCacheRecord> log_like_cache_;

 private:
  Vector<BaseFloat> data_squared_;  // the current frame squared

  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableAmDiagGmmUnmapped);
};

// Indices are transition ids, mapped to pdfs through the transition model.
class DecodableAmDiagGmm : public DecodableAmDiagGmmUnmapped {
 public:
  DecodableAmDiagGmm(const AmDiagGmm &am, const TransitionModel &tm,
                     const Matrix<BaseFloat> &feats,
                     BaseFloat log_sum_exp_prune = -1.0)
      : DecodableAmDiagGmmUnmapped(am, feats, log_sum_exp_prune),
        trans_model_(tm) {}

  BaseFloat LogLikelihood(int32 frame, int32 tid) override;
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }
  const TransitionModel *TransModel() { return &trans_model_; }

 private:
  const TransitionModel &trans_model_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableAmDiagGmm);
};

// As DecodableAmDiagGmm, the log-likelihoods multiplied by `scale`.
class DecodableAmDiagGmmScaled : public DecodableAmDiagGmmUnmapped {
 public:
  DecodableAmDiagGmmScaled(const AmDiagGmm &am, const TransitionModel &tm,
                           const Matrix<BaseFloat> &feats, BaseFloat scale,
                           BaseFloat log_sum_exp_prune = -1.0)
      : DecodableAmDiagGmmUnmapped(am, feats, log_sum_exp_prune),
        trans_model_(tm),
        scale_(scale) {}
  // Takes ownership of `feats`.
  DecodableAmDiagGmmScaled(const AmDiagGmm &am, const TransitionModel &tm,
                           BaseFloat scale, BaseFloat log_sum_exp_prune,
                           Matrix<BaseFloat> *feats)
      : DecodableAmDiagGmmUnmapped(am, *feats, log_sum_exp_prune),
        trans_model_(tm),
        scale_(scale),
        delete_feats_(feats) {}

  BaseFloat LogLikelihood(int32 frame, int32 tid) override;
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }
  const TransitionModel *TransModel() { return &trans_model_; }

 private:
  const TransitionModel &trans_model_;
  BaseFloat scale_;
  std::unique_ptr<Matrix<BaseFloat> > delete_feats_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableAmDiagGmmScaled);
};

}  // namespace kaldi

#endif  // KALDI_GMM_DECODABLE_AM_DIAG_GMM_H_
