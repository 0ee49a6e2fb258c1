// Pitch tracking for speech recognition: per frame, the normalised
// cross-correlation (NCCF) of the downsampled signal at a log-spaced grid of
// lags and a Viterbi search for a smooth pitch path over that grid
// (Ghahremani et al., "A pitch extraction algorithm tuned for automatic
// speech recognition", ICASSP 2014); and the post-processing of the raw
// (NCCF, pitch) pairs into features.
#ifndef KALDI_FEAT_PITCH_FUNCTIONS_H_
#define KALDI_FEAT_PITCH_FUNCTIONS_H_

#include <memory>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/feature-functions.h"
#include "itf/online-feature-itf.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

struct PitchExtractionOptions {
  BaseFloat samp_freq;          // Rate of the input samples, Hz.
  BaseFloat frame_shift_ms;     // Frame shift, ms.
  BaseFloat frame_length_ms;    // Frame length, ms (the basic window).
  BaseFloat preemph_coeff;      // Pre-emphasis of each window (deprecated).
  BaseFloat min_f0;             // Lowest pitch searched, Hz.
  BaseFloat max_f0;             // Highest pitch searched, Hz.
  BaseFloat soft_min_f0;        // Pitch below which low pitches are penalised.
  BaseFloat penalty_factor;     // Weight of the pitch-change cost.
  BaseFloat lowpass_cutoff;     // Cutoff of the low-pass filter before
                                // downsampling, Hz.
  BaseFloat resample_freq;      // Rate of the downsampled signal, Hz; more
                                // than twice lowpass_cutoff.
  BaseFloat delta_pitch;        // Relative spacing of the lag grid.
  BaseFloat nccf_ballast;       // Term that lowers the NCCF of quiet frames.
  int32 lowpass_filter_width;   // Zeros of the downsampling filter.
  int32 upsample_filter_width;  // Zeros of the NCCF interpolation filter.
  int32 max_frames_latency;     // Frames a first-pass traceback may wait for
                                // the path to settle (0: none).
  int32 frames_per_chunk;       // ComputeKaldiPitch feeds chunks of this many
                                // frames (0: everything at once).
  bool simulate_first_pass_online;  // ComputeKaldiPitch returns each frame
                                    // as first available, not the final
                                    // traceback; needs frames_per_chunk.
  int32 recompute_frame;     // Frame after which the NCCF of the earlier frames
                             // is rescaled by the better energy estimate.
  bool nccf_ballast_online;  // Energy for the ballast from the signal up to
                             // the current frame only (for testing).
  bool snip_edges;           // Frames fit inside the signal; else centred on
                             // multiples of the shift, as many as shifts fit.

  PitchExtractionOptions()
      : samp_freq(16000),
        frame_shift_ms(10.0),
        frame_length_ms(25.0),
        preemph_coeff(0.0),
        min_f0(50),
        max_f0(400),
        soft_min_f0(10.0),
        penalty_factor(0.1),
        lowpass_cutoff(1000),
        resample_freq(4000),
        delta_pitch(0.005),
        nccf_ballast(7000),
        lowpass_filter_width(1),
        upsample_filter_width(5),
        max_frames_latency(0),
        frames_per_chunk(0),
        simulate_first_pass_online(false),
        recompute_frame(500),
        nccf_ballast_online(false),
        snip_edges(true) {}

