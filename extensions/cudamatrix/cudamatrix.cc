#include "cudamatrix/cudamatrix.h"

namespace py = pybind11;

void init_cudamatrix(py::module &root) {
  py::module m = root.def_submodule("cudamatrix", "cudamatrix pybind for Kaldi");
  (void)m;
}
