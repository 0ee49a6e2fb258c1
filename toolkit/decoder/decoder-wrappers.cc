/*
 * Takes one utterance at a time through a search and hands the results to table writers. Alignment
 * looks for one best path through the utterance's own graph, with a possible second pass at a
 * wider beam. Lattice decoding has a computing half, which fills a DecodedUtterance, and a writing
 * half, which only reads it: the two plain functions run both in a row, while the class holds the
 * result between operator() and Finish(). Path costs come out of the search with the acoustic
 * scale still in them.
 */
#include "decoder/decoder-wrappers.h"

#include <fst/concat.h>
#include <fst/connect.h>

#include <sstream>
#include <vector>

#include "decoder/faster-decoder.h"
#include "fstext/fstext-utils.h"
#include "fstext/lattice-utils.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"
#include "lat/lattice-functions.h"

namespace kaldi {

// Changes the graph in place. Concat() turns each final weight into an epsilon arc to the start of
// the tail: a final weight of 2.5 becomes an arc of cost 2.5 to a state that is final at cost 0,
// so a complete path costs the same as before.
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
  // num_states was read before AddState(), so this clears the copied states only; the new start
  // state gets its final weight below.
  for (StateId s = 0; s < num_states; s++) tail.SetFinal(s, Weight::Zero());
  StateId pre_initial = tail.AddState();
  // The arc has to be added before SetStart(), while tail.Start() is still the graph's own start;
  // afterwards it would be a loop on the new state.
  tail.AddArc(pre_initial, Arc(0, 0, Weight::One(), tail.Start()));
  tail.SetStart(pre_initial);
  tail.SetFinal(pre_initial, Weight::One());
  fst::Concat(fst, tail);
}

// A failed utterance returns before the first writer is used, so it adds nothing to the tables.
// With config.careful the caller's own graph is changed, and a second call with it would append to
// it again.
void AlignUtteranceWrapper(
    const AlignConfig &config, const std::string &utt, BaseFloat acoustic_scale,
    fst::VectorFst<fst::StdArc> *fst, DecodableInterface *decodable,
    Int32VectorWriter *alignment_writer, BaseFloatWriter *scores_writer,
    int32 *num_done, int32 *num_error, int32 *num_retried, double *tot_like,
    int64 *frame_count, BaseFloatVectorWriter *per_frame_acwt_writer) {
  KALDI_ASSERT(fst != nullptr && decodable != nullptr);
  // A second pass needs a wider beam: beam 10 with retry beam 40 is accepted, beam 10 with retry
  // beam 10 raises, and retry beam 0 turns the retry off.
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
    // Decode() starts again from InitDecoding() and drops the tokens of the first pass, so the
    // decodable is asked for its frames from 0 a second time and must still be able to give them.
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
  // Both parts of the cost are divided, graph and acoustic. With graph cost 20, acoustic cost 30
  // and scale 0.1 this adds -500 to tot_like, while the score written below stays at -50.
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

namespace {

// What the decoding of one utterance gives.
struct DecodedUtterance {
  bool partial = false;  // no final state was reached
  std::vector<int32> alignment;
  std::vector<int32> words;
  LatticeWeight weight;  // of the best path, scaled
  Lattice lat;           // the raw lattice, when not determinised
  CompactLattice clat;   // the lattice, when determinised
};

// Decodes the utterance and takes its best path and lattice. False (with a
// warning) when decoding failed, or reached no final state without
// allow_partial.
template <class Decoder>
bool DecodeToLattice(Decoder *decoder, DecodableInterface *decodable,
                     const TransitionInformation &trans_model,
                     const std::string &utt, double acoustic_scale,
                     bool determinize, bool allow_partial,
                     DecodedUtterance *out) {
  if (!decoder->Decode(decodable)) {
    KALDI_WARN << "Failed to decode utterance with id " << utt;
    return false;
  }
  if (!decoder->ReachedFinal()) {
    if (!allow_partial) {
      KALDI_WARN << "Not producing output for utterance " << utt
                 << " since no final-state reached and "
                 << "--allow-partial=false.";
      return false;
    }
    KALDI_WARN << "Outputting partial output for utterance " << utt
               << " since no final-state reached";
    out->partial = true;
  }
  Lattice best;
  if (!decoder->GetBestPath(&best))
    KALDI_ERR << "Failed to get traceback for utterance " << utt;
  fst::GetLinearSymbolSequence(best, &out->alignment, &out->words,
                               &out->weight);
  decoder->GetRawLattice(&out->lat);
  if (out->lat.NumStates() == 0)
    KALDI_ERR << "Unexpected problem getting lattice for utterance " << utt;
  // Drops states that are not on a path from the start to a final state. The check above comes
  // before this, so the lattice can still end up empty here; WriteDecoded() deals with that.
  fst::Connect(&out->lat);
  // The lattices are kept without the acoustic scale.
  if (determinize) {
    // Runs while the costs still carry the acoustic scale, because lattice_beam is measured in the
    // same scaled costs as the search. A false return only brings a warning; out->clat is used all
    // the same.
    if (!fst::DeterminizeLatticePhonePrunedWrapper(
            trans_model, &out->lat, decoder->GetOptions().lattice_beam,
            &out->clat, decoder->GetOptions().det_opts))
      KALDI_WARN << "Determinization finished earlier than the beam for "
                 << "utterance " << utt;
    out->lat.DeleteStates();
    // Only the acoustic part changes: at scale 0.1 a graph cost of 12 and an acoustic cost of 3
    // become 12 and 30. A scale of 0 has no inverse, so the costs then stay as they are.
    if (acoustic_scale != 0.0)
      fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / acoustic_scale),
                        &out->clat);
  } else if (acoustic_scale != 0.0) {
    fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / acoustic_scale),
                      &out->lat);
  }
  return true;
}

