#include "matrix/families.h"
#include "matrix/vector-binding-inl.h"

namespace zemba {

void RegisterFloatVectors(py::module &m) {
  RegisterVectorFamily<float>(m, "Float");
}

}  // namespace zemba
