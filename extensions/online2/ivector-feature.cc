// Online i-vector extraction: its configuration and loaded information,
// the speaker adaptation state, the streaming i-vector feature and silence
// weighting.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/online2/online2.h"
#include "hmm/transition-model.h"
#include "itf/online-feature-itf.h"
#include "online2/online-ivector-feature.h"

namespace py = pybind11;

using kaldi::BaseFloat;
using kaldi::OnlineFeatureInterface;

namespace {

// Assigns `value` to a matrix field, refusing a change of shape while numpy
// views of the field exist.
template <typename Real>
void AssignMatrix(kaldi::Matrix<Real> *field,
                  const kaldi::MatrixBase<Real> &value) {
  // Equal shapes skip both the check and the resize, so the field keeps its memory and a numpy
  // view of it shows the new values. Assigning a field to itself takes this path too, so its data
  // is not released before it is read.
  if (field->NumRows() != value.NumRows() ||
      field->NumCols() != value.NumCols()) {
    // A differing shape, say 3 by 40 replaced by 3 by 41, needs new storage. This must raise
    // before Resize runs, or a view would be left pointing at freed memory.
    zemba::CheckResize(*field, value.NumRows(), value.NumCols());
    // kUndefined skips zeroing the new memory, which is acceptable only because the copy below
    // overwrites every element.
    field->Resize(value.NumRows(), value.NumCols(), kaldi::kUndefined);
  }
  field->CopyFromMat(value);
}

// The two classes are stages of one setup. The configuration holds file names and numeric
// settings; the information object is built from it, or refilled by Init, and holds the loaded
// matrices and models with its own copies of the settings. Changing a configuration afterwards has
// no effect on an information object already made from it.
void BindExtractionConfigAndInfo(py::module &m) {
  using Config = kaldi::OnlineIvectorExtractionConfig;
  // The fields ending in rxfilename are Kaldi extended filenames, so besides a path they may name
  // standard input, a piped command or an offset into an archive.
  zemba::OptionsBinder<Config>(
      m, "OnlineIvectorExtractionConfig",
      "This class includes configuration variables relating to the online "
      "iVector extraction. It leaves out the base feature (MFCC, PLP or "
      "filterbank) it is computed from; its fields can be set from the "
      "command line, and the code uses them only once they have been "
      "turned into an OnlineIvectorExtractionInfo, which loads what they "
      "name.")
      .init()
      .field("lda_mat_rxfilename", &Config::lda_mat_rxfilename,
             "to read the LDA+MLLT matrix")
      .field("global_cmvn_stats_rxfilename",
             &Config::global_cmvn_stats_rxfilename,
             "to read matrix of global CMVN stats")
      .field("splice_config_rxfilename", &Config::splice_config_rxfilename,
             "to read OnlineSpliceOptions")
      .field("cmvn_config_rxfilename", &Config::cmvn_config_rxfilename,
             "to read in OnlineCmvnOptions")
      .field("online_cmvn_iextractor", &Config::online_cmvn_iextractor,
             "flag activating online-cmvn in iextractor feature pipeline")
      .field("diag_ubm_rxfilename", &Config::diag_ubm_rxfilename,
             "reads type DiagGmm.")
      .field("ivector_extractor_rxfilename",
             &Config::ivector_extractor_rxfilename,
             "reads type IvectorExtractor")
      .field("ivector_period", &Config::ivector_period,
             "How frequently we re-estimate iVectors.")
      .field("num_gselect", &Config::num_gselect,
             "maximum number of posteriors to use per frame for iVector "
             "extractor.")
      .field("min_post", &Config::min_post,
             "pruning threshold for posteriors for the iVector extractor.")
      .field("posterior_scale", &Config::posterior_scale,
             "Scale on posteriors used for iVector extraction; can be "
             "interpreted as the inverse of a scale on the log-prior.")
      .field("max_count", &Config::max_count,
             "Maximum stats count we allow before we start scaling down "
             "stats. Nonzero values keep very long utterances from giving "
             "atypical i-vectors; the count is frames times posterior_scale.")
      .field("num_cg_iters", &Config::num_cg_iters,
             "set to 15.  I don't believe this is very important, so it's not "
             "configurable from the command line for now.")
      .field("use_most_recent_ivector", &Config::use_most_recent_ivector,
             "If use_most_recent_ivector is true, we always return the most "
             "recent available iVector: with audio arriving faster than it "
             "is processed, that i-vector is the more accurate one.")
      .field("greedy_ivector_extractor", &Config::greedy_ivector_extractor,
             "If true, always read ahead to NumFramesReady() when getting "
             "iVector stats.")
      .field("max_remembered_frames", &Config::max_remembered_frames,
             "max_remembered_frames is the largest number of frames it will "
             "remember from one utterance of a speaker to the next: it shapes "
             "what GetAdaptationState() gives and bounds both the CMVN and "
             "the i-vector statistics.");

  using Info = kaldi::OnlineIvectorExtractionInfo;
  // The two matrices go through AssignMatrix because numpy views of them may exist, while the
  // scalar and option members are assigned directly. diag_ubm has no setter, so Python can reach
  // the loaded model but cannot assign another in its place.
  zemba::BoundClass<Info>(
      m, "OnlineIvectorExtractionInfo",
      "This struct contains various things that are needed (as const "
      "references) by class OnlineIvectorExtractor.")
      .def(py::init<>())
      .def(py::init<const Config &>(), py::arg("config"))
      .def_property(
          "lda_mat",
          [](Info &self) -> kaldi::Matrix<BaseFloat> & { return self.lda_mat; },
          [](Info &self, const kaldi::Matrix<BaseFloat> &value) {
            AssignMatrix(&self.lda_mat, value);
          },
          py::return_value_policy::reference_internal, "LDA+MLLT matrix.")
      .def_property(
          "global_cmvn_stats",
          [](Info &self) -> kaldi::Matrix<double> & {
            return self.global_cmvn_stats;
          },
          [](Info &self, const kaldi::Matrix<double> &value) {
            AssignMatrix(&self.global_cmvn_stats, value);
          },
          py::return_value_policy::reference_internal, "Global CMVN stats.")
      .def_readwrite("cmvn_opts", &Info::cmvn_opts,
                     "Options for online CMN/CMVN computation.")
      .def_readwrite("online_cmvn_iextractor", &Info::online_cmvn_iextractor,
                     "flag activating online CMN/CMVN for iextractor input.")
      .def_readwrite("splice_opts", &Info::splice_opts,
                     "Options for frame splicing (--left-context,"
                     "--right-context)")
      .def_readonly("diag_ubm", &Info::diag_ubm)
      .def_readwrite("extractor", &Info::extractor)
      .def_readwrite("ivector_period", &Info::ivector_period)
      .def_readwrite("num_gselect", &Info::num_gselect)
      .def_readwrite("min_post", &Info::min_post)
      .def_readwrite("posterior_scale", &Info::posterior_scale)
      .def_readwrite("max_count", &Info::max_count)
      .def_readwrite("num_cg_iters", &Info::num_cg_iters)
      .def_readwrite("use_most_recent_ivector", &Info::use_most_recent_ivector)
      .def_readwrite("greedy_ivector_extractor",
                     &Info::greedy_ivector_extractor)
      .def_readwrite("max_remembered_frames", &Info::max_remembered_frames)
      .def(
          "Init",
          [](Info &self, const Config &config) {
            // Init loads matrices whose shapes are not known until the files are read, so there is
            // nothing to compare and an existing view is reason enough to refuse.
            // CheckReallocatable therefore takes no shape, unlike CheckResize.
            zemba::CheckReallocatable(self.lda_mat, "Init");
            // Both matrices are checked before Init starts, so a view on this one cannot leave the
            // object with lda_mat already replaced.
            zemba::CheckReallocatable(self.global_cmvn_stats, "Init");
            self.Init(config);
          },
          py::arg("config"))
      .def("ExpectedFeatureDim", &Info::ExpectedFeatureDim)
      .def("Check", &Info::Check);
}

// Continuity for a speaker runs through these two classes. A state is created from the loaded
// information, given to a new feature with SetAdaptationState, then filled again by
// GetAdaptationState at the end of the utterance, and it can be written to or read from a stream
// in between. LimitFrames keeps old audio from growing so heavy in it that new audio hardly
// counts.
void BindAdaptationStateAndFeature(py::module &m) {
  using State = kaldi::OnlineIvectorExtractorAdaptationState;
  using Info = kaldi::OnlineIvectorExtractionInfo;
  // LimitFrames applies two caps. With max_remembered_frames at 1000 and posterior_scale at 0.1,
  // the CMVN count is held to 1000 frames and the i-vector count to 1000 times 0.1, that is 100,
  // because the latter statistics were already scaled when they were collected.
  zemba::BoundClass<State>(m, "OnlineIvectorExtractorAdaptationState")
      .def(py::init<const State &>(), py::arg("other"))
      .def(py::init<const Info &>(), py::arg("info"))
      .def_readwrite("cmvn_state", &State::cmvn_state)
      .def_readwrite("ivector_stats", &State::ivector_stats)
      .def("LimitFrames", &State::LimitFrames,
           "Scales down the stats if needed to ensure the number of frames "
           "in the speaker-specific CMVN stats is at most "
           "max_remembered_frames, and the i-vector data count at most "
           "max_remembered_frames times posterior_scale (the statistics "
           "being already scaled by that factor).",
           py::arg("max_remembered_frames"), py::arg("posterior_scale"))
      .def("Write", &State::Write, py::arg("os").none(false), py::arg("binary"))
      .def("Read", &State::Read, py::arg("is").none(false), py::arg("binary"));

  using Feature = kaldi::OnlineIvectorFeature;
  using DeltaWeights = std::vector<std::pair<int32, BaseFloat>>;
  // The feature uses info and pulls frames from base_feature for as long as it lives, so
  // keep_alive ties both to it. Naming OnlineFeatureInterface as base lets this feature be passed
  // wherever that interface is expected; pybind11 needs the base registered before this line runs.
  zemba::BoundClass<Feature, OnlineFeatureInterface>(m, "OnlineIvectorFeature")
      .def(py::init<const Info &, OnlineFeatureInterface *>(), py::arg("info"),
           py::arg("base_feature").none(false), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>())
      .def("Dim", &Feature::Dim)
      .def("IsLastFrame", &Feature::IsLastFrame, py::arg("frame"))
      .def("NumFramesReady", &Feature::NumFramesReady)
      .def("FrameShiftInSeconds", &Feature::FrameShiftInSeconds)
      .def(
          "GetFrame",
          [](Feature &self, int32 frame, kaldi::VectorBase<BaseFloat> *feat) {
            // Writes straight into the caller's vector. VectorBase cannot be resized, so feat must
            // already have Dim() elements.
            self.GetFrame(frame, feat);
          },
          py::arg("frame"), py::arg("feat").none(false))
      .def("SetAdaptationState", &Feature::SetAdaptationState,
           "Set the adaptation state to a particular value, e.g. reflecting "
           "previous utterances of the same speaker; this will generally be "
           "called after constructing a new instance of this class.",
           py::arg("adaptation_state"))
      .def("GetAdaptationState", &Feature::GetAdaptationState,
           "Get the adaptation state; you may want to call this before "
           "destroying this object, to get adaptation state that can be used "
           "to improve decoding of later utterances of this speaker.",
           py::arg("adaptation_state").none(false))
      .def("UbmLogLikePerFrame", &Feature::UbmLogLikePerFrame)
      .def("ObjfImprPerFrame", &Feature::ObjfImprPerFrame)
      .def("NumFrames", &Feature::NumFrames)
      .def(
          "UpdateFrameWeights",
          [](Feature &self, const DeltaWeights &delta_weights) {
            // The Python list of pairs is converted to a temporary vector for this call. Each
            // entry is a change and not a new weight: (7, -0.5) lowers the weight of frame 7 by
            // 0.5. Sending the same list twice would therefore apply it twice.
            self.UpdateFrameWeights(delta_weights);
          },
          "If you are downweighting silence, you can call "
          "OnlineSilenceWeighting::GetDeltaWeights and give its output here. "
          "The weights are pushed from outside for multi-threaded use and to "
          "keep this class free of further dependencies. Call it each time "
          "new data arrives (best just after accepting new audio), or never "
          "during the feature's life.",
          py::arg("delta_weights"));
}

// The weighting object turns the decoder's traceback into weight changes, and Python carries them
// as a list to OnlineIvectorFeature, so neither class has to refer to the other.
void BindSilenceWeighting(py::module &m) {
  using Config = kaldi::OnlineSilenceWeightingConfig;
  zemba::OptionsBinder<Config>(m, "OnlineSilenceWeightingConfig")
      .init()
      .field("silence_phones_str", &Config::silence_phones_str)
      .field("silence_weight", &Config::silence_weight)
      .field("max_state_duration", &Config::max_state_duration)
      .field("new_data_weight", &Config::new_data_weight)
      .def("Active", &Config::Active);

  using Weighting = kaldi::OnlineSilenceWeighting;
  using DeltaWeights = std::vector<std::pair<int32, BaseFloat>>;
  // Both overloads of GetDeltaWeights share this text. An entry is the new weight minus the one in
  // force before: a frame counted at 1 that is later judged silence with silence_weight 0.25 is
  // returned with -0.75.
  const char *delta_doc =
      "Calling this function gets the changes in weight that require us "
      "to modify the statistics, as a list of (frame-index, delta-weight) "
      "pairs. num_frames_ready counts the frames available at the i-vector "
      "feature of the pipeline from the stream start (it may exceed the "
      "decoder's traceback); first_decoder_frame is the stream offset at "
      "which the decoder was last restarted (0 for one utterance), before "
      "which weights stay as they are. How many frames a call returns "
      "depends on how far num_frames_ready grew since the last call and on "
      "whether the traceback changed; a change is negative where frames "
      "counted as non-silence come to count as silence. num_frames_ready "
      "must never decrease from call to call. The result is meant for "
      "UpdateFrameWeights of OnlineIvectorFeature.";
  // The transition model and the configuration are kept alive along with the object.
  // GetDeltaWeights is registered twice; pybind11 tries overloads in order, and a call with one
  // argument fails to match the first and falls through to the second.
  zemba::BoundClass<Weighting>(
      m, "OnlineSilenceWeighting",
      "This class is responsible for keeping track of the best-path "
      "traceback from the decoder and weighting the data by classifying "
      "frames as silence or not; a very long run of one transition-id is "
      "weighted down too, such runs often going with misrecognition or "
      "silence.")
      .def(py::init<const kaldi::TransitionModel &, const Config &, int32>(),
           py::arg("trans_model"), py::arg("config"),
           py::arg("frame_subsampling_factor") = 1, py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>())
      .def("Active", &Weighting::Active)
      .def(
          "GetDeltaWeights",
          [](Weighting &self, int32 num_frames_ready,
             int32 first_decoder_frame) {
            // Kaldi fills a vector through a pointer. Starting from an empty local one and
            // returning it makes pybind11 hand Python a new list, which is empty when nothing
            // changed.
            DeltaWeights out;
            // Besides producing the list, this records the weights given out, so changes in a
            // result that is dropped are not offered again by the next call.
            self.GetDeltaWeights(num_frames_ready, first_decoder_frame, &out);
            return out;
          },
          delta_doc, py::arg("num_frames_ready"),
          py::arg("first_decoder_frame"))
      .def(
          "GetDeltaWeights",
          [](Weighting &self, int32 num_frames_ready) {
            DeltaWeights out;
            // Leaves out the decoder's start offset, for a stream on which the decoder has not
            // been restarted.
            self.GetDeltaWeights(num_frames_ready, &out);
            return out;
          },
          delta_doc, py::arg("num_frames_ready"))
      .def(
          "GetNonsilenceFrames",
          [](Weighting &self, int32 num_frames_ready,
             int32 first_decoder_frame) {
            std::vector<int32> out;
            self.GetNonsilenceFrames(num_frames_ready, first_decoder_frame,
                                     &out);
            return out;
          },
          "Gets a list of nonsilence frames collected on traceback. Useful "
          "for algorithms to extract speaker properties like speaker "
          "identification vectors.",
          py::arg("num_frames_ready"), py::arg("first_decoder_frame"));
}

}  // namespace

void pybind_online2_ivector_feature(py::module &m) {
  // This call comes first because the state and feature constructors take the information class it
  // binds, and their signature texts show its Python name only if it is already registered.
  BindExtractionConfigAndInfo(m);
  BindAdaptationStateAndFeature(m);
  BindSilenceWeighting(m);
}
