// The decodable of the older online decoder: diagonal-GMM log-likelihoods,
// scaled, of the frames of an OnlineFeatureMatrix, computed on demand.
#ifndef KALDI_ONLINE_ONLINE_DECODABLE_H_
#define KALDI_ONLINE_ONLINE_DECODABLE_H_

#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "gmm/am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"
#include "online/online-feat-input.h"

namespace kaldi {

class OnlineDecodableDiagGmmScaled : public DecodableInterface {
 public:
  // Refers to am, trans_model and input_feats. Raises when the input has no
  // first frame.
  OnlineDecodableDiagGmmScaled(const AmDiagGmm &am,
                               const TransitionModel &trans_model,
                               const BaseFloat scale,
                               OnlineFeatureMatrix *input_feats);

  // Returns the log likelihood, which will be negated in the decoder.
  BaseFloat LogLikelihood(int32 frame, int32 index) override;

  // True when the input has no frame after `frame` (may fetch a batch).
  bool IsLastFrame(int32 frame) const override;

  // Indices are one-based!  This is for compatibility with OpenFst.
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }

 private:
  void CacheFrame(int32 frame);

  OnlineFeatureMatrix *features_;
  const AmDiagGmm &ac_model_;
  BaseFloat ac_scale_;
  const TransitionModel &trans_model_;
  const int32 feat_dim_;
  Vector<BaseFloat> cur_feats_;
  int32 cur_frame_;
  // Per pdf: the frame of its cached likelihood and the scaled likelihood.
  std::vector<std::pair<int32, BaseFloat> > cache_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineDecodableDiagGmmScaled);
};

}  // namespace kaldi

#endif  // KALDI_ONLINE_ONLINE_DECODABLE_H_
