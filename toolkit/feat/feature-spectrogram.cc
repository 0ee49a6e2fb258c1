/*
 * Turns one frame of samples into a log power spectrum with the frame's log energy in column 0, or
 * into the raw packed FFT if so configured. The FFT and the power spectrum are both computed
 * inside the caller's frame, so its samples are lost. The warp factor is not used.
 */
#include "feat/feature-spectrogram.h"

#include <algorithm>
#include <limits>

namespace kaldi {

SpectrogramComputer::SpectrogramComputer(const SpectrogramOptions &opts)
    : opts_(opts),
      log_energy_floor_(0.0),
      fft_(opts.frame_opts.PaddedWindowSize()) {
  if (opts.energy_floor > 0.0) log_energy_floor_ = Log(opts.energy_floor);
}

SpectrogramComputer::SpectrogramComputer(const SpectrogramComputer &other)
    : opts_(other.opts_),
      log_energy_floor_(other.log_energy_floor_),
      fft_(other.fft_) {}

SpectrogramComputer::~SpectrogramComputer() {}

void SpectrogramComputer::Compute(BaseFloat signal_raw_log_energy,
                                  BaseFloat vtln_warp,
                                  VectorBase<BaseFloat> *signal_frame,
                                  VectorBase<BaseFloat> *feature) {
  if (signal_frame->Dim() != opts_.frame_opts.PaddedWindowSize() ||
      feature->Dim() != Dim())
    KALDI_ERR << "SpectrogramComputer::Compute: frame has "
              << signal_frame->Dim() << " elements (expected "
              << opts_.frame_opts.PaddedWindowSize() << "), feature "
              << feature->Dim() << " (expected " << Dim() << ")";
  BaseFloat *frame = signal_frame->Data();
  int32 n = signal_frame->Dim();
  // There is no use_energy test here, because the log spectrum always carries the energy. It has
  // to be computed before the FFT replaces the samples.
  if (!opts_.raw_energy)
    signal_raw_log_energy =
        Log(std::max<BaseFloat>(VecVec(*signal_frame, *signal_frame),
                                std::numeric_limits<float>::epsilon()));
  fft_.Compute(frame, true);
  // This path leaves before any log or floor, and the energy is dropped.
  if (opts_.return_raw_fft) {
    feature->CopyFromVec(*signal_frame);
    return;
  }
  ComputePowerSpectrum(signal_frame);
  int32 num_power = n / 2 + 1;
  BaseFloat *out = feature->Data();
  const BaseFloat floor = std::numeric_limits<float>::epsilon();
  // A 512-point frame gives 257 values; the frame elements beyond them are unspecified by now.
  for (int32 i = 0; i < num_power; i++) out[i] = Log(std::max(frame[i], floor));
  // energy_floor limits column 0 only; the other bins have just the epsilon floor.
  if (opts_.energy_floor > 0.0 && signal_raw_log_energy < log_energy_floor_)
    signal_raw_log_energy = log_energy_floor_;
  // Column 0 carries the frame energy, not the DC bin.
  out[0] = signal_raw_log_energy;
}

}  // namespace kaldi
