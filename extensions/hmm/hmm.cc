#include "extensions/hmm/hmm.h"

namespace py = pybind11;

void init_hmm(py::module &root) {
  py::module m = root.def_submodule("hmm", "hmm pybind for Kaldi");
  (void)m;
}
