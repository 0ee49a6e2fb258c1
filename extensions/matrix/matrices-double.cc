#include "matrix/families.h"
#include "matrix/matrix-binding-inl.h"

namespace zemba {

void RegisterDoubleMatrices(py::module &m) {
  RegisterMatrixFamily<double>(m, "Double");
}

}  // namespace zemba
