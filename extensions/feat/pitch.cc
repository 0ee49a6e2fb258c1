// Pitch: the two option records, the online extractor and post-processor,
// and the whole-utterance functions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "extensions/common/numpy.h"
#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/feat/feat.h"
#include "feat/pitch-functions.h"
#include "itf/online-feature-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

using kaldi::BaseFloat;
using kaldi::OnlineFeatureInterface;
using kaldi::PitchExtractionOptions;
using kaldi::ProcessPitchOptions;

namespace {

// Column 0 of the result is the NCCF and column 1 the pitch, the layout ProcessPitch takes as its
// input.
const char *kComputeKaldiPitchDoc =
    "This function extracts (pitch, NCCF) per frame, with the pitch "
    "tracker of Ghahremani, BabaAli, Povey, Riedhammer, Trmal and "
    "Khudanpur, \"A Pitch Extraction Algorithm Tuned for Automatic Speech "
    "Recognition\", ICASSP 2014. The output will have as many rows as there "
    "are frames, and two columns corresponding to (NCCF, pitch)";

// The width follows from the four add_ flags: with only add_pov_feature and add_raw_log_pitch set,
// a row has 2 values. At least one flag has to be set, or the toolkit refuses the options.
const char *kProcessPitchDoc =
    "This function processes the raw (NCCF, pitch) quantities computed by "
    "ComputeKaldiPitch, and processes them into features. The output has "
    "one row per input row and one column per kind of feature enabled in "
    "the options (add_pov_feature, add_normalized_log_pitch, "
    "add_delta_pitch, add_raw_log_pitch): 3 with the defaults, at most 4.";

// Shared by ComputeAndProcessKaldiPitch and compute_pitch, so a change of wording has to hold for
// both.
const char *kComputeAndProcessDoc =
    "This function combines ComputeKaldiPitch and ProcessPitch. Doing both "
    "in one online pass reproduces what online processing would see, for "
    "testing and for training models matched to the first-pass features; "
    "the result depends on the online options of the pitch options: "
    "max_frames_latency, frames_per_chunk, simulate_first_pass_online and "
    "recompute_frame.";

void pybind_pitch_options(py::module &m) {
  using O = PitchExtractionOptions;
  // Some fields constrain each other: resample_freq has to exceed twice lowpass_cutoff, as 4000
  // does for a cutoff of 1000. NccfWindowSize and NccfWindowShift are derived, not stored: at a
  // resample_freq of 4000, a 25 ms length gives 4000 * 25 / 1000 = 100 samples and a 10 ms shift
  // gives 40.
  zemba::OptionsBinder<O>(m, "PitchExtractionOptions")
      .init()
      .field("samp_freq", &O::samp_freq,
             "Waveform data sample frequency (must match the "
             "waveform file, if specified there)")
      .field("frame_shift_ms", &O::frame_shift_ms,
             "Frame shift in milliseconds")
      .field("frame_length_ms", &O::frame_length_ms,
             "Frame length in milliseconds")
      .field("preemph_coeff", &O::preemph_coeff,
             "Coefficient for use in signal preemphasis (deprecated)")
      .field("min_f0", &O::min_f0, "min. F0 to search for (Hz)")
      .field("max_f0", &O::max_f0, "max. F0 to search for (Hz)")
      .field("soft_min_f0", &O::soft_min_f0,
             "Minimum f0, applied in soft way, must not exceed min-f0")
      .field("penalty_factor", &O::penalty_factor, "cost factor for FO change.")
      .field("lowpass_cutoff", &O::lowpass_cutoff,
             "cutoff frequency for LowPass filter (Hz) ")
      .field("resample_freq", &O::resample_freq,
             "Frequency that we down-sample the signal to.  Must be "
             "more than twice lowpass-cutoff")
      .field("delta_pitch", &O::delta_pitch,
             "Smallest relative change in pitch that our algorithm "
             "measures")
      .field("nccf_ballast", &O::nccf_ballast,
             "Increasing this factor reduces NCCF for quiet frames")
      .field("lowpass_filter_width", &O::lowpass_filter_width,
             "Integer that determines filter width of lowpass "
             "filter, more gives sharper filter")
      .field("upsample_filter_width", &O::upsample_filter_width,
             "Integer that determines filter width when upsampling "
             "NCCF")
      .field("max_frames_latency", &O::max_frames_latency,
             "Maximum number of frames of latency that we allow "
             "pitch tracking to introduce into the feature "
             "processing (affects output only if --frames-per-chunk "
             "> 0 and --simulate-first-pass-online=true")
      .field("frames_per_chunk", &O::frames_per_chunk,
             "Only relevant for offline pitch extraction (e.g. "
             "compute-kaldi-pitch-feats), you can set it to a small "
             "nonzero value, such as 10, for better feature "
             "compatibility with online decoding (affects energy "
             "normalization in the algorithm)")
      .field("simulate_first_pass_online", &O::simulate_first_pass_online,
             "If true, compute-kaldi-pitch-feats will output features "
             "that correspond to what an online decoder would see in "
             "the first pass of decoding-- not the final version of "
             "the features, which is the default.  Relevant if "
             "--frames-per-chunk > 0")
      .field("recompute_frame", &O::recompute_frame,
             "Only relevant for online pitch extraction, or for "
             "compatibility with online pitch extraction.  A "
             "non-critical parameter; the frame at which we "
             "recompute some of the forward pointers, after revising "
             "our estimate of the signal energy.  Relevant "
             "if--frames-per-chunk > 0")
      .field("nccf_ballast_online", &O::nccf_ballast_online,
             "This is useful mainly for debug; it affects how the "
             "NCCF ballast is computed.")
      .field("snip_edges", &O::snip_edges,
             "If this is set to false, the incomplete frames near the "
             "ending edge won't be snipped, so that the number of "
             "frames is the file size divided by the frame-shift. "
             "This makes different types of features give the same "
             "number of frames.")
      .def("NccfWindowSize", &O::NccfWindowSize,
           "Returns the window-size in samples, after resampling. This is "
           "the basic window of a frame, before it is extended by the "
           "longest lag.")
      .def("NccfWindowShift", &O::NccfWindowShift,
           "Returns the window-shift in samples, after resampling.")
      .pickle();

  using P = ProcessPitchOptions;
  // The normalization window spans the left context, the frame itself and the right context: 75 on
  // each side gives 151 frames, about 1.5 seconds at a 10 ms shift. The right context also sets
  // how far the output lags behind its source in online use.
  zemba::OptionsBinder<P>(m, "ProcessPitchOptions")
      .init()
      .field("pitch_scale", &P::pitch_scale,
             "Scaling factor for the final normalized log-pitch "
             "value")
      .field("pov_scale", &P::pov_scale,
             "Scaling factor for final POV (probability of voicing) "
             "feature")
      .field("pov_offset", &P::pov_offset,
             "This can be used to add an offset to the POV feature. "
             "Intended for use in online decoding as a substitute "
             "for  CMN.")
      .field("delta_pitch_scale", &P::delta_pitch_scale,
             "Term to scale the final delta log-pitch feature")
      .field("delta_pitch_noise_stddev", &P::delta_pitch_noise_stddev,
             "Standard deviation for noise we add to the delta "
             "log-pitch (before scaling); should be about the same "
             "as delta-pitch option to pitch creation.  The purpose "
             "is to get rid of peaks in the delta-pitch caused by "
             "discretization of pitch values.")
      .field("normalization_left_context", &P::normalization_left_context,
             "Left-context (in frames) for moving window "
             "normalization")
      .field("normalization_right_context", &P::normalization_right_context,
             "Right-context (in frames) for moving window "
             "normalization")
      .field("delta_window", &P::delta_window,
             "Number of frames on each side of central frame, to use "
             "for delta window.")
      .field("delay", &P::delay,
             "Number of frames by which the pitch information is "
             "delayed.")
      .field("add_pov_feature", &P::add_pov_feature,
             "If true, the warped NCCF is added to output features")
      .field("add_normalized_log_pitch", &P::add_normalized_log_pitch,
             "If true, the log-pitch with POV-weighted mean "
             "subtraction over 1.5 second window is added to output "
             "features")
      .field("add_delta_pitch", &P::add_delta_pitch,
             "If true, time derivative of log-pitch is added to "
             "output features")
      .field("add_raw_log_pitch", &P::add_raw_log_pitch,
             "If true, log(pitch) is added to output features")
      .pickle();
}

}  // namespace

