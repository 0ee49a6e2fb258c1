// Cutting a waveform into frames and preparing each frame for spectral
// analysis: framing geometry, dithering, DC removal, pre-emphasis and the
// window function.
#ifndef KALDI_FEAT_FEATURE_WINDOW_H_
#define KALDI_FEAT_FEATURE_WINDOW_H_

#include <cmath>
#include <string>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// How frames are taken from a waveform.
struct FrameExtractionOptions {
  BaseFloat samp_freq;         // Sampling frequency of the wave, in Hz.
  BaseFloat frame_shift_ms;    // Distance between frame starts, in ms.
  BaseFloat frame_length_ms;   // Frame length, in ms.
  BaseFloat dither;            // Gaussian dither scale; 0 means no dither.
  BaseFloat preemph_coeff;     // Pre-emphasis coefficient, in [0, 1].
  bool remove_dc_offset;       // Subtract each frame's mean.
  std::string window_type;     // "hamming", "hanning", "povey",
                               // "rectangular", "sine" or "blackman".
  bool round_to_power_of_two;  // Zero-pad frames to a power of two.
  BaseFloat blackman_coeff;    // Constant of the generalized Blackman window.
  bool snip_edges;             // Only frames that fit entirely in the wave; if
                    // false, frames are centred and the wave reflected.
  bool allow_downsample;    // Allow input at a higher sampling frequency.
  bool allow_upsample;      // Allow input at a lower sampling frequency.
  int max_feature_vectors;  // Used by online features to bound memory.

  FrameExtractionOptions()
      : samp_freq(16000),
        frame_shift_ms(10.0),
        frame_length_ms(25.0),
        dither(1.0),
        preemph_coeff(0.97),
        remove_dc_offset(true),
        window_type("povey"),
        round_to_power_of_two(true),
        blackman_coeff(0.42),
        snip_edges(true),
        allow_downsample(false),
        allow_upsample(false),
        max_feature_vectors(-1) {}

  void Register(OptionsItf *opts) {
    opts->Register("sample-frequency", &samp_freq,
                   "Sampling frequency of the waveform in Hz (must match "
                   "the wave file's own, if it has one)");
    opts->Register("frame-length", &frame_length_ms,
                   "Frame length in milliseconds");
    opts->Register("frame-shift", &frame_shift_ms,
                   "Frame shift in milliseconds");
    opts->Register("preemphasis-coefficient", &preemph_coeff,
                   "Pre-emphasis coefficient");
    opts->Register("remove-dc-offset", &remove_dc_offset,
                   "Subtract the mean of each frame before analysis");
    opts->Register("dither", &dither,
                   "Scale of the Gaussian dither added to the samples (0 "
                   "turns it off; then consider --energy-floor)");
    opts->Register("window-type", &window_type,
                   "Window function: hamming, hanning, povey, rectangular, "
                   "sine or blackman");
    opts->Register("blackman-coeff", &blackman_coeff,
                   "Constant of the generalized Blackman window");
    opts->Register("round-to-power-of-two", &round_to_power_of_two,
                   "Zero-pad each frame to a power-of-two length for the "
                   "FFT");
    opts->Register("snip-edges", &snip_edges,
                   "If true, only frames lying completely inside the wave "
                   "are output; if false, the frame count depends only on "
                   "the frame shift and the wave is reflected at its ends");
    opts->Register("allow-downsample", &allow_downsample,
                   "Allow a wave sampled faster than --sample-frequency "
                   "(it is downsampled)");
    opts->Register("max-feature-vectors", &max_feature_vectors,
                   "If positive, online features keep only this many of the "
                   "most recent frames");
    opts->Register("allow-upsample", &allow_upsample,
                   "Allow a wave sampled slower than --sample-frequency "
                   "(it is upsampled)");
  }

  // Frame shift and length in samples.
  int32 WindowShift() const { return Samples(frame_shift_ms); }
  int32 WindowSize() const { return Samples(frame_length_ms); }
  // The frame length after padding for the FFT.
  int32 PaddedWindowSize() const {
    return round_to_power_of_two ? RoundUpToNearestPowerOfTwo(WindowSize())
                                 : WindowSize();
  }

 private:
  // The samples in `ms` milliseconds; refuses a count that is not a number
  // or above 2^20 (a frequency or duration from a configuration file can be
  // anything, and a frame is one FFT: 25 ms at 192 kHz is 4,800 samples).
  int32 Samples(BaseFloat ms) const {
    double n = samp_freq * 0.001 * ms;
    if (!(std::fabs(n) <= 1048576.0))
      KALDI_ERR << "Frame of " << ms << " ms at " << samp_freq
                << " Hz is not a usable number of samples";
    return static_cast<int32>(n);
  }
};

// The window weights, one per sample of a frame.
struct FeatureWindowFunction {
  FeatureWindowFunction() {}
  // Refuses a frame length below 1 and an unknown window type.
  explicit FeatureWindowFunction(const FrameExtractionOptions &opts);
  FeatureWindowFunction(const FeatureWindowFunction &other)
      : window(other.window) {}
  Vector<BaseFloat> window;
};

// How many frames a wave of num_samples samples gives.  With snip_edges
// false and flush false, frames that would reach past the last sample are
// not counted (for online use).
int32 NumFrames(int64 num_samples, const FrameExtractionOptions &opts,
                bool flush = true);

// Index of the first sample of frame `frame`; negative with snip_edges
// false near the start.
int64 FirstSampleOfFrame(int32 frame, const FrameExtractionOptions &opts);

// Adds dither_value times standard normal noise to every sample.
void Dither(VectorBase<BaseFloat> *waveform, BaseFloat dither_value);

// x[i] -= coeff * x[i-1], going backwards, and x[0] -= coeff * x[0].
void Preemphasize(VectorBase<BaseFloat> *waveform, BaseFloat preemph_coeff);

// The steps after a frame has been cut out: dither, DC removal, the log
// energy (if log_energy_pre_window is not null; floored at float epsilon),
// pre-emphasis and the window.  `window` has opts.WindowSize() elements.
void ProcessWindow(const FrameExtractionOptions &opts,
                   const FeatureWindowFunction &window_function,
                   VectorBase<BaseFloat> *window,
                   BaseFloat *log_energy_pre_window = NULL);

// Cuts frame f out of `wave` (whose first sample has index sample_offset in
// the whole signal), reflecting at the ends where needed, processes it as
// ProcessWindow does and zero-pads it to opts.PaddedWindowSize() elements
// (window is resized if needed).
void ExtractWindow(int64 sample_offset, const VectorBase<BaseFloat> &wave,
                   int32 f, const FrameExtractionOptions &opts,
                   const FeatureWindowFunction &window_function,
                   Vector<BaseFloat> *window,
                   BaseFloat *log_energy_pre_window = NULL);

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_WINDOW_H_
