#include "extensions/lm/lm.h"

namespace py = pybind11;

void init_lm(py::module &root) {
  py::module m = root.def_submodule("lm", "lm pybind for Kaldi");
  (void)m;
}
