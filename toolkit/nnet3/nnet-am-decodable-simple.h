// Decodables over nnet3 networks: the network output of every frame of an
// utterance, computed chunk by chunk, minus the log priors (if any) and
// scaled; and its form indexed by transition ids for the decoders.
#ifndef KALDI_NNET3_NNET_AM_DECODABLE_SIMPLE_H_
#define KALDI_NNET3_NNET_AM_DECODABLE_SIMPLE_H_

#include <memory>
#include <utility>

#include "base/kaldi-common.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"
#include "matrix/kaldi-matrix.h"
#include "nnet3/am-nnet-simple.h"
#include "nnet3/nnet-nnet.h"
#include "nnet3/nnet-simple-computer.h"

namespace kaldi {
namespace nnet3 {

struct NnetSimpleComputationOptions {
  // Frames of context added to each chunk beyond what the network needs
  // (they change nothing for feedforward networks).
  int32 extra_left_context;
  int32 extra_right_context;
  // In place of the above for the first and last chunks when >= 0.
  int32 extra_left_context_initial;
  int32 extra_right_context_final;
  // Output frames are every frame_subsampling_factor'th input frame.
  int32 frame_subsampling_factor;
  // Output frames computed at a time (rounded up to a multiple of the
  // subsampling factor and the network's modulus).
  int32 frames_per_chunk;
  // Scale of the log-likelihoods.
  BaseFloat acoustic_scale;
  bool debug_computation;

  NnetSimpleComputationOptions()
      : extra_left_context(0),
        extra_right_context(0),
        extra_left_context_initial(-1),
        extra_right_context_final(-1),
        frame_subsampling_factor(1),
        frames_per_chunk(50),
        acoustic_scale(0.1),
        debug_computation(false) {}
};

class DecodableNnetSimple {
 public:
  // The network, priors, features and i-vectors must outlive this object.
  // `priors`: empty or one per output. At most one of `ivector` (one for
  // the utterance) and `online_ivectors` (a row every
  // online_ivector_period frames) is given.
  DecodableNnetSimple(const NnetSimpleComputationOptions &opts,
                      const Nnet &nnet, const VectorBase<BaseFloat> &priors,
                      const MatrixBase<BaseFloat> &feats,
                      const VectorBase<BaseFloat> *ivector = NULL,
                      const MatrixBase<BaseFloat> *online_ivectors = NULL,
                      int32 online_ivector_period = 1);

  // Output frames (after subsampling).
  int32 NumFrames() const { return num_subsampled_frames_; }
  int32 OutputDim() const { return output_dim_; }

  void GetOutputForFrame(int32 frame, VectorBase<BaseFloat> *output);
  BaseFloat GetOutput(int32 frame, int32 pdf_id);

 private:
  void EnsureFrameIsComputed(int32 frame);
  void GetCurrentIvector(int32 output_t_start, int32 num_output_frames,
                         Vector<BaseFloat> *ivector) const;

  NnetSimpleComputationOptions opts_;
  const Nnet &nnet_;
  SimpleNnetComputer computer_;
  int32 output_dim_;
  Vector<BaseFloat> log_priors_;
  const MatrixBase<BaseFloat> &feats_;
  int32 num_subsampled_frames_;
  const VectorBase<BaseFloat> *ivector_;
  const MatrixBase<BaseFloat> *online_ivector_feats_;
  int32 online_ivector_period_;
  // The output of the chunk last computed, from frame current_offset_.
  Matrix<BaseFloat> current_log_post_;
  int32 current_offset_;
};

// The decodable indexed by transition ids over a network's decodable of
// pdfs, PdfDecodable (with NumFrames() and GetOutput(frame, pdf)).
template <class PdfDecodable>
class DecodableAmOverPdfs : public DecodableInterface {
 public:
  // The scaled output of the transition id's pdf; raises KaldiFatalError
  // outside the frames or transition ids.
  BaseFloat LogLikelihood(int32 frame, int32 transition_id) override {
    if (transition_id < 1 || transition_id > trans_model_.NumTransitionIds())
      KALDI_ERR << "Transition id " << transition_id << " outside [1, "
                << trans_model_.NumTransitionIds() << "]";
    return decodable_nnet_.GetOutput(
        frame, trans_model_.TransitionIdToPdf(transition_id));
  }
  int32 NumFramesReady() const override { return decodable_nnet_.NumFrames(); }
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }
  bool IsLastFrame(int32 frame) const override {
    if (frame >= NumFramesReady())
      KALDI_ERR << "Frame " << frame << " beyond the " << NumFramesReady()
                << " frames ready";
    return frame == NumFramesReady() - 1;
  }

 protected:
  // Makes the pdf decodable of pdf_args, for a network of num_outputs
  // outputs, which must be the transition model's pdfs.
  template <class... PdfArgs>
  DecodableAmOverPdfs(const TransitionModel &trans_model, int32 num_outputs,
                      PdfArgs &&...pdf_args)
      : decodable_nnet_(std::forward<PdfArgs>(pdf_args)...),
        trans_model_(trans_model) {
    if (trans_model.NumPdfs() != num_outputs)
      KALDI_ERR << "Transition model of " << trans_model.NumPdfs()
                << " pdfs with a network of " << num_outputs << " outputs";
  }

 private:
  PdfDecodable decodable_nnet_;
  const TransitionModel &trans_model_;
};

class DecodableAmNnetSimple : public DecodableAmOverPdfs<DecodableNnetSimple> {
 public:
  DecodableAmNnetSimple(const NnetSimpleComputationOptions &opts,
                        const TransitionModel &trans_model,
                        const AmNnetSimple &am_nnet,
                        const MatrixBase<BaseFloat> &feats,
                        const VectorBase<BaseFloat> *ivector = NULL,
                        const MatrixBase<BaseFloat> *online_ivectors = NULL,
                        int32 online_ivector_period = 1)
      : DecodableAmOverPdfs(trans_model, am_nnet.NumPdfs(), opts,
                            am_nnet.GetNnet(), am_nnet.Priors(), feats, ivector,
                            online_ivectors, online_ivector_period) {}
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_AM_DECODABLE_SIMPLE_H_
