// gmm_align_compiled (a beam search of the model over a training graph, with
// one retry at a wider beam) and gmm_align_equal (the flat-start alignment
// over a random path of the graph).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "decoder/decoder-wrappers.h"
#include "decoder/faster-decoder.h"
#include "extensions/gmm/gmm.h"
#include "fstext/fstext-utils.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "hmm/hmm-utils.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "lat/lattice-functions.h"

namespace py = pybind11;
using kaldi::AmDiagGmm;
using kaldi::BaseFloat;
using kaldi::Matrix;
using kaldi::TransitionModel;
using kaldi::Vector;
using StdVectorFst = fst::VectorFst<fst::StdArc>;

namespace {

// Aligns one utterance to its training graph and returns the transition ids and words of the path
// found. The beam-search route adds transition probabilities to the graph, decodes, retries once
// with another beam if no final state was reached, and turns the best path's scaled costs back
// into log-likelihoods. Its results gather in a struct whose defaults already describe a failed
// alignment, so an early return needs no clean-up. The flat-start route needs no model and uses
// the features for their row count alone.
struct AlignResult {
  std::vector<int32> alignment, words;
  BaseFloat likelihood = 0.0;
  // Allocated up front so that a failed alignment hands Python an empty Vector and not None.
  std::unique_ptr<Vector<BaseFloat>> costs =
      std::make_unique<Vector<BaseFloat>>();
  // retried records that a second search ran, whether or not it succeeded.
  bool reached_final = false, retried = false;
};

void AlignCompiled(const TransitionModel &trans_model, const AmDiagGmm &am_gmm,
                   StdVectorFst *decode_fst, const Matrix<BaseFloat> &features,
                   BaseFloat acoustic_scale, BaseFloat transition_scale,
                   BaseFloat self_loop_scale, BaseFloat beam,
                   BaseFloat retry_beam, bool careful, AlignResult *result) {
  // The likelihood and the costs are divided by the scale.
  if (acoustic_scale == 0.0)
    KALDI_ERR << "gmm_align_compiled: the acoustic scale must not be 0";
  // A matrix without rows also has no columns, so it skips this test and does not fail as a
  // dimension mismatch.
  if (features.NumRows() > 0 && features.NumCols() != am_gmm.Dim())
    KALDI_ERR << "gmm_align_compiled: features of dimension "
              << features.NumCols() << " for a model of dimension "
              << am_gmm.Dim();
  // This changes the caller's graph in place. Aligning twice with the same graph object would add
  // the transition costs twice, so each call needs a fresh graph.
  kaldi::AddTransitionProbs(trans_model, std::vector<int32>(), transition_scale,
                            self_loop_scale, decode_fst);
  // An empty graph fails before a decoder is built on it.
  if (decode_fst->Start() == fst::kNoStateId) return;
  kaldi::DecodableAmDiagGmmScaled decodable(am_gmm, trans_model, features,
                                            acoustic_scale, -1.0);
  // This also edits the graph in place, and it has to happen before the decoder starts to walk it.
  if (careful) kaldi::ModifyGraphForCarefulAlignment(decode_fst);
  kaldi::FasterDecoderOptions opts;
  opts.beam = beam;
  kaldi::FasterDecoder decoder(*decode_fst, opts);
  decoder.Decode(&decodable);
  result->reached_final = decoder.ReachedFinal();
  // A retry_beam of 0 turns the second attempt off.
  if (!result->reached_final && retry_beam != 0) {
    opts.beam = retry_beam;
    // The decoder holds its own copy of the options, so changing opts alone would leave the old
    // beam in force. Decode then starts again from the first frame.
    decoder.SetOptions(opts);
    decoder.Decode(&decodable);
    result->reached_final = decoder.ReachedFinal();
    result->retried = true;
  }
  if (!result->reached_final) return;
  kaldi::Lattice path;
  decoder.GetBestPath(&path, true);
  if (path.NumStates() == 0) return;
  kaldi::LatticeWeight weight;
  fst::GetLinearSymbolSequence(path, &result->alignment, &result->words,
                               &weight);
  // Value1 is the graph cost and Value2 the scaled acoustic cost. With costs 20 and 480 and a
  // scale of 0.1 the result is -(500) / 0.1 = -5000.
  result->likelihood = -(weight.Value1() + weight.Value2()) / acoustic_scale;
  kaldi::GetPerFrameAcousticCosts(path, result->costs.get());
  // A frame cost of 6 at scale 0.1 becomes a log-likelihood of -60.
  result->costs->Scale(-1.0 / acoustic_scale);
}

}  // namespace

void pybind_gmm_align_procedures(py::module &m) {
  m.def(
      "gmm_align_compiled",
      [](const TransitionModel &trans_model, const AmDiagGmm &am_gmm,
         StdVectorFst *decode_fst, const Matrix<BaseFloat> &features,
         BaseFloat acoustic_scale, BaseFloat transition_scale,
         BaseFloat self_loop_scale, BaseFloat beam, BaseFloat retry_beam,
         bool careful) {
        // Declared outside the inner block so that it outlives the search, while the Python tuple
        // is built after the GIL has been taken back.
        AlignResult r;
        {
          py::gil_scoped_release release;
          AlignCompiled(trans_model, am_gmm, decode_fst, features,
                        acoustic_scale, transition_scale, self_loop_scale, beam,
                        retry_beam, careful, &r);
        }
        // The costs are moved, so Python becomes the owner of the Vector without a copy.
        return py::make_tuple(r.alignment, r.words, r.likelihood,
                              std::move(r.costs), r.reached_final, r.retried);
      },
      py::arg("trans_model").none(false), py::arg("am_gmm").none(false),
      py::arg("decode_fst").none(false), py::arg("features").none(false),
      py::arg("acoustic_scale") = 1.0, py::arg("transition_scale") = 1.0,
      py::arg("self_loop_scale") = 1.0, py::arg("beam") = 10.0,
      py::arg("retry_beam") = 40.0, py::arg("careful") = false);
  m.def(
      "gmm_align_equal",
      [](const StdVectorFst &decode_fst, const Matrix<BaseFloat> &features) {
        std::vector<int32> alignment, words;
        {
          py::gil_scoped_release release;
          StdVectorFst path;
          // The fixed seed 1234 makes repeated calls on the same input give the same path, and 10
          // bounds the retries. On failure both lists stay empty, which is the caller's sign that
          // no path of the right length was found.
          if (fst::EqualAlign(decode_fst, features.NumRows(), 1234, &path,
                              10)) {
            fst::StdArc::Weight weight;
            fst::GetLinearSymbolSequence(path, &alignment, &words, &weight);
          }
        }
        return py::make_tuple(alignment, words);
      },
      py::arg("decode_fst").none(false), py::arg("features").none(false));
}
