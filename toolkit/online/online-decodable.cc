/*
 * Scores frames on demand for a decoder. LogLikelihood loads the features when the frame changes
 * and then scores a pdf once while that frame stays current, as several transition ids can share a
 * pdf. Frames are pulled through features_, which drops old ones, so requests have to move forward
 * in time.
 */
#include "online/online-decodable.h"

namespace kaldi {

OnlineDecodableDiagGmmScaled::OnlineDecodableDiagGmmScaled(
    const AmDiagGmm &am, const TransitionModel &trans_model,
    const BaseFloat scale, OnlineFeatureMatrix *input_feats)
    : features_(input_feats),
      ac_model_(am),
      ac_scale_(scale),
      trans_model_(trans_model),
      feat_dim_(input_feats->Dim()),
      cur_frame_(-1) {
  if (!input_feats->IsValidFrame(0))
    KALDI_ERR << "Attempt to initialize decodable object with empty "
              << "input: please check this before the initializer!";
  // Frame -1 marks an entry as not yet filled, so the first request for a pdf computes its score.
  cache_.resize(trans_model_.NumPdfs(), std::make_pair(-1, 0.0f));
}

void OnlineDecodableDiagGmmScaled::CacheFrame(int32 frame) {
  KALDI_ASSERT(frame >= 0);
  if (!features_->IsValidFrame(frame))
    KALDI_ERR << "Request for invalid frame (you need to check IsLastFrame, "
              << "or, for frame zero, check that the input is valid.";
  // This copies the frame, so a later fetch by IsLastFrame cannot disturb it.
  cur_feats_ = features_->GetFrame(frame);
  cur_frame_ = frame;
}

BaseFloat OnlineDecodableDiagGmmScaled::LogLikelihood(int32 frame,
                                                      int32 index) {
  if (frame != cur_frame_) CacheFrame(frame);
  int32 pdf_id = trans_model_.TransitionIdToPdf(index);
  std::pair<int32, BaseFloat> &entry = cache_[pdf_id];
  if (entry.first != frame) {
    entry.second = ac_model_.LogLikelihood(pdf_id, cur_feats_) * ac_scale_;
    entry.first = frame;
  }
  return entry.second;
}

bool OnlineDecodableDiagGmmScaled::IsLastFrame(int32 frame) const {
  return !features_->IsValidFrame(frame + 1);
}

}  // namespace kaldi
