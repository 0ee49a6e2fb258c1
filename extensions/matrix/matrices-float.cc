#include "matrix/families.h"
#include "matrix/matrix-binding-inl.h"

namespace zemba {

void RegisterFloatMatrices(py::module &m) {
  RegisterMatrixFamily<float>(m, "Float");
}

}  // namespace zemba
