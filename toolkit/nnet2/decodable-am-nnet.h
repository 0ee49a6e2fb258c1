// Decodables over an nnet2 acoustic model: scaled log-likelihoods of the
// pdfs (log posterior minus log prior) per frame of an utterance.
#ifndef KALDI_NNET2_DECODABLE_AM_NNET_H_
#define KALDI_NNET2_DECODABLE_AM_NNET_H_

#include <memory>

#include "cudamatrix/cu-matrix.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"
#include "matrix/kaldi-matrix.h"
#include "nnet2/am-nnet.h"

namespace kaldi {
namespace nnet2 {

// prob_scale * (log max(y, 1e-20) - log prior) for the network's output y
// over `feats`, one row per output frame (see NnetComputation); no rows
// when the features are too few for the context.
void ComputeScaledLogLikes(const TransitionModel &trans_model,
                           const AmNnet &am_nnet,
                           const CuMatrixBase<BaseFloat> &feats, bool pad_input,
                           BaseFloat prob_scale, Matrix<BaseFloat> *log_probs);

// Computes every frame at construction.
class DecodableAmNnet : public DecodableInterface {
 public:
  DecodableAmNnet(const TransitionModel &trans_model, const AmNnet &am_nnet,
                  const CuMatrixBase<BaseFloat> &feats, bool pad_input = true,
                  BaseFloat prob_scale = 1.0);
  BaseFloat LogLikelihood(int32 frame, int32 transition_id) override;
  int32 NumFramesReady() const override { return log_probs_.NumRows(); }
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }
  // From -1 (before the first frame) to NumFramesReady() - 1.
  bool IsLastFrame(int32 frame) const override;

 protected:
  const TransitionModel &trans_model_;
  Matrix<BaseFloat> log_probs_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableAmNnet);
};

// Holds the features and computes on the first LogLikelihood or Compute().
class DecodableAmNnetParallel : public DecodableInterface {
 public:
  // Takes `feats`.
  DecodableAmNnetParallel(const TransitionModel &trans_model,
                          const AmNnet &am_nnet,
                          const CuMatrix<BaseFloat> *feats,
                          bool pad_input = true, BaseFloat prob_scale = 1.0);
  // Computes and frees the features; nothing once done.
  void Compute();
  BaseFloat LogLikelihood(int32 frame, int32 transition_id) override;
  int32 NumFramesReady() const override;
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }
  bool IsLastFrame(int32 frame) const override;

 protected:
  const TransitionModel &trans_model_;
  const AmNnet &am_nnet_;
  Matrix<BaseFloat> log_probs_;
  std::unique_ptr<const CuMatrix<BaseFloat>> feats_;
  bool pad_input_;
  BaseFloat prob_scale_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableAmNnetParallel);
};

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_DECODABLE_AM_NNET_H_
