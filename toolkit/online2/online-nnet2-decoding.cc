/*
 * Decoding is driven by pulling: the search asks the decodable object for log-likelihoods, and
 * that object draws on the feature source and evaluates the network. The caller alternates feeding
 * the source with AdvanceDecoding, and may ask for results or an endpoint in between.
 */
#include "online2/online-nnet2-decoding.h"

#include "lat/determinize-lattice-pruned.h"

namespace kaldi {

SingleUtteranceNnet2Decoder::SingleUtteranceNnet2Decoder(
    const OnlineNnet2DecodingConfig &config, const TransitionModel &tmodel,
    const nnet2::AmNnet &model, const fst::Fst<fst::StdArc> &fst,
    OnlineFeatureInterface *feature_pipeline)
    : config_(config),
      feature_pipeline_(feature_pipeline),
      tmodel_(tmodel),
      decodable_(model, tmodel, config.decodable_opts, feature_pipeline),
      decoder_(fst, config.decoder_opts) {
  // Sets up the start tokens here, so that AdvanceDecoding can be called straight away.
  decoder_.InitDecoding();
}

void SingleUtteranceNnet2Decoder::AdvanceDecoding() {
  decoder_.AdvanceDecoding(&decodable_);
}

// Call it only after the last AdvanceDecoding, since the search cannot go on from the pruned
// tokens.
void SingleUtteranceNnet2Decoder::FinalizeDecoding() {
  decoder_.FinalizeDecoding();
}

int32 SingleUtteranceNnet2Decoder::NumFramesDecoded() const {
  return decoder_.NumFramesDecoded();
}

void SingleUtteranceNnet2Decoder::GetLattice(bool end_of_utterance,
                                             CompactLattice *clat) const {
  if (NumFramesDecoded() == 0)
    KALDI_ERR << "You cannot get a lattice if you decoded no frames.";
  if (!config_.decoder_opts.determinize_lattice)
    KALDI_ERR << "--determinize-lattice=false option is not supported at the "
                 "moment";
  // Scratch copy: the determinization below works on it in place, leaving the decoder's tokens
  // untouched.
  Lattice raw_lat;
  decoder_.GetRawLattice(&raw_lat, end_of_utterance);
  fst::DeterminizeLatticePhonePrunedWrapper(
      tmodel_, &raw_lat, config_.decoder_opts.lattice_beam, clat,
      config_.decoder_opts.det_opts);
}

void SingleUtteranceNnet2Decoder::GetBestPath(bool end_of_utterance,
                                              Lattice *best_path) const {
  decoder_.GetBestPath(best_path, end_of_utterance);
}

bool SingleUtteranceNnet2Decoder::EndpointDetected(
    const OnlineEndpointConfig &config) {
  // The qualifier is needed because this member hides the namespace function. The frame shift
  // turns frame counts into seconds: at 0.01, 50 frames last 0.5 s.
  return kaldi::EndpointDetected(
      config, tmodel_, feature_pipeline_->FrameShiftInSeconds(), decoder_);
}

}  // namespace kaldi
