#include "feat/feat.h"

#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/pybind_feat.h"
#include "feat/pybind_feat_online.h"
#include "feat/wave-reader.h"

namespace py = pybind11;

void init_feat(py::module &root) {
  py::module m = root.def_submodule("feat", "feat pybind for Kaldi");

  pybind_feat_frame_extraction_options(m);
  pybind_feat_mel_banks_options(m);
  pybind_feat_mfcc_options(m);
  pybind_feat_plp_options(m);
  pybind_feat_fbank_options(m);

  pybind_offline_feature<kaldi::MfccComputer>(m, "Mfcc");
  pybind_offline_feature<kaldi::PlpComputer>(m, "Plp");
  pybind_offline_feature<kaldi::FbankComputer>(m, "Fbank");

  pybind_online_feature_interface(m);
  pybind_online_generic_base_feature<kaldi::MfccComputer>(m, "OnlineMfcc");
  pybind_online_generic_base_feature<kaldi::PlpComputer>(m, "OnlinePlp");
  pybind_online_generic_base_feature<kaldi::FbankComputer>(m, "OnlineFbank");
  pybind_online_cmvn(m);
  pybind_online_splice_transform_cache_append(m);

  m.attr("kWaveSampleMax") = py::float_(kaldi::kWaveSampleMax);

  pybind_feat_wave(m);
  pybind_feat_wave_tables(m);

  pybind_feat_pitch(m);

  pybind_feat_deltas(m);
  pybind_feat_signal(m);
  pybind_feat_frame_selection(m);
}
