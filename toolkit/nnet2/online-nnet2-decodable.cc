/*
 * Serves a decoder with scaled acoustic log-likelihoods computed from features that may still be
 * arriving. LogLikelihood asks ComputeForFrame for a frame, which runs the network on a batch
 * starting there and keeps the result in scaled_loglikes_, with begin_frame_ as the frame of its
 * first row; later requests within the batch are answered from it. NumFramesReady bounds what may
 * be asked for, and grows as features arrive. The constructor records the model's layout and
 * priors, and CheckModel compares them before each new batch.
 */
#include "nnet2/online-nnet2-decodable.h"

#include <algorithm>
#include <cstring>

#include "nnet2/nnet-compute.h"

namespace kaldi {
namespace nnet2 {

void DecodableNnet2OnlineOptions::Register(OptionsItf *opts) {
  opts->Register("acoustic-scale", &acoustic_scale,
                 "Scale of the acoustic log-likelihoods");
  opts->Register("pad-input", &pad_input,
                 "If true, repeat the first and last feature frames for the "
                 "network's context at the edges of the utterance.");
  opts->Register("max-nnet-batch-size", &max_nnet_batch_size,
                 "Most frames the decodable computes in one network call");
}

namespace {

std::vector<const Component *> ComponentsOf(const Nnet &nnet) {
  std::vector<const Component *> ans;
  for (int32 c = 0; c < nnet.NumComponents(); c++)
    ans.push_back(&nnet.GetComponent(c));
  return ans;
}

}  // namespace

DecodableNnet2Online::DecodableNnet2Online(
    const AmNnet &nnet, const TransitionModel &trans_model,
    const DecodableNnet2OnlineOptions &opts,
    OnlineFeatureInterface *input_feats)
    : features_(input_feats),
      nnet_(nnet),
      trans_model_(trans_model),
      opts_(opts),
      begin_frame_(-1) {
  if (input_feats == NULL)
    KALDI_ERR << "DecodableNnet2Online needs a feature source";
  if (opts_.max_nnet_batch_size <= 0)
    KALDI_ERR << "max_nnet_batch_size must be positive, not "
              << opts_.max_nnet_batch_size;
  const Nnet &net = nnet.GetNnet();
  if (net.NumComponents() == 0)
    KALDI_ERR << "Cannot compute with an empty neural net";
  if (nnet.Priors().Dim() != trans_model.NumPdfs())
    KALDI_ERR << "Priors in neural network not set up (or mismatch with "
              << "transition model).";
  if (net.OutputDim() != trans_model.NumPdfs())
    KALDI_ERR << "Neural net has " << net.OutputDim()
              << " outputs but the transition model has "
              << trans_model.NumPdfs() << " pdfs";
  feat_dim_ = input_feats->Dim();
  if (feat_dim_ != net.InputDim())
    KALDI_ERR << "Feature dimension is " << feat_dim_
              << ", but network expects " << net.InputDim();
  left_context_ = net.LeftContext();
  right_context_ = net.RightContext();
  num_pdfs_ = net.OutputDim();
  components_ = ComponentsOf(net);
  priors_ = nnet.Priors();
  // The log priors are computed once here, while priors_ keeps the plain values for CheckModel to
  // compare with the model's.
  log_priors_ = CuVector<BaseFloat>(priors_);
  log_priors_.ApplyLog();
}

void DecodableNnet2Online::CheckModel() const {
  const Nnet &net = nnet_.GetNnet();
  // The dimension test must come before memcmp, which reads priors_.Dim() values from both
  // vectors.
  bool same = ComponentsOf(net) == components_ && net.InputDim() == feat_dim_ &&
              net.OutputDim() == num_pdfs_ &&
              net.LeftContext() == left_context_ &&
              net.RightContext() == right_context_ &&
              nnet_.Priors().Dim() == priors_.Dim() &&
              std::memcmp(priors_.Data(), nnet_.Priors().Data(),
                          sizeof(BaseFloat) * priors_.Dim()) == 0;
  if (!same)
    KALDI_ERR << "The neural net was changed while an online decodable "
              << "was using it";
}

// Transition-ids start at 1. Several can share a pdf, so the cache has one column per pdf; with
// begin_frame_ at 40, frame 43 is read from row 3.
BaseFloat DecodableNnet2Online::LogLikelihood(int32 frame, int32 index) {
  if (index < 1 || index > trans_model_.NumTransitionIds())
    KALDI_ERR << "Transition-id " << index << " out of range 1 to "
              << trans_model_.NumTransitionIds();
  ComputeForFrame(frame);
  int32 pdf_id = trans_model_.TransitionIdToPdfFast(index);
  return scaled_loglikes_(frame - begin_frame_, pdf_id);
}

bool DecodableNnet2Online::IsLastFrame(int32 frame) const {
  if (frame < -1)
    KALDI_ERR << "Frame " << frame << " out of range: frames start at 0";
  if (opts_.pad_input) return features_->IsLastFrame(frame);
  // Without padding, output frame t uses features t to t + left + right. With 100 features and a
  // context of 5 + 3 the last output frame is 91, whose window ends at feature 99.
  return features_->IsLastFrame(frame + left_context_ + right_context_);
}

// With 100 features and a context of 5 + 3, padding gives 97 frames while input continues and 100
// once it has finished; without padding it is 92 either way.
int32 DecodableNnet2Online::NumFramesReady() const {
  int32 features_ready = features_->NumFramesReady();
  if (features_ready == 0) return 0;
  bool input_finished = features_->IsLastFrame(features_ready - 1);
  if (opts_.pad_input) {
    // The last frame is repeated for the right context once it is known.
    if (input_finished) return features_ready;
    return std::max<int32>(0, features_ready - right_context_);
  }
  return std::max<int32>(0, features_ready - right_context_ - left_context_);
}

void DecodableNnet2Online::ComputeForFrame(int32 frame) {
  // A begin_frame_ of -1 means that nothing has been computed yet.
  if (frame >= begin_frame_ && begin_frame_ >= 0 &&
      frame < begin_frame_ + scaled_loglikes_.NumRows())
    return;
  int32 num_ready = NumFramesReady();
  if (frame < 0 || frame >= num_ready)
    KALDI_ERR << "Frame " << frame << " out of range: the decodable has "
              << num_ready << " frames ready";
  CheckModel();
  int32 features_ready = features_->NumFramesReady();
  bool input_finished = features_->IsLastFrame(features_ready - 1);
  // With padding this can be negative, and the copy loop then repeats frame 0. The right edge is
  // extended only after the input has finished, since until then the real frames may still come.
  int32 input_begin = opts_.pad_input ? frame - left_context_ : frame;
  int32 input_end_max = features_ready;
  if (input_finished && opts_.pad_input) input_end_max += right_context_;
  int32 context = left_context_ + right_context_;
  // Takes at most max_nnet_batch_size output frames. With padding, 100 finished features, a
  // context of 5 + 3 and a limit of 50, frame 0 reads inputs -5 to 52 for 50 outputs, and frame 90
  // reads 85 to 102 for the last 10.
  int32 input_end = std::min<int32>(
      input_end_max, input_begin + context + opts_.max_nnet_batch_size);
  int32 num_out = input_end - input_begin - context;
  KALDI_ASSERT(num_out > 0);
  Matrix<BaseFloat> features(input_end - input_begin, feat_dim_, kUndefined);
  for (int32 t = input_begin; t < input_end; t++) {
    SubVector<BaseFloat> row(features, t - input_begin);
    // Frames before the first and after the last are repeated edges.
    int32 source = std::min(std::max(t, 0), features_ready - 1);
    features_->GetFrame(source, &row);
  }
  CuMatrix<BaseFloat> cu_features;
  cu_features.Swap(&features);
  CuMatrix<BaseFloat> out(num_out, num_pdfs_, kUndefined);
  // The input already holds its context: no padding by the computation.
  NnetComputation(nnet_.GetNnet(), cu_features, false, &out);
  // The floor keeps a zero output from becoming minus infinity in the log; the lowest value is
  // about -46.
  out.ApplyFloor(1.0e-20);
  out.ApplyLog();
  // Subtracting the log prior divides the posterior by the prior, giving a likelihood up to a
  // factor that is the same for all pdfs. Scaling comes after, so it covers both terms: posterior
  // 0.5, prior 0.1 and scale 0.1 give 0.1 * log(5), about 0.16.
  out.AddVecToRows(-1.0, log_priors_);
  out.Scale(opts_.acoustic_scale);
  scaled_loglikes_.Resize(0, 0);
  out.Swap(&scaled_loglikes_);
  // The matrix and its first frame must change together, as the cache test and the row lookup
  // combine them.
  begin_frame_ = frame;
}

}  // namespace nnet2
}  // namespace kaldi
