// Preconditioning of minibatches of directions by the inverse of a smoothed
// scatter of the other rows of the same minibatch.
#ifndef KALDI_NNET2_NNET_PRECONDITION_H_
#define KALDI_NNET2_NNET_PRECONDITION_H_

#include "base/kaldi-common.h"
#include "cudamatrix/cu-matrix-lib.h"

namespace kaldi {
namespace nnet2 {

// With R of N rows r_n (N > 0), sets row n of *P to beta_n G^{-1} r_n where
// G = lambda I + 1/(N-1) R^T R and beta_n corrects for r_n being part of
// G, so that each row is preconditioned by the scatter of the others.
// P has R's shape; one row is copied unchanged. Cost O(N D min(N, D)).
void PreconditionDirections(const CuMatrixBase<BaseFloat> &R, double lambda,
                            CuMatrixBase<BaseFloat> *P);

// As above with lambda = alpha times the mean square element of R.
void PreconditionDirectionsAlpha(const CuMatrixBase<BaseFloat> &R, double alpha,
                                 CuMatrixBase<BaseFloat> *P);

// As PreconditionDirectionsAlpha, then scales P to R's total squared norm;
// an all-zero R is copied.
void PreconditionDirectionsAlphaRescaled(const CuMatrixBase<BaseFloat> &R,
                                         double alpha,
                                         CuMatrixBase<BaseFloat> *P);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_PRECONDITION_H_
