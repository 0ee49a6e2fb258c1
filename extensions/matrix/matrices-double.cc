/*
 * Instantiates the matrix binding template for double, with class names prefixed "Double".
 */
#include "extensions/matrix/families.h"
#include "extensions/matrix/matrix-binding-inl.h"

namespace zemba {

void RegisterDoubleMatrices(py::module &m) {
  RegisterMatrixFamily<double>(m, "Double");
}

}  // namespace zemba
