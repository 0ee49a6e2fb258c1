// CuRand: random fills of GPU matrices and vectors (from the toolkit's
// process-wide generator).
#ifndef KALDI_CUDAMATRIX_CU_RAND_H_
#define KALDI_CUDAMATRIX_CU_RAND_H_

#include "base/kaldi-math.h"
#include "cudamatrix/cu-device.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"

namespace kaldi {

template <typename Real>
class CuRand {
 public:
  void SeedGpu() {}
  // Uniform on [0, 1).
  void RandUniform(CuMatrixBase<Real> *tgt);
  void RandUniform(CuMatrix<Real> *tgt);
  void RandUniform(CuVectorBase<Real> *tgt);
  // Standard normal.
  void RandGaussian(CuMatrixBase<Real> *tgt);
  void RandGaussian(CuMatrix<Real> *tgt);
  void RandGaussian(CuVectorBase<Real> *tgt);
  // *states = 1 with probability probs(i, j), else 0.
  void BinarizeProbs(const CuMatrix<Real> &probs, CuMatrix<Real> *states);
  // *tgt += gscale * standard normal noise.
  void AddGaussNoise(CuMatrix<Real> *tgt, Real gscale = 1.0);
};

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_RAND_H_
