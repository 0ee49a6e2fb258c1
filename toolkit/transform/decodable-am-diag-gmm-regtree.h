// Decodables over a diagonal-GMM model adapted by regression-tree
// transforms: fMLLR (each Gaussian scores the frame through its base
// class's transform, plus that transform's log-determinant; a class mapped
// to -1 scores the frame as it is) and MLLR (each Gaussian's mean through
// its base class's transform).  Indices are transition ids; the
// likelihoods are scaled.
#ifndef KALDI_TRANSFORM_DECODABLE_AM_DIAG_GMM_REGTREE_H_
#define KALDI_TRANSFORM_DECODABLE_AM_DIAG_GMM_REGTREE_H_

#include <vector>

#include "base/kaldi-common.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "transform/regression-tree.h"
#include "transform/regtree-fmllr-diag-gmm.h"
#include "transform/regtree-mllr-diag-gmm.h"

namespace kaldi {

class DecodableAmDiagGmmRegtreeFmllr : public DecodableAmDiagGmmUnmapped {
 public:
  DecodableAmDiagGmmRegtreeFmllr(const AmDiagGmm &am, const TransitionModel &tm,
                                 const Matrix<BaseFloat> &feats,
                                 const RegtreeFmllrDiagGmm &fmllr_xform,
                                 const RegressionTree &regtree, BaseFloat scale,
                                 BaseFloat log_sum_exp_prune = -1.0);
  BaseFloat LogLikelihood(int32 frame, int32 tid) override;
  int32 NumFramesReady() const override { return feature_matrix_.NumRows(); }
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }

 protected:
  BaseFloat LogLikelihoodZeroBased(int32 frame, int32 state) override;

 private:
  const TransitionModel &trans_model_;
  const RegtreeFmllrDiagGmm &fmllr_xform_;
  const RegressionTree &regtree_;
  BaseFloat scale_;
  Vector<BaseFloat> logdets_;
  // The frame through each transform (and as it is, last), and squared.
  int32 xformed_frame_;
  std::vector<Vector<BaseFloat> > xformed_, xformed_squared_;
  // Per pdf the transform all its Gaussians use (-1: none), or -2 when
  // they use several.
  std::vector<int32> pdf_xform_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableAmDiagGmmRegtreeFmllr);
};

class DecodableAmDiagGmmRegtreeMllr : public DecodableAmDiagGmmUnmapped {
 public:
  DecodableAmDiagGmmRegtreeMllr(const AmDiagGmm &am, const TransitionModel &tm,
                                const Matrix<BaseFloat> &feats,
                                const RegtreeMllrDiagGmm &mllr_xform,
                                const RegressionTree &regtree, BaseFloat scale,
                                BaseFloat log_sum_exp_prune = -1.0);
  BaseFloat LogLikelihood(int32 frame, int32 tid) override;
  int32 NumFramesReady() const override { return feature_matrix_.NumRows(); }
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }
  const TransitionModel *TransModel() const { return &trans_model_; }

 protected:
  BaseFloat LogLikelihoodZeroBased(int32 frame, int32 state) override;

 private:
  // The transformed means times inverse variances and constants of pdf.
  void CachePdf(int32 pdf);

  const TransitionModel &trans_model_;
  const RegtreeMllrDiagGmm &mllr_xform_;
  const RegressionTree &regtree_;
  BaseFloat scale_;
  std::vector<Matrix<BaseFloat> > xformed_mean_invvars_;
  std::vector<Vector<BaseFloat> > xformed_gconsts_;
  std::vector<bool> is_cached_;
  int32 squared_frame_;
  Vector<BaseFloat> data_squared_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableAmDiagGmmRegtreeMllr);
};

}  // namespace kaldi

#endif  // KALDI_TRANSFORM_DECODABLE_AM_DIAG_GMM_REGTREE_H_
