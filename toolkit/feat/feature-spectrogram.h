// Log power spectra (or the raw FFT), frame by frame.
#ifndef KALDI_FEAT_FEATURE_SPECTROGRAM_H_
#define KALDI_FEAT_FEATURE_SPECTROGRAM_H_

#include <memory>

#include "feat/feature-common.h"
#include "feat/feature-fft.h"
#include "feat/feature-functions.h"
#include "feat/feature-window.h"

namespace kaldi {

struct SpectrogramOptions {
  FrameExtractionOptions frame_opts;
  BaseFloat energy_floor;  // Absolute floor on the energy column (0: none).
  bool raw_energy;         // Energy before pre-emphasis and windowing.
  bool return_raw_fft;     // Output the packed FFT itself (padded length
                           // columns) instead of log energies.

  SpectrogramOptions()
      : energy_floor(0.0), raw_energy(true), return_raw_fft(false) {}

  void Register(OptionsItf *opts) {
    frame_opts.Register(opts);
    opts->Register("energy-floor", &energy_floor,
                   "Floor on energy (absolute, not relative) in Spectrogram "
                   "computation; it applies to the zeroth column, the total "
                   "signal energy (each spectral element is floored at "
                   "float epsilon)");
    opts->Register("raw-energy", &raw_energy,
                   "If true, compute energy before preemphasis and windowing");
    opts->Register("return-raw-fft", &return_raw_fft,
                   "If true, return raw FFT complex numbers instead of log "
                   "magnitudes");
  }
};

class SpectrogramComputer {
 public:
  typedef SpectrogramOptions Options;
  explicit SpectrogramComputer(const SpectrogramOptions &opts);
  SpectrogramComputer(const SpectrogramComputer &other);
  ~SpectrogramComputer();

  const FrameExtractionOptions &GetFrameOptions() const {
    return opts_.frame_opts;
  }
  // PaddedWindowSize() / 2 + 1, or PaddedWindowSize() for the raw FFT.
  int32 Dim() const {
    return opts_.return_raw_fft ? opts_.frame_opts.PaddedWindowSize()
                                : opts_.frame_opts.PaddedWindowSize() / 2 + 1;
  }
  bool NeedRawLogEnergy() const { return opts_.raw_energy; }

  // One frame; column 0 is the log energy of the frame.  vtln_warp is
  // ignored.
  void Compute(BaseFloat signal_raw_log_energy, BaseFloat vtln_warp,
               VectorBase<BaseFloat> *signal_frame,
               VectorBase<BaseFloat> *feature);

 private:
  SpectrogramComputer &operator=(const SpectrogramComputer &other);

  SpectrogramOptions opts_;
  BaseFloat log_energy_floor_;
  FrameFft fft_;  // the padded frame length
};

typedef OfflineFeatureTpl<SpectrogramComputer> Spectrogram;

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_SPECTROGRAM_H_
