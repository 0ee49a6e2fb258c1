#include "extensions/feat/feat.h"

#include "extensions/common/unconstructed.h"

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

void init_feat(pybind11::module &m) {
  pybind_feat_options(m);
  pybind_feat_offline(m);
  pybind_feat_online(m);
  pybind_feat_wave(m);
  pybind_feat_pitch(m);
  pybind_feat_deltas(m);
  pybind_feat_signal(m);
  pybind_feat_frame_selection(m);

  RefuseUnconstructedClasses(m);
}