  void Register(OptionsItf *opts) {
    opts->Register("sample-frequency", &samp_freq,
                   "Waveform data sample frequency (must match the waveform "
                   "file, if specified there)");
    opts->Register("frame-length", &frame_length_ms,
                   "Frame length in milliseconds");
    opts->Register("frame-shift", &frame_shift_ms,
                   "Frame shift in milliseconds");
    opts->Register("preemphasis-coefficient", &preemph_coeff,
                   "Coefficient for use in signal preemphasis (deprecated)");
    opts->Register("min-f0", &min_f0, "min. F0 to search for (Hz)");
    opts->Register("max-f0", &max_f0, "max. F0 to search for (Hz)");
    opts->Register("soft-min-f0", &soft_min_f0,
                   "Minimum f0, applied in soft way, must not exceed min-f0");
    opts->Register("penalty-factor", &penalty_factor,
                   "cost factor for FO change.");
    opts->Register("lowpass-cutoff", &lowpass_cutoff,
                   "cutoff frequency for LowPass filter (Hz) ");
    opts->Register("resample-frequency", &resample_freq,
                   "Frequency that we down-sample the signal to.  Must be "
                   "more than twice lowpass-cutoff");
    opts->Register("delta-pitch", &delta_pitch,
                   "Smallest relative change in pitch that our algorithm "
                   "measures");
    opts->Register("nccf-ballast", &nccf_ballast,
                   "Increasing this factor reduces NCCF for quiet frames");
    opts->Register("nccf-ballast-online", &nccf_ballast_online,
                   "This is useful mainly for debug; it affects how the NCCF "
                   "ballast is computed.");
    opts->Register("lowpass-filter-width", &lowpass_filter_width,
                   "Integer that determines filter width of lowpass filter, "
                   "more gives sharper filter");
    opts->Register("upsample-filter-width", &upsample_filter_width,
                   "Integer that determines filter width when upsampling "
                   "NCCF");
    opts->Register("frames-per-chunk", &frames_per_chunk,
                   "Only relevant for offline pitch extraction (e.g. "
                   "compute-kaldi-pitch-feats), you can set it to a small "
                   "nonzero value, such as 10, for better feature "
                   "compatibility with online decoding (affects energy "
                   "normalization in the algorithm)");
    opts->Register("simulate-first-pass-online", &simulate_first_pass_online,
                   "If true, compute-kaldi-pitch-feats will output features "
                   "that correspond to what an online decoder would see in "
                   "the first pass of decoding-- not the final version of "
                   "the features, which is the default.  Relevant if "
                   "--frames-per-chunk > 0");
    opts->Register("recompute-frame", &recompute_frame,
                   "Only relevant for online pitch extraction, or for "
                   "compatibility with online pitch extraction.  A "
                   "non-critical parameter; the frame at which we recompute "
                   "some of the forward pointers, after revising our "
                   "estimate of the signal energy.  Relevant "
                   "if--frames-per-chunk > 0");
    opts->Register("max-frames-latency", &max_frames_latency,
                   "Maximum number of frames of latency that we allow pitch "
                   "tracking to introduce into the feature processing "
                   "(affects output only if --frames-per-chunk > 0 and "
                   "--simulate-first-pass-online=true");
    opts->Register("snip-edges", &snip_edges,
                   "If this is set to false, the incomplete frames near the "
                   "ending edge won't be snipped, so that the number of "
                   "frames is the file size divided by the frame-shift. This "
                   "makes different types of features give the same number "
                   "of frames.");
  }

  // The basic window, in samples of the downsampled signal.
  int32 NccfWindowSize() const {
    return static_cast<int32>(resample_freq * frame_length_ms / 1000.0);
  }
  // The frame shift, in samples of the downsampled signal.
  int32 NccfWindowShift() const {
    return static_cast<int32>(resample_freq * frame_shift_ms / 1000.0);
  }
};

struct ProcessPitchOptions {
  BaseFloat pitch_scale;        // Scale of the mean-subtracted log pitch.
  BaseFloat pov_scale;          // Scale of the POV feature.
  BaseFloat pov_offset;         // Offset added to the scaled POV feature.
  BaseFloat delta_pitch_scale;  // Scale of the delta log pitch.
  BaseFloat delta_pitch_noise_stddev;  // Gaussian noise added to the delta
                                       // log pitch before scaling.
  int32 normalization_left_context;    // Frames left of the mean window.
  int32 normalization_right_context;   // Frames right of it (the latency).
  int32 delta_window;                  // Frames each side of the delta.
  int32 delay;                         // Frames by which the output is delayed.
  bool add_pov_feature;                // Output the POV feature.
  bool add_normalized_log_pitch;       // Output the mean-subtracted log pitch.
  bool add_delta_pitch;                // Output the delta log pitch.
  bool add_raw_log_pitch;              // Output the log pitch itself.

