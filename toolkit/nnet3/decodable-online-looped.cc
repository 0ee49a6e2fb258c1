/*
 * Serves log-likelihoods chunk by chunk while features are still arriving. LogLikelihood adds the
 * frame offset and calls EnsureFrameIsComputed, which runs AdvanceChunk until the held chunk
 * contains the frame. Only the latest chunk is kept, so a frame before it can no longer be read.
 * The network's state passes from one chunk to the next through state_, so chunks are computed in
 * order with none left out.
 */
#include "nnet3/decodable-online-looped.h"

namespace kaldi {
namespace nnet3 {

DecodableNnetLoopedOnlineBase::DecodableNnetLoopedOnlineBase(
    const DecodableNnetSimpleLoopedInfo &info,
    OnlineFeatureInterface *input_features,
    OnlineFeatureInterface *ivector_features)
    : num_chunks_computed_(0),
      current_log_post_subsampled_offset_(-1),
      info_(info),
      frame_offset_(0),
      input_features_(input_features),
      ivector_features_(ivector_features) {
  if (input_features == NULL) KALDI_ERR << "No input features given";
  // InputDim gives -1 for an input the network lacks, matching the -1 used for absent i-vectors,
  // so one comparison refuses both unwanted and missing i-vectors.
  int32 nnet_input_dim = info.nnet.InputDim("input"),
        nnet_ivector_dim = info.nnet.InputDim("ivector"),
        feat_input_dim = input_features->Dim(),
        feat_ivector_dim =
            ivector_features != NULL ? ivector_features->Dim() : -1;
  if (nnet_input_dim != feat_input_dim)
    KALDI_ERR << "Input feature dimension mismatch: got " << feat_input_dim
              << " but network expects " << nnet_input_dim;
  if (nnet_ivector_dim != feat_ivector_dim)
    KALDI_ERR << "Ivector feature dimension mismatch: got " << feat_ivector_dim
              << " but network expects " << nnet_ivector_dim;
}

int32 DecodableNnetLoopedOnlineBase::NumFramesReady() const {
  int32 features_ready = input_features_->NumFramesReady();
  if (features_ready == 0) return 0;
  bool input_finished = input_features_->IsLastFrame(features_ready - 1);
  int32 sf = info_.opts.frame_subsampling_factor;
  if (input_finished) return (features_ready + sf - 1) / sf - frame_offset_;
  // Until the input ends only whole chunks count. With 21 frames per chunk, right context 10 and
  // subsampling 3, 52 features give 42 / 21 = 2 chunks, or 14 output frames; if those 52 were the
  // whole input, the branch above would give 54 / 3 = 18.
  int32 output_frames_ready =
      std::max<int32>(0, features_ready - info_.frames_right_context);
  int32 num_chunks_ready = output_frames_ready / info_.frames_per_chunk;
  return num_chunks_ready * info_.frames_per_chunk / sf - frame_offset_;
}

bool DecodableNnetLoopedOnlineBase::IsLastFrame(int32 subsampled_frame) const {
  int32 features_ready = input_features_->NumFramesReady();
  // A finished input without frames has -1 as its last frame, so a decoder can stop before asking
  // for any.
  if (features_ready == 0)
    return subsampled_frame == -1 && input_features_->IsLastFrame(-1);
  if (!input_features_->IsLastFrame(features_ready - 1)) return false;
  int32 sf = info_.opts.frame_subsampling_factor;
  return subsampled_frame + frame_offset_ == (features_ready + sf - 1) / sf - 1;
}

// The new offset counts from the network's frame 0, not from the old offset, hence the sum in the
// limit. Moving back is accepted here, but reading a frame before the held chunk then fails in
// EnsureFrameIsComputed.
void DecodableNnetLoopedOnlineBase::SetFrameOffset(int32 frame_offset) {
  if (frame_offset < 0 || frame_offset > frame_offset_ + NumFramesReady())
    KALDI_ERR << "Frame offset " << frame_offset << " outside [0, "
              << frame_offset_ + NumFramesReady() << "]";
  frame_offset_ = frame_offset;
}

void DecodableNnetLoopedOnlineBase::EnsureFrameIsComputed(
    int32 subsampled_frame) {
  if (subsampled_frame < current_log_post_subsampled_offset_)
    KALDI_ERR << "Frames must be accessed in order.";
  // The initial offset -1 with an empty matrix makes frame 0 trigger the first chunk. A jump ahead
  // computes the chunks in between too, as each needs the state left by the one before.
  while (subsampled_frame >=
         current_log_post_subsampled_offset_ + current_log_post_.NumRows())
    AdvanceChunk();
}

void DecodableNnetLoopedOnlineBase::AdvanceChunk() {
  int32 begin, end;
  info_.ChunkInputRange(num_chunks_computed_, &begin, &end);
  int32 num_ready = input_features_->NumFramesReady();
  bool is_finished = input_features_->IsLastFrame(num_ready - 1);
  // The clamp below may repeat the last frame only once the input has finished; earlier, the real
  // frames are still to come.
  if ((end > num_ready && !is_finished) || num_ready == 0)
    KALDI_ERR << "Attempt to access frame past the end of the available input";
  Matrix<BaseFloat> input(end - begin, input_features_->Dim(), kUndefined);
  for (int32 t = begin; t < end; t++) {
    SubVector<BaseFloat> row(input, t - begin);
    input_features_->GetFrame(std::min(std::max(t, 0), num_ready - 1), &row);
  }
  Vector<BaseFloat> ivector;
  if (info_.has_ivectors) {
    if (ivector_features_ == NULL)
      KALDI_ERR << "Neural net expects iVectors but none provided.";
    // The newest i-vector ready (zero if none is: only at the start, with
    // very small chunks).
    ivector.Resize(ivector_features_->Dim());
    int32 num_ivectors_ready = ivector_features_->NumFramesReady();
    if (num_ivectors_ready > 0)
      ivector_features_->GetFrame(
          std::min<int32>(num_ready - 1, num_ivectors_ready - 1), &ivector);
  }
  info_.ComputeChunk(num_chunks_computed_, input,
                     info_.has_ivectors ? &ivector : NULL, &state_,
                     &current_log_post_);
  // Set before the counter moves, since it is the first output frame of the chunk just computed:
  // chunk 2 with 21 / 3 = 7 rows per chunk starts at 14.
  current_log_post_subsampled_offset_ =
      num_chunks_computed_ *
      (info_.frames_per_chunk / info_.opts.frame_subsampling_factor);
  num_chunks_computed_++;
}

BaseFloat DecodableNnetLoopedOnline::LogLikelihood(int32 subsampled_frame,
                                                   int32 index) {
  if (index < 1 || index > info_.output_dim)
    KALDI_ERR << "Index " << index << " outside [1, " << info_.output_dim
              << "]";
  // From here the frame is in the network's numbering, which the chunk offset also uses.
  subsampled_frame += frame_offset_;
  EnsureFrameIsComputed(subsampled_frame);
  return current_log_post_(
      subsampled_frame - current_log_post_subsampled_offset_, index - 1);
}

DecodableAmNnetLoopedOnline::DecodableAmNnetLoopedOnline(
    const TransitionModel &trans_model,
    const DecodableNnetSimpleLoopedInfo &info,
    OnlineFeatureInterface *input_features,
    OnlineFeatureInterface *ivector_features)
    : DecodableNnetLoopedOnlineBase(info, input_features, ivector_features),
      trans_model_(trans_model) {
  // LogLikelihood uses pdf ids as column numbers, so equal counts keep its lookups inside the
  // matrix.
  if (trans_model.NumPdfs() != info.output_dim)
    KALDI_ERR << "Transition model of " << trans_model.NumPdfs()
              << " pdfs with a network of " << info.output_dim << " outputs";
}

BaseFloat DecodableAmNnetLoopedOnline::LogLikelihood(int32 subsampled_frame,
                                                     int32 transition_id) {
  if (transition_id < 1 || transition_id > trans_model_.NumTransitionIds())
    KALDI_ERR << "Transition id " << transition_id << " outside [1, "
              << trans_model_.NumTransitionIds() << "]";
  subsampled_frame += frame_offset_;
  EnsureFrameIsComputed(subsampled_frame);
  return current_log_post_(
      subsampled_frame - current_log_post_subsampled_offset_,
      trans_model_.TransitionIdToPdfFast(transition_id));
}

}  // namespace nnet3
}  // namespace kaldi
