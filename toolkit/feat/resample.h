// Band-limited resampling of signals with a Hanning-windowed sinc filter:
// at arbitrary time points (ArbitraryResample) or at a new, rationally
// related sampling rate (LinearResample, which can also work piece by
// piece on a stream).
#ifndef KALDI_FEAT_RESAMPLE_H_
#define KALDI_FEAT_RESAMPLE_H_

#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Evaluates a signal (zero outside its samples) at given times.  Each output
// sample is the sum over input samples n of x_n h(t - n / S) / S, with h the
// sinc filter of cutoff filter_cutoff_hz times a raised-cosine window
// reaching out to its num_zeros'th zero on each side.
class ArbitraryResample {
 public:
  // Needs num_samples_in > 0, samp_rate_hz > 0, 0 < filter_cutoff_hz <=
  // samp_rate_hz / 2 and num_zeros > 0; times are in seconds.
  ArbitraryResample(int32 num_samples_in, BaseFloat samp_rate_hz,
                    BaseFloat filter_cutoff_hz,
                    const Vector<BaseFloat> &sample_points_secs,
                    int32 num_zeros);

  int32 NumSamplesIn() const { return num_samples_in_; }
  int32 NumSamplesOut() const { return weights_.size(); }

  // Each row of input (NumSamplesIn() columns) resampled into the same row
  // of output (NumSamplesOut() columns).
  void Resample(const MatrixBase<BaseFloat> &input,
                MatrixBase<BaseFloat> *output) const;
  // One signal.
  void Resample(const VectorBase<BaseFloat> &input,
                VectorBase<BaseFloat> *output) const;

 private:
  void SetIndexes(const Vector<BaseFloat> &sample_points);
  void SetWeights(const Vector<BaseFloat> &sample_points);
  BaseFloat FilterFunc(BaseFloat t) const;

  int32 num_samples_in_;
  BaseFloat samp_rate_in_;
  BaseFloat filter_cutoff_;
  int32 num_zeros_;
  std::vector<int32> first_index_;  // first input sample of each output
  std::vector<Vector<BaseFloat> > weights_;
};

// Resampling between two integer sampling rates.  The weights repeat with
// the period of the rates' greatest common divisor, so they are computed
// once for one period.
class LinearResample {
 public:
  // Needs positive rates, 0 < filter_cutoff_hz <= half of each rate and
  // num_zeros > 0.
  LinearResample(int32 samp_rate_in_hz, int32 samp_rate_out_hz,
                 BaseFloat filter_cutoff_hz, int32 num_zeros);

  // Resamples the next piece of a signal.  With flush false, the samples
  // whose filter reaches beyond the input so far are held back until the
  // next call; with flush true the signal ends here (zeros beyond it) and
  // the object is reset for a new signal.  Empty input is allowed.
  void Resample(const VectorBase<BaseFloat> &input, bool flush,
                Vector<BaseFloat> *output);

  // Forgets a partly processed signal.
  void Reset();

  int32 GetInputSamplingRate() { return samp_rate_in_; }
  int32 GetOutputSamplingRate() { return samp_rate_out_; }

 private:
  // Output samples available from input_num_samp input samples: those at
  // times in [0, input_num_samp / rate_in), less the filter's half width
  // when not flushing.
  int64 GetNumOutputSamples(int64 input_num_samp, bool flush) const;
  // First input sample weighted for output sample samp_out, and the index
  // of its weights within one period.
  inline void GetIndexes(int64 samp_out, int64 *first_samp_in,
                         int32 *samp_out_wrapped) const;
  void SetRemainder(const VectorBase<BaseFloat> &input);
  void SetIndexesAndWeights();
  BaseFloat FilterFunc(BaseFloat t) const;

  int32 samp_rate_in_;
  int32 samp_rate_out_;
  BaseFloat filter_cutoff_;
  int32 num_zeros_;
  int32 input_samples_in_unit_;     // input samples per period
  int32 output_samples_in_unit_;    // output samples per period
  std::vector<int32> first_index_;  // per output sample of the first period
  std::vector<Vector<BaseFloat> > weights_;
  int64 input_sample_offset_;          // input samples received so far
  int64 output_sample_offset_;         // output samples produced so far
  Vector<BaseFloat> input_remainder_;  // tail of the input so far
};

// Raises KaldiFatalError "<caller>: sampling rates must be in [1, 2147483647]
// Hz; ..." unless both rates convert to a positive int32, as the resamplers
// need (NaN and infinities are refused too).
void CheckSamplingRates(const char *caller, BaseFloat orig_freq,
                        BaseFloat new_freq);

// Resamples a whole wave from orig_freq to new_freq (integer-valued rates),
// with a cutoff of 0.99 times half the lower rate and 6 zeros.
void ResampleWaveform(BaseFloat orig_freq, const VectorBase<BaseFloat> &wave,
                      BaseFloat new_freq, Vector<BaseFloat> *new_wave);

// The former name of ResampleWaveform.
inline void DownsampleWaveForm(BaseFloat orig_freq,
                               const VectorBase<BaseFloat> &wave,
                               BaseFloat new_freq,
                               Vector<BaseFloat> *new_wave) {
  ResampleWaveform(orig_freq, wave, new_freq, new_wave);
}

}  // namespace kaldi

#endif  // KALDI_FEAT_RESAMPLE_H_