  ProcessPitchOptions()
      : pitch_scale(2.0),
        pov_scale(2.0),
        pov_offset(0.0),
        delta_pitch_scale(10.0),
        delta_pitch_noise_stddev(0.005),
        normalization_left_context(75),
        normalization_right_context(75),
        delta_window(2),
        delay(0),
        add_pov_feature(true),
        add_normalized_log_pitch(true),
        add_delta_pitch(true),
        add_raw_log_pitch(false) {}

  void Register(OptionsItf *opts) {
    opts->Register("pitch-scale", &pitch_scale,
                   "Scaling factor for the final normalized log-pitch value");
    opts->Register("pov-scale", &pov_scale,
                   "Scaling factor for final POV (probability of voicing) "
                   "feature");
    opts->Register("pov-offset", &pov_offset,
                   "This can be used to add an offset to the POV feature. "
                   "Intended for use in online decoding as a substitute for "
                   " CMN.");
    opts->Register("delta-pitch-scale", &delta_pitch_scale,
                   "Term to scale the final delta log-pitch feature");
    opts->Register("delta-pitch-noise-stddev", &delta_pitch_noise_stddev,
                   "Standard deviation for noise we add to the delta "
                   "log-pitch (before scaling); should be about the same as "
                   "delta-pitch option to pitch creation.  The purpose is to "
                   "get rid of peaks in the delta-pitch caused by "
                   "discretization of pitch values.");
    opts->Register("normalization-left-context", &normalization_left_context,
                   "Left-context (in frames) for moving window "
                   "normalization");
    opts->Register("normalization-right-context", &normalization_right_context,
                   "Right-context (in frames) for moving window "
                   "normalization");
    opts->Register("delta-window", &delta_window,
                   "Number of frames on each side of central frame, to use "
                   "for delta window.");
    opts->Register("delay", &delay,
                   "Number of frames by which the pitch information is "
                   "delayed.");
    opts->Register("add-pov-feature", &add_pov_feature,
                   "If true, the warped NCCF is added to output features");
    opts->Register("add-normalized-log-pitch", &add_normalized_log_pitch,
                   "If true, the log-pitch with POV-weighted mean "
                   "subtraction over 1.5 second window is added to output "
                   "features");
    opts->Register("add-delta-pitch", &add_delta_pitch,
                   "If true, time derivative of log-pitch is added to output "
                   "features");
    opts->Register("add-raw-log-pitch", &add_raw_log_pitch,
                   "If true, log(pitch) is added to output features");
  }
};

class OnlinePitchFeatureImpl;

// Raw pitch of a signal that arrives piece by piece: frame t is (NCCF,
// pitch in Hz) on the best path found so far. Frames may change until the
// input is finished (the traceback and the energy estimate improve), so
// read them again for final values. Start a new object for a new signal.
// Refuses at construction: min_f0 <= 0, max_f0 <= min_f0, resample_freq <=
// 2 * lowpass_cutoff, a non-positive frame length, shift or delta_pitch, or
// options that give an empty downsampled window or shift.
//
// Memory kept between extractors (details in feat/pitch-tracker.h), both
// bounded and neither visible in the results:
// - one process-wide entry, behind a mutex: the lag interpolation weights
//   of the last options used (tens of kilobytes at the defaults; an entry
//   over 4 MiB is not kept);
// - per thread, the per-utterance storage of the last extractor destroyed
//   on that thread, for reuse by the next one (kept only up to 16 MiB,
//   freed when the thread ends).
// Distinct objects may be used from distinct threads at once; one object
// is not safe to use from two threads at once.
class OnlinePitchFeature : public OnlineBaseFeature {
 public:
  explicit OnlinePitchFeature(const PitchExtractionOptions &opts);
  ~OnlinePitchFeature() override;

  int32 Dim() const override { return 2; }  // (NCCF, pitch)
  int32 NumFramesReady() const override;
  BaseFloat FrameShiftInSeconds() const override;
  bool IsLastFrame(int32 frame) const override;
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;

