#include "feat/feat.h"

namespace py = pybind11;

void init_feat(py::module &root) {
  py::module m = root.def_submodule("feat", "feat pybind for Kaldi");
  (void)m;
}
