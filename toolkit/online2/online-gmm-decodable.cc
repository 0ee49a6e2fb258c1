/*
 * Turns feature frames into scaled log-likelihoods for a search, evaluating a pdf only when it is
 * asked for. LogLikelihood maps the transition-id to a pdf and takes one of two paths, fixed at
 * construction. With a stack, StartBlock loads several ready frames and each requested pdf is
 * computed for the whole block at once. Without one, CacheFrame loads a single frame and the pdf's
 * Gaussians are evaluated directly. Both paths keep values per pdf, so they pay off when calls
 * stay on a frame or move forward.
 */
#include "online2/online-gmm-decodable.h"

#include <algorithm>

namespace kaldi {

DecodableDiagGmmScaledOnline::DecodableDiagGmmScaledOnline(
    const AmDiagGmm *am, const DiagGmmStack *stack,
    const TransitionModel &trans_model, BaseFloat scale,
    OnlineFeatureInterface *input_feats)
    : features_(input_feats),
      ac_model_(am),
      stack_(stack),
      ac_scale_(scale),
      trans_model_(trans_model),
      cur_frame_(-1),
      block_begin_(-1),
      block_frames_(0),
      block_id_(0) {
  // Checked in the shared constructor, which finishes before the delegating bodies call
  // input_feats->Dim().
  if (input_feats == nullptr)
    KALDI_ERR << "DecodableDiagGmmScaledOnline: no feature source";
  // Frame -1 marks an entry that holds no value yet.
  cache_.resize(trans_model_.NumPdfs(), std::make_pair(-1, 0.0f));
}

DecodableDiagGmmScaledOnline::DecodableDiagGmmScaledOnline(
    const AmDiagGmm &am, const TransitionModel &trans_model,
    const BaseFloat scale, OnlineFeatureInterface *input_feats)
    : DecodableDiagGmmScaledOnline(&am, nullptr, trans_model, scale,
                                   input_feats) {
  cur_feats_.Resize(input_feats->Dim());
  cur_feats_sq_.Resize(input_feats->Dim());
}

DecodableDiagGmmScaledOnline::DecodableDiagGmmScaledOnline(
    const DiagGmmStack &stack, const TransitionModel &trans_model,
    const BaseFloat scale, OnlineFeatureInterface *input_feats)
    : DecodableDiagGmmScaledOnline(nullptr, &stack, trans_model, scale,
                                   input_feats) {
  if (stack.Dim() != input_feats->Dim())
    KALDI_ERR << "DecodableDiagGmmScaledOnline: features of dimension "
              << input_feats->Dim() << " for a model of dimension "
              << stack.Dim();
  // Block ids in use start at 1, so a stamp of -1 matches no block.
  block_stamp_.assign(stack.NumPdfs(), -1);
  block_values_.Resize(DiagGmmStack::kLanes, stack.NumPdfs(), kUndefined);
}

void DecodableDiagGmmScaledOnline::CheckFrame(int32 frame) const {
  int32 ready = features_->NumFramesReady();
  if (frame < 0 || frame >= ready)
    KALDI_ERR << "DecodableDiagGmmScaledOnline: frame " << frame
              << " requested, but " << ready << " frames are ready";
}

void DecodableDiagGmmScaledOnline::CacheFrame(int32 frame) {
  CheckFrame(frame);
  features_->GetFrame(frame, &cur_feats_);
  // The squares once per frame, as DiagGmm::LogLikelihoods makes them.
  cur_feats_sq_.CopyFromVec(cur_feats_);
  // Multiplying the vector by itself squares it in place.
  cur_feats_sq_.MulElements(cur_feats_sq_);
  cur_frame_ = frame;
}

void DecodableDiagGmmScaledOnline::StartBlock(int32 frame) {
  CheckFrame(frame);
  // With 20 frames ready, a block at frame 16 gets 4 frames; a later request for frame 20 falls
  // outside it and starts another.
  int32 n = std::min(DiagGmmStack::kLanes, features_->NumFramesReady() - frame);
  if (block_feats_.NumRows() != n)
    block_feats_.Resize(n, features_->Dim(), kUndefined);
  for (int32 i = 0; i < n; i++) {
    SubVector<BaseFloat> row(block_feats_, i);
    features_->GetFrame(frame + i, &row);
  }
  stack_->PrepareLanes(block_feats_, &lanes_);
  block_begin_ = frame;
  block_frames_ = n;
  // A new id makes every pdf's stamp stale at once, without clearing the stored values.
  block_id_++;
}

BaseFloat DecodableDiagGmmScaledOnline::LogLikelihood(int32 frame,
                                                      int32 index) {
  int32 pdf_id = trans_model_.TransitionIdToPdf(index);
  if (stack_ != nullptr) {
    if (pdf_id >= stack_->NumPdfs())
      KALDI_ERR << "AmDiagGmm::LogLikelihood: pdf " << pdf_id
                << " out of range (the model has " << stack_->NumPdfs() << ")";
    // A frame before the block also reloads, so stepping back is correct but discards the block's
    // values.
    if (block_begin_ < 0 || frame < block_begin_ ||
        frame >= block_begin_ + block_frames_)
      StartBlock(frame);
    if (block_stamp_[pdf_id] != block_id_) {
      BaseFloat values[DiagGmmStack::kLanes];
      stack_->PdfLogLikelihoodsOfLanes(pdf_id, lanes_, block_frames_, &scratch_,
                                       values);
      // Stored already scaled: a log-likelihood of -50 at scale 0.1 is kept as -5.
      for (int32 l = 0; l < block_frames_; l++)
        block_values_(l, pdf_id) = values[l] * ac_scale_;
      block_stamp_[pdf_id] = block_id_;
    }
    return block_values_(frame - block_begin_, pdf_id);
  }
  std::pair<int32, BaseFloat> &entry = cache_[pdf_id];
  // The test for frame >= 0 stops a request for frame -1 from matching an unused entry; it goes on
  // to CacheFrame, which raises.
  if (entry.first == frame && frame >= 0) return entry.second;
  if (pdf_id >= ac_model_->NumPdfs())
    KALDI_ERR << "AmDiagGmm::LogLikelihood: pdf " << pdf_id
              << " out of range (the model has " << ac_model_->NumPdfs() << ")";
  {
    if (frame != cur_frame_ || frame < 0) CacheFrame(frame);
    // DiagGmm::LogLikelihood's operations, without its allocations.
    const DiagGmm &gmm = ac_model_->GetPdf(pdf_id);
    if (!gmm.valid_gconsts())
      KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
    if (gmm.Dim() != cur_feats_.Dim())
      KALDI_ERR << "DiagGmm::LogLikelihoods, dimension mismatch "
                << cur_feats_.Dim() << " vs. " << gmm.Dim();
    // Each element becomes gconst + means_invvars * x - 0.5 * inv_vars * x^2, one Gaussian's
    // weighted log-likelihood.
    gauss_loglikes_.Resize(gmm.NumGauss(), kUndefined);
    gauss_loglikes_.CopyFromVec(gmm.gconsts());
    BaseFloat log_sum;
    if (gmm.NumGauss() != 0) {
      gauss_loglikes_.AddMatVec(1.0, gmm.means_invvars(), kNoTrans, cur_feats_,
                                1.0);
      gauss_loglikes_.AddMatVec(-0.5, gmm.inv_vars(), kNoTrans, cur_feats_sq_,
                                1.0);
    }
    // Sums the Gaussians' likelihoods in the log domain, which avoids underflow from
    // exponentiating large negative values.
    log_sum = gauss_loglikes_.LogSumExp();
    if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
      KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
    entry.second = log_sum * ac_scale_;
  }
  // Marked only after the value passed the checks, so an error leaves the entry as it was.
  entry.first = frame;
  return entry.second;
}

bool DecodableDiagGmmScaledOnline::IsLastFrame(int32 frame) const {
  return features_->IsLastFrame(frame);
}

int32 DecodableDiagGmmScaledOnline::NumFramesReady() const {
  return features_->NumFramesReady();
}

}  // namespace kaldi
