/*
 * Fills matrices and vectors with random values by handing each request to the host object behind
 * Mat() or Vec(). The two composite operations, BinarizeProbs and AddGaussNoise, draw into a
 * temporary through those fills and then combine it with their argument.
 */
#include "cudamatrix/cu-rand.h"

namespace kaldi {

template <typename Real>
void CuRand<Real>::RandUniform(CuMatrixBase<Real> *tgt) {
  tgt->Mat().SetRandUniform();
}

template <typename Real>
void CuRand<Real>::RandUniform(CuMatrix<Real> *tgt) {
  tgt->Mat().SetRandUniform();
}

template <typename Real>
void CuRand<Real>::RandUniform(CuVectorBase<Real> *tgt) {
  tgt->Vec().SetRandUniform();
}

template <typename Real>
void CuRand<Real>::RandGaussian(CuMatrixBase<Real> *tgt) {
  tgt->Mat().SetRandn();
}

template <typename Real>
void CuRand<Real>::RandGaussian(CuMatrix<Real> *tgt) {
  tgt->Mat().SetRandn();
}

template <typename Real>
void CuRand<Real>::RandGaussian(CuVectorBase<Real> *tgt) {
  tgt->Vec().SetRandn();
}

template <typename Real>
void CuRand<Real>::BinarizeProbs(const CuMatrix<Real> &probs,
                                 CuMatrix<Real> *states) {
  // 1 where probs(i, j) > u, u uniform on [0, 1).
  CuMatrix<Real> tmp(probs.NumRows(), probs.NumCols());
  this->RandUniform(&tmp);
  // After these two steps tmp holds probs - u. For a probability of 0.7, a draw of 0.4 leaves 0.3
  // and gives 1, while a draw of 0.9 leaves -0.2 and gives 0.
  tmp.Scale(-1.0);
  tmp.AddMat(1.0, probs);
  states->Resize(probs.NumRows(), probs.NumCols(), kUndefined);
  states->Heaviside(tmp);
}

template <typename Real>
void CuRand<Real>::AddGaussNoise(CuMatrix<Real> *tgt, Real gscale) {
  CuMatrix<Real> tmp(tgt->NumRows(), tgt->NumCols(), kUndefined,
                     kStrideEqualNumCols);
  this->RandGaussian(&tmp);
  tgt->AddMat(gscale, tmp);
}

template class CuRand<float>;
template class CuRand<double>;

}  // namespace kaldi
