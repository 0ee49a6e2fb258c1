// The submodule `cudamatrix`: GPU-matrix classes over host memory and the
// GPU-selection placeholders. init_cudamatrix registers the topics in the
// order declared here; a topic not built yet has a routine that registers
// nothing, in pending.cc.
#ifndef ZEMBA_EXTENSIONS_CUDAMATRIX_CUDAMATRIX_H_
#define ZEMBA_EXTENSIONS_CUDAMATRIX_CUDAMATRIX_H_

#include <pybind11/pybind11.h>

// Fills the submodule `cudamatrix` (created by the root module body).
void init_cudamatrix(pybind11::module &m);

// SelectGpuDevice, SelectGpuId, CuDeviceAllowMultithreading, CudaCompiled.
void pybind_cudamatrix_cu_device(pybind11::module &m);
// FloatCuMatrixBase, FloatCuMatrix, FloatCuSubMatrix.
void pybind_cudamatrix_cu_matrix(pybind11::module &m);
// FloatCuVectorBase, FloatCuVector, FloatCuSubVector.
void pybind_cudamatrix_cu_vector(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_CUDAMATRIX_CUDAMATRIX_H_
