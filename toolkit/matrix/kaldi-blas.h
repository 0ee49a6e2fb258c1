// The BLAS and LAPACK interfaces the matrix library calls: OpenBLAS's CBLAS
// and LAPACKE (C interfaces only; never the Fortran symbols).
#ifndef KALDI_MATRIX_KALDI_BLAS_H_
#define KALDI_MATRIX_KALDI_BLAS_H_

#include <cblas.h>
#include <lapacke.h>

#endif  // KALDI_MATRIX_KALDI_BLAS_H_
