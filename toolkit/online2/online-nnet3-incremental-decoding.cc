/*
 * Runs one utterance through the looped nnet3 network into the incremental lattice decoder. Each
 * AdvanceDecoding call lets the decoder pull scores, and through them features, from the pipeline
 * given at construction. The decoder also takes the transition model, as it determinises the
 * lattice itself.
 */
#include "online2/online-nnet3-incremental-decoding.h"

namespace kaldi {

template <typename FST>
SingleUtteranceNnet3IncrementalDecoderTpl<FST>::
    SingleUtteranceNnet3IncrementalDecoderTpl(
        const LatticeIncrementalDecoderConfig &decoder_opts,
        const TransitionModel &trans_model,
        const nnet3::DecodableNnetSimpleLoopedInfo &info, const FST &fst,
        OnlineNnet2FeaturePipeline *features)
    : decoder_opts_(decoder_opts),
      input_feature_frame_shift_in_seconds_(features->FrameShiftInSeconds()),
      trans_model_(trans_model),
      decodable_(trans_model, info, features->InputFeature(),
                 features->IvectorFeature()),
      decoder_(fst, trans_model, decoder_opts_) {
  decoder_.InitDecoding();
}

template <typename FST>
void SingleUtteranceNnet3IncrementalDecoderTpl<FST>::InitDecoding(
    int32 frame_offset) {
  decoder_.InitDecoding();
  // Both sides must restart together: the decoder returns to its frame 0, and the offset says
  // which network frame that is.
  decodable_.SetFrameOffset(frame_offset);
}

template <typename FST>
void SingleUtteranceNnet3IncrementalDecoderTpl<FST>::AdvanceDecoding() {
  decoder_.AdvanceDecoding(&decodable_);
}

template <typename FST>
void SingleUtteranceNnet3IncrementalDecoderTpl<FST>::GetBestPath(
    bool end_of_utterance, Lattice *best_path) const {
  decoder_.GetBestPath(best_path, end_of_utterance);
}

template <typename FST>
bool SingleUtteranceNnet3IncrementalDecoderTpl<FST>::EndpointDetected(
    const OnlineEndpointConfig &config) {
  // Converts the decoder's frame count to time: at 0.01 s and a subsampling factor of 3, 50
  // decoded frames last 1.5 s.
  BaseFloat output_frame_shift = input_feature_frame_shift_in_seconds_ *
                                 decodable_.FrameSubsamplingFactor();
  return kaldi::EndpointDetected(config, trans_model_, output_frame_shift,
                                 decoder_);
}

// Users of the header link against this instantiation.
template class SingleUtteranceNnet3IncrementalDecoderTpl<
    fst::Fst<fst::StdArc> >;

}  // namespace kaldi
