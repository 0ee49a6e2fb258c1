#include "extensions/transform/transform.h"

namespace py = pybind11;

void init_transform(py::module &root) {
  py::module m = root.def_submodule("transform", "transform pybind for Kaldi");
  (void)m;
}
