/*
 * Instantiates the shared vector binding template for float, passing "Float" as its name.
 */
#include "extensions/matrix/families.h"
#include "extensions/matrix/vector-binding-inl.h"

namespace zemba {

void RegisterFloatVectors(py::module &m) {
  RegisterVectorFamily<float>(m, "Float");
}

}  // namespace zemba
