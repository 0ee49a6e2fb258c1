#include "fstext/fstext.h"

namespace py = pybind11;

void init_fstext(py::module &root) {
  py::module m = root.def_submodule("fstext", "fstext pybind for Kaldi");
  (void)m;
}
