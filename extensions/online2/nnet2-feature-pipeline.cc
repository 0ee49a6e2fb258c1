// The nnet2 feature pipeline: its command-line configuration, the info
// loaded from it and the streaming pipeline.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/online2/online2.h"
#include "itf/online-feature-itf.h"
#include "online2/online-nnet2-feature-pipeline.h"

namespace py = pybind11;

using kaldi::BaseFloat;
using kaldi::OnlineFeatureInterface;

// Binds three classes that form a chain: the config names the feature type and the option files,
// the info is built from the config and holds the loaded options, and each pipeline is built over
// an info and handles one stream of audio. In use, AcceptWaveform queues samples, InputFinished
// marks their end, and GetFrame computes and delivers the features. Speaker adaptation and CMVN
// state are carried from one pipeline to the next through the Get and Set state methods.
void pybind_online2_nnet2_feature_pipeline(py::module &m) {
  using Config = kaldi::OnlineNnet2FeaturePipelineConfig;
  // The fields ending in _config are names of files that the info constructor reads, with one
  // exception: silence_weighting_config holds the options themselves. The info keeps its own
  // values, so a config changed later has no effect on an info already made from it.
  zemba::OptionsBinder<Config>(m, "OnlineNnet2FeaturePipelineConfig")
      .init()
      .field("feature_type", &Config::feature_type,
             "\"plp\" or \"mfcc\" or \"fbank\"")
      .field("mfcc_config", &Config::mfcc_config)
      .field("plp_config", &Config::plp_config)
      .field("fbank_config", &Config::fbank_config)
      .field("cmvn_config", &Config::cmvn_config)
      .field("global_cmvn_stats_rxfilename",
             &Config::global_cmvn_stats_rxfilename)
      .field("add_pitch", &Config::add_pitch,
             "Note: if we do add pitch, it will not be added to the features "
             "we give to the iVector extractor but only to the features we "
             "give to the neural network, after the base features but before "
             "the iVector.")
      .field("online_pitch_config", &Config::online_pitch_config,
             "the following contains the type of options that you could give "
             "to compute-and-process-kaldi-pitch-feats.")
      .field("ivector_extraction_config", &Config::ivector_extraction_config,
             "The configuration variables in ivector_extraction_config relate "
             "to the iVector extractor and options related to it, see type "
             "OnlineIvectorExtractionConfig.")
      .field("silence_weighting_config", &Config::silence_weighting_config,
             "Config that relates to how we weight silence for (ivector) "
             "adaptation this is registered directly to the command line as "
             "you might want to play with it in test time.");

  using Info = kaldi::OnlineNnet2FeaturePipelineInfo;
  // The default constructor reads no files and leaves the fields to be filled in one by one, while
  // the other one loads them from a config. Option structs read through these properties are
  // references into the info, so setting a member of info.mfcc_opts changes the info itself.
  // ivector_extractor_info has no setter, so Python can reach the object but cannot replace it.
  zemba::BoundClass<Info>(
      m, "OnlineNnet2FeaturePipelineInfo",
      "This class is responsible for storing configuration variables, "
      "objects and options for OnlineNnet2FeaturePipeline (the part that "
      "does not change from utterance to utterance). It is made from an "
      "OnlineNnet2FeaturePipelineConfig, whose files it reads, and is shared "
      "by the pipelines made from it.")
      .def(py::init<>())
      .def(py::init<const Config &>(), py::arg("config"))
      .def_readwrite("feature_type", &Info::feature_type,
                     "\"mfcc\" or \"plp\" or \"fbank\"")
      .def_readwrite("mfcc_opts", &Info::mfcc_opts,
                     "options for MFCC computation, if feature_type == "
                     "\"mfcc\"")
      .def_readwrite("plp_opts", &Info::plp_opts,
                     "Options for PLP computation, if feature_type == \"plp\"")
      .def_readwrite("fbank_opts", &Info::fbank_opts,
                     "Options for filterbank computation, if feature_type == "
                     "\"fbank\"")
      .def_readwrite("add_pitch", &Info::add_pitch)
      .def_readwrite("pitch_opts", &Info::pitch_opts,
                     "Options for pitch extraction, if done.")
      .def_readwrite("pitch_process_opts", &Info::pitch_process_opts,
                     "Options for pitch post-processing")
      .def_readwrite("use_cmvn", &Info::use_cmvn,
                     "If the user specified --cmvn-config, we set 'use_cmvn' "
                     "to true, and the OnlineCmvn is added to the feature "
                     "preparation pipeline.")
      .def_readwrite("cmvn_opts", &Info::cmvn_opts,
                     "Options for online cmvn, read from config file.")
      .def_property(
          "global_cmvn_stats",
          [](Info &self) -> kaldi::Matrix<double> & {
            // The explicit reference return type matters: without it the lambda would return the
            // matrix by value, and edits made in Python would go to a copy. With
            // reference_internal the returned matrix is the info's own member, and it keeps the
            // info alive while Python holds it.
            return self.global_cmvn_stats;
          },
          [](Info &self, const kaldi::Matrix<double> &value) {
            // The setter writes into the existing member and does not swap in another object, so a
            // matrix obtained earlier from the getter still refers to the current statistics.
            // Assigning the property to itself gives equal shapes, and the resize below is
            // skipped.
            kaldi::Matrix<double> &field = self.global_cmvn_stats;
            // Storage is replaced only when the shape changes. Assigning a 2 by 14 matrix over
            // another 2 by 14 one copies the numbers in place, and memory already shared with
            // Python stays valid; assigning it over an empty 0 by 0 matrix takes the branch,
            // because 0 differs from 2.
            if (field.NumRows() != value.NumRows() ||
                field.NumCols() != value.NumCols()) {
              // This has to come before Resize, which can free the old storage. If the check
              // throws, the field still has its former shape and contents.
              zemba::CheckResize(field, value.NumRows(), value.NumCols());
              // kUndefined skips clearing the new memory, which is enough because the copy below
              // overwrites every element. Code added between the two steps must not read the
              // field.
              field.Resize(value.NumRows(), value.NumCols(), kaldi::kUndefined);
            }
            // CopyFromMat needs equal dimensions on both sides, which the branch above has
            // ensured. The elements are copied, so later changes to the assigned matrix do not
            // reach the info.
            field.CopyFromMat(value);
          },
          py::return_value_policy::reference_internal,
          "Matrix with global cmvn stats in OnlineCmvn.")
      .def_readwrite("use_ivectors", &Info::use_ivectors,
                     "If the user specified --ivector-extraction-config, we "
                     "assume we're using iVectors as an extra input to the "
                     "neural net.  Actually, we don't anticipate running this "
                     "setup without iVectors.")
      .def_readonly("ivector_extractor_info", &Info::ivector_extractor_info)
      .def_readwrite("silence_weighting_config",
                     &Info::silence_weighting_config,
                     "Config for weighting silence in iVector adaptation. "
                     "It is kept here so that one copy serves every pipeline "
                     "made from this info.")
      .def("GetSamplingFrequency", &Info::GetSamplingFrequency,
           "Returns the frequency expected by the model")
      .def("IvectorDim", &Info::IvectorDim);

  using Pipeline = kaldi::OnlineNnet2FeaturePipeline;
  using DeltaWeights = std::vector<std::pair<int32, BaseFloat>>;
  // Naming OnlineFeatureInterface as the base lets Python pass a pipeline wherever that interface
  // is expected, such as the feature_pipeline argument of SingleUtteranceNnet2Decoder. The base
  // has to be registered before this statement runs. The pipeline keeps using the info it was
  // given, hence the keep_alive on the constructor. A null result from IvectorFeature arrives in
  // Python as None, so callers should test for it.
  zemba::BoundClass<Pipeline, OnlineFeatureInterface>(
      m, "OnlineNnet2FeaturePipeline")
      .def(py::init<const Info &>(), py::arg("info"), py::keep_alive<1, 2>())
      .def("Dim", &Pipeline::Dim,
           "Dim() will return the base-feature dimension (e.g. 13 for normal "
           "MFCC); plus the pitch-feature dimension (e.g. 3), if used; plus "
           "the iVector dimension, if used.")
      .def("IsLastFrame", &Pipeline::IsLastFrame, py::arg("frame"))
      .def("NumFramesReady", &Pipeline::NumFramesReady)
      .def(
          "GetFrame",
          [](Pipeline &self, int32 frame, kaldi::VectorBase<BaseFloat> *feat) {
            // The frame is written into the caller's vector. A VectorBase cannot be resized, so
            // feat must already have Dim() elements: with 13 base features, 3 for pitch and a
            // 100-dimensional iVector, that is 116. Frames count from 0, and frame must be below
            // NumFramesReady().
            self.GetFrame(frame, feat);
          },
          py::arg("frame"), py::arg("feat").none(false))
      .def(
          "UpdateFrameWeights",
          [](Pipeline &self, const DeltaWeights &delta_weights) {
            // The Python list of pairs is converted into a temporary vector for this call. Each
            // pair holds a frame index and the change in its weight, not the new weight: a frame
            // going from 1.0 to 0.1 is sent as -0.9.
            self.UpdateFrameWeights(delta_weights);
          },
          "If you are downweighting silence, you can call "
          "OnlineSilenceWeighting::GetDeltaWeights and give its output here; "
          "the weights reach the i-vector part. Call it each time new data "
          "arrives, or never during the pipeline's life.",
          py::arg("delta_weights"))
      .def("SetAdaptationState", &Pipeline::SetAdaptationState,
           "Set the adaptation state to a particular value, e.g. reflecting "
           "previous utterances of the same speaker; this will generally be "
           "called after Copy().",
           py::arg("adaptation_state"))
      .def("GetAdaptationState", &Pipeline::GetAdaptationState,
           "Get the adaptation state; you may want to call this before "
           "destroying this object, to get adaptation state that can be used "
           "to improve decoding of later utterances of this speaker. It does "
           "nothing when no i-vectors are used.",
           py::arg("adaptation_state").none(false))
      .def("SetCmvnState", &Pipeline::SetCmvnState,
           "Set the CMVN state to a particular value. (for features on nnet3 "
           "input, not the i-vector input).",
           py::arg("cmvn_state"))
      .def(
          "GetCmvnState",
          [](Pipeline &self, kaldi::OnlineCmvnState *cmvn_state) {
            // The state is written into the object the caller supplies, which can then be handed
            // to SetCmvnState on the pipeline for the next utterance.
            self.GetCmvnState(cmvn_state);
          },
          py::arg("cmvn_state").none(false))
      .def(
          "AcceptWaveform",
          [](Pipeline &self, BaseFloat sampling_rate,
             const kaldi::VectorBase<BaseFloat> &waveform) {
            // Chunks may have any length and are taken as consecutive pieces of one signal; at
            // 16000 Hz, 1600 samples add 0.1 seconds. All chunks must be given before
            // InputFinished is called.
            self.AcceptWaveform(sampling_rate, waveform);
          },
          "Accept more data to process.  It won't actually process it until "
          "you call GetFrame() (probably indirectly through a decoder). The "
          "sampling rate must be the one the info was configured for.",
          py::arg("sampling_rate"), py::arg("waveform").none(false))
      .def("FrameShiftInSeconds", &Pipeline::FrameShiftInSeconds)
      .def("InputFinished", &Pipeline::InputFinished,
           "If you call InputFinished(), it tells the class you won't be "
           "providing any more waveform.  The last frames then become ready "
           "and IsLastFrame can report the end.")
      .def(
          "IvectorFeature",
          [](Pipeline &self) { return self.IvectorFeature(); },
          "This function returns the iVector-extracting part of the feature "
          "pipeline (or NULL if iVectors are not being used); it is owned by "
          "the pipeline, which the returned object keeps alive.",
          py::return_value_policy::reference_internal)
      .def(
          "InputFeature", [](Pipeline &self) { return self.InputFeature(); },
          "This function returns the part of the feature pipeline that would "
          "be given as the primary (non-iVector) input to the neural network "
          "in nnet3 applications.",
          py::return_value_policy::reference_internal);
}
