// Topics of `matrix` whose classes are not built yet: each routine keeps its
// place in the registration order and registers nothing until its topic
// lands in a file of its own.
#include "matrix/matrix.h"

void pybind_matrix_sparse_general(pybind11::module &m) {}
void pybind_matrix_compressed(pybind11::module &m) {}
