/*
 * Instantiates the matrix binding template for float, with class names prefixed "Float".
 */
#include "extensions/matrix/families.h"
#include "extensions/matrix/matrix-binding-inl.h"

namespace zemba {

void RegisterFloatMatrices(py::module &m) {
  RegisterMatrixFamily<float>(m, "Float");
}

}  // namespace zemba
