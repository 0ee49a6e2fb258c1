/*
 * Turns one frame of samples into perceptual linear prediction cepstra. Mel energies are weighted
 * for equal loudness, compressed by a power and padded at both edges; an inverse DFT makes them
 * autocorrelations, from which come linear prediction coefficients and then cepstra. Each stage
 * writes a member workspace that the next one reads, so the order in Compute is fixed and one
 * object handles one frame at a time. Mel banks and loudness weights are cached by warp factor.
 */
#include "feat/feature-plp.h"

#include <algorithm>
#include <limits>

namespace kaldi {

namespace {

// The recursion yields lpc_order cepstra and the residual energy supplies C0, hence the limit of
// lpc_order + 1: order 12 allows at most 13.
void CheckPlpOptions(const PlpOptions &opts) {
  if (opts.lpc_order < 1)
    KALDI_ERR << "PlpComputer: lpc-order must be at least 1; got "
              << opts.lpc_order;
  if (opts.num_ceps < 1 || opts.num_ceps > opts.lpc_order + 1)
    KALDI_ERR << "PlpComputer: num-ceps must be in [1, lpc-order + 1]; got "
              << opts.num_ceps << " with lpc-order " << opts.lpc_order;
  if (opts.mel_opts.num_bins < 3) KALDI_ERR << "Must have at least 3 mel bins";
}

}  // namespace

// The comma expression runs the check while opts_ is initialized. As opts_ is declared first, bad
// orders are refused before any workspace is sized from them.
PlpComputer::PlpComputer(const PlpOptions &opts)
    : opts_((CheckPlpOptions(opts), opts)),
      log_energy_floor_(0.0),
      fft_(opts_.frame_opts.PaddedWindowSize()),
      mel_energies_duplicated_(opts_.mel_opts.num_bins + 2, kUndefined),
      autocorr_coeffs_(opts_.lpc_order + 1, kUndefined),
      lpc_coeffs_(opts_.lpc_order, kUndefined),
      raw_cepstrum_(opts_.lpc_order, kUndefined) {
  if (opts.cepstral_lifter != 0.0) {
    lifter_coeffs_.Resize(opts.num_ceps);
    ComputeLifterCoeffs(opts.cepstral_lifter, &lifter_coeffs_);
  }
  // The two extra points hold the repeated edge bins. By default this gives 13 rows, for lags 0 to
  // 12, by 25 columns.
  InitIdftBases(opts_.lpc_order + 1, opts_.mel_opts.num_bins + 2, &idft_bases_);
  if (opts.energy_floor > 0.0) log_energy_floor_ = Log(opts.energy_floor);
  GetMelBanks(1.0);
}

// Both caches are cloned, so the copy shares no banks or weights with the source. The workspaces
// are only sized, as their contents do not outlive a frame.
PlpComputer::PlpComputer(const PlpComputer &other)
    : opts_(other.opts_),
      lifter_coeffs_(other.lifter_coeffs_),
      idft_bases_(other.idft_bases_),
      log_energy_floor_(other.log_energy_floor_),
      fft_(other.fft_),
      mel_energies_duplicated_(opts_.mel_opts.num_bins + 2, kUndefined),
      autocorr_coeffs_(opts_.lpc_order + 1, kUndefined),
      lpc_coeffs_(opts_.lpc_order, kUndefined),
      raw_cepstrum_(opts_.lpc_order, kUndefined) {
  for (const auto &entry : other.mel_banks_)
    mel_banks_[entry.first].reset(new MelBanks(*entry.second));
  for (const auto &entry : other.equal_loudness_)
    equal_loudness_[entry.first].reset(new Vector<BaseFloat>(*entry.second));
}

PlpComputer::~PlpComputer() {}

const MelBanks *PlpComputer::GetMelBanks(BaseFloat vtln_warp) {
  auto iter = mel_banks_.find(vtln_warp);
  if (iter != mel_banks_.end()) return iter->second.get();
  std::unique_ptr<MelBanks> banks(
      new MelBanks(opts_.mel_opts, opts_.frame_opts, vtln_warp));
  const MelBanks *ans = banks.get();
  mel_banks_[vtln_warp] = std::move(banks);
  return ans;
}

// The weights depend on the banks of the same warp factor, so those are fetched or built first.
// Adding a map entry does not move existing ones, so pointers handed out earlier stay valid.
const Vector<BaseFloat> *PlpComputer::GetEqualLoudness(BaseFloat vtln_warp) {
  const MelBanks *banks = GetMelBanks(vtln_warp);
  auto iter = equal_loudness_.find(vtln_warp);
  if (iter != equal_loudness_.end()) return iter->second.get();
  std::unique_ptr<Vector<BaseFloat> > ans(new Vector<BaseFloat>);
  GetEqualLoudnessVector(*banks, ans.get());
  const Vector<BaseFloat> *ptr = ans.get();
  equal_loudness_[vtln_warp] = std::move(ans);
  return ptr;
}

void PlpComputer::Compute(BaseFloat signal_raw_log_energy, BaseFloat vtln_warp,
                          VectorBase<BaseFloat> *signal_frame,
                          VectorBase<BaseFloat> *feature) {
  if (signal_frame->Dim() != opts_.frame_opts.PaddedWindowSize() ||
      feature->Dim() != Dim())
    KALDI_ERR << "PlpComputer::Compute: frame has " << signal_frame->Dim()
              << " elements (expected " << opts_.frame_opts.PaddedWindowSize()
              << "), feature " << feature->Dim() << " (expected " << Dim()
              << ")";
  const MelBanks &mel_banks = *GetMelBanks(vtln_warp);
  const Vector<BaseFloat> &equal_loudness = *GetEqualLoudness(vtln_warp);
  BaseFloat *frame = signal_frame->Data();
  int32 n = signal_frame->Dim();

  // Taken before the FFT destroys the samples. The floor is the smallest normal float, so silence
  // gives about -87.3, far below the MFCC value.
  if (opts_.use_energy && !opts_.raw_energy)
    signal_raw_log_energy =
        Log(std::max<BaseFloat>(VecVec(*signal_frame, *signal_frame),
                                std::numeric_limits<float>::min()));

  fft_.Compute(frame, true);
  ComputePowerSpectrum(signal_frame);
  SubVector<BaseFloat> power_spectrum(*signal_frame, 0, n / 2 + 1);

  int32 num_bins = opts_.mel_opts.num_bins;
  // A view into the padded vector that skips slot 0, so the steps below work in place. With 23
  // bins it covers slots 1 to 23, and slots 0 and 24 are filled afterwards with already compressed
  // values.
  SubVector<BaseFloat> mel_energies(mel_energies_duplicated_, 1, num_bins);
  mel_banks.Compute(power_spectrum, &mel_energies);
  mel_energies.MulElements(equal_loudness);
  mel_energies.ApplyPow(opts_.compress_factor);
  // The spectrum is extended by repeating its first and last values.
  mel_energies_duplicated_(0) = mel_energies_duplicated_(1);
  mel_energies_duplicated_(num_bins + 1) = mel_energies_duplicated_(num_bins);

  autocorr_coeffs_.SetZero();
  autocorr_coeffs_.AddMatVec(1.0, idft_bases_, kNoTrans,
                             mel_energies_duplicated_, 0.0);
  BaseFloat residual_log_energy = ComputeLpc(autocorr_coeffs_, &lpc_coeffs_);
  residual_log_energy = std::max<BaseFloat>(residual_log_energy,
                                            std::numeric_limits<float>::min());
  Lpc2Cepstrum(opts_.lpc_order, lpc_coeffs_.Data(), raw_cepstrum_.Data());

  BaseFloat *out = feature->Data();
  int32 num_ceps = opts_.num_ceps;
  // raw_cepstrum_ starts at C1, hence the offset of one. With num_ceps 1 nothing is copied and
  // only C0 remains.
  for (int32 c = 1; c < num_ceps; c++) out[c] = raw_cepstrum_(c - 1);
  out[0] = residual_log_energy;
  // Lifter and scale act on C0 too, but not on the energy that may replace it below.
  if (opts_.cepstral_lifter != 0.0) feature->MulElements(lifter_coeffs_);
  if (opts_.cepstral_scale != 1.0) feature->Scale(opts_.cepstral_scale);
  if (opts_.use_energy) {
    if (opts_.energy_floor > 0.0 && signal_raw_log_energy < log_energy_floor_)
      signal_raw_log_energy = log_energy_floor_;
    out[0] = signal_raw_log_energy;
  }
  // Moves the first element to the end and shifts the others down. Unlike in MfccComputer, C0 gets
  // no sqrt(2) factor.
  if (opts_.htk_compat) {
    BaseFloat log_energy = out[0];
    for (int32 c = 0; c < num_ceps - 1; c++) out[c] = out[c + 1];
    out[num_ceps - 1] = log_energy;
  }
}

}  // namespace kaldi
