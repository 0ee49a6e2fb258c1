#include "decoder/decoder-wrappers.h"

#include <fst/concat.h>

#include <vector>

#include "decoder/faster-decoder.h"
#include "fstext/fstext-utils.h"
#include "lat/kaldi-lattice.h"
#include "lat/lattice-functions.h"

namespace kaldi {

void ModifyGraphForCarefulAlignment(fst::VectorFst<fst::StdArc> *fst) {
  typedef fst::StdArc Arc;
  typedef Arc::StateId StateId;
  typedef Arc::Weight Weight;
  StateId num_states = fst->NumStates();
  if (num_states == 0) {
    KALDI_WARN << "Empty FST input.";
    return;
  }
  // The appended part: the graph without final weights, entered through a
  // new start state that is final with weight one (which keeps the final
  // weights of the first part in the concatenation).
  fst::VectorFst<Arc> tail(*fst);
  for (StateId s = 0; s < num_states; s++) tail.SetFinal(s, Weight::Zero());
  StateId pre_initial = tail.AddState();
  tail.AddArc(pre_initial, Arc(0, 0, Weight::One(), tail.Start()));
  tail.SetStart(pre_initial);
  tail.SetFinal(pre_initial, Weight::One());
  fst::Concat(fst, tail);
}

void AlignUtteranceWrapper(
    const AlignConfig &config, const std::string &utt, BaseFloat acoustic_scale,
    fst::VectorFst<fst::StdArc> *fst, DecodableInterface *decodable,
    Int32VectorWriter *alignment_writer, BaseFloatWriter *scores_writer,
    int32 *num_done, int32 *num_error, int32 *num_retried, double *tot_like,
    int64 *frame_count, BaseFloatVectorWriter *per_frame_acwt_writer) {
  KALDI_ASSERT(fst != nullptr && decodable != nullptr);
  if ((config.retry_beam != 0 && config.retry_beam <= config.beam) ||
      config.beam <= 0.0) {
    KALDI_ERR << "Beams do not make sense: beam " << config.beam
              << ", retry-beam " << config.retry_beam;
  }
  // The likelihood is divided by the scale.
  if (acoustic_scale == 0.0)
    KALDI_ERR << "AlignUtteranceWrapper: the acoustic scale must not be 0";
  if (fst->Start() == fst::kNoStateId) {
    KALDI_WARN << "Empty decoding graph for " << utt;
    if (num_error != nullptr) (*num_error)++;
    return;
  }
  if (config.careful) ModifyGraphForCarefulAlignment(fst);

  FasterDecoderOptions decode_opts;
  decode_opts.beam = config.beam;
  FasterDecoder decoder(*fst, decode_opts);
  decoder.Decode(decodable);
  bool reached = decoder.ReachedFinal();
  if (!reached && config.retry_beam != 0.0) {
    if (num_retried != nullptr) (*num_retried)++;
    KALDI_WARN << "Retrying utterance " << utt << " with beam "
               << config.retry_beam;
    decode_opts.beam = config.retry_beam;
    decoder.SetOptions(decode_opts);
    decoder.Decode(decodable);
    reached = decoder.ReachedFinal();
  }
  if (!reached) {
    KALDI_WARN << "Did not successfully decode file " << utt
               << ", len = " << decodable->NumFramesReady();
    if (num_error != nullptr) (*num_error)++;
    return;
  }
  Lattice decoded;  // a linear FST
  decoder.GetBestPath(&decoded);
  if (decoded.NumStates() == 0) {
    KALDI_WARN << "Error getting best path from decoder (likely a bug)";
    if (num_error != nullptr) (*num_error)++;
    return;
  }
  std::vector<int32> alignment, words;
  LatticeWeight weight;
  fst::GetLinearSymbolSequence(decoded, &alignment, &words, &weight);
  BaseFloat like = -(weight.Value1() + weight.Value2()) / acoustic_scale;
  if (num_done != nullptr) (*num_done)++;
  if (tot_like != nullptr) (*tot_like) += like;
  if (frame_count != nullptr) (*frame_count) += decodable->NumFramesReady();
  if (alignment_writer != nullptr && alignment_writer->IsOpen())
    alignment_writer->Write(utt, alignment);
  if (scores_writer != nullptr && scores_writer->IsOpen())
    scores_writer->Write(utt, -(weight.Value1() + weight.Value2()));
  if (per_frame_acwt_writer != nullptr && per_frame_acwt_writer->IsOpen()) {
    Vector<BaseFloat> per_frame_loglikes;
    GetPerFrameAcousticCosts(decoded, &per_frame_loglikes);
    per_frame_loglikes.Scale(-1 / acoustic_scale);
    per_frame_acwt_writer->Write(utt, per_frame_loglikes);
  }
}

}  // namespace kaldi
