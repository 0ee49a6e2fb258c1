/*
 * Instantiates the shared vector binding template for double, passing "Double" as its name.
 */
#include "extensions/matrix/families.h"
#include "extensions/matrix/vector-binding-inl.h"

namespace zemba {

void RegisterDoubleVectors(py::module &m) {
  RegisterVectorFamily<double>(m, "Double");
}

}  // namespace zemba
