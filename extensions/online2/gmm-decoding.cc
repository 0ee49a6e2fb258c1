// Online GMM decoding: the fMLLR schedule, the decoding configuration, the
// models, the speaker adaptation state and the single-utterance decoder.
#include <pybind11/pybind11.h>

#include <istream>
#include <ostream>

#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/online2/online2.h"
#include "online2/online-gmm-decoding.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::OnlineGmmAdaptationState;
using kaldi::OnlineGmmDecodingAdaptationPolicyConfig;
using kaldi::OnlineGmmDecodingConfig;
using kaldi::OnlineGmmDecodingModels;
using kaldi::SingleUtteranceGmmDecoder;

namespace {

// Exposes online GMM decoding to Python as a chain of objects. A configuration names the model
// files and the adaptation schedule, the models object is built from it, and the decoder's
// constructor takes both along with a graph, a feature prototype and the speaker's adaptation
// state. That state is what passes between utterances: a decoder is given one at the start and
// writes one out through GetAdaptationState. Because the state's matrices can be viewed from
// numpy, the setters for them and Read check shapes before they replace anything.
void BindConfigs(py::module &m) {
  using Policy = OnlineGmmDecodingAdaptationPolicyConfig;
  // The interval DoAdapt tests includes its start and excludes its end, so consecutive chunks
  // neither overlap nor leave a gap. With chunks of 0 to 1 and 1 to 2 seconds, an estimate due at
  // exactly 1 second belongs to the second chunk alone.
  zemba::OptionsBinder<Policy>(m, "OnlineGmmDecodingAdaptationPolicyConfig")
      .init()
      .field("adaptation_first_utt_delay", &Policy::adaptation_first_utt_delay)
      .field("adaptation_first_utt_ratio", &Policy::adaptation_first_utt_ratio)
      .field("adaptation_delay", &Policy::adaptation_delay)
      .field("adaptation_ratio", &Policy::adaptation_ratio)
      .def("Check", &Policy::Check)
      .def("DoAdapt", &Policy::DoAdapt,
           "This function returns true if we are scheduled to re-estimate "
           "fMLLR somewhere in the interval [ chunk_begin_secs, "
           "chunk_end_secs ).",
           py::arg("chunk_begin_secs"), py::arg("chunk_end_secs"),
           py::arg("is_first_utterance"));

  using Config = OnlineGmmDecodingConfig;
  zemba::OptionsBinder<Config>(m, "OnlineGmmDecodingConfig")
      .init()
      .field("fmllr_lattice_beam", &Config::fmllr_lattice_beam)
      .field("basis_opts", &Config::basis_opts,
             "options for basis-fMLLR adaptation.")
      .field("faster_decoder_opts", &Config::faster_decoder_opts)
      .field("adaptation_policy_opts", &Config::adaptation_policy_opts)
      .field("online_alimdl_rxfilename", &Config::online_alimdl_rxfilename,
             "rxfilename for model trained with online-CMN features (only "
             "needed if different from model_rxfilename)")
      .field("model_rxfilename", &Config::model_rxfilename,
             "rxfilename for model used for estimating fMLLR transforms")
      .field("rescore_model_rxfilename", &Config::rescore_model_rxfilename,
             "rxfilename for possible discriminatively trained model(only "
             "needed if different from model_rxfilename)")
      .field("fmllr_basis_rxfilename", &Config::fmllr_basis_rxfilename,
             "rxfilename for the BasisFmllrEstimate object containing the "
             "basis used for basis-fMLLR.")
      .field("acoustic_scale", &Config::acoustic_scale)
      .field("silence_phones", &Config::silence_phones)
      .field("silence_weight", &Config::silence_weight);
}

void BindModels(py::module &m) {
  using Models = OnlineGmmDecodingModels;
  // Methods that return an lvalue reference have their result copied under pybind11's default
  // policy. This policy returns the model held inside the parent instead, and keeps the parent
  // alive for as long as Python holds the result.
  const auto internal = py::return_value_policy::reference_internal;
  zemba::BoundClass<Models>(m, "OnlineGmmDecodingModels")
      .def(py::init<const OnlineGmmDecodingConfig &>(),
           py::arg("config").none(false))
      .def("GetTransitionModel", &Models::GetTransitionModel, internal)
      .def("GetOnlineAlignmentModel", &Models::GetOnlineAlignmentModel,
           internal)
      .def("GetModel", &Models::GetModel, internal)
      .def("GetFinalModel", &Models::GetFinalModel, internal)
      .def("GetFmllrBasis", [](const Models &self) {
        return kaldi::BasisFmllrEstimate(self.GetFmllrBasis());
      });
}

// Refuses to replace a state whose matrices numpy views show, unless the
// new value has the same shapes.
void CheckAssignable(const OnlineGmmAdaptationState &self,
                     const kaldi::MatrixBase<BaseFloat> &transform,
                     const kaldi::MatrixBase<double> &stats_k) {
  // Both checks run before the caller assigns anything, so a refusal over either matrix leaves the
  // whole state as it was. With a numpy view on a 40 by 41 transform, another 40 by 41 matrix
  // passes, while an empty one is refused.
  zemba::CheckResize(self.transform, transform.NumRows(), transform.NumCols());
  zemba::CheckResize(self.spk_stats.K_, stats_k.NumRows(), stats_k.NumCols());
}

// Replacing spk_stats, transform or the whole state copies values into the existing members. A
// Kaldi matrix assigned one of equal shape keeps its memory, so a live numpy view then shows the
// new numbers; a different shape would free the memory under it.
void BindAdaptationState(py::module &m) {
  using State = OnlineGmmAdaptationState;
  zemba::BoundClass<State>(m, "OnlineGmmAdaptationState")
      .def(py::init<>())
      .def_readwrite("cmvn_state", &State::cmvn_state)
      .def_property(
          "spk_stats",
          [](State &self) -> kaldi::FmllrDiagGmmAccs & {
            // The explicit reference return type is needed: a lambda without it would return by
            // value, and edits made from Python would land in a copy.
            return self.spk_stats;
          },
          [](State &self, const kaldi::FmllrDiagGmmAccs &stats) {
            // Has to precede the assignment, which reallocates K_ when the shapes differ.
            zemba::CheckResize(self.spk_stats.K_, stats.K_.NumRows(),
                               stats.K_.NumCols());
            self.spk_stats = stats;
          },
          py::return_value_policy::reference_internal)
      .def_property(
          "transform",
          [](State &self) -> kaldi::Matrix<BaseFloat> & {
            return self.transform;
          },
          [](State &self, const kaldi::Matrix<BaseFloat> &transform) {
            zemba::CheckResize(self.transform, transform.NumRows(),
                               transform.NumCols());
            self.transform = transform;
          },
          py::return_value_policy::reference_internal)
      .def("Write", &State::Write, py::arg("out_stream").none(false),
           py::arg("binary"))
      .def(
          "Read",
          [](State &self, std::istream &in_stream, bool binary) {
            // The read state is built apart, then assigned: refused only
            // when that would replace viewed storage.
            State read;
            // A stream that is cut short or malformed makes this throw while self is still
            // untouched. The stream position has moved on all the same, here and when the next
            // check refuses.
            read.Read(in_stream, binary);
            CheckAssignable(self, read.transform, read.spk_stats.K_);
            // Replaces cmvn_state together with the two checked members; the temporary is then
            // discarded.
            self = read;
          },
          py::arg("in_stream").none(false), py::arg("binary"));
}

// GetLattice, GetBestPath and GetAdaptationState fill an object the caller supplies and do not
// return one, so each rejects None for it. Passing end_of_utterance as false leaves final
// probabilities out, which suits a partial result taken in the middle of an utterance.
void BindDecoder(py::module &m) {
  using D = SingleUtteranceGmmDecoder;
  zemba::BoundClass<D>(
      m, "SingleUtteranceGmmDecoder",
      "You will instantiate this class when you want to decode a single "
      "utterance using the online-decoding setup.  This is an alternative "
      "to manually putting things together yourself.")
      // No Python class binds kaldi::OnlineFeaturePipeline, so every call
      // of this constructor fails to convert its arguments.
      .def(py::init<const OnlineGmmDecodingConfig &,
                    const OnlineGmmDecodingModels &,
                    const kaldi::OnlineFeaturePipeline &,
                    const fst::Fst<fst::StdArc> &,
                    const OnlineGmmAdaptationState &>(),
           py::arg("config").none(false), py::arg("models").none(false),
           py::arg("feature_prototype").none(false), py::arg("fst").none(false),
           py::arg("adaptation_state").none(false), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>(),
           py::keep_alive<1, 5>(), py::keep_alive<1, 6>())
      .def("FeaturePipeline",
           [](D &self) {
             // A copy of a type no Python class binds: TypeError.
             py::object out = py::cast(&self.FeaturePipeline(),
                                       py::return_value_policy::reference);
             // For an unregistered type py::cast sets a Python error and yields an empty object
             // instead of throwing. Returning that empty object with the error pending would break
             // the call, so the pending error is turned into a C++ exception, which pybind11
             // restores as the TypeError.
             if (!out) throw py::error_already_set();
             return out;
           })
      .def("AdvanceDecoding", &D::AdvanceDecoding,
           "advance the decoding as far as we can.  May also estimate fMLLR "
           "after the frames decoded, when the adaptation schedule says so.")
      .def("FinalizeDecoding", &D::FinalizeDecoding,
           "Finalize the decoding. Cleanups and prunes remaining tokens, so "
           "the final result is faster to obtain.")
      .def("HaveTransform", &D::HaveTransform,
           "Returns true if we already have an fMLLR transform.  The user "
           "will already know this; the call is for convenience.")
      .def("EstimateFmllr", &D::EstimateFmllr,
           "Estimate the [basis-]fMLLR transform and apply it to the "
           "features. The utterance's statistics are added to the speaker's "
           "once, however often this is called; end_of_utterance says "
           "whether final probabilities count in the lattice used.",
           py::arg("end_of_utterance"))
      .def("GetAdaptationState", &D::GetAdaptationState,
           py::arg("adaptation_state").none(false))
      .def("GetLattice", &D::GetLattice,
           "Gets the lattice.  If rescore_if_needed is true, and if there is "
           "a transform estimated during this utterance or a final model "
           "other than the fMLLR one, the lattice is first rescored with "
           "the final model on the adapted features.",
           py::arg("rescore_if_needed"), py::arg("end_of_utterance"),
           py::arg("clat").none(false))
      .def("GetBestPath", &D::GetBestPath,
           "Outputs an FST corresponding to the single best path through the "
           "current lattice. With end_of_utterance, final probabilities are "
           "included.",
           py::arg("end_of_utterance"), py::arg("best_path").none(false))
      .def("FinalRelativeCost", &D::FinalRelativeCost,
           "This function outputs to the caller how much worse the best "
           "final state is than the best state overall (infinity if no "
           "final state is active).")
      .def("EndpointDetected", &D::EndpointDetected,
           "This function calls EndpointDetected from online-endpoint, with "
           "the required arguments.",
           py::arg("config").none(false));
}

}  // namespace

void pybind_online2_gmm_decoding(py::module &m) {
  // pybind11 looks up argument converters at call time but writes each signature text at
  // registration, so binding the configurations first lets the later classes' docstrings show
  // Python names for them.
  BindConfigs(m);
  BindModels(m);
  BindAdaptationState(m);
  BindDecoder(m);
}
