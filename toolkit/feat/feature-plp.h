// Perceptual linear prediction cepstra, frame by frame.
#ifndef KALDI_FEAT_FEATURE_PLP_H_
#define KALDI_FEAT_FEATURE_PLP_H_

#include <map>
#include <memory>

#include "feat/feature-common.h"
#include "feat/feature-fft.h"
#include "feat/feature-functions.h"
#include "feat/feature-window.h"
#include "feat/mel-computations.h"

namespace kaldi {

struct PlpOptions {
  FrameExtractionOptions frame_opts;
  MelBanksOptions mel_opts;   // 23 bins by default
  int32 lpc_order;            // Order of the all-pole model.
  int32 num_ceps;             // Cepstra kept, C0 included (<= lpc_order+1).
  bool use_energy;            // Log energy in place of C0.
  BaseFloat energy_floor;     // Absolute floor on the energy (0: none).
  bool raw_energy;            // Energy before pre-emphasis and windowing.
  BaseFloat compress_factor;  // Power applied to the bin energies.
  int32 cepstral_lifter;      // Lifter constant Q; 0 means no liftering.
  BaseFloat cepstral_scale;   // Scale on all cepstra.
  bool htk_compat;            // Energy or C0 last.

  PlpOptions()
      : mel_opts(23),
        lpc_order(12),
        num_ceps(13),
        use_energy(true),
        energy_floor(0.0),
        raw_energy(true),
        compress_factor(0.33333),
        cepstral_lifter(22),
        cepstral_scale(1.0),
        htk_compat(false) {}

  void Register(OptionsItf *opts) {
    frame_opts.Register(opts);
    mel_opts.Register(opts);
    opts->Register("lpc-order", &lpc_order,
                   "Order of LPC analysis in PLP computation");
    opts->Register("num-ceps", &num_ceps,
                   "Number of cepstra in PLP computation (including C0)");
    opts->Register("use-energy", &use_energy,
                   "Use energy (not C0) for zeroth PLP feature");
    opts->Register("energy-floor", &energy_floor,
                   "Floor on energy (absolute, not relative) in PLP "
                   "computation; needed only with --use-energy=true and "
                   "--dither=0.0 (e.g. 0.1 or 1.0)");
    opts->Register("raw-energy", &raw_energy,
                   "If true, compute energy before preemphasis and windowing");
    opts->Register("compress-factor", &compress_factor,
                   "Compression factor in PLP computation");
    opts->Register("cepstral-lifter", &cepstral_lifter,
                   "Constant that controls scaling of PLPs");
    opts->Register("cepstral-scale", &cepstral_scale,
                   "Scaling constant in PLP computation");
    opts->Register("htk-compat", &htk_compat,
                   "If true, put energy or C0 last (not by itself enough "
                   "for features equal to HTK's)");
  }
};

class PlpComputer {
 public:
  typedef PlpOptions Options;
  // Refuses num_ceps outside [1, lpc_order + 1], lpc_order < 1 and bad
  // mel-bank options.
  explicit PlpComputer(const PlpOptions &opts);
  PlpComputer(const PlpComputer &other);
  ~PlpComputer();

  const FrameExtractionOptions &GetFrameOptions() const {
    return opts_.frame_opts;
  }
  int32 Dim() const { return opts_.num_ceps; }
  bool NeedRawLogEnergy() const { return opts_.use_energy && opts_.raw_energy; }

  // One frame, as MfccComputer::Compute.
  void Compute(BaseFloat signal_raw_log_energy, BaseFloat vtln_warp,
               VectorBase<BaseFloat> *signal_frame,
               VectorBase<BaseFloat> *feature);

 private:
  PlpComputer &operator=(const PlpComputer &other);
  const MelBanks *GetMelBanks(BaseFloat vtln_warp);
  const Vector<BaseFloat> *GetEqualLoudness(BaseFloat vtln_warp);

  PlpOptions opts_;
  Vector<BaseFloat> lifter_coeffs_;
  Matrix<BaseFloat> idft_bases_;  // (lpc_order + 1) x (num_bins + 2)
  BaseFloat log_energy_floor_;
  std::map<BaseFloat, std::unique_ptr<MelBanks> > mel_banks_;
  std::map<BaseFloat, std::unique_ptr<Vector<BaseFloat> > > equal_loudness_;
  FrameFft fft_;                               // the padded frame length
  Vector<BaseFloat> mel_energies_duplicated_;  // num_bins + 2
  Vector<BaseFloat> autocorr_coeffs_;          // lpc_order + 1
  Vector<BaseFloat> lpc_coeffs_;               // lpc_order
  Vector<BaseFloat> raw_cepstrum_;             // lpc_order
};

typedef OfflineFeatureTpl<PlpComputer> Plp;

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_PLP_H_
