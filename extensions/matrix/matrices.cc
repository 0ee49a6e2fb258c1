// The dense float and double matrix classes.
#include "extensions/matrix/families.h"
#include "extensions/matrix/matrix.h"

void pybind_matrix_matrices(pybind11::module &m) {
  zemba::RegisterFloatMatrices(m);
  zemba::RegisterDoubleMatrices(m);
}
