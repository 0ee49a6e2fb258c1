// Row kernels of the elementwise nonlinearities of float GPU-library
// matrices: the exponential by range reduction and a polynomial (within two
// units in the last place of expf, no branches, so the loops vectorise),
// and the sigmoid, tanh and softmax formulas of the host matrices on it.
#ifndef KALDI_CUDAMATRIX_CU_ELEMENTWISE_H_
#define KALDI_CUDAMATRIX_CU_ELEMENTWISE_H_

#include "matrix/matrix-common.h"

namespace kaldi {
namespace cu_elementwise {

// y[i] = 1 / (1 + exp(-x[i])); y may be x.
void SigmoidRow(const float *x, float *y, MatrixIndexT n);
// y[i] = tanh(x[i]); y may be x.
void TanhRow(const float *x, float *y, MatrixIndexT n);
// y = softmax(x) over the n elements; y may be x.
void SoftmaxRow(const float *x, float *y, MatrixIndexT n);
// y[i] = exp(x[i]) (0 below the smallest normal result, inf above the
// largest, NaN for NaN).
void ExpRow(const float *x, float *y, MatrixIndexT n);

}  // namespace cu_elementwise
}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_ELEMENTWISE_H_
