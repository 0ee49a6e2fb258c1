// Plain types shared by the GPU-matrix classes: matrix dimensions, index
// pairs and (row, column, weight) elements.
#ifndef KALDI_CUDAMATRIX_CU_MATRIXDIM_H_
#define KALDI_CUDAMATRIX_CU_MATRIXDIM_H_

#include <cstdint>

typedef uint32_t uint32_cuda;
typedef int32_t int32_cuda;
typedef int32_t MatrixIndexT_cuda;

template <typename Real>
struct MatrixElement {
  int32_cuda row;
  int32_cuda column;
  Real weight;
};

extern "C" {
// Size and row stride of a matrix.
typedef struct MatrixDim_ {
  int32_cuda rows;
  int32_cuda cols;
  int32_cuda stride;
} MatrixDim;

// Block sizes of the GPU kernels; kept for code that sizes work by them.
#define CU1DBLOCK 256
#define CU2DBLOCK 16

// One block of a block-diagonal matrix.
typedef struct CuBlockMatrixData_ {
  int32_cuda row_offset;  // rows of the blocks before this one
  int32_cuda col_offset;  // columns of the blocks before this one
  MatrixDim matrix_dim;   // dimension of this block
  void *matrix_data;      // its data (float* or double*)
} CuBlockMatrixData;

typedef struct Int32Pair {
  int32_cuda first;
  int32_cuda second;
} Int32Pair;

inline bool operator<(const Int32Pair &a, const Int32Pair &b) {
  if (a.first < b.first) return true;
  if (a.first > b.first) return false;
  return a.second < b.second;
}
}

#endif  // KALDI_CUDAMATRIX_CU_MATRIXDIM_H_
