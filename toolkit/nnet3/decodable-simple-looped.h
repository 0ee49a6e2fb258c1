// Looped decoding with nnet3 networks: the utterance is computed chunk by
// chunk from its start, frames_per_chunk output frames at a time, each
// chunk giving only the input frames not given before and reusing what the
// earlier chunks computed. The i-vector of a chunk is the one at its last
// input frame; the network reads it every frames_per_chunk frames.
#ifndef KALDI_NNET3_DECODABLE_SIMPLE_LOOPED_H_
#define KALDI_NNET3_DECODABLE_SIMPLE_LOOPED_H_

#include <memory>

#include "base/kaldi-common.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"
#include "nnet3/am-nnet-simple.h"
#include "nnet3/nnet-am-decodable-simple.h"
#include "nnet3/nnet-nnet.h"
#include "nnet3/nnet-simple-computer.h"

namespace kaldi {
namespace nnet3 {

struct NnetSimpleLoopedComputationOptions {
  // Frames before the utterance given to the first chunk beyond what the
  // network needs (copies of the first frame).
  int32 extra_left_context_initial;
  // Output frames are every frame_subsampling_factor'th input frame.
  int32 frame_subsampling_factor;
  // Input frames per chunk (rounded up to a multiple of the subsampling
  // factor and the network's modulus).
  int32 frames_per_chunk;
  BaseFloat acoustic_scale;
  bool debug_computation;

  NnetSimpleLoopedComputationOptions()
      : extra_left_context_initial(0),
        frame_subsampling_factor(1),
        frames_per_chunk(24),
        acoustic_scale(0.1),
        debug_computation(false) {}

  // KaldiFatalError unless every option is in range.
  void Check() const;
  void Register(OptionsItf *opts);
};

// What every looped decodable of one network shares. The constructors
// change the network as looped decoding reads it (an i-vector read every
// frames_per_chunk frames): it must outlive this object.
class DecodableNnetSimpleLoopedInfo {
 public:
  DecodableNnetSimpleLoopedInfo(const NnetSimpleLoopedComputationOptions &opts,
                                Nnet *nnet);
  // With the priors of the model (their logs are subtracted).
  DecodableNnetSimpleLoopedInfo(const NnetSimpleLoopedComputationOptions &opts,
                                AmNnetSimple *nnet);
  DecodableNnetSimpleLoopedInfo(const NnetSimpleLoopedComputationOptions &opts,
                                const Vector<BaseFloat> &priors, Nnet *nnet);

  const NnetSimpleLoopedComputationOptions opts;
  const Nnet &nnet;
  Vector<BaseFloat> log_priors;  // empty when there are no priors
  // The network's context, the left one with extra_left_context_initial.
  int32 frames_left_context;
  int32 frames_right_context;
  int32 frames_per_chunk;  // after rounding
  int32 output_dim;
  bool has_ivectors;
  // The computation of the modified network.
  std::unique_ptr<SimpleNnetComputer> computer;

  // The input frames [*begin, *end) that chunk `chunk` gives: all its
  // context for the first, the frames after the last chunk's for the others.
  void ChunkInputRange(int32 chunk, int32 *begin, int32 *end) const;
  // Computes chunk `chunk` from its input rows (padded by the caller) and
  // i-vector: *log_post gets its frames_per_chunk / frame_subsampling_factor
  // output rows, minus the log priors, scaled.
  void ComputeChunk(int32 chunk, const MatrixBase<BaseFloat> &input,
                    const VectorBase<BaseFloat> *ivector,
                    SimpleNnetComputer::ChunkState *state,
                    Matrix<BaseFloat> *log_post) const;

 private:
  void Init(Nnet *nnet);
};

class DecodableNnetSimpleLooped {
 public:
  // `feats`, and `ivector` (one for the utterance) or `online_ivectors`
  // (a row every online_ivector_period frames), must outlive this object.
  DecodableNnetSimpleLooped(const DecodableNnetSimpleLoopedInfo &info,
                            const MatrixBase<BaseFloat> &feats,
                            const VectorBase<BaseFloat> *ivector = NULL,
                            const MatrixBase<BaseFloat> *online_ivectors = NULL,
                            int32 online_ivector_period = 1);

  int32 NumFrames() const { return num_subsampled_frames_; }
  int32 OutputDim() const { return info_.output_dim; }

  // Frames are read in order (a frame before the current chunk raises
  // KaldiFatalError, as one outside the utterance does).
  void GetOutputForFrame(int32 subsampled_frame, VectorBase<BaseFloat> *output);
  BaseFloat GetOutput(int32 subsampled_frame, int32 pdf_id);

 private:
  void EnsureFrameIsComputed(int32 subsampled_frame);
  void AdvanceChunk();
  void GetCurrentIvector(int32 input_frame, Vector<BaseFloat> *ivector) const;

  const DecodableNnetSimpleLoopedInfo &info_;
  const MatrixBase<BaseFloat> &feats_;
  int32 num_subsampled_frames_;
  const VectorBase<BaseFloat> *ivector_;
  const MatrixBase<BaseFloat> *online_ivector_feats_;
  int32 online_ivector_period_;
  SimpleNnetComputer::ChunkState state_;
  Matrix<BaseFloat> current_log_post_;
  int32 num_chunks_computed_;
  int32 current_log_post_subsampled_offset_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableNnetSimpleLooped);
};

class DecodableAmNnetSimpleLooped
    : public DecodableAmOverPdfs<DecodableNnetSimpleLooped> {
 public:
  DecodableAmNnetSimpleLooped(
      const DecodableNnetSimpleLoopedInfo &info,
      const TransitionModel &trans_model, const MatrixBase<BaseFloat> &feats,
      const VectorBase<BaseFloat> *ivector = NULL,
      const MatrixBase<BaseFloat> *online_ivectors = NULL,
      int32 online_ivector_period = 1)
      : DecodableAmOverPdfs(trans_model, info.output_dim, info, feats, ivector,
                            online_ivectors, online_ivector_period) {}

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableAmNnetSimpleLooped);
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_DECODABLE_SIMPLE_LOOPED_H_
