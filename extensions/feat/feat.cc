#include "extensions/feat/feat.h"

#include "extensions/common/unconstructed.h"
#include "extensions/feat/pybind_feat.h"
#include "extensions/feat/pybind_feat_online.h"
#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/wave-reader.h"

namespace py = pybind11;

namespace {

// Every class of the submodule refuses, with TypeError, an instance made by
// cls.__new__(cls) whose __init__ never ran, instead of handing the toolkit
// an unconstructed object.
void RefuseUnconstructedClasses(const py::module &m) {
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    py::handle value = item.second;
    if (!PyType_Check(value.ptr())) continue;
    const py::detail::type_info *tinfo = py::detail::get_type_info(
        reinterpret_cast<PyTypeObject *>(value.ptr()));
    if (tinfo != nullptr &&
        tinfo->type == reinterpret_cast<PyTypeObject *>(value.ptr()))
      zemba::RefuseUnconstructed(value);
  }
}

}  // namespace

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

  RefuseUnconstructedClasses(m);
}
