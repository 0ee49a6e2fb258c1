// Helpers that align or decode one utterance and write the results to
// tables, as the training and decoding programs use them.
#ifndef KALDI_DECODER_DECODER_WRAPPERS_H_
#define KALDI_DECODER_DECODER_WRAPPERS_H_

#include <fst/symbol-table.h>
#include <fst/vector-fst.h>

#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "decoder/lattice-faster-decoder.h"
#include "decoder/lattice-simple-decoder.h"
#include "itf/decodable-itf.h"
#include "itf/options-itf.h"
#include "itf/transition-information.h"
#include "lat/kaldi-lattice.h"
#include "util/table-types.h"

namespace kaldi {

struct AlignConfig {
  BaseFloat beam;
  BaseFloat retry_beam;
  bool careful;

  AlignConfig() : beam(200.0), retry_beam(0.0), careful(false) {}

  void Register(OptionsItf *opts) {
    opts->Register("beam", &beam, "Decoding beam used in alignment");
    opts->Register("retry-beam", &retry_beam,
                   "Decoding beam for second try at alignment");
    opts->Register("careful", &careful,
                   "If true, do 'careful' alignment, which is better at "
                   "detecting alignment failure (involves loop to start of "
                   "decoding graph).");
  }
};

// Aligns one utterance against its graph with the faster decoder (one retry
// at config.retry_beam when the first search reaches no final state, unless
// it is 0), and writes the alignment to alignment_writer, minus the path's
// cost to scores_writer and the unscaled per-frame acoustic log-likelihoods
// to per_frame_acwt_writer, each only when given and open. The counters,
// where not null, are added to: num_done and tot_like and frame_count for a
// success, num_error for an empty graph or a failed search, num_retried for
// a retry. Beams that make no sense (beam not above 0, a retry beam not above
// the beam) raise, as does an acoustic scale of 0.
void AlignUtteranceWrapper(
    const AlignConfig &config, const std::string &utt, BaseFloat acoustic_scale,
    fst::VectorFst<fst::StdArc> *fst, DecodableInterface *decodable,
    Int32VectorWriter *alignment_writer, BaseFloatWriter *scores_writer,
    int32 *num_done, int32 *num_error, int32 *num_retried, double *tot_like,
    int64 *frame_count, BaseFloatVectorWriter *per_frame_acwt_writer = nullptr);

// Modifies a graph for "careful alignment": appends a copy of the graph,
// without its final weights, after its final states, so that a search that
// uses up the words too early can wander into a blind alley with no final
// state instead of producing an alignment that looks valid. An empty graph
// is left alone (with a warning).
void ModifyGraphForCarefulAlignment(fst::VectorFst<fst::StdArc> *fst);

// Decodes one utterance with `decoder` over `decodable` (whose scores carry
// the acoustic scale) and writes its best path (the words to words_writer,
// the transition-ids to alignments_writer, each if open) and its lattice
// under the key `utt`: determinised by the phone-level pruned determinisation
// at the decoder's lattice_beam and det_opts to compact_lattice_writer when
// `determinize` is true, else the raw state-level lattice (connected) to
// lattice_writer; the lattice's acoustic costs are divided by
// acoustic_scale (unless it is 0). With word_syms the words are logged by
// name (an id the table lacks raises). Returns false, writing nothing, when
// decoding failed or, without allow_partial, reached no final state;
// otherwise stores the best path's log-likelihood (scaled) in *like_ptr and
// returns true. Everything is computed before the first write.
bool DecodeUtteranceLatticeFaster(
    LatticeFasterDecoder &decoder, DecodableInterface &decodable,
    const TransitionInformation &trans_model, const fst::SymbolTable *word_syms,
    const std::string &utt, double acoustic_scale, bool determinize,
    bool allow_partial, Int32VectorWriter *alignments_writer,
    Int32VectorWriter *words_writer,
    CompactLatticeWriter *compact_lattice_writer, LatticeWriter *lattice_writer,
    double *like_ptr);

// The same with the simple lattice decoder.
bool DecodeUtteranceLatticeSimple(
    LatticeSimpleDecoder &decoder, DecodableInterface &decodable,
    const TransitionInformation &trans_model, const fst::SymbolTable *word_syms,
    const std::string &utt, double acoustic_scale, bool determinize,
    bool allow_partial, Int32VectorWriter *alignments_writer,
    Int32VectorWriter *words_writer,
    CompactLatticeWriter *compact_lattice_writer, LatticeWriter *lattice_writer,
    double *like_ptr);

// DecodeUtteranceLatticeFaster in two steps, for decoding on other threads:
// operator() decodes and determinises and keeps every result (best path
// included, so later use of the decoder cannot change them); Finish() writes
// them as DecodeUtteranceLatticeFaster does and adds to the counters given
// (each may be null): like_sum and frame_sum the likelihood and frame count,
// num_done a success (partial included), num_partial a success without a
// final state, num_err a failure. The destructor calls Finish().
//
// The decoder and the decodable are borrowed, not owned: they, the model and
// the writers must outlive the object. operator() may run once. Finish() is
// the only step that writes; it does nothing when operator() never ran or
// Finish() already did. The destructor never throws: a failure of Finish()
// there is logged.
class DecodeUtteranceLatticeFasterClass {
 public:
  DecodeUtteranceLatticeFasterClass(
      LatticeFasterDecoder *decoder, DecodableInterface *decodable,
      const TransitionInformation &trans_model,
      const fst::SymbolTable *word_syms, const std::string &utt,
      BaseFloat acoustic_scale, bool determinize, bool allow_partial,
      Int32VectorWriter *alignments_writer, Int32VectorWriter *words_writer,
      CompactLatticeWriter *compact_lattice_writer,
      LatticeWriter *lattice_writer, double *like_sum, int64 *frame_sum,
      int32 *num_done, int32 *num_err, int32 *num_partial);

  // Decodes the utterance; raises if called before.
  void operator()();

  // Writes the results and updates the counters (once).
  void Finish();

  ~DecodeUtteranceLatticeFasterClass();

 private:
  LatticeFasterDecoder *decoder_;
  DecodableInterface *decodable_;
  const TransitionInformation *trans_model_;
  const fst::SymbolTable *word_syms_;
  std::string utt_;
  BaseFloat acoustic_scale_;
  bool determinize_;
  bool allow_partial_;
  Int32VectorWriter *alignments_writer_;
  Int32VectorWriter *words_writer_;
  CompactLatticeWriter *compact_lattice_writer_;
  LatticeWriter *lattice_writer_;
  double *like_sum_;
  int64 *frame_sum_;
  int32 *num_done_;
  int32 *num_err_;
  int32 *num_partial_;

  bool called_ = false;
  bool finished_ = false;
  bool success_ = false;
  bool partial_ = false;
  std::vector<int32> alignment_;
  std::vector<int32> words_;
  LatticeWeight weight_;
  Lattice lat_;
  CompactLattice clat_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodeUtteranceLatticeFasterClass);
};

}  // namespace kaldi

#endif  // KALDI_DECODER_DECODER_WRAPPERS_H_
