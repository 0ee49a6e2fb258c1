// Looped decoding of features that arrive while decoding: a chunk is
// computed once the features it needs are there (or the input has
// finished, the last frame then standing in for the frames after it). The
// i-vector of a chunk is the newest one ready.
#ifndef KALDI_NNET3_DECODABLE_ONLINE_LOOPED_H_
#define KALDI_NNET3_DECODABLE_ONLINE_LOOPED_H_

#include "base/kaldi-common.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"
#include "itf/online-feature-itf.h"
#include "nnet3/decodable-simple-looped.h"

namespace kaldi {
namespace nnet3 {

class DecodableNnetLoopedOnlineBase : public DecodableInterface {
 public:
  // The features (and i-vectors, NULL for a network without them) must
  // outlive this object; their dimensions must be the network's.
  DecodableNnetLoopedOnlineBase(const DecodableNnetSimpleLoopedInfo &info,
                                OnlineFeatureInterface *input_features,
                                OnlineFeatureInterface *ivector_features);

  // Output frames (after subsampling, less the frame offset) whose chunk
  // has its features.
  int32 NumFramesReady() const override;
  bool IsLastFrame(int32 subsampled_frame) const override;

  int32 FrameSubsamplingFactor() const {
    return info_.opts.frame_subsampling_factor;
  }
  // Frames before the offset are skipped: frame f is the network's frame
  // f + offset. The offset may not pass the frames ready.
  void SetFrameOffset(int32 frame_offset);
  int32 GetFrameOffset() const { return frame_offset_; }

 protected:
  // Computes chunks until the frame (with the offset added) is computed;
  // earlier frames than the current chunk's raise KaldiFatalError.
  void EnsureFrameIsComputed(int32 subsampled_frame);

  Matrix<BaseFloat> current_log_post_;
  int32 num_chunks_computed_;
  int32 current_log_post_subsampled_offset_;
  const DecodableNnetSimpleLoopedInfo &info_;
  int32 frame_offset_;

 private:
  void AdvanceChunk();

  OnlineFeatureInterface *input_features_;
  OnlineFeatureInterface *ivector_features_;
  SimpleNnetComputer::ChunkState state_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableNnetLoopedOnlineBase);
};

// Indexed by output (one-based: index i is output i - 1).
class DecodableNnetLoopedOnline : public DecodableNnetLoopedOnlineBase {
 public:
  DecodableNnetLoopedOnline(const DecodableNnetSimpleLoopedInfo &info,
                            OnlineFeatureInterface *input_features,
                            OnlineFeatureInterface *ivector_features)
      : DecodableNnetLoopedOnlineBase(info, input_features, ivector_features) {}

  int32 NumIndices() const override { return info_.output_dim; }
  BaseFloat LogLikelihood(int32 subsampled_frame, int32 index) override;
};

// Indexed by transition id.
class DecodableAmNnetLoopedOnline : public DecodableNnetLoopedOnlineBase {
 public:
  DecodableAmNnetLoopedOnline(const TransitionModel &trans_model,
                              const DecodableNnetSimpleLoopedInfo &info,
                              OnlineFeatureInterface *input_features,
                              OnlineFeatureInterface *ivector_features);

  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }
  BaseFloat LogLikelihood(int32 subsampled_frame, int32 transition_id) override;

 private:
  const TransitionModel &trans_model_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_DECODABLE_ONLINE_LOOPED_H_
