#include "extensions/gmm/gmm.h"

namespace py = pybind11;

void init_gmm(py::module &root) {
  py::module m = root.def_submodule("gmm", "gmm pybind for Kaldi");
  (void)m;
}
