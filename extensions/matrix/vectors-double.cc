#include "matrix/families.h"
#include "matrix/vector-binding-inl.h"

namespace zemba {

void RegisterDoubleVectors(py::module &m) {
  RegisterVectorFamily<double>(m, "Double");
}

}  // namespace zemba