void pybind_feat_pitch(py::module &m) {
  // Comes first so that the option types are known when the signatures below are built.
  // OnlineFeatureInterface has to be registered before this routine runs, as OnlineProcessPitch
  // names it as base.
  pybind_pitch_options(m);

  using Pitch = kaldi::OnlinePitchFeature;
  // Audio goes in through AcceptWaveform in chunks, and InputFinished closes it. Until then
  // NumFramesReady can trail the audio received, since the tracker holds back up to
  // max_frames_latency frames whose pitch is not settled; IsLastFrame can turn true only after
  // InputFinished.
  zemba::BoundClass<Pitch>(m, "OnlinePitchFeature")
      .def(py::init<const PitchExtractionOptions &>(), py::arg("opts"))
      .def("Dim", &Pitch::Dim)
      .def("NumFramesReady", &Pitch::NumFramesReady)
      .def("FrameShiftInSeconds", &Pitch::FrameShiftInSeconds)
      .def("IsLastFrame", &Pitch::IsLastFrame, py::arg("frame"))
      .def(
          "GetFrame",
          [](Pitch &self, int32 frame, kaldi::VectorBase<BaseFloat> *feat) {
            // feat is overwritten with the (NCCF, pitch) pair of the frame, so it must have 2
            // elements, the value of Dim().
            self.GetFrame(frame, feat);
          },
          py::arg("frame"), py::arg("feat").none(false))
      .def("AcceptWaveform", &Pitch::AcceptWaveform, py::arg("sampling_rate"),
           py::arg("waveform"))
      .def("InputFinished", &Pitch::InputFinished);

  using Process = kaldi::OnlineProcessPitch;
  // Reads (NCCF, pitch) frames from src on demand, so src must have 2 dimensions and must outlive
  // this object, which keep_alive<1, 3> provides. Until src reports its last frame,
  // normalization_right_context frames are withheld: with 100 source frames, a right context of 75
  // and no delay, 25 are ready. Once the source has ended, all 100 are.
  zemba::BoundClass<Process, OnlineFeatureInterface>(m, "OnlineProcessPitch")
      .def(py::init<const ProcessPitchOptions &, OnlineFeatureInterface *>(),
           py::arg("opts"), py::arg("src").none(false), py::keep_alive<1, 3>())
      .def("Dim", &Process::Dim)
      .def("IsLastFrame", &Process::IsLastFrame, py::arg("frame"))
      .def("FrameShiftInSeconds", &Process::FrameShiftInSeconds)
      .def("NumFramesReady", &Process::NumFramesReady)
      .def(
          "GetFrame",
          [](Process &self, int32 frame, kaldi::VectorBase<BaseFloat> *feat) {
            // feat needs Dim() elements, one for each enabled kind of feature, and frame has to be
            // below NumFramesReady().
            self.GetFrame(frame, feat);
          },
          py::arg("frame"), py::arg("feat").none(false));

  m.def(
      "ComputeKaldiPitch",
      [](const PitchExtractionOptions &opts,
         const kaldi::VectorBase<BaseFloat> &wave,
         kaldi::Matrix<BaseFloat> *output) {
        // The call resizes output to one row per frame and 2 columns, which replaces its storage,
        // so a matrix whose storage cannot be replaced has to be refused before any work is done.
        zemba::CheckReallocatable(*output, "ComputeKaldiPitch");
        // The GIL stays held for the whole computation. Audio too short for a single frame leaves
        // output empty.
        kaldi::ComputeKaldiPitch(opts, wave, output);
      },
      kComputeKaldiPitchDoc, py::arg("opts"), py::arg("wave"),
      py::arg("output").none(false));
  m.def(
      "ProcessPitch",
      [](const ProcessPitchOptions &opts,
         const kaldi::MatrixBase<BaseFloat> &input,
         kaldi::Matrix<BaseFloat> *output) {
        // Comes ahead of the alias test, since both paths below resize output.
        zemba::CheckReallocatable(*output, "ProcessPitch");
        // True when Python passes one matrix for both arguments. The cast brings output to the
        // base type of input, so that the two addresses compare. Say the matrix is 100 by 2 and
        // three features are enabled: resizing it to 100 by 3 would discard the pitch values, so
        // they are read from a copy.
        if (&input ==
            static_cast<const kaldi::MatrixBase<BaseFloat> *>(output)) {
          // The toolkit resizes the output before it reads the input.
          kaldi::Matrix<BaseFloat> copy(input);
          // copy stays alive until ProcessPitch returns, so output is filled entirely from it.
          kaldi::ProcessPitch(opts, copy, output);
          return;
        }
        kaldi::ProcessPitch(opts, input, output);
      },
      kProcessPitchDoc, py::arg("opts"), py::arg("input"),
      py::arg("output").none(false));
  m.def(
      "ComputeAndProcessKaldiPitch",
      [](const PitchExtractionOptions &pitch_opts,
         const ProcessPitchOptions &process_opts,
         const kaldi::VectorBase<BaseFloat> &wave,
         kaldi::Matrix<BaseFloat> *output) {
        zemba::CheckReallocatable(*output, "ComputeAndProcessKaldiPitch");
        // Extraction feeds the post-processing directly, and the raw pairs are not handed back. A
        // frames_per_chunk of 10 at 16000 Hz with a 10 ms shift passes the audio on in pieces of
        // 1600 samples, while 0 passes it whole. simulate_first_pass_online needs a value above
        // zero, which the toolkit asserts.
        kaldi::ComputeAndProcessKaldiPitch(pitch_opts, process_opts, wave,
                                           output);
      },
      kComputeAndProcessDoc, py::arg("pitch_opts"), py::arg("process_opts"),
      py::arg("wave"), py::arg("output").none(false));
  // The array counterpart of ComputeAndProcessKaldiPitch: wave comes first, and the result is
  // returned rather than written to an argument.
  m.def(
      "compute_pitch",
      [](const zemba::FloatWave &wave, const PitchExtractionOptions &pitch_opts,
         const ProcessPitchOptions &process_opts) {
        kaldi::Vector<BaseFloat> samples;
        // samples is a separate copy in the vector form the toolkit reads, and it is freed when
        // the call ends.
        zemba::CopyArrayToVector(wave.array, &samples);
        // A matrix made here owns its storage and can be resized, so CheckReallocatable is not
        // needed. If the toolkit throws, the unique_ptr frees it; otherwise the return hands it to
        // Python.
        auto output = std::make_unique<kaldi::Matrix<BaseFloat> >();
        kaldi::ComputeAndProcessKaldiPitch(pitch_opts, process_opts, samples,
                                           output.get());
        return output;
      },
      kComputeAndProcessDoc, py::arg("wave"), py::arg("pitch_opts"),
      py::arg("process_opts"));
}
