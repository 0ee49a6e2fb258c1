// DecodeUtteranceLatticeFaster and gmm_latgen_faster: one utterance decoded
// with the lattice-faster decoder into its best path and lattice. Both hold
// the interpreter lock throughout.
#include <fst/connect.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decoder-wrappers.h"
#include "decoder/lattice-faster-decoder.h"
#include "extensions/decoder/decoder.h"
#include "fstext/fstext-utils.h"
#include "fstext/lattice-utils.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"

namespace py = pybind11;
using kaldi::CompactLattice;
using kaldi::DecodableInterface;
using kaldi::Lattice;
using kaldi::LatticeFasterDecoder;
using kaldi::TransitionInformation;

namespace {

// Decodes one utterance in a single call, in two forms. DecodeUtteranceLatticeFaster hands
// everything to the toolkit, which stores the results through table writers, and returns only
// success and likelihood. gmm_latgen_faster runs LatgenFaster, which decodes, reads the best path,
// builds the lattice, determinises it on request, takes the acoustic scale out and returns the
// results as Python objects. The decoder is the caller's in both, and is left holding the state of
// this utterance.
const char *kDecodeUtteranceDoc =
    "Return a pair [is_succeeded, likelihood], where is_succeeded is true if "
    "it decoded successfully.\n"
    "Decodes one utterance and writes its results under the key utt: the "
    "lattice to compact_lattice_writer when determinize is true (determinised "
    "at the decoder's lattice beam), else the raw lattice to lattice_writer, "
    "both with the acoustic scale removed; the alignment and the words to "
    "their writers only if those are open. word_syms, if given, names the "
    "words in the log. The likelihood is the best path's, on the decodable's "
    "scale.";

// Steps 2 to 7 of the procedure; `lattice` is a Lattice or a CompactLattice.
py::tuple LatgenFaster(LatticeFasterDecoder &decoder,
                       DecodableInterface &decodable,
                       const TransitionInformation &trans_model,
                       double acoustic_scale, bool determinize,
                       bool allow_partial) {
  std::vector<int32> alignment, words;
  Lattice raw;
  // A failure returns four items as success does, so callers can unpack the result before testing
  // the flag. The last item is then an empty Lattice even when determinize is true.
  auto failed = [&]() {
    return py::make_tuple(false, std::vector<int32>(), std::vector<int32>(),
                          Lattice());
  };
  if (!decoder.Decode(&decodable)) return failed();
  // The relative cost is infinite when no final state is active, and only infinity exceeds the
  // largest float: a poor but finite 50.0 passes. With allow_partial the work goes on, and the
  // toolkit then treats every last-frame token as final.
  if (decoder.FinalRelativeCost() > std::numeric_limits<float>::max() &&
      !allow_partial)
    return failed();
  {
    // The inner block frees the best path before the much larger raw lattice is built.
    Lattice best;
    decoder.GetBestPath(&best, true);
    kaldi::LatticeWeight weight;
    // Input labels become the alignment and output labels the words, with epsilons skipped, so the
    // two vectors usually differ in length.
    fst::GetLinearSymbolSequence(best, &alignment, &words, &weight);
  }
  decoder.GetRawLattice(&raw, true);
  // Drops states that lie on no complete path, which would otherwise cost determinisation time and
  // remain in a returned raw lattice.
  fst::Connect(&raw);
  // The lattices are returned without the acoustic scale.
  if (determinize) {
    CompactLattice clat;
    // False means that the determiniser stopped short of the beam. The lattice it made is still
    // usable, only pruned harder, so this warns and goes on. The call also reworks raw in place,
    // so raw must not be read as the decoded lattice afterwards.
    if (!fst::DeterminizeLatticePhonePrunedWrapper(
            trans_model, &raw, decoder.GetOptions().lattice_beam, &clat,
            decoder.GetOptions().det_opts))
      KALDI_WARN << "Determinization finished earlier than the beam";
    raw.DeleteStates();
    // Scaling waits until after determinisation, so that lattice_beam is applied to costs on the
    // scale used in the search. With a scale of 0.1 the factor is 10, and an acoustic cost of 25
    // becomes 250. Zero is skipped because it has no inverse.
    if (acoustic_scale != 0.0)
      fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / acoustic_scale), &clat);
    // The last item is a CompactLattice on this path and a Lattice on the other, so the caller's
    // determinize flag decides which type to expect.
    return py::make_tuple(true, std::move(alignment), std::move(words),
                          std::move(clat));
  }
  if (acoustic_scale != 0.0)
    fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / acoustic_scale), &raw);
  return py::make_tuple(true, std::move(alignment), std::move(words),
                        std::move(raw));
}

}  // namespace

void pybind_decoder_decode_utterance_lattice_faster(py::module &m) {
  // Only word_syms may be None. A script that doesn't want alignments or words passes an unopened
  // writer, and both lattice writers must be given although determinize selects just one of them.
  m.def(
      "DecodeUtteranceLatticeFaster",
      [](LatticeFasterDecoder &decoder, DecodableInterface &decodable,
         const TransitionInformation &trans_model,
         const fst::SymbolTable *word_syms, const std::string &utt,
         double acoustic_scale, bool determinize, bool allow_partial,
         kaldi::Int32VectorWriter *alignments_writer,
         kaldi::Int32VectorWriter *words_writer,
         kaldi::CompactLatticeWriter *compact_lattice_writer,
         kaldi::LatticeWriter *lattice_writer) {
        // Set to zero first, so that a decoding that fails before a likelihood is known still
        // returns a defined number.
        double likelihood = 0.0;
        bool ok = kaldi::DecodeUtteranceLatticeFaster(
            decoder, decodable, trans_model, word_syms, utt, acoustic_scale,
            determinize, allow_partial, alignments_writer, words_writer,
            compact_lattice_writer, lattice_writer, &likelihood);
        return std::make_pair(ok, likelihood);
      },
      kDecodeUtteranceDoc, py::arg("decoder").none(false),
      py::arg("decodable").none(false), py::arg("trans_model").none(false),
      py::arg("word_syms").none(true), py::arg("utt"),
      py::arg("acoustic_scale"), py::arg("determinize"),
      py::arg("allow_partial"), py::arg("alignments_writer").none(false),
      py::arg("words_writer").none(false),
      py::arg("compact_lattice_writer").none(false),
      py::arg("lattice_writer").none(false));
}

void pybind_decoder_gmm_latgen_faster(py::module &m) {
  m.def("gmm_latgen_faster", &LatgenFaster, py::arg("decoder").none(false),
        py::arg("decodable").none(false), py::arg("trans_model").none(false),
        py::arg("acoustic_scale"), py::arg("determinize"),
        py::arg("allow_partial"));
}
