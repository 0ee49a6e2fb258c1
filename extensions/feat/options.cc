// The option records of frame extraction, mel banks and the three spectral
// feature kinds.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "extensions/common/pickle.h"
#include "extensions/feat/pybind_feat.h"
#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/feature-window.h"
#include "feat/mel-computations.h"

namespace py = pybind11;

namespace {

using kaldi::FbankOptions;
using kaldi::FrameExtractionOptions;
using kaldi::MelBanksOptions;
using kaldi::MfccOptions;
using kaldi::PlpOptions;

using zemba::CheckStateSize;

py::tuple FrameOptionsState(const FrameExtractionOptions &o) {
  return py::make_tuple(o.samp_freq, o.frame_shift_ms, o.frame_length_ms,
                        o.dither, o.preemph_coeff, o.remove_dc_offset,
                        o.window_type, o.round_to_power_of_two,
                        o.blackman_coeff, o.snip_edges, o.allow_downsample,
                        o.allow_upsample, o.max_feature_vectors);
}

FrameExtractionOptions FrameOptionsFromState(const py::tuple &t) {
  CheckStateSize(t, 13);
  FrameExtractionOptions o;
  o.samp_freq = t[0].cast<float>();
  o.frame_shift_ms = t[1].cast<float>();
  o.frame_length_ms = t[2].cast<float>();
  o.dither = t[3].cast<float>();
  o.preemph_coeff = t[4].cast<float>();
  o.remove_dc_offset = t[5].cast<bool>();
  o.window_type = t[6].cast<std::string>();
  o.round_to_power_of_two = t[7].cast<bool>();
  o.blackman_coeff = t[8].cast<float>();
  o.snip_edges = t[9].cast<bool>();
  o.allow_downsample = t[10].cast<bool>();
  o.allow_upsample = t[11].cast<bool>();
  o.max_feature_vectors = t[12].cast<int>();
  return o;
}

py::tuple MelOptionsState(const MelBanksOptions &o) {
  return py::make_tuple(o.num_bins, o.low_freq, o.high_freq, o.vtln_low,
                        o.vtln_high, o.debug_mel, o.htk_mode);
}

MelBanksOptions MelOptionsFromState(const py::tuple &t) {
  CheckStateSize(t, 7);
  MelBanksOptions o(t[0].cast<int>());
  o.low_freq = t[1].cast<float>();
  o.high_freq = t[2].cast<float>();
  o.vtln_low = t[3].cast<float>();
  o.vtln_high = t[4].cast<float>();
  o.debug_mel = t[5].cast<bool>();
  o.htk_mode = t[6].cast<bool>();
  return o;
}

}  // namespace

void pybind_feat_frame_extraction_options(py::module &m) {
  using O = FrameExtractionOptions;
  py::class_<O>(m, "FrameExtractionOptions")
      .def(py::init<>())
      .def_readwrite("samp_freq", &O::samp_freq)
      .def_readwrite("frame_shift_ms", &O::frame_shift_ms)
      .def_readwrite("frame_length_ms", &O::frame_length_ms)
      .def_readwrite("dither", &O::dither)
      .def_readwrite("preemph_coeff", &O::preemph_coeff)
      .def_readwrite("remove_dc_offset", &O::remove_dc_offset)
      .def_readwrite("window_type", &O::window_type)
      .def_readwrite("round_to_power_of_two", &O::round_to_power_of_two)
      .def_readwrite("blackman_coeff", &O::blackman_coeff)
      .def_readwrite("snip_edges", &O::snip_edges)
      .def_readwrite("allow_downsample", &O::allow_downsample)
      .def_readwrite("allow_upsample", &O::allow_upsample)
      .def_readwrite("max_feature_vectors", &O::max_feature_vectors)
      .def(py::pickle(&FrameOptionsState, &FrameOptionsFromState));
}

void pybind_feat_mel_banks_options(py::module &m) {
  using O = MelBanksOptions;
  py::class_<O>(m, "MelBanksOptions")
      .def(py::init<int>())
      .def_readwrite("num_bins", &O::num_bins)
      .def_readwrite("low_freq", &O::low_freq)
      .def_readwrite("high_freq", &O::high_freq)
      .def_readwrite("vtln_low", &O::vtln_low)
      .def_readwrite("vtln_high", &O::vtln_high)
      .def_readwrite("debug_mel", &O::debug_mel)
      .def_readwrite("htk_mode", &O::htk_mode)
      .def(py::pickle(&MelOptionsState, &MelOptionsFromState));
}

void pybind_feat_mfcc_options(py::module &m) {
  using O = MfccOptions;
  py::class_<O>(m, "MfccOptions")
      .def(py::init<>())
      .def_readwrite("frame_opts", &O::frame_opts)
      .def_readwrite("mel_opts", &O::mel_opts)
      .def_readwrite("num_ceps", &O::num_ceps)
      .def_readwrite("use_energy", &O::use_energy)
      .def_readwrite("energy_floor", &O::energy_floor)
      .def_readwrite("raw_energy", &O::raw_energy)
      .def_readwrite("cepstral_lifter", &O::cepstral_lifter)
      .def_readwrite("htk_compat", &O::htk_compat)
      .def(py::pickle(
          [](const O &o) {
            // The nested records travel as new, independent objects.
            return py::make_tuple(FrameExtractionOptions(o.frame_opts),
                                  MelBanksOptions(o.mel_opts), o.num_ceps,
                                  o.use_energy, o.energy_floor, o.raw_energy,
                                  o.cepstral_lifter, o.htk_compat);
          },
          [](const py::tuple &t) {
            CheckStateSize(t, 8);
            O o;
            o.frame_opts = t[0].cast<FrameExtractionOptions>();
            o.mel_opts = t[1].cast<MelBanksOptions>();
            o.num_ceps = t[2].cast<int>();
            o.use_energy = t[3].cast<bool>();
            o.energy_floor = t[4].cast<float>();
            o.raw_energy = t[5].cast<bool>();
            o.cepstral_lifter = t[6].cast<float>();
            o.htk_compat = t[7].cast<bool>();
            return o;
          }));
}

void pybind_feat_plp_options(py::module &m) {
  using O = PlpOptions;
  py::class_<O>(m, "PlpOptions")
      .def(py::init<>())
      .def_readwrite("frame_opts", &O::frame_opts)
      .def_readwrite("mel_opts", &O::mel_opts)
      .def_readwrite("lpc_order", &O::lpc_order)
      .def_readwrite("num_ceps", &O::num_ceps)
      .def_readwrite("use_energy", &O::use_energy)
      .def_readwrite("energy_floor", &O::energy_floor)
      .def_readwrite("raw_energy", &O::raw_energy)
      .def_readwrite("compress_factor", &O::compress_factor)
      .def_readwrite("cepstral_lifter", &O::cepstral_lifter)
      .def_readwrite("cepstral_scale", &O::cepstral_scale)
      .def_readwrite("htk_compat", &O::htk_compat);
}

void pybind_feat_fbank_options(py::module &m) {
  using O = FbankOptions;
  py::class_<O>(m, "FbankOptions")
      .def(py::init<>())
      .def_readwrite("frame_opts", &O::frame_opts)
      .def_readwrite("mel_opts", &O::mel_opts)
      .def_readwrite("use_energy", &O::use_energy)
      .def_readwrite("energy_floor", &O::energy_floor)
      .def_readwrite("raw_energy", &O::raw_energy)
      .def_readwrite("use_log_fbank", &O::use_log_fbank)
      .def_readwrite("use_power", &O::use_power)
      .def_readwrite("htk_compat", &O::htk_compat);
}
