#include "lat/lat.h"

namespace py = pybind11;

void init_lat(py::module &root) {
  py::module m = root.def_submodule("lat", "lat pybind for Kaldi");
  (void)m;
}
