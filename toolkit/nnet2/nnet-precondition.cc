/*
 * Preconditions a minibatch using only its own rows, with no state kept between calls.
 * PreconditionDirections does the algebra for a given lambda; the two Alpha functions derive
 * lambda from the size of R and call it, and the rescaled one then restores the norm. P must not
 * share memory with R, which is read again after P is filled.
 */
#include "nnet2/nnet-precondition.h"

#include <cmath>

namespace kaldi {
namespace nnet2 {

void PreconditionDirections(const CuMatrixBase<BaseFloat> &R, double lambda,
                            CuMatrixBase<BaseFloat> *P) {
  KALDI_ASSERT(P != NULL);
  int32 N = R.NumRows(), D = R.NumCols();
  KALDI_ASSERT(SameDim(R, *P) && N > 0);
  if (N == 1) {
    KALDI_WARN << "Trying to precondition set of only one frames: returning "
               << "unchanged.  Ignore this warning if infrequent.";
    P->CopyFromMat(R);
    return;
  }
  // Q = R G^{-1}, through whichever of the D x D or N x N inverses is
  // smaller (R (l I + R^T R/(N-1))^{-1} = (l I + R R^T/(N-1))^{-1} R).
  if (N >= D) {
    CuMatrix<BaseFloat> G(D, D);
    G.AddToDiag(lambda);
    // The final 1.0 keeps the lambda already on the diagonal. A positive lambda makes G positive
    // definite, as the inversion needs, even if the rows are linearly dependent.
    G.SymAddMat2(1.0 / (N - 1), R, kTrans, 1.0);
    G.CopyLowerToUpper();
    G.SymInvertPosDef();
    P->AddMatMat(1.0, R, kNoTrans, G, kTrans, 0.0);
  } else {
    CuMatrix<BaseFloat> S(N, N);
    S.AddToDiag(lambda);
    S.SymAddMat2(1.0 / (N - 1), R, kNoTrans, 1.0);
    S.CopyLowerToUpper();
    S.SymInvertPosDef();
    P->AddMatMat(1.0, S, kNoTrans, R, kNoTrans, 0.0);
  }
  // Removing r_n from the scatter (Sherman-Morrison) scales q_n by
  // beta_n = 1 + gamma_n / (N - 1 - gamma_n), gamma_n = r_n . q_n.
  CuVector<BaseFloat> gamma(N);
  gamma.AddDiagMatMat(1.0, R, kNoTrans, *P, kTrans, 0.0);
  Vector<BaseFloat> cpu_gamma(gamma), cpu_beta(N, kUndefined);
  for (int32 n = 0; n < N; n++) {
    BaseFloat this_gamma = cpu_gamma(n),
              this_beta = 1.0 + this_gamma / (N - 1 - this_gamma);
    // With a positive lambda, gamma_n stays below N - 1 in exact arithmetic. For N = 3 and gamma_n
    // = 1, beta_n is 1 + 1 / (2 - 1) = 2. The negated test catches NaN too.
    if (!(this_gamma >= 0.0 && this_beta > 0.0))
      KALDI_ERR << "Bad values encountered in preconditioning: gamma = "
                << this_gamma << ", beta = " << this_beta;
    cpu_beta(n) = this_beta;
  }
  CuVector<BaseFloat> beta(cpu_beta);
  P->MulRowsVec(beta);
}

void PreconditionDirectionsAlpha(const CuMatrixBase<BaseFloat> &R, double alpha,
                                 CuMatrixBase<BaseFloat> *P) {
  KALDI_ASSERT(alpha > 0.0);
  KALDI_ASSERT(R.NumRows() > 0 && R.NumCols() > 0);
  double t = TraceMatMat(R, R, kTrans), floor = 1.0e-20;
  // An all-zero R would give a lambda of zero and a singular matrix to invert.
  if (t < floor) {
    KALDI_WARN << "Flooring trace from " << t << " to " << floor;
    t = floor;
  }
  // A trace of 12 over 2 rows and 3 columns with alpha = 4 gives 8.
  double lambda = t * alpha / R.NumRows() / R.NumCols();
  if (lambda <= 0.0) {
    KALDI_WARN << "Zero or negative lambda in PreconditionDirectionsAlpha.";
    lambda = 1.0e-10;
  }
  PreconditionDirections(R, lambda, P);
}

void PreconditionDirectionsAlphaRescaled(const CuMatrixBase<BaseFloat> &R,
                                         double alpha,
                                         CuMatrixBase<BaseFloat> *P) {
  KALDI_ASSERT(alpha > 0.0 && P != NULL && SameDim(R, *P));
  double t = TraceMatMat(R, R, kTrans), floor = 1.0e-20;
  // A zero R would give a zero P, and the division by p_trace would have no meaning.
  if (t == 0.0) {
    P->CopyFromMat(R);
    return;
  }
  if (t < floor) {
    KALDI_WARN << "Flooring trace from " << t << " to " << floor;
    t = floor;
  }
  double lambda = t * alpha / R.NumRows() / R.NumCols();
  KALDI_ASSERT(lambda != 0.0);
  PreconditionDirections(R, lambda, P);
  double p_trace = TraceMatMat(*P, *P, kTrans);
  KALDI_ASSERT(p_trace != 0.0);
  // The traces are squared norms, hence the root: t = 16 and p_trace = 4 double P.
  P->Scale(std::sqrt(t / p_trace));
}

}  // namespace nnet2
}  // namespace kaldi
