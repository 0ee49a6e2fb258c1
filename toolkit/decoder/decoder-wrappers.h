// Helpers that align or decode one utterance and write the results to
// tables, as the training and decoding programs use them.
#ifndef KALDI_DECODER_DECODER_WRAPPERS_H_
#define KALDI_DECODER_DECODER_WRAPPERS_H_

#include <fst/vector-fst.h>

#include <string>

#include "base/kaldi-common.h"
#include "itf/decodable-itf.h"
#include "itf/options-itf.h"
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

}  // namespace kaldi

#endif  // KALDI_DECODER_DECODER_WRAPPERS_H_
