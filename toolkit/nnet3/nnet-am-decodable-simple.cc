/*
 * Serves network outputs frame by frame from a cache that holds one chunk. The constructor checks
 * that the inputs fit the network and fixes the chunk size. GetOutputForFrame and GetOutput then
 * call EnsureFrameIsComputed when a frame lies outside the cached rows, which replaces the cache
 * with a chunk starting at that frame. Reading frames in rising order thus computes each chunk
 * once, while jumping back computes again.
 */
#include "nnet3/nnet-am-decodable-simple.h"

#include <algorithm>
#include <numeric>

namespace kaldi {
namespace nnet3 {

// log_priors_ is a copy, so taking its log below leaves the caller's priors alone, whereas the
// features and i-vectors are kept by reference or pointer.
DecodableNnetSimple::DecodableNnetSimple(
    const NnetSimpleComputationOptions &opts, const Nnet &nnet,
    const VectorBase<BaseFloat> &priors, const MatrixBase<BaseFloat> &feats,
    const VectorBase<BaseFloat> *ivector,
    const MatrixBase<BaseFloat> *online_ivectors, int32 online_ivector_period)
    : opts_(opts),
      nnet_(nnet),
      computer_(nnet, "output"),
      output_dim_(nnet.OutputDim("output")),
      log_priors_(priors),
      feats_(feats),
      ivector_(ivector),
      online_ivector_feats_(online_ivectors),
      online_ivector_period_(online_ivector_period),
      current_offset_(0) {
  if (!IsSimpleNnet(nnet))
    KALDI_ERR << "The network is not a simple network (an input and an "
                 "output, optionally an ivector input)";
  if (ivector != NULL && online_ivectors != NULL)
    KALDI_ERR << "Both an i-vector and online i-vectors given";
  if (online_ivectors != NULL && online_ivector_period <= 0)
    KALDI_ERR << "You need to set the --online-ivector-period option!";
  if (opts_.frame_subsampling_factor < 1 || opts_.frames_per_chunk < 1)
    KALDI_ERR << "--frame-subsampling-factor and --frames-per-chunk must be "
                 "> 0";
  if (opts_.extra_left_context < 0 || opts_.extra_right_context < 0)
    KALDI_ERR << "Negative extra context";
  if (log_priors_.Dim() != 0 && log_priors_.Dim() != output_dim_)
    KALDI_ERR << "Priors of dimension " << log_priors_.Dim()
              << " for a network output of dimension " << output_dim_;
  if (feats.NumCols() != nnet.InputDim("input"))
    KALDI_ERR << "Neural net expects 'input' features with dimension "
              << nnet.InputDim("input") << " but you provided "
              << feats.NumCols();
  int32 ivector_dim = ivector != NULL           ? ivector->Dim()
                      : online_ivectors != NULL ? online_ivectors->NumCols()
                                                : 0;
  // A negative dimension counts as 0, so giving no i-vector matches a network without that input.
  if (ivector_dim != std::max<int32>(0, nnet.InputDim("ivector")))
    KALDI_ERR << "Neural net expects 'ivector' features with dimension "
              << std::max<int32>(0, nnet.InputDim("ivector"))
              << " but you provided " << ivector_dim;
  log_priors_.ApplyLog();
  int32 f = opts_.frame_subsampling_factor;
  // Rounds up, since output frame i stands at input frame i * f: 100 input frames with f = 3 give
  // 34 outputs, the last at frame 99.
  num_subsampled_frames_ = (feats.NumRows() + f - 1) / f;
  // The chunk size must be a multiple of both f and the modulus: with f = 3, modulus 2 and 50
  // frames asked, n is 6 and the chunk becomes 54.
  int32 n = std::lcm(f, nnet.Modulus());
  opts_.frames_per_chunk = n * ((opts_.frames_per_chunk + n - 1) / n);
}

// Leaves *ivector empty when the utterance has none; the caller then passes NULL to the computer.
void DecodableNnetSimple::GetCurrentIvector(int32 output_t_start,
                                            int32 num_output_frames,
                                            Vector<BaseFloat> *ivector) const {
  if (ivector_ != NULL) {
    ivector->Resize(ivector_->Dim());
    ivector->CopyFromVec(*ivector_);
    return;
  }
  if (online_ivector_feats_ == NULL) return;
  // The i-vector of a frame near the middle of the chunk.
  int32 frame = output_t_start + num_output_frames / 2,
        row = frame / online_ivector_period_;
  if (online_ivector_feats_->NumRows() == 0)
    KALDI_ERR << "No online i-vectors given";
  // Past the end, the last row is reused within a margin of 50 frames. With 10 rows of period 10,
  // row 12 is 3 rows over (30 frames) and becomes row 9, while row 15 is 6 over (60 frames) and
  // raises an error.
  if (row >= online_ivector_feats_->NumRows()) {
    int32 margin = row - (online_ivector_feats_->NumRows() - 1);
    if (static_cast<int64>(margin) * online_ivector_period_ > 50)
      KALDI_ERR << "Could not get iVector for frame " << frame
                << ", only available till frame "
                << online_ivector_feats_->NumRows()
                << " * ivector-period=" << online_ivector_period_
                << " (mismatched --online-ivector-period?)";
    row = online_ivector_feats_->NumRows() - 1;
  }
  ivector->Resize(online_ivector_feats_->NumCols());
  ivector->CopyFromVec(online_ivector_feats_->Row(row));
}

// The chunk begins at the requested frame, not at a multiple of the chunk size, and is cut at the
// end of the utterance. With f = 3 and 18 outputs per chunk, frame 18 covers input frames 54 to
// 105.
void DecodableNnetSimple::EnsureFrameIsComputed(int32 frame) {
  int32 f = opts_.frame_subsampling_factor,
        per_chunk = opts_.frames_per_chunk / f,
        num = std::min(num_subsampled_frames_ - frame, per_chunk),
        first_output = frame * f, last_output = (frame + num - 1) * f;
  Vector<BaseFloat> ivector;
  GetCurrentIvector(first_output, last_output - first_output, &ivector);
  Matrix<BaseFloat> out;
  computer_.Compute(feats_, ivector.Dim() != 0 ? &ivector : NULL, first_output,
                    last_output - first_output + 1, &out);
  current_log_post_.Resize(num, output_dim_, kUndefined);
  // The computer is asked for the whole span, 52 rows in that example, and only rows 0, 3, ..., 51
  // are kept.
  for (int32 i = 0; i < num; i++)
    current_log_post_.Row(i).CopyFromVec(out.Row(i * f));
  // The priors go first so that the scale applies to the whole difference.
  if (log_priors_.Dim() != 0) current_log_post_.AddVecToRows(-1.0, log_priors_);
  current_log_post_.Scale(opts_.acoustic_scale);
  current_offset_ = frame;
}

void DecodableNnetSimple::GetOutputForFrame(int32 frame,
                                            VectorBase<BaseFloat> *output) {
  if (frame < 0 || frame >= num_subsampled_frames_)
    KALDI_ERR << "Frame " << frame << " outside the " << num_subsampled_frames_
              << " frames of the utterance";
  if (output->Dim() != output_dim_)
    KALDI_ERR << "Output of dimension " << output->Dim() << ", expected "
              << output_dim_;
  // The cache has no rows at first, so even frame 0 triggers a computation.
  if (frame < current_offset_ ||
      frame >= current_offset_ + current_log_post_.NumRows())
    EnsureFrameIsComputed(frame);
  output->CopyFromVec(current_log_post_.Row(frame - current_offset_));
}

BaseFloat DecodableNnetSimple::GetOutput(int32 frame, int32 pdf_id) {
  if (frame < 0 || frame >= num_subsampled_frames_)
    KALDI_ERR << "Frame " << frame << " outside the " << num_subsampled_frames_
              << " frames of the utterance";
  if (pdf_id < 0 || pdf_id >= output_dim_)
    KALDI_ERR << "Pdf " << pdf_id << " outside the " << output_dim_
              << " outputs";
  if (frame < current_offset_ ||
      frame >= current_offset_ + current_log_post_.NumRows())
    EnsureFrameIsComputed(frame);
  return current_log_post_(frame - current_offset_, pdf_id);
}

}  // namespace nnet3
}  // namespace kaldi
