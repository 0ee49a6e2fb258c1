// Offline feature extraction over a whole waveform, for any frame-by-frame
// feature computer (MfccComputer, PlpComputer, FbankComputer,
// SpectrogramComputer).
//
// A computer class F provides:
//   typedef ... Options;                  // holds a FrameExtractionOptions
//   explicit F(const Options &opts);      // copies the options
//   F(const F &other);
//   const FrameExtractionOptions &GetFrameOptions() const;
//   int32 Dim() const;                    // feature dimension
//   bool NeedRawLogEnergy() const;        // whether Compute reads the
//                                         // pre-window log energy
//   void Compute(BaseFloat signal_raw_log_energy, BaseFloat vtln_warp,
//                VectorBase<BaseFloat> *signal_frame,   // workspace
//                VectorBase<BaseFloat> *feature);
#ifndef KALDI_FEAT_FEATURE_COMMON_H_
#define KALDI_FEAT_FEATURE_COMMON_H_

#include "feat/feature-window.h"

namespace kaldi {

template <class F>
class OfflineFeatureTpl {
 public:
  typedef typename F::Options Options;

  explicit OfflineFeatureTpl(const Options &opts)
      : computer_(opts),
        feature_window_function_(computer_.GetFrameOptions()) {}
  OfflineFeatureTpl(const OfflineFeatureTpl<F> &other)
      : computer_(other.computer_),
        feature_window_function_(other.feature_window_function_) {}

  // Features of `wave`, which must be sampled at the options' samp_freq:
  // one row per frame (NumFrames with flushing), Dim() columns; a wave too
  // short for one frame gives a 0 x 0 matrix.
  void Compute(const VectorBase<BaseFloat> &wave, BaseFloat vtln_warp,
               Matrix<BaseFloat> *output);

  // As above, on a temporary copy of this object.
  void Compute(const VectorBase<BaseFloat> &wave, BaseFloat vtln_warp,
               Matrix<BaseFloat> *output) const;

  // Features of a wave sampled at sample_freq: resampled to the options'
  // samp_freq first when they differ, if allow_downsample (or
  // allow_upsample) permits it, and refused otherwise.
  void ComputeFeatures(const VectorBase<BaseFloat> &wave, BaseFloat sample_freq,
                       BaseFloat vtln_warp, Matrix<BaseFloat> *output);

  int32 Dim() const { return computer_.Dim(); }

 private:
  OfflineFeatureTpl<F> &operator=(const OfflineFeatureTpl<F> &other);

  F computer_;
  FeatureWindowFunction feature_window_function_;
};

}  // namespace kaldi

#include "feat/feature-common-inl.h"

#endif  // KALDI_FEAT_FEATURE_COMMON_H_
