#include "extensions/decoder/decoder.h"

namespace py = pybind11;

void init_decoder(py::module &root) {
  py::module m = root.def_submodule("decoder", "pybind for decoder");
  (void)m;
}
