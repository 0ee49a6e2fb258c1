// Registration routines of the dense vectors and matrices.
#include "extensions/matrix/families.h"
#include "extensions/matrix/matrix.h"

void pybind_matrix_vectors(pybind11::module &m) {
  zemba::RegisterFloatVectors(m);
  zemba::RegisterDoubleVectors(m);
}

void pybind_matrix_matrices(pybind11::module &m) {
  zemba::RegisterFloatMatrices(m);
  zemba::RegisterDoubleMatrices(m);
}
