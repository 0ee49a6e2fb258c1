// Common declarations of the GPU-matrix library.  This build has no GPU
// support: every class keeps its data in host memory and computes on the CPU.
#ifndef KALDI_CUDAMATRIX_CU_COMMON_H_
#define KALDI_CUDAMATRIX_CU_COMMON_H_

#include <iostream>
#include <sstream>

#include "base/kaldi-error.h"
#include "cudamatrix/cu-matrixdim.h"
#include "matrix/matrix-common.h"

// Profiling ranges are a GPU feature; they compile to nothing here.
#define NVTX_RANGE(name)

namespace kaldi {

// Number of blocks of block_size needed to cover size elements.
inline int32 n_blocks(int32 size, int32 block_size) {
  return size / block_size + ((size % block_size == 0) ? 0 : 1);
}

template <typename Real>
class CuVectorBase;
template <typename Real>
class CuVector;
template <typename Real>
class CuSubVector;
template <typename Real>
class CuRand;
template <typename Real>
class CuMatrixBase;
template <typename Real>
class CuMatrix;
template <typename Real>
class CuSubMatrix;
template <typename Real>
class CuPackedMatrix;
template <typename Real>
class CuSpMatrix;
template <typename Real>
class CuTpMatrix;
template <typename Real>
class CuSparseMatrix;
template <typename Real>
class CuBlockMatrix;

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_COMMON_H_
