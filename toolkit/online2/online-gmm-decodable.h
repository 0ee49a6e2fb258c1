// DecodableDiagGmmScaledOnline: scaled log-likelihoods of a diagonal-GMM
// acoustic model over the frames of an online feature source, as they
// become ready.
#ifndef KALDI_ONLINE2_ONLINE_GMM_DECODABLE_H_
#define KALDI_ONLINE2_ONLINE_GMM_DECODABLE_H_

#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm-stack.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"
#include "itf/online-feature-itf.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class DecodableDiagGmmScaledOnline : public DecodableInterface {
 public:
  // Refers to am, trans_model and input_feats, which must outlive it.
  DecodableDiagGmmScaledOnline(const AmDiagGmm &am,
                               const TransitionModel &trans_model,
                               const BaseFloat scale,
                               OnlineFeatureInterface *input_feats);

  // The same values (to float rounding) from a stack of the model's
  // Gaussians: a pdf asked for is evaluated for a block of up to eight
  // ready frames at once, the frames side by side. Worth it where many
  // pdfs are asked for at each of the frames, as in a search. Refers to
  // stack, which must outlive it.
  DecodableDiagGmmScaledOnline(const DiagGmmStack &stack,
                               const TransitionModel &trans_model,
                               const BaseFloat scale,
                               OnlineFeatureInterface *input_feats);

  // scale * log p(frame | pdf of transition-id index); the pdf's value is
  // kept for the frame, so a second index of the same pdf costs nothing.
  BaseFloat LogLikelihood(int32 frame, int32 index) override;

  bool IsLastFrame(int32 frame) const override;

  int32 NumFramesReady() const override;

  // Transition-ids are one-based, as OpenFst labels are.
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }

 private:
  // What both forms share; exactly one of am and stack is non-null.
  DecodableDiagGmmScaledOnline(const AmDiagGmm *am, const DiagGmmStack *stack,
                               const TransitionModel &trans_model,
                               BaseFloat scale,
                               OnlineFeatureInterface *input_feats);

  void CheckFrame(int32 frame) const;
  void CacheFrame(int32 frame);
  // Starts a block at `frame` (up to DiagGmmStack::kLanes ready frames).
  void StartBlock(int32 frame);

  OnlineFeatureInterface *features_;
  const AmDiagGmm *ac_model_;  // one of these two is set
  const DiagGmmStack *stack_;
  BaseFloat ac_scale_;
  const TransitionModel &trans_model_;
  Vector<BaseFloat> cur_feats_, cur_feats_sq_, gauss_loglikes_;
  int32 cur_frame_;  // the frame in cur_feats_, -1 for none
  // With a stack: frames [block_begin_, block_begin_ + block_frames_) in
  // lanes_, and the scaled values of the pdfs evaluated for them (row l of
  // block_values_ for frame block_begin_ + l; pdf p evaluated when
  // block_stamp_[p] == block_id_).
  Matrix<BaseFloat> block_feats_, block_values_;
  Vector<BaseFloat> lanes_, scratch_;
  std::vector<int32> block_stamp_;
  int32 block_begin_, block_frames_, block_id_;
  // Per pdf: the frame of the value kept, and the scaled value.
  std::vector<std::pair<int32, BaseFloat> > cache_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableDiagGmmScaledOnline);
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_GMM_DECODABLE_H_
