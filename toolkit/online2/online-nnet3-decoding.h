// Decoding one utterance as its audio arrives with an nnet3 acoustic model:
// the online feature pipeline's features (and i-vectors) go through the
// looped network chunk by chunk into the lattice decoder with back-pointer
// tokens, whose best path and endpoint can be had at any time.
#ifndef KALDI_ONLINE2_ONLINE_NNET3_DECODING_H_
#define KALDI_ONLINE2_ONLINE_NNET3_DECODING_H_

#include <fst/fst.h>

#include "base/kaldi-common.h"
#include "decoder/lattice-faster-online-decoder.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "nnet3/decodable-online-looped.h"
#include "nnet3/decodable-simple-looped.h"
#include "online2/online-endpoint.h"
#include "online2/online-nnet2-feature-pipeline.h"

namespace kaldi {

template <typename FST>
class SingleUtteranceNnet3DecoderTpl {
 public:
  // The model, network information, graph and pipeline must outlive the
  // decoder; decoding starts at once (InitDecoding restarts it).
  SingleUtteranceNnet3DecoderTpl(
      const LatticeFasterDecoderConfig &decoder_opts,
      const TransitionModel &trans_model,
      const nnet3::DecodableNnetSimpleLoopedInfo &info, const FST &fst,
      OnlineNnet2FeaturePipeline *features);

  // Restarts decoding, the network's frames counted from frame_offset.
  void InitDecoding(int32 frame_offset = 0);

  // Decodes the frames whose features are ready.
  void AdvanceDecoding();

  // Prunes the final frame with the final costs; nothing may be decoded
  // after it.
  void FinalizeDecoding();

  int32 NumFramesDecoded() const;

  // The lattice of the frames decoded so far, determinised with the
  // lattice beam (acoustic scaling left in); final costs used when
  // end_of_utterance. Raises "You cannot get a lattice if you decoded no
  // frames." before any frame.
  void GetLattice(bool end_of_utterance, CompactLattice *clat) const;

  // The best path so far (final costs used when end_of_utterance).
  void GetBestPath(bool end_of_utterance, Lattice *best_path) const;

  // Whether a rule of `config` says the utterance has ended.
  bool EndpointDetected(const OnlineEndpointConfig &config);

  const LatticeFasterOnlineDecoderTpl<FST> &Decoder() const { return decoder_; }

 private:
  LatticeFasterDecoderConfig decoder_opts_;
  BaseFloat input_feature_frame_shift_in_seconds_;
  const TransitionModel &trans_model_;
  nnet3::DecodableAmNnetLoopedOnline decodable_;
  LatticeFasterOnlineDecoderTpl<FST> decoder_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(SingleUtteranceNnet3DecoderTpl);
};

typedef SingleUtteranceNnet3DecoderTpl<fst::Fst<fst::StdArc> >
    SingleUtteranceNnet3Decoder;

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_NNET3_DECODING_H_
