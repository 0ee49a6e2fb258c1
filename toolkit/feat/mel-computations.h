// The triangular mel filter bank (with piecewise-linear VTLN warping of its
// edges), cepstral liftering, and the LPC helpers of PLP analysis.
#ifndef KALDI_FEAT_MEL_COMPUTATIONS_H_
#define KALDI_FEAT_MEL_COMPUTATIONS_H_

#include <cmath>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

struct FrameExtractionOptions;  // feat/feature-window.h

// Layout of the mel filter bank.
struct MelBanksOptions {
  int32 num_bins;       // Number of triangular bins (at least 3).
  BaseFloat low_freq;   // Lower edge of the bank, in Hz.
  BaseFloat high_freq;  // Upper edge in Hz; <= 0 means Nyquist plus this.
  BaseFloat vtln_low;   // Lower inflection point of the VTLN warp, in Hz.
  BaseFloat vtln_high;  // Upper inflection point; < 0 means Nyquist plus
                        // this.
  bool debug_mel;       // Log the bins when they are built.
  bool htk_mode;        // Floor bin energies at 1 and zero the first weight
                        // of bin 0, as HTK does (not on the command line).

  explicit MelBanksOptions(int num_bins = 25)
      : num_bins(num_bins),
        low_freq(20),
        high_freq(0),
        vtln_low(100),
        vtln_high(-500),
        debug_mel(false),
        htk_mode(false) {}

  void Register(OptionsItf *opts) {
    opts->Register("num-mel-bins", &num_bins,
                   "Number of triangular mel-frequency bins");
    opts->Register("low-freq", &low_freq,
                   "Low cutoff frequency of the mel bins");
    opts->Register("high-freq", &high_freq,
                   "High cutoff frequency of the mel bins (if <= 0, an "
                   "offset from the Nyquist frequency)");
    opts->Register("vtln-low", &vtln_low,
                   "Low inflection point of the piecewise-linear VTLN "
                   "warping function");
    opts->Register("vtln-high", &vtln_high,
                   "High inflection point of the piecewise-linear VTLN "
                   "warping function (if negative, an offset from the "
                   "Nyquist frequency)");
    opts->Register("debug-mel", &debug_mel,
                   "Print the mel bins when they are computed");
  }
};

class MelBanks {
 public:
  static inline BaseFloat InverseMelScale(BaseFloat mel_freq) {
    return 700.0f * (expf(mel_freq / 1127.0f) - 1.0f);
  }
  static inline BaseFloat MelScale(BaseFloat freq) {
    return 1127.0f * logf(1.0f + freq / 700.0f);
  }

  // The VTLN warp: a continuous piecewise-linear map of [low_freq,
  // high_freq] onto itself that scales by 1 / vtln_warp_factor between two
  // inflection points derived from the cutoffs; frequencies outside
  // [low_freq, high_freq] are returned unchanged.
  static BaseFloat VtlnWarpFreq(BaseFloat vtln_low_cutoff,
                                BaseFloat vtln_high_cutoff, BaseFloat low_freq,
                                BaseFloat high_freq, BaseFloat vtln_warp_factor,
                                BaseFloat freq);

  // VtlnWarpFreq applied to a frequency given on the mel scale.
  static BaseFloat VtlnWarpMelFreq(BaseFloat vtln_low_cutoff,
                                   BaseFloat vtln_high_cutoff,
                                   BaseFloat low_freq, BaseFloat high_freq,
                                   BaseFloat vtln_warp_factor,
                                   BaseFloat mel_freq);

  // Builds the bins for frames of frame_opts.PaddedWindowSize() samples;
  // refuses fewer than 3 bins, frequency limits outside (0, Nyquist], bad
  // VTLN cutoffs (when warping) and bins that cover no FFT bin.
  MelBanks(const MelBanksOptions &opts,
           const FrameExtractionOptions &frame_opts,
           BaseFloat vtln_warp_factor);
  MelBanks(const MelBanks &other);

  // mel_energies_out(i) = sum over the bin's FFT indices of weight times
  // power.  fft_energies has PaddedWindowSize() / 2 + 1 elements (at least
  // enough to cover the last bin).
  void Compute(const VectorBase<BaseFloat> &fft_energies,
               VectorBase<BaseFloat> *mel_energies_out) const;

  int32 NumBins() const { return bins_.size(); }

  // Centre frequency of each bin in Hz.
  const Vector<BaseFloat> &GetCenterFreqs() const { return center_freqs_; }

  // For each bin: the first FFT index it covers and its weights from there.
  const std::vector<std::pair<int32, Vector<BaseFloat> > > &GetBins() const {
    return bins_;
  }

 private:
  MelBanks &operator=(const MelBanks &other);

  Vector<BaseFloat> center_freqs_;
  std::vector<std::pair<int32, Vector<BaseFloat> > > bins_;
  bool debug_;
  bool htk_mode_;
};

// coeffs(i) = 1 + Q/2 sin(pi i / Q), the cepstral lifter (index 0 is C0).
void ComputeLifterCoeffs(BaseFloat Q, VectorBase<BaseFloat> *coeffs);

// Durbin's recursion from the n + 1 autocorrelations pAC to the n
// prediction coefficients pLP (pTmp is n elements of workspace); returns
// the energy of the prediction residual.
BaseFloat Durbin(int n, const BaseFloat *pAC, BaseFloat *pLP, BaseFloat *pTmp);

// LPC coefficients (lpc_out must have autocorr_in.Dim() - 1 elements) from
// the autocorrelations; returns the log of the residual energy.
BaseFloat ComputeLpc(const VectorBase<BaseFloat> &autocorr_in,
                     Vector<BaseFloat> *lpc_out);

// The n cepstral coefficients of the all-pole model with coefficients pLPC.
void Lpc2Cepstrum(int n, const BaseFloat *pLPC, BaseFloat *pCepst);

// The equal-loudness weight of each mel bin, from its centre frequency.
void GetEqualLoudnessVector(const MelBanks &mel_banks, Vector<BaseFloat> *ans);

}  // namespace kaldi

#endif  // KALDI_FEAT_MEL_COMPUTATIONS_H_
