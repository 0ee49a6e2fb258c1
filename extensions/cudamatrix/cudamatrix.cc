/*
 * Fills the submodule by running its topic routines in turn.
 */
#include "extensions/cudamatrix/cudamatrix.h"

void init_cudamatrix(pybind11::module &m) {
  pybind_cudamatrix_cu_device(m);
  pybind_cudamatrix_cu_matrix(m);
  pybind_cudamatrix_cu_vector(m);
}
