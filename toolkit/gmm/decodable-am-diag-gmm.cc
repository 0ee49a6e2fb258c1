/*
 * Answers a decoder's requests for the log-likelihood of a frame under a pdf. The two
 * transition-id classes check the id, map it to a pdf and go through the base class, which keeps
 * the last value computed for each pdf together with its frame. Requests for one frame are best
 * made together, since a pdf's record is overwritten when another frame is asked for.
 */
#include "gmm/decodable-am-diag-gmm.h"

namespace kaldi {

void DecodableAmDiagGmmUnmapped::CheckFrame(int32 frame) const {
  if (frame < 0 || frame >= NumFramesReady())
    KALDI_ERR << "Decodable: frame " << frame << " out of range (there are "
              << NumFramesReady() << " frames)";
}

bool DecodableAmDiagGmmUnmapped::IsLastFrame(int32 frame) const {
  // Frame -1 is asked before any frame is decoded: true only when there are
  // no frames at all.
  if (frame < -1 || frame >= NumFramesReady())
    KALDI_ERR << "Decodable: IsLastFrame(" << frame << ") out of range (there "
              << "are " << NumFramesReady() << " frames)";
  return frame == NumFramesReady() - 1;
}

BaseFloat DecodableAmDiagGmmUnmapped::LogLikelihoodZeroBased(int32 frame,
                                                             int32 state) {
  CheckFrame(frame);
  // The cache is sized at construction, so its own bound matters if the model gains pdfs
  // afterwards.
  if (state < 0 || state >= acoustic_model_.NumPdfs() ||
      state >= static_cast<int32>(log_like_cache_.size()))
    KALDI_ERR << "Decodable: pdf " << state << " out of range (the model has "
              << acoustic_model_.NumPdfs()
              << "); likely graph/model mismatch, e.g. using wrong HCLG.fst";
  if (log_like_cache_[state].hit_time == frame)
    return log_like_cache_[state].log_like;

  const DiagGmm &pdf = acoustic_model_.GetPdf(state);
  const SubVector<BaseFloat> data = feature_matrix_.Row(frame);
  if (pdf.Dim() != data.Dim())
    KALDI_ERR << "Dim mismatch: data dim = " << data.Dim()
              << " vs. model dim = " << pdf.Dim();
  if (!pdf.valid_gconsts())
    KALDI_ERR << "State " << state << ": Must call ComputeGconsts() "
              << "before computing likelihood.";
  // The squares are shared by the pdfs of a frame. previous_frame_ starts at -1, which
  // CheckFrame() rejects, so the first request fills them.
  if (frame != previous_frame_) {
    data_squared_.Resize(data.Dim(), kUndefined);
    data_squared_.CopyFromVec(data);
    data_squared_.MulElements(
        data_squared_);  // x * x, pow(x, 2) without the call
    previous_frame_ = frame;
  }
  Vector<BaseFloat> loglikes(pdf.gconsts());
  // Expands -0.5 (x - m)^2 / v, whose x-free part sits in the constants. For m = 2, v = 4, x = 3
  // the two products add 1.5 - 1.125, and the constant's -0.5 brings it to -0.125.
  loglikes.AddMatVec(1.0, pdf.means_invvars(), kNoTrans, data, 1.0);
  loglikes.AddMatVec(-0.5, pdf.inv_vars(), kNoTrans, data_squared_, 1.0);
  BaseFloat log_sum = loglikes.LogSumExp(log_sum_exp_prune_);
  if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
    KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  log_like_cache_[state].log_like = log_sum;
  log_like_cache_[state].hit_time = frame;
  return log_sum;
}

void DecodableAmDiagGmmUnmapped::ResetLogLikeCache() {
  if (static_cast<int32>(log_like_cache_.size()) != acoustic_model_.NumPdfs())
    log_like_cache_.resize(acoustic_model_.NumPdfs());
  // Records added by the resize start with hit_time 0, which would pass as a cached value for
  // frame 0; -1 matches no frame.
  for (auto &rec : log_like_cache_) rec.hit_time = -1;
}

BaseFloat DecodableAmDiagGmm::LogLikelihood(int32 frame, int32 tid) {
  if (tid < 1 || tid > trans_model_.NumTransitionIds())
    KALDI_ERR << "Decodable: transition-id " << tid << " out of range (1 to "
              << trans_model_.NumTransitionIds() << ")";
  return LogLikelihoodZeroBased(frame, trans_model_.TransitionIdToPdf(tid));
}

BaseFloat DecodableAmDiagGmmScaled::LogLikelihood(int32 frame, int32 tid) {
  if (tid < 1 || tid > trans_model_.NumTransitionIds())
    KALDI_ERR << "Decodable: transition-id " << tid << " out of range (1 to "
              << trans_model_.NumTransitionIds() << ")";
  // The scale is applied outside the cache, which holds the unscaled value.
  return scale_ *
         LogLikelihoodZeroBased(frame, trans_model_.TransitionIdToPdf(tid));
}

}  // namespace kaldi
