#include "extensions/ivector/ivector.h"

namespace py = pybind11;

void init_ivector(py::module &root) {
  py::module m = root.def_submodule("ivector", "ivector pybind for Kaldi");
  (void)m;
}
