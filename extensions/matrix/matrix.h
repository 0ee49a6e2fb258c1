// Registration routines of the submodule `matrix`, called by the root module
// body in this order.
#ifndef ZEMBA_EXTENSIONS_MATRIX_MATRIX_H_
#define ZEMBA_EXTENSIONS_MATRIX_MATRIX_H_

#include <pybind11/pybind11.h>

// The enumerations MatrixResizeType, MatrixStrideType and
// MatrixTransposeType; they come before every class that uses them as
// default argument values.
void pybind_matrix_enums(pybind11::module &m);

void pybind_matrix_vectors(pybind11::module &m);
void pybind_matrix_sparse_general(pybind11::module &m);
void pybind_matrix_matrices(pybind11::module &m);
void pybind_matrix_compressed(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_MATRIX_MATRIX_H_
