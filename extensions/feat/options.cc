// The option records of frame extraction, mel banks and the three spectral
// feature kinds.
#include "extensions/common/options.h"

#include <pybind11/pybind11.h>

#include <string>

#include "extensions/feat/feat.h"
#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/feature-window.h"
#include "feat/mel-computations.h"

namespace py = pybind11;

using kaldi::FbankOptions;
using kaldi::FrameExtractionOptions;
using kaldi::MelBanksOptions;
using kaldi::MfccOptions;
using kaldi::PlpOptions;

namespace {

void BindFrameExtractionOptions(py::module &m) {
  using O = FrameExtractionOptions;
  // The window in samples follows from samp_freq and the two durations: at 16000 Hz, 25 ms and 10
  // ms are 400 and 160 samples. One second then gives 1 + (16000 - 400) / 160 = 98 frames with
  // snip_edges and 100 without, and round_to_power_of_two pads the 400 samples to 512 for the FFT.
  zemba::OptionsBinder<O>(m, "FrameExtractionOptions")
      .init()
      .field("samp_freq", &O::samp_freq)
      .field("frame_shift_ms", &O::frame_shift_ms)
      .field("frame_length_ms", &O::frame_length_ms)
      .field("dither", &O::dither)
      .field("preemph_coeff", &O::preemph_coeff)
      .field("remove_dc_offset", &O::remove_dc_offset)
      .field("window_type", &O::window_type)
      .field("round_to_power_of_two", &O::round_to_power_of_two)
      .field("blackman_coeff", &O::blackman_coeff)
      .field("snip_edges", &O::snip_edges)
      .field("allow_downsample", &O::allow_downsample)
      .field("allow_upsample", &O::allow_upsample)
      .field("max_feature_vectors", &O::max_feature_vectors)
      .pickle();
}

void BindMelBanksOptions(py::module &m) {
  using O = MelBanksOptions;
  // init<int>() takes the number of mel bins, the one argument of this constructor. A high_freq of
  // zero or below counts down from half the sample rate: -400 at 16000 Hz means 7600 Hz.
  zemba::OptionsBinder<O>(m, "MelBanksOptions")
      .init<int>()
      .field("num_bins", &O::num_bins)
      .field("low_freq", &O::low_freq)
      .field("high_freq", &O::high_freq)
      .field("vtln_low", &O::vtln_low)
      .field("vtln_high", &O::vtln_high)
      .field("debug_mel", &O::debug_mel)
      .field("htk_mode", &O::htk_mode)
      .pickle();
}

void BindMfccOptions(py::module &m) {
  using O = MfccOptions;
  // frame_opts and mel_opts are whole records nested in this one. num_ceps may not exceed
  // mel_opts.num_bins, since the cepstra are computed from that many filter outputs.
  zemba::OptionsBinder<O>(m, "MfccOptions")
      .init()
      .field("frame_opts", &O::frame_opts)
      .field("mel_opts", &O::mel_opts)
      .field("num_ceps", &O::num_ceps)
      .field("use_energy", &O::use_energy)
      .field("energy_floor", &O::energy_floor)
      .field("raw_energy", &O::raw_energy)
      .field("cepstral_lifter", &O::cepstral_lifter)
      .field("htk_compat", &O::htk_compat)
      .pickle();
}

void BindPlpOptions(py::module &m) {
  using O = PlpOptions;
  // num_ceps counts C0, so it can be at most lpc_order + 1: an order of 12 allows 13.
  zemba::OptionsBinder<O>(m, "PlpOptions")
      .init()
      .field("frame_opts", &O::frame_opts)
      .field("mel_opts", &O::mel_opts)
      .field("lpc_order", &O::lpc_order)
      .field("num_ceps", &O::num_ceps)
      .field("use_energy", &O::use_energy)
      .field("energy_floor", &O::energy_floor)
      .field("raw_energy", &O::raw_energy)
      .field("compress_factor", &O::compress_factor)
      .field("cepstral_lifter", &O::cepstral_lifter)
      .field("cepstral_scale", &O::cepstral_scale)
      .field("htk_compat", &O::htk_compat);
}

void BindFbankOptions(py::module &m) {
  using O = FbankOptions;
  // use_energy adds one value to each frame, so 23 bins give a dimension of 24.
  zemba::OptionsBinder<O>(m, "FbankOptions")
      .init()
      .field("frame_opts", &O::frame_opts)
      .field("mel_opts", &O::mel_opts)
      .field("use_energy", &O::use_energy)
      .field("energy_floor", &O::energy_floor)
      .field("raw_energy", &O::raw_energy)
      .field("use_log_fbank", &O::use_log_fbank)
      .field("use_power", &O::use_power)
      .field("htk_compat", &O::htk_compat);
}

}  // namespace

void pybind_feat_options(py::module &m) {
  // The two records nested in the others come first, so that their types are known when the
  // records holding them are bound.
  BindFrameExtractionOptions(m);
  BindMelBanksOptions(m);
  BindMfccOptions(m);
  BindPlpOptions(m);
  BindFbankOptions(m);
}
