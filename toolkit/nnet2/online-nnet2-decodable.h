// A decodable over an nnet2 acoustic model that reads its features from an
// online feature source, computing the network's output as frames arrive.
#ifndef KALDI_NNET2_ONLINE_NNET2_DECODABLE_H_
#define KALDI_NNET2_ONLINE_NNET2_DECODABLE_H_

#include <vector>

#include "cudamatrix/cu-vector.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"
#include "itf/online-feature-itf.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"
#include "nnet2/am-nnet.h"

namespace kaldi {
namespace nnet2 {

struct DecodableNnet2OnlineOptions {
  BaseFloat acoustic_scale;   // scale of the log-likelihoods
  bool pad_input;             // repeat the first and last frames for context
  int32 max_nnet_batch_size;  // most frames computed in one network call

  DecodableNnet2OnlineOptions()
      : acoustic_scale(0.1), pad_input(true), max_nnet_batch_size(256) {}

  void Register(OptionsItf *opts);
};

// acoustic_scale * (log max(y, 1e-20) - log prior) of the network's output y
// for each frame of `input_feats`, computed in batches of up to
// max_nnet_batch_size frames when a frame not held is asked for. With
// pad_input the frames are those of the features (the first and last
// repeated for the context); without it, context frames fewer. The model,
// transition model and feature source must outlive it; a model whose
// network or priors change under it is refused at the next computation.
class DecodableNnet2Online : public DecodableInterface {
 public:
  // Refuses priors that are not one per pdf of `trans_model`, a network of
  // another output dimension and a feature source of another dimension
  // than the network's input.
  DecodableNnet2Online(const AmNnet &nnet, const TransitionModel &trans_model,
                       const DecodableNnet2OnlineOptions &opts,
                       OnlineFeatureInterface *input_feats);

  // Transition-ids are numbered from 1; frame below NumFramesReady().
  BaseFloat LogLikelihood(int32 frame, int32 index) override;
  // From -1 (before the first frame) on.
  bool IsLastFrame(int32 frame) const override;
  int32 NumFramesReady() const override;
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }

 private:
  // Computes the batch of frames that begins at `frame` unless held.
  void ComputeForFrame(int32 frame);
  // Raises if the model no longer has what was cached at construction.
  void CheckModel() const;

  OnlineFeatureInterface *features_;
  const AmNnet &nnet_;
  const TransitionModel &trans_model_;
  DecodableNnet2OnlineOptions opts_;
  CuVector<BaseFloat> log_priors_;
  Vector<BaseFloat> priors_;  // as at construction, to notice a change
  std::vector<const Component *> components_;
  int32 feat_dim_;
  int32 left_context_;
  int32 right_context_;
  int32 num_pdfs_;
  int32 begin_frame_;  // first frame of scaled_loglikes_ (-1: none)
  Matrix<BaseFloat> scaled_loglikes_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableNnet2Online);
};

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_ONLINE_NNET2_DECODABLE_H_
