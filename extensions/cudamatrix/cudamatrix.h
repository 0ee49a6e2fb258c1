// The submodule `cudamatrix`.
#ifndef ZEMBA_EXTENSIONS_CUDAMATRIX_CUDAMATRIX_H_
#define ZEMBA_EXTENSIONS_CUDAMATRIX_CUDAMATRIX_H_

#include <pybind11/pybind11.h>

// Creates the submodule `cudamatrix` of `root` and registers its contents.
void init_cudamatrix(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_CUDAMATRIX_CUDAMATRIX_H_
