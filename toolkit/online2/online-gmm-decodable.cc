#include "online2/online-gmm-decodable.h"

namespace kaldi {

DecodableDiagGmmScaledOnline::DecodableDiagGmmScaledOnline(
    const AmDiagGmm &am, const TransitionModel &trans_model,
    const BaseFloat scale, OnlineFeatureInterface *input_feats)
    : features_(input_feats),
      ac_model_(am),
      ac_scale_(scale),
      trans_model_(trans_model),
      cur_frame_(-1) {
  if (input_feats == nullptr)
    KALDI_ERR << "DecodableDiagGmmScaledOnline: no feature source";
  cur_feats_.Resize(input_feats->Dim());
  cache_.resize(trans_model_.NumPdfs(), std::make_pair(-1, 0.0f));
}

void DecodableDiagGmmScaledOnline::CacheFrame(int32 frame) {
  int32 ready = features_->NumFramesReady();
  if (frame < 0 || frame >= ready)
    KALDI_ERR << "DecodableDiagGmmScaledOnline: frame " << frame
              << " requested, but " << ready << " frames are ready";
  features_->GetFrame(frame, &cur_feats_);
  cur_frame_ = frame;
}

BaseFloat DecodableDiagGmmScaledOnline::LogLikelihood(int32 frame,
                                                      int32 index) {
  if (frame != cur_frame_ || frame < 0) CacheFrame(frame);
  int32 pdf_id = trans_model_.TransitionIdToPdf(index);
  std::pair<int32, BaseFloat> &entry = cache_[pdf_id];
  if (entry.first != frame) {
    entry.second = ac_model_.LogLikelihood(pdf_id, cur_feats_) * ac_scale_;
    entry.first = frame;
  }
  return entry.second;
}

bool DecodableDiagGmmScaledOnline::IsLastFrame(int32 frame) const {
  return features_->IsLastFrame(frame);
}

int32 DecodableDiagGmmScaledOnline::NumFramesReady() const {
  return features_->NumFramesReady();
}

}  // namespace kaldi
