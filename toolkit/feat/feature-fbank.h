// Log mel filter-bank energies, frame by frame.
#ifndef KALDI_FEAT_FEATURE_FBANK_H_
#define KALDI_FEAT_FEATURE_FBANK_H_

#include <map>
#include <memory>

#include "feat/feature-common.h"
#include "feat/feature-fft.h"
#include "feat/feature-functions.h"
#include "feat/feature-window.h"
#include "feat/mel-computations.h"

namespace kaldi {

struct FbankOptions {
  FrameExtractionOptions frame_opts;
  MelBanksOptions mel_opts;  // 23 bins by default
  bool use_energy;           // Add the log energy as an extra column.
  BaseFloat energy_floor;    // Absolute floor on the energy (0: none).
  bool raw_energy;           // Energy before pre-emphasis and windowing.
  bool htk_compat;           // Energy column last instead of first.
  bool use_log_fbank;        // Log of the bin energies, else linear.
  bool use_power;            // Power spectrum, else magnitude.

  FbankOptions()
      : mel_opts(23),
        use_energy(false),
        energy_floor(0.0),
        raw_energy(true),
        htk_compat(false),
        use_log_fbank(true),
        use_power(true) {}

  void Register(OptionsItf *opts) {
    frame_opts.Register(opts);
    mel_opts.Register(opts);
    opts->Register("use-energy", &use_energy,
                   "Add an extra dimension with energy to the FBANK output.");
    opts->Register("energy-floor", &energy_floor,
                   "Floor on energy (absolute, not relative) in FBANK "
                   "computation; needed only with --use-energy=true and "
                   "--dither=0.0 (e.g. 0.1 or 1.0)");
    opts->Register("raw-energy", &raw_energy,
                   "If true, compute energy before preemphasis and windowing");
    opts->Register("htk-compat", &htk_compat,
                   "If true, put energy last (not by itself enough for "
                   "features equal to HTK's)");
    opts->Register("use-log-fbank", &use_log_fbank,
                   "If true, produce log-filterbank, else produce linear.");
    opts->Register("use-power", &use_power,
                   "If true, use power, else use magnitude.");
  }
};

class FbankComputer {
 public:
  typedef FbankOptions Options;
  explicit FbankComputer(const FbankOptions &opts);
  FbankComputer(const FbankComputer &other);
  ~FbankComputer();

  int32 Dim() const {
    return opts_.mel_opts.num_bins + (opts_.use_energy ? 1 : 0);
  }
  bool NeedRawLogEnergy() const { return opts_.use_energy && opts_.raw_energy; }
  const FrameExtractionOptions &GetFrameOptions() const {
    return opts_.frame_opts;
  }

  // One frame, as MfccComputer::Compute.
  void Compute(BaseFloat signal_raw_log_energy, BaseFloat vtln_warp,
               VectorBase<BaseFloat> *signal_frame,
               VectorBase<BaseFloat> *feature);

 private:
  FbankComputer &operator=(const FbankComputer &other);
  const MelBanks *GetMelBanks(BaseFloat vtln_warp);

  FbankOptions opts_;
  BaseFloat log_energy_floor_;
  std::map<BaseFloat, std::unique_ptr<MelBanks> > mel_banks_;
  FrameFft fft_;  // the padded frame length
};

typedef OfflineFeatureTpl<FbankComputer> Fbank;

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_FBANK_H_
