// The submodule `matrix`: dense, sparse, general and compressed matrices and
// vectors. init_matrix registers the topics in the order declared here; a
// topic not built yet has a routine that registers nothing, in pending.cc.
#ifndef ZEMBA_EXTENSIONS_MATRIX_MATRIX_H_
#define ZEMBA_EXTENSIONS_MATRIX_MATRIX_H_

#include <pybind11/pybind11.h>

// Fills the submodule `matrix` (created by the root module body).
void init_matrix(pybind11::module &m);

// MatrixResizeType, MatrixStrideType, MatrixTransposeType; before every
// class that takes them as default argument values.
void pybind_matrix_enums(pybind11::module &m);
// The float and double vector classes (base, owning, view).
void pybind_matrix_vectors(pybind11::module &m);
// SparseMatrix and GeneralMatrix classes.
void pybind_matrix_sparse_general(pybind11::module &m);
// The float and double matrix classes (base, owning, view).
void pybind_matrix_matrices(pybind11::module &m);
// CompressedMatrix.
void pybind_matrix_compressed(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_MATRIX_MATRIX_H_