// Borrowed pointers, filled by position at the call sites. The first two have the same type, so a
// swapped pair would compile and send the words to the alignment table. Of the two lattice writers
// only the one that matches `determinize` must be non-null.
struct Writers {
  Int32VectorWriter *alignments;
  Int32VectorWriter *words;
  CompactLatticeWriter *compact_lattice;
  LatticeWriter *lattice;
};

// Writes a decoded utterance and returns its likelihood. An empty lattice is
// written unless skip_empty_lattice (then it is only warned about). The
// words are checked against word_syms before anything is written.
double WriteDecoded(const DecodedUtterance &d,
                    const fst::SymbolTable *word_syms, const std::string &utt,
                    bool determinize, bool skip_empty_lattice,
                    const Writers &writers) {
  std::ostringstream text;
  if (word_syms != nullptr) {
    text << utt << ' ';
    for (int32 w : d.words) {
      std::string s = word_syms->Find(w);
      if (s.empty()) KALDI_ERR << "Word-id " << w << " not in symbol table.";
      text << s << ' ';
    }
  }
  KALDI_ASSERT(writers.alignments != nullptr && writers.words != nullptr);
  if (determinize && writers.compact_lattice == nullptr)
    KALDI_ERR << "No compact-lattice writer for the lattice of " << utt;
  if (!determinize && writers.lattice == nullptr)
    KALDI_ERR << "No lattice writer for the lattice of " << utt;
  if (writers.words->IsOpen()) writers.words->Write(utt, d.words);
  if (writers.alignments->IsOpen()) writers.alignments->Write(utt, d.alignment);
  if (word_syms != nullptr) KALDI_LOG << text.str();
  int32 num_states = determinize ? d.clat.NumStates() : d.lat.NumStates();
  if (num_states == 0 && skip_empty_lattice) {
    KALDI_WARN << "Empty lattice for utterance " << utt;
  } else if (determinize) {
    writers.compact_lattice->Write(utt, d.clat);
  } else {
    writers.lattice->Write(utt, d.lat);
  }
  // The weight still has the acoustic scale in it. With graph cost 12, acoustic cost 30 and 10
  // alignment entries, one per frame, the result is -42 and the log shows -4.2 per frame.
  double likelihood = -(d.weight.Value1() + d.weight.Value2());
  int32 num_frames = d.alignment.size();
  KALDI_LOG << "Log-like per frame for utterance " << utt << " is "
            << (likelihood / num_frames) << " over " << num_frames
            << " frames.";
  KALDI_VLOG(2) << "Cost for utterance " << utt << " is " << d.weight.Value1()
                << " + " << d.weight.Value2();
  return likelihood;
}

// Shared body of the two plain functions, a template because it needs only calls that both
// decoders offer. It passes false for skip_empty_lattice, so an empty lattice still gets its
// entry, and it leaves *like_ptr untouched on failure.
template <class Decoder>
bool DecodeAndWrite(Decoder &decoder, DecodableInterface &decodable,
                    const TransitionInformation &trans_model,
                    const fst::SymbolTable *word_syms, const std::string &utt,
                    double acoustic_scale, bool determinize, bool allow_partial,
                    const Writers &writers, double *like_ptr) {
  DecodedUtterance d;
  if (!DecodeToLattice(&decoder, &decodable, trans_model, utt, acoustic_scale,
                       determinize, allow_partial, &d))
    return false;
  double likelihood =
      WriteDecoded(d, word_syms, utt, determinize, false, writers);
  if (like_ptr != nullptr) *like_ptr = likelihood;
  return true;
}

}  // namespace

bool DecodeUtteranceLatticeFaster(
    LatticeFasterDecoder &decoder, DecodableInterface &decodable,
    const TransitionInformation &trans_model, const fst::SymbolTable *word_syms,
    const std::string &utt, double acoustic_scale, bool determinize,
    bool allow_partial, Int32VectorWriter *alignments_writer,
    Int32VectorWriter *words_writer,
    CompactLatticeWriter *compact_lattice_writer, LatticeWriter *lattice_writer,
    double *like_ptr) {
  return DecodeAndWrite(
      decoder, decodable, trans_model, word_syms, utt, acoustic_scale,
      determinize, allow_partial,
      {alignments_writer, words_writer, compact_lattice_writer, lattice_writer},
      like_ptr);
}

