// Template bodies of feat/feature-common.h; include that header instead.
#ifndef KALDI_FEAT_FEATURE_COMMON_INL_H_
#define KALDI_FEAT_FEATURE_COMMON_INL_H_

#include "feat/resample.h"

namespace kaldi {

// The rates are compared exactly, and a wave already at samp_freq goes to Compute without a copy.
// Otherwise the direction decides which option must permit the change: with samp_freq 16000, an
// 8000 Hz wave needs allow_upsample and a 44100 Hz wave needs allow_downsample.
template <class F>
void OfflineFeatureTpl<F>::ComputeFeatures(const VectorBase<BaseFloat> &wave,
                                           BaseFloat sample_freq,
                                           BaseFloat vtln_warp,
                                           Matrix<BaseFloat> *output) {
  KALDI_ASSERT(output != NULL);
  const FrameExtractionOptions &frame_opts = computer_.GetFrameOptions();
  BaseFloat new_sample_freq = frame_opts.samp_freq;
  if (sample_freq == new_sample_freq) {
    Compute(wave, vtln_warp, output);
    return;
  }
  if (new_sample_freq < sample_freq && !frame_opts.allow_downsample)
    KALDI_ERR << "Waveform and config sample Frequency mismatch: "
              << sample_freq << " .vs " << new_sample_freq
              << " (use --allow-downsample=true to allow "
              << " downsampling the waveform).";
  if (new_sample_freq > sample_freq && !frame_opts.allow_upsample)
    KALDI_ERR << "Waveform and config sample Frequency mismatch: "
              << sample_freq << " .vs " << new_sample_freq
              << " (use --allow-upsample=true option to allow "
              << " upsampling the waveform).";
  Vector<BaseFloat> resampled;
  ResampleWaveform(sample_freq, wave, new_sample_freq, &resampled);
  Compute(resampled, vtln_warp, output);
}

template <class F>
void OfflineFeatureTpl<F>::Compute(const VectorBase<BaseFloat> &wave,
                                   BaseFloat vtln_warp,
                                   Matrix<BaseFloat> *output) {
  KALDI_ASSERT(output != NULL);
  const FrameExtractionOptions &frame_opts = computer_.GetFrameOptions();
  int32 rows_out = NumFrames(wave.Dim(), frame_opts),
        cols_out = computer_.Dim();
  if (rows_out == 0) {
    output->Resize(0, 0);
    return;
  }
  // kUndefined leaves the elements unset, so computer_.Compute must fill the whole row it is
  // given.
  output->Resize(rows_out, cols_out, kUndefined);
  Vector<BaseFloat> window;  // one padded frame, reused
  bool use_raw_log_energy = computer_.NeedRawLogEnergy();
  for (int32 r = 0; r < rows_out; r++) {
    // Stays 0.0 when the computer does not ask for the raw energy; such a computer must not rely
    // on the value it receives.
    BaseFloat raw_log_energy = 0.0;
    ExtractWindow(0, wave, r, frame_opts, feature_window_function_, &window,
                  use_raw_log_energy ? &raw_log_energy : NULL);
    SubVector<BaseFloat> output_row(*output, r);
    // The computer may overwrite window, as FbankComputer does with its in-place FFT, so each pass
    // extracts its frame from the wave again.
    computer_.Compute(raw_log_energy, vtln_warp, &window, &output_row);
  }
}

template <class F>
void OfflineFeatureTpl<F>::Compute(const VectorBase<BaseFloat> &wave,
                                   BaseFloat vtln_warp,
                                   Matrix<BaseFloat> *output) const {
  // computer_.Compute need not be const, so the work is done on a copy. As temp is not const, the
  // call picks the other overload instead of recursing; mel banks cached during it are lost with
  // temp.
  OfflineFeatureTpl<F> temp(*this);
  temp.Compute(wave, vtln_warp, output);
}

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_COMMON_INL_H_
