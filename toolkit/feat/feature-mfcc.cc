/*
 * Turns one frame of samples into mel cepstra: power spectrum, mel bin energies, floored logs, a
 * truncated DCT, then optional liftering, energy substitution and reordering. The constructor
 * prepares what does not vary by frame, and Compute reuses it. Compute also overwrites the
 * caller's frame and a member workspace and may add to the mel bank cache, so concurrent calls
 * need separate objects, which the copy constructor supplies.
 */
#include "feat/feature-mfcc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "matrix/matrix-functions.h"

namespace kaldi {

MfccComputer::MfccComputer(const MfccOptions &opts)
    : opts_(opts),
      log_energy_floor_(0.0),
      fft_(opts.frame_opts.PaddedWindowSize()),
      mel_energies_(opts.mel_opts.num_bins) {
  int32 num_bins = opts.mel_opts.num_bins;
  if (opts.num_ceps > num_bins)
    KALDI_ERR << "num-ceps cannot be larger than num-mel-bins."
              << " It should be smaller or equal. You provided num-ceps: "
              << opts.num_ceps << "  and num-mel-bins: " << num_bins;
  if (opts.num_ceps < 1)
    KALDI_ERR << "MfccComputer: num-ceps must be at least 1; got "
              << opts.num_ceps;
  if (num_bins < 3) KALDI_ERR << "Must have at least 3 mel bins";
  // The DCT is built square and then cut to its first num_ceps rows, 13 of 23 by default. The
  // check above that num_ceps does not exceed num_bins keeps RowRange inside the matrix.
  Matrix<BaseFloat> dct_matrix(num_bins, num_bins);
  ComputeDctMatrix(&dct_matrix);
  // Row 0 (C0) is kept even with use_energy; the energy replaces it later.
  dct_matrix_.Resize(opts.num_ceps, num_bins);
  dct_matrix_.CopyFromMat(dct_matrix.RowRange(0, opts.num_ceps));
  if (opts.cepstral_lifter != 0.0) {
    lifter_coeffs_.Resize(opts.num_ceps);
    ComputeLifterCoeffs(opts.cepstral_lifter, &lifter_coeffs_);
  }
  // Zero is no marker for "no floor", since a floor of 1.0 also has log 0. Compute therefore tests
  // energy_floor again.
  if (opts.energy_floor > 0.0) log_energy_floor_ = Log(opts.energy_floor);
  GetMelBanks(1.0);  // always needed; validates the options
}

// The cache owns its banks through unique_ptr, so each one is cloned. The workspace is only sized,
// because Compute fills it before reading.
MfccComputer::MfccComputer(const MfccComputer &other)
    : opts_(other.opts_),
      lifter_coeffs_(other.lifter_coeffs_),
      dct_matrix_(other.dct_matrix_),
      log_energy_floor_(other.log_energy_floor_),
      fft_(other.fft_),
      mel_energies_(other.mel_energies_.Dim(), kUndefined) {
  for (const auto &entry : other.mel_banks_)
    mel_banks_[entry.first].reset(new MelBanks(*entry.second));
}

MfccComputer::~MfccComputer() {}

const MelBanks *MfccComputer::GetMelBanks(BaseFloat vtln_warp) {
  auto iter = mel_banks_.find(vtln_warp);
  if (iter != mel_banks_.end()) return iter->second.get();
  std::unique_ptr<MelBanks> banks(
      new MelBanks(opts_.mel_opts, opts_.frame_opts, vtln_warp));
  // Taken before the move, which leaves banks null. The pointer stays good because entries are
  // never erased or replaced.
  const MelBanks *ans = banks.get();
  mel_banks_[vtln_warp] = std::move(banks);
  return ans;
}

void MfccComputer::Compute(BaseFloat signal_raw_log_energy, BaseFloat vtln_warp,
                           VectorBase<BaseFloat> *signal_frame,
                           VectorBase<BaseFloat> *feature) {
  if (signal_frame->Dim() != opts_.frame_opts.PaddedWindowSize() ||
      feature->Dim() != Dim())
    KALDI_ERR << "MfccComputer::Compute: frame has " << signal_frame->Dim()
              << " elements (expected " << opts_.frame_opts.PaddedWindowSize()
              << "), feature " << feature->Dim() << " (expected " << Dim()
              << ")";
  const MelBanks &mel_banks = *GetMelBanks(vtln_warp);
  BaseFloat *frame = signal_frame->Data();
  int32 n = signal_frame->Dim();

  // Must precede the FFT, which overwrites the samples in place. An all-zero frame gives about
  // -15.9, the log of float epsilon, rather than minus infinity.
  if (opts_.use_energy && !opts_.raw_energy)
    signal_raw_log_energy =
        Log(std::max<BaseFloat>(VecVec(*signal_frame, *signal_frame),
                                std::numeric_limits<float>::epsilon()));

  fft_.Compute(frame, true);
  ComputePowerSpectrum(signal_frame);
  SubVector<BaseFloat> power_spectrum(*signal_frame, 0, n / 2 + 1);

  mel_banks.Compute(power_spectrum, &mel_energies_);
  int32 num_bins = mel_energies_.Dim();
  BaseFloat *mel = mel_energies_.Data();
  const BaseFloat floor = std::numeric_limits<float>::epsilon();
  for (int32 b = 0; b < num_bins; b++) mel[b] = Log(std::max(mel[b], floor));

  // feature = dct_matrix_ * log mel energies, as the toolkit's BLAS
  // matrix-vector product rounds it.
  feature->AddMatVec(1.0, dct_matrix_, kNoTrans, mel_energies_, 0.0);
  BaseFloat *out = feature->Data();
  int32 num_ceps = opts_.num_ceps;
  // Liftering comes before the energy is stored, so the energy stays unscaled.
  if (opts_.cepstral_lifter != 0.0) {
    const BaseFloat *lifter = lifter_coeffs_.Data();
    for (int32 c = 0; c < num_ceps; c++) out[c] *= lifter[c];
  }
  if (opts_.use_energy) {
    if (opts_.energy_floor > 0.0 && signal_raw_log_energy < log_energy_floor_)
      signal_raw_log_energy = log_energy_floor_;
    out[0] = signal_raw_log_energy;
  }
  // Rotates left by one: c0, c1, c2 becomes c1, c2, c0. Only a true C0 gets the sqrt(2) factor.
  if (opts_.htk_compat) {
    BaseFloat energy = out[0];
    for (int32 c = 0; c < num_ceps - 1; c++) out[c] = out[c + 1];
    if (!opts_.use_energy) energy *= M_SQRT2;
    out[num_ceps - 1] = energy;
  }
}

}  // namespace kaldi