bool DecodeUtteranceLatticeSimple(
    LatticeSimpleDecoder &decoder, DecodableInterface &decodable,
    const TransitionInformation &trans_model, const fst::SymbolTable *word_syms,
    const std::string &utt, double acoustic_scale, bool determinize,
    bool allow_partial, Int32VectorWriter *alignments_writer,
    Int32VectorWriter *words_writer,
    CompactLatticeWriter *compact_lattice_writer, LatticeWriter *lattice_writer,
    double *like_ptr) {
  return DecodeAndWrite(
      decoder, decodable, trans_model, word_syms, utt, acoustic_scale,
      determinize, allow_partial,
      {alignments_writer, words_writer, compact_lattice_writer, lattice_writer},
      like_ptr);
}

// Nothing is decoded here. The utterance id is copied but the model is kept by address, so a
// temporary must not be passed for it.
DecodeUtteranceLatticeFasterClass::DecodeUtteranceLatticeFasterClass(
    LatticeFasterDecoder *decoder, DecodableInterface *decodable,
    const TransitionInformation &trans_model, const fst::SymbolTable *word_syms,
    const std::string &utt, BaseFloat acoustic_scale, bool determinize,
    bool allow_partial, Int32VectorWriter *alignments_writer,
    Int32VectorWriter *words_writer,
    CompactLatticeWriter *compact_lattice_writer, LatticeWriter *lattice_writer,
    double *like_sum, int64 *frame_sum, int32 *num_done, int32 *num_err,
    int32 *num_partial)
    : decoder_(decoder),
      decodable_(decodable),
      trans_model_(&trans_model),
      word_syms_(word_syms),
      utt_(utt),
      acoustic_scale_(acoustic_scale),
      determinize_(determinize),
      allow_partial_(allow_partial),
      alignments_writer_(alignments_writer),
      words_writer_(words_writer),
      compact_lattice_writer_(compact_lattice_writer),
      lattice_writer_(lattice_writer),
      like_sum_(like_sum),
      frame_sum_(frame_sum),
      num_done_(num_done),
      num_err_(num_err),
      num_partial_(num_partial) {
  KALDI_ASSERT(decoder != nullptr && decodable != nullptr);
}

void DecodeUtteranceLatticeFasterClass::operator()() {
  if (called_)
    KALDI_ERR << "DecodeUtteranceLatticeFasterClass: utterance " << utt_
              << " was decoded already";
  // Set ahead of the work: if decoding raises, success_ stays false, so Finish() counts the
  // utterance as an error and a second call is refused.
  called_ = true;
  DecodedUtterance d;
  success_ = DecodeToLattice(decoder_, decodable_, *trans_model_, utt_,
                             acoustic_scale_, determinize_, allow_partial_, &d);
  if (!success_) return;
  partial_ = d.partial;
  alignment_.swap(d.alignment);
  words_.swap(d.words);
  weight_ = d.weight;
  lat_ = d.lat;
  clat_ = d.clat;
}

void DecodeUtteranceLatticeFasterClass::Finish() {
  if (!called_ || finished_) return;
  finished_ = true;  // whatever happens below, nothing is written twice
  if (!success_) {
    if (num_err_ != nullptr) (*num_err_)++;
    return;
  }
  DecodedUtterance d;
  d.alignment.swap(alignment_);
  d.words.swap(words_);
  d.weight = weight_;
  d.lat = lat_;
  d.clat = clat_;
  // Copies of a VectorFst share their states by reference count. Emptying the members leaves d as
  // the holder, so the memory is freed when Finish() returns, even if this object lives on.
  lat_.DeleteStates();
  clat_.DeleteStates();
  // Passes true for skip_empty_lattice, unlike DecodeAndWrite(). The counters come after this
  // call, so an error while writing leaves them as they were.
  double likelihood = WriteDecoded(d, word_syms_, utt_, determinize_, true,
                                   {alignments_writer_, words_writer_,
                                    compact_lattice_writer_, lattice_writer_});
  if (like_sum_ != nullptr) *like_sum_ += likelihood;
  if (frame_sum_ != nullptr) *frame_sum_ += d.alignment.size();
  if (num_done_ != nullptr) (*num_done_)++;
  if (partial_ && num_partial_ != nullptr) (*num_partial_)++;
}

DecodeUtteranceLatticeFasterClass::~DecodeUtteranceLatticeFasterClass() {
  // A destructor is noexcept by default, so an exception that left it would end the program;
  // KALDI_ERR raises one, for example for a word id that the symbol table lacks.
  try {
    Finish();
  } catch (const std::exception &e) {
    try {
      KALDI_WARN << "DecodeUtteranceLatticeFasterClass: the output of " << utt_
                 << " failed: " << e.what();
    } catch (...) {
    }
  }
}

}  // namespace kaldi
