#include "extensions/nnet2/nnet2.h"

namespace py = pybind11;

void init_nnet2(py::module &root) {
  py::module m = root.def_submodule("nnet2", "nnet2 pybind for Kaldi");
  (void)m;
}
