// Mel-frequency cepstral coefficients, frame by frame.
#ifndef KALDI_FEAT_FEATURE_MFCC_H_
#define KALDI_FEAT_FEATURE_MFCC_H_

#include <map>
#include <memory>

#include "feat/feature-common.h"
#include "feat/feature-fft.h"
#include "feat/feature-functions.h"
#include "feat/feature-window.h"
#include "feat/mel-computations.h"

namespace kaldi {

struct MfccOptions {
  FrameExtractionOptions frame_opts;
  MelBanksOptions mel_opts;   // 23 bins by default
  int32 num_ceps;             // Cepstra kept, C0 included.
  bool use_energy;            // Log energy in place of C0.
  BaseFloat energy_floor;     // Absolute floor on the energy (0: none).
  bool raw_energy;            // Energy before pre-emphasis and windowing.
  BaseFloat cepstral_lifter;  // Lifter constant Q; 0 means no liftering.
  bool htk_compat;            // Energy or C0 last, C0 scaled by sqrt(2).

  MfccOptions()
      : mel_opts(23),
        num_ceps(13),
        use_energy(true),
        energy_floor(0.0),
        raw_energy(true),
        cepstral_lifter(22.0),
        htk_compat(false) {}

  void Register(OptionsItf *opts) {
    frame_opts.Register(opts);
    mel_opts.Register(opts);
    opts->Register("num-ceps", &num_ceps,
                   "Number of cepstra in MFCC computation (including C0)");
    opts->Register("use-energy", &use_energy,
                   "Use energy (not C0) in MFCC computation");
    opts->Register("energy-floor", &energy_floor,
                   "Floor on energy (absolute, not relative) in MFCC "
                   "computation; needed only with --use-energy=true and "
                   "--dither=0.0 (e.g. 0.1 or 1.0)");
    opts->Register("raw-energy", &raw_energy,
                   "If true, compute energy before preemphasis and windowing");
    opts->Register("cepstral-lifter", &cepstral_lifter,
                   "Constant that controls scaling of MFCCs");
    opts->Register("htk-compat", &htk_compat,
                   "If true, put energy or C0 last and use a factor of "
                   "sqrt(2) on C0 (not by itself enough for features equal "
                   "to HTK's)");
  }
};

class MfccComputer {
 public:
  typedef MfccOptions Options;
  // Refuses num_ceps > num_bins and bad mel-bank options.
  explicit MfccComputer(const MfccOptions &opts);
  MfccComputer(const MfccComputer &other);
  ~MfccComputer();

  const FrameExtractionOptions &GetFrameOptions() const {
    return opts_.frame_opts;
  }
  int32 Dim() const { return opts_.num_ceps; }
  bool NeedRawLogEnergy() const { return opts_.use_energy && opts_.raw_energy; }

  // One frame: signal_frame (PaddedWindowSize() elements, used as
  // workspace) to feature (Dim() elements).  The mel banks of each warp
  // factor are built on first use and kept.
  void Compute(BaseFloat signal_raw_log_energy, BaseFloat vtln_warp,
               VectorBase<BaseFloat> *signal_frame,
               VectorBase<BaseFloat> *feature);

 private:
  MfccComputer &operator=(const MfccComputer &in);
  const MelBanks *GetMelBanks(BaseFloat vtln_warp);

  MfccOptions opts_;
  Vector<BaseFloat> lifter_coeffs_;
  Matrix<BaseFloat> dct_matrix_;  // num_ceps x num_bins
  BaseFloat log_energy_floor_;
  std::map<BaseFloat, std::unique_ptr<MelBanks> > mel_banks_;  // by warp
  FrameFft fft_;                    // the padded frame length
  Vector<BaseFloat> mel_energies_;  // per-frame workspace
};

typedef OfflineFeatureTpl<MfccComputer> Mfcc;

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_MFCC_H_
