/*
 * Runs the registration routines, with enums ahead of the classes using them.
 */
#include "extensions/matrix/matrix.h"

void init_matrix(pybind11::module &m) {
  pybind_matrix_enums(m);
  pybind_matrix_vectors(m);
  pybind_matrix_sparse_general(m);
  pybind_matrix_matrices(m);
  pybind_matrix_compressed(m);
}
