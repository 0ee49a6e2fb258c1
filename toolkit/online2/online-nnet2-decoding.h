// Online decoding of one utterance with an nnet2 acoustic model over an
// online feature source.
#ifndef KALDI_ONLINE2_ONLINE_NNET2_DECODING_H_
#define KALDI_ONLINE2_ONLINE_NNET2_DECODING_H_

#include <fst/fst.h>

#include "decoder/lattice-faster-online-decoder.h"
#include "hmm/transition-model.h"
#include "itf/online-feature-itf.h"
#include "itf/options-itf.h"
#include "lat/kaldi-lattice.h"
#include "nnet2/am-nnet.h"
#include "nnet2/online-nnet2-decodable.h"
#include "online2/online-endpoint.h"

namespace kaldi {

// The settings of SingleUtteranceNnet2Decoder (the feature pipeline and
// the endpoint rules have their own).
struct OnlineNnet2DecodingConfig {
  LatticeFasterDecoderConfig decoder_opts;
  nnet2::DecodableNnet2OnlineOptions decodable_opts;

  OnlineNnet2DecodingConfig() { decodable_opts.acoustic_scale = 0.1; }

  void Register(OptionsItf *opts) {
    decoder_opts.Register(opts);
    decodable_opts.Register(opts);
  }
};

// Decodes the frames of `feature_pipeline` as they become ready, with a
// lattice decoder over `fst` and the model's scaled log-likelihoods. The
// transition model, model, graph and feature source must outlive it.
class SingleUtteranceNnet2Decoder {
 public:
  SingleUtteranceNnet2Decoder(const OnlineNnet2DecodingConfig &config,
                              const TransitionModel &tmodel,
                              const nnet2::AmNnet &model,
                              const fst::Fst<fst::StdArc> &fst,
                              OnlineFeatureInterface *feature_pipeline);

  // Decodes every frame the feature source has ready.
  void AdvanceDecoding();

  // Prunes the remaining tokens, so that GetLattice returns faster.
  void FinalizeDecoding();

  int32 NumFramesDecoded() const;

  // The lattice decoded so far, determinized (acoustic scale included);
  // with end_of_utterance the final probabilities are included. Raises when
  // no frame was decoded.
  void GetLattice(bool end_of_utterance, CompactLattice *clat) const;

  // The best path so far (final probabilities included with
  // end_of_utterance, when a final state was reached).
  void GetBestPath(bool end_of_utterance, Lattice *best_path) const;

  // EndpointDetected of online-endpoint.h over this decoder's state.
  bool EndpointDetected(const OnlineEndpointConfig &config);

  const LatticeFasterOnlineDecoder &Decoder() const { return decoder_; }

 private:
  OnlineNnet2DecodingConfig config_;
  OnlineFeatureInterface *feature_pipeline_;
  const TransitionModel &tmodel_;
  nnet2::DecodableNnet2Online decodable_;
  LatticeFasterOnlineDecoder decoder_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(SingleUtteranceNnet2Decoder);
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_NNET2_DECODING_H_
