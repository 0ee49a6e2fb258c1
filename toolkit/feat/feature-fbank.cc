/*
 * Turns a windowed frame into mel filter-bank energies, with the frame's log energy as an optional
 * extra element. Compute overwrites the frame step by step, from samples to packed FFT to power or
 * magnitude spectrum, and then sums that into mel bins. The filter banks depend on the warp
 * factor; they are built on first use and kept in a map that the computer owns.
 */
#include "feat/feature-fbank.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kaldi {

FbankComputer::FbankComputer(const FbankOptions &opts)
    : opts_(opts),
      log_energy_floor_(0.0),
      fft_(opts.frame_opts.PaddedWindowSize()) {
  // Log is taken only of a positive floor; otherwise the field keeps 0.0 and Compute leaves the
  // energy unfloored.
  if (opts.energy_floor > 0.0) log_energy_floor_ = Log(opts.energy_floor);
  GetMelBanks(1.0);
}

FbankComputer::FbankComputer(const FbankComputer &other)
    : opts_(other.opts_),
      log_energy_floor_(other.log_energy_floor_),
      fft_(other.fft_) {
  for (const auto &entry : other.mel_banks_)
    mel_banks_[entry.first].reset(new MelBanks(*entry.second));
}

FbankComputer::~FbankComputer() {}

const MelBanks *FbankComputer::GetMelBanks(BaseFloat vtln_warp) {
  auto iter = mel_banks_.find(vtln_warp);
  if (iter != mel_banks_.end()) return iter->second.get();
  std::unique_ptr<MelBanks> banks(
      new MelBanks(opts_.mel_opts, opts_.frame_opts, vtln_warp));
  // The address is read before the move, which leaves banks null. The map owns the object, so the
  // pointer stays valid while the computer lives.
  const MelBanks *ans = banks.get();
  mel_banks_[vtln_warp] = std::move(banks);
  return ans;
}

void FbankComputer::Compute(BaseFloat signal_raw_log_energy,
                            BaseFloat vtln_warp,
                            VectorBase<BaseFloat> *signal_frame,
                            VectorBase<BaseFloat> *feature) {
  if (signal_frame->Dim() != opts_.frame_opts.PaddedWindowSize() ||
      feature->Dim() != Dim())
    KALDI_ERR << "FbankComputer::Compute: frame has " << signal_frame->Dim()
              << " elements (expected " << opts_.frame_opts.PaddedWindowSize()
              << "), feature " << feature->Dim() << " (expected " << Dim()
              << ")";
  const MelBanks &mel_banks = *GetMelBanks(vtln_warp);
  BaseFloat *frame = signal_frame->Data();
  int32 n = signal_frame->Dim();

  // This energy has to be summed here, because the FFT below overwrites the samples. The epsilon
  // keeps an all-zero frame from giving the log of zero.
  if (opts_.use_energy && !opts_.raw_energy)
    signal_raw_log_energy =
        Log(std::max<BaseFloat>(VecVec(*signal_frame, *signal_frame),
                                std::numeric_limits<float>::epsilon()));

  fft_.Compute(frame, true);
  ComputePowerSpectrum(signal_frame);
  int32 num_power = n / 2 + 1;
  SubVector<BaseFloat> power_spectrum(*signal_frame, 0, num_power);
  if (!opts_.use_power)
    for (int32 i = 0; i < num_power; i++) frame[i] = std::sqrt(frame[i]);

  int32 num_bins = opts_.mel_opts.num_bins;
  // With 23 bins and energy, the energy is element 0 and the bins are 1 to 23; with htk_compat the
  // bins are 0 to 22 and the energy is 23.
  int32 mel_offset = (opts_.use_energy && !opts_.htk_compat) ? 1 : 0;
  SubVector<BaseFloat> mel_energies(*feature, mel_offset, num_bins);
  mel_banks.Compute(power_spectrum, &mel_energies);
  if (opts_.use_log_fbank) {
    BaseFloat *mel = mel_energies.Data();
    const BaseFloat floor = std::numeric_limits<float>::epsilon();
    for (int32 b = 0; b < num_bins; b++) mel[b] = Log(std::max(mel[b], floor));
  }
  if (opts_.use_energy) {
    if (opts_.energy_floor > 0.0 && signal_raw_log_energy < log_energy_floor_)
      signal_raw_log_energy = log_energy_floor_;
    int32 energy_index = opts_.htk_compat ? num_bins : 0;
    (*feature)(energy_index) = signal_raw_log_energy;
  }
}

}  // namespace kaldi
