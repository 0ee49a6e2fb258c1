// The dense float and double vector classes.
#include "extensions/matrix/families.h"
#include "extensions/matrix/matrix.h"

void pybind_matrix_vectors(pybind11::module &m) {
  zemba::RegisterFloatVectors(m);
  zemba::RegisterDoubleVectors(m);
}
