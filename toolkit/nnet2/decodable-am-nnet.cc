/*
 * Runs a network over an utterance's features and serves the resulting matrix of scaled
 * log-likelihoods, by frame and pdf, to a decoder that asks by transition-id. Both decodables get
 * their matrix from ComputeScaledLogLikes: one in its constructor, the other when first asked,
 * keeping the features until then. The models are held by reference and must outlive the
 * decodables that use them.
 */
#include "nnet2/decodable-am-nnet.h"

#include "nnet2/nnet-compute.h"

namespace kaldi {
namespace nnet2 {

namespace {

// Without padding the context is lost at the edges: 100 rows with 4 frames of context on each side
// give 92, and 6 rows give 0 instead of -2. An empty network is not asked for its context.
int32 OutputFrames(const Nnet &nnet, int32 rows, bool pad_input) {
  if (pad_input || nnet.NumComponents() == 0) return rows;
  int32 ans = rows - nnet.LeftContext() - nnet.RightContext();
  return ans < 0 ? 0 : ans;
}

// Transition-ids start at 1. Both bounds are tested before the id is used for the pdf lookup and
// the frame as a row index.
void CheckFrame(int32 frame, int32 transition_id, int32 num_frames,
                const TransitionModel &trans_model) {
  if (frame < 0 || frame >= num_frames)
    KALDI_ERR << "Frame " << frame << " out of range: the decodable has "
              << num_frames << " frames";
  if (transition_id < 1 || transition_id > trans_model.NumTransitionIds())
    KALDI_ERR << "Transition-id " << transition_id << " out of range 1 to "
              << trans_model.NumTransitionIds();
}

// Frame -1 is valid so that a decoder can ask before the first frame. With no frames at all, -1 is
// itself the last one and decoding ends at once.
bool LastFrame(int32 frame, int32 num_frames) {
  if (frame < -1 || frame >= num_frames)
    KALDI_ERR << "Frame " << frame << " out of range: the decodable has "
              << num_frames << " frames";
  return frame == num_frames - 1;
}

}  // namespace

void ComputeScaledLogLikes(const TransitionModel &trans_model,
                           const AmNnet &am_nnet,
                           const CuMatrixBase<BaseFloat> &feats, bool pad_input,
                           BaseFloat prob_scale, Matrix<BaseFloat> *log_probs) {
  const Nnet &nnet = am_nnet.GetNnet();
  int32 rows = OutputFrames(nnet, feats.NumRows(), pad_input);
  if (rows <= 0) {
    KALDI_WARN << "Input with " << feats.NumRows() << " rows will produce "
               << "empty output.";
    log_probs->Resize(0, 0);
    return;
  }
  if (am_nnet.Priors().Dim() != trans_model.NumPdfs())
    KALDI_ERR << "Priors in neural network not set up.";
  if (nnet.NumComponents() == 0 || nnet.OutputDim() != trans_model.NumPdfs())
    KALDI_ERR << "Neural net has "
              << (nnet.NumComponents() == 0 ? 0 : nnet.OutputDim())
              << " outputs but the transition model has "
              << trans_model.NumPdfs() << " pdfs";
  CuMatrix<BaseFloat> probs(rows, trans_model.NumPdfs(), kUndefined);
  NnetComputation(nnet, feats, pad_input, &probs);
  // A posterior that underflowed to zero would otherwise become minus infinity.
  probs.ApplyFloor(1.0e-20);
  probs.ApplyLog();
  CuVector<BaseFloat> priors(am_nnet.Priors());
  priors.ApplyLog();
  // Dividing by the prior turns a posterior into a likelihood up to a factor: posterior 0.5 and
  // prior 0.1 give log 5, about 1.61, or 0.161 with prob_scale 0.1.
  probs.AddVecToRows(-1.0, priors);
  probs.Scale(prob_scale);
  log_probs->Resize(0, 0);
  probs.Swap(log_probs);
}

DecodableAmNnet::DecodableAmNnet(const TransitionModel &trans_model,
                                 const AmNnet &am_nnet,
                                 const CuMatrixBase<BaseFloat> &feats,
                                 bool pad_input, BaseFloat prob_scale)
    : trans_model_(trans_model) {
  ComputeScaledLogLikes(trans_model, am_nnet, feats, pad_input, prob_scale,
                        &log_probs_);
}

BaseFloat DecodableAmNnet::LogLikelihood(int32 frame, int32 transition_id) {
  CheckFrame(frame, transition_id, log_probs_.NumRows(), trans_model_);
  return log_probs_(frame, trans_model_.TransitionIdToPdfFast(transition_id));
}

bool DecodableAmNnet::IsLastFrame(int32 frame) const {
  return LastFrame(frame, NumFramesReady());
}

DecodableAmNnetParallel::DecodableAmNnetParallel(
    const TransitionModel &trans_model, const AmNnet &am_nnet,
    const CuMatrix<BaseFloat> *feats, bool pad_input, BaseFloat prob_scale)
    : trans_model_(trans_model),
      am_nnet_(am_nnet),
      feats_(feats),
      pad_input_(pad_input),
      prob_scale_(prob_scale) {
  // A null feats_ later means that the computation is done, so a null argument would pass for a
  // finished, empty utterance.
  KALDI_ASSERT(feats != nullptr);
}

void DecodableAmNnetParallel::Compute() {
  if (feats_ == nullptr) return;
  ComputeScaledLogLikes(trans_model_, am_nnet_, *feats_, pad_input_,
                        prob_scale_, &log_probs_);
  // Freed after the result is stored, so if the computation throws, the features remain and a
  // later call tries again.
  feats_.reset();
}

BaseFloat DecodableAmNnetParallel::LogLikelihood(int32 frame,
                                                 int32 transition_id) {
  Compute();
  CheckFrame(frame, transition_id, log_probs_.NumRows(), trans_model_);
  return log_probs_(frame, trans_model_.TransitionIdToPdfFast(transition_id));
}

// Before the computation the count is predicted by the same function that sizes the matrix, so it
// does not change afterwards, and asking for it does not start the network.
int32 DecodableAmNnetParallel::NumFramesReady() const {
  if (feats_ != nullptr)
    return OutputFrames(am_nnet_.GetNnet(), feats_->NumRows(), pad_input_);
  return log_probs_.NumRows();
}

bool DecodableAmNnetParallel::IsLastFrame(int32 frame) const {
  return LastFrame(frame, NumFramesReady());
}

}  // namespace nnet2
}  // namespace kaldi
