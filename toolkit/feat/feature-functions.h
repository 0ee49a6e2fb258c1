// Operations on feature matrices and spectra: the power spectrum of an FFT,
// deltas and shifted deltas, splicing, frame reversal, the IDFT bases of PLP
// analysis and sliding-window cepstral mean (and variance) normalization.
#ifndef KALDI_FEAT_FEATURE_FUNCTIONS_H_
#define KALDI_FEAT_FEATURE_FUNCTIONS_H_

#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Turns the packed FFT of a real signal of even length n >= 2 (element 0 the
// DC term, element 1 the Nyquist term, then real/imaginary pairs, as the
// FFT routines produce it) into the energies of bins 0 .. n/2, stored in the
// first n/2 + 1 elements; the rest is left unspecified.
void ComputePowerSpectrum(VectorBase<BaseFloat> *complex_fft);

struct DeltaFeaturesOptions {
  int32 order;   // Highest delta order (2 gives deltas and delta-deltas).
  int32 window;  // Each order uses 2 * window + 1 frames; edge frames are
                 // repeated.
  DeltaFeaturesOptions(int32 order = 2, int32 window = 2)
      : order(order), window(window) {}
  void Register(OptionsItf *opts) {
    opts->Register("delta-order", &order, "Order of delta computation");
    opts->Register("delta-window", &window,
                   "Parameter controlling the delta window (each order uses "
                   "1 + 2 * delta-window frames)");
  }
};

// Computes deltas of one frame at a time; stateless.
class DeltaFeatures {
 public:
  // Refuses order outside [0, 1000) and window outside (0, 1000).
  explicit DeltaFeatures(const DeltaFeaturesOptions &opts);
  // Writes the features of `frame` and their deltas, order by order, into
  // output_frame (input_feats.NumCols() * (order + 1) elements).
  void Process(const MatrixBase<BaseFloat> &input_feats, int32 frame,
               VectorBase<BaseFloat> *output_frame) const;

 private:
  DeltaFeaturesOptions opts_;
  // scales_[i]: the weights of frames t - k .. t + k for order i.
  std::vector<Vector<BaseFloat> > scales_;
};

struct ShiftedDeltaFeaturesOptions {
  int32 window;       // Delta advance and delay, in frames.
  int32 num_blocks;   // Number of delta blocks appended.
  int32 block_shift;  // Distance between blocks, in frames.
  ShiftedDeltaFeaturesOptions() : window(1), num_blocks(7), block_shift(3) {}
  void Register(OptionsItf *opts) {
    opts->Register("delta-window", &window, "Size of delta advance and delay.");
    opts->Register("num-blocks", &num_blocks,
                   "Number of delta blocks in advance of each frame to be "
                   "concatenated");
    opts->Register("block-shift", &block_shift, "Distance between each block");
  }
};

// Shifted delta cepstra of one frame at a time; stateless.
class ShiftedDeltaFeatures {
 public:
  // Refuses window outside (0, 1000) and a negative num_blocks.
  explicit ShiftedDeltaFeatures(const ShiftedDeltaFeaturesOptions &opts);
  // Writes the frame followed by num_blocks deltas taken block_shift frames
  // apart (input_feats.NumCols() * (num_blocks + 1) elements).
  void Process(const MatrixBase<BaseFloat> &input_feats, int32 frame,
               SubVector<BaseFloat> *output_frame) const;

 private:
  ShiftedDeltaFeaturesOptions opts_;
  Vector<BaseFloat> scales_;  // weights of frames t - window .. t + window
};

// Deltas of every frame; output is resized to T x D (order + 1).
void ComputeDeltas(const DeltaFeaturesOptions &delta_opts,
                   const MatrixBase<BaseFloat> &input_features,
                   Matrix<BaseFloat> *output_features);

// Shifted deltas of every frame; output is resized to T x D (num_blocks+1).
void ComputeShiftedDeltas(const ShiftedDeltaFeaturesOptions &delta_opts,
                          const MatrixBase<BaseFloat> &input_features,
                          Matrix<BaseFloat> *output_features);

// Row t of the output is rows t - left_context .. t + right_context of the
// input side by side (edge rows repeated).  Refuses empty input and negative
// contexts.
void SpliceFrames(const MatrixBase<BaseFloat> &input_features,
                  int32 left_context, int32 right_context,
                  Matrix<BaseFloat> *output_features);

// The rows in reverse order.  Refuses empty input.
void ReverseFrames(const MatrixBase<BaseFloat> &input_features,
                   Matrix<BaseFloat> *output_features);

// The n_bases x dimension matrix of the inverse DFT of a real, even
// sequence given by its first `dimension` points (dimension >= 2).
void InitIdftBases(int32 n_bases, int32 dimension, Matrix<BaseFloat> *mat_out);

struct SlidingWindowCmnOptions {
  int32 cmn_window;         // Window length in frames.
  int32 min_window;         // Shortest window at the start (center false only).
  int32 max_warnings;       // Variance-flooring warnings per utterance; -1 all.
  bool normalize_variance;  // Also scale to unit variance.
  bool center;              // Window centred on the frame, else to its left.
  SlidingWindowCmnOptions()
      : cmn_window(600),
        min_window(100),
        max_warnings(5),
        normalize_variance(false),
        center(false) {}
  void Register(OptionsItf *opts) {
    opts->Register("cmn-window", &cmn_window,
                   "Window in frames for running average CMN computation");
    opts->Register("min-cmn-window", &min_window,
                   "Minimum CMN window used at start of decoding (adds "
                   "latency only at start). Only applicable if center == "
                   "false, ignored if center==true");
    opts->Register("max-warnings", &max_warnings,
                   "Maximum warnings to report per utterance. 0 to disable, "
                   "-1 to show all.");
    opts->Register("norm-vars", &normalize_variance,
                   "If true, normalize variance to one.");
    opts->Register("center", &center,
                   "If true, use a window centered on the current frame (to "
                   "the extent possible, modulo end effects). If false, "
                   "window is to the left.");
  }
  // Refuses cmn_window <= 0, and with center a min_window outside
  // (0, cmn_window].
  void Check() const;
};

// Sliding-window mean (and variance) normalization of every frame, in
// double precision.  input and output have the same size and at least one
// row; output may be the input itself.
void SlidingWindowCmn(const SlidingWindowCmnOptions &opts,
                      const MatrixBase<BaseFloat> &input,
                      MatrixBase<BaseFloat> *output);

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_FUNCTIONS_H_
