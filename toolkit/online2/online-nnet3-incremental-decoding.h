// Decoding one utterance as its audio arrives with an nnet3 acoustic model
// and the incremental lattice decoder, which determinises the lattice chunk
// by chunk while decoding, so that getting it at any time is cheap.
#ifndef KALDI_ONLINE2_ONLINE_NNET3_INCREMENTAL_DECODING_H_
#define KALDI_ONLINE2_ONLINE_NNET3_INCREMENTAL_DECODING_H_

#include <fst/fst.h>

#include "base/kaldi-common.h"
#include "decoder/lattice-incremental-online-decoder.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "nnet3/decodable-online-looped.h"
#include "nnet3/decodable-simple-looped.h"
#include "online2/online-endpoint.h"
#include "online2/online-nnet2-feature-pipeline.h"

namespace kaldi {

template <typename FST>
class SingleUtteranceNnet3IncrementalDecoderTpl {
 public:
  // The model, network information, graph and pipeline must outlive the
  // decoder; decoding starts at once (InitDecoding restarts it).
  SingleUtteranceNnet3IncrementalDecoderTpl(
      const LatticeIncrementalDecoderConfig &decoder_opts,
      const TransitionModel &trans_model,
      const nnet3::DecodableNnetSimpleLoopedInfo &info, const FST &fst,
      OnlineNnet2FeaturePipeline *features);

  void InitDecoding(int32 frame_offset = 0);
  void AdvanceDecoding();
  void FinalizeDecoding() { decoder_.FinalizeDecoding(); }
  int32 NumFramesDecoded() const { return decoder_.NumFramesDecoded(); }
  int32 NumFramesInLattice() const { return decoder_.NumFramesInLattice(); }

  // The lattice of the first num_frames_to_include frames (in
  // [NumFramesInLattice(), NumFramesDecoded()]), acoustic scaling left in;
  // use_final_probs only with all decoded frames, and required after
  // FinalizeDecoding.
  const CompactLattice &GetLattice(int32 num_frames_to_include,
                                   bool use_final_probs = false) {
    return decoder_.GetLattice(num_frames_to_include, use_final_probs);
  }

  void GetBestPath(bool end_of_utterance, Lattice *best_path) const;
  bool EndpointDetected(const OnlineEndpointConfig &config);

  const LatticeIncrementalOnlineDecoderTpl<FST> &Decoder() const {
    return decoder_;
  }

 private:
  LatticeIncrementalDecoderConfig decoder_opts_;
  BaseFloat input_feature_frame_shift_in_seconds_;
  const TransitionModel &trans_model_;
  nnet3::DecodableAmNnetLoopedOnline decodable_;
  LatticeIncrementalOnlineDecoderTpl<FST> decoder_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(SingleUtteranceNnet3IncrementalDecoderTpl);
};

typedef SingleUtteranceNnet3IncrementalDecoderTpl<fst::Fst<fst::StdArc> >
    SingleUtteranceNnet3IncrementalDecoder;

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_NNET3_INCREMENTAL_DECODING_H_