  // The samples are taken to be at opts.samp_freq; `sampling_rate` is not
  // used.
  void AcceptWaveform(BaseFloat sampling_rate,
                      const VectorBase<BaseFloat> &waveform) override;
  void InputFinished() override;

 private:
  std::unique_ptr<OnlinePitchFeatureImpl> impl_;
};

// Pitch features from a raw pitch source (dimension 2: NCCF, pitch), in
// this column order, each if enabled: the POV feature, the log pitch less
// its POV-weighted mean over a sliding window, the delta log pitch (with
// noise), the raw log pitch. A frame is ready once the normalisation window
// right of it is available (or the source is finished). Does not own `src`.
class OnlineProcessPitch : public OnlineFeatureInterface {
 public:
  // Refuses a source whose dimension is not 2, options that enable no
  // output, and negative contexts, delta window or delay.
  OnlineProcessPitch(const ProcessPitchOptions &opts,
                     OnlineFeatureInterface *src);

  int32 Dim() const override { return dim_; }
  bool IsLastFrame(int32 frame) const override;
  BaseFloat FrameShiftInSeconds() const override {
    return src_->FrameShiftInSeconds();
  }
  int32 NumFramesReady() const override;
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;

 private:
  // Running sums over the normalisation window of one frame, valid while
  // the source has cur_num_frames frames and the same finished state.
  struct NormalizationStats {
    int32 cur_num_frames;
    bool input_finished;
    double sum_pov;            // sum of the voicing probabilities
    double sum_log_pitch_pov;  // sum of log pitch times probability
    NormalizationStats()
        : cur_num_frames(-1),
          input_finished(false),
          sum_pov(0.0),
          sum_log_pitch_pov(0.0) {}
  };

  void GetRawFrame(int32 frame);  // source frame into raw_
  BaseFloat GetPovFeature(int32 frame);
  BaseFloat GetDeltaPitchFeature(int32 frame);
  BaseFloat GetRawLogPitchFeature(int32 frame);
  BaseFloat GetNormalizedLogPitchFeature(int32 frame);
  void GetNormalizationWindow(int32 frame, int32 src_frames_ready,
                              int32 *window_begin, int32 *window_end) const;
  void UpdateNormalizationStats(int32 frame);

  ProcessPitchOptions opts_;
  OnlineFeatureInterface *src_;  // not owned
  int32 dim_;
  std::unique_ptr<DeltaFeatures> delta_features_;  // if add_delta_pitch
  std::vector<BaseFloat> delta_feature_noise_;     // noise of frames so far
  std::vector<NormalizationStats> normalization_stats_;
  Vector<BaseFloat> raw_;           // one source frame
  Matrix<BaseFloat> delta_input_;   // log pitch around a frame
  Vector<BaseFloat> delta_output_;  // its value and delta
};

// Raw (NCCF, pitch) of a whole signal: one row per frame, two columns.
// Honours frames_per_chunk and simulate_first_pass_online; an empty result
// if the signal holds no frame.
void ComputeKaldiPitch(const PitchExtractionOptions &opts,
                       const VectorBase<BaseFloat> &wave,
                       Matrix<BaseFloat> *output);

// Processes raw (NCCF, pitch) rows into pitch features: one row per input
// row, one column per enabled feature (3 with the defaults, at most 4).
void ProcessPitch(const ProcessPitchOptions &opts,
                  const MatrixBase<BaseFloat> &input,
                  Matrix<BaseFloat> *output);

// ComputeKaldiPitch followed by ProcessPitch in one online pass, so that
// the online options (frames_per_chunk, simulate_first_pass_online,
// max_frames_latency, recompute_frame) act as in online decoding.
void ComputeAndProcessKaldiPitch(const PitchExtractionOptions &pitch_opts,
                                 const ProcessPitchOptions &process_opts,
                                 const VectorBase<BaseFloat> &wave,
                                 Matrix<BaseFloat> *output);

}  // namespace kaldi

#endif  // KALDI_FEAT_PITCH_FUNCTIONS_H_
