/*
 * Connects a feature pipeline, a looped nnet3 network and a lattice decoder for one utterance. The
 * decoder pulls scores from the decodable object, which in turn pulls features from the pipeline,
 * so callers feed audio to the pipeline and then call AdvanceDecoding, repeatedly. Results can be
 * read between those calls.
 */
#include "online2/online-nnet3-decoding.h"

#include "lat/determinize-lattice-pruned.h"

namespace kaldi {

// The network gets its two inputs separately: the features without i-vectors, and the i-vector
// part, which is null when the pipeline has none.
template <typename FST>
SingleUtteranceNnet3DecoderTpl<FST>::SingleUtteranceNnet3DecoderTpl(
    const LatticeFasterDecoderConfig &decoder_opts,
    const TransitionModel &trans_model,
    const nnet3::DecodableNnetSimpleLoopedInfo &info, const FST &fst,
    OnlineNnet2FeaturePipeline *features)
    : decoder_opts_(decoder_opts),
      input_feature_frame_shift_in_seconds_(features->FrameShiftInSeconds()),
      trans_model_(trans_model),
      decodable_(trans_model, info, features->InputFeature(),
                 features->IvectorFeature()),
      decoder_(fst, decoder_opts_) {
  decoder_.InitDecoding();
}

template <typename FST>
void SingleUtteranceNnet3DecoderTpl<FST>::InitDecoding(int32 frame_offset) {
  decoder_.InitDecoding();
  // The decoder counts from 0 again while the pipeline keeps its frames; an offset of 100 makes
  // the decoder's frame 0 the network's output frame 100.
  decodable_.SetFrameOffset(frame_offset);
}

template <typename FST>
void SingleUtteranceNnet3DecoderTpl<FST>::AdvanceDecoding() {
  decoder_.AdvanceDecoding(&decodable_);
}

template <typename FST>
void SingleUtteranceNnet3DecoderTpl<FST>::FinalizeDecoding() {
  decoder_.FinalizeDecoding();
}

template <typename FST>
int32 SingleUtteranceNnet3DecoderTpl<FST>::NumFramesDecoded() const {
  return decoder_.NumFramesDecoded();
}

template <typename FST>
void SingleUtteranceNnet3DecoderTpl<FST>::GetLattice(
    bool end_of_utterance, CompactLattice *clat) const {
  if (NumFramesDecoded() == 0)
    KALDI_ERR << "You cannot get a lattice if you decoded no frames.";
  if (!decoder_opts_.determinize_lattice)
    KALDI_ERR << "--determinize-lattice=false option is not supported at the "
                 "moment";
  // The raw lattice is a local copy, so determinising and pruning it leaves the decoder's own
  // tokens as they were.
  Lattice raw_lat;
  decoder_.GetRawLattice(&raw_lat, end_of_utterance);
  fst::DeterminizeLatticePhonePrunedWrapper(trans_model_, &raw_lat,
                                            decoder_opts_.lattice_beam, clat,
                                            decoder_opts_.det_opts);
}

template <typename FST>
void SingleUtteranceNnet3DecoderTpl<FST>::GetBestPath(
    bool end_of_utterance, Lattice *best_path) const {
  decoder_.GetBestPath(best_path, end_of_utterance);
}

template <typename FST>
bool SingleUtteranceNnet3DecoderTpl<FST>::EndpointDetected(
    const OnlineEndpointConfig &config) {
  // Endpoint rules are in seconds but the decoder counts output frames: a 0.01 s shift with a
  // subsampling factor of 3 gives 0.03 s.
  BaseFloat output_frame_shift = input_feature_frame_shift_in_seconds_ *
                                 decodable_.FrameSubsamplingFactor();
  return kaldi::EndpointDetected(config, trans_model_, output_frame_shift,
                                 decoder_);
}

// The member definitions live in this source file, so another graph type needs its own
// instantiation here.
template class SingleUtteranceNnet3DecoderTpl<fst::Fst<fst::StdArc> >;

}  // namespace kaldi
