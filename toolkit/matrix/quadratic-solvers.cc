// Solvers for quadratic auxiliary functions (vector and matrix forms), with
// eigenvalue flooring so that badly conditioned statistics stay safe.
#include <algorithm>
#include <limits>

#include "matrix/kaldi-matrix.h"
#include "matrix/sp-matrix.h"
#include "matrix/tp-matrix.h"

namespace kaldi {

namespace {

// Eigen-decomposition H = U diag(l) U^T of a positive semidefinite H, with
// l floored at max(eps, max(l) / K).  Logs the number floored.
template <typename Real>
void FlooredEig(const SpMatrix<Real> &H, const SolverOptions &opts,
                const char *what, Matrix<Real> *U, Vector<Real> *l) {
  // H itself is left alone; U and l are resized here, so callers pass them empty. SymPosSemiDefEig
  // raises an error if H has a clearly negative eigenvalue, so the flooring below deals with small
  // and zero ones.
  MatrixIndexT dim = H.NumRows();
  U->Resize(dim, dim);
  l->Resize(dim);
  H.SymPosSemiDefEig(l, U);
  // After the loop max(l) / min(l) is at most about opts.K, which bounds the step taken along
  // poorly determined directions. With max(l) = 50, K = 1e4 and a much smaller eps, the floor is
  // 0.005: an eigenvalue of 0.001 becomes 0.005 and one of 0.2 stays.
  Real floor = std::max<Real>(static_cast<Real>(opts.eps), l->Max() / opts.K);
  MatrixIndexT nfloored = 0;
  for (MatrixIndexT i = 0; i < dim; i++) {
    if ((*l)(i) < floor) {
      (*l)(i) = floor;
      nfloored++;
    }
  }
  if (nfloored != 0 && opts.print_debug_output)
    KALDI_LOG << "Solving " << what << " for " << opts.name << ": floored "
              << nfloored << " eigenvalues. ";
}

// d = 1 / (diag(H) floored at a tiny positive value) ^ 0.5, the diagonal
// preconditioner.
template <typename Real>
Vector<Real> InvSqrtDiag(const SpMatrix<Real> &H) {
  Vector<Real> d(H.NumRows());
  d.CopyDiagFromSp(H);
  // A zero on the diagonal would make the power below infinite. The factor 1.0E+3 keeps the floor
  // clear of the smallest normal number; for double it is about 2.2e-305, whose power -0.5 is
  // about 2.1e152 and still finite.
  d.ApplyFloor(std::numeric_limits<Real>::min() * 1.0E+3);
  d.ApplyPow(-0.5);
  return d;
}

}  // namespace

// Maximises g^T x - 0.5 x^T H x starting from the given x and returns the gain in that objective.
// The step uses the floored eigenvalues of H, but its gain is measured with H itself, so a step
// that makes things worse is dropped and 0 is returned.
template <>
double SolveQuadraticProblem(const SpMatrix<double> &H,
                             const VectorBase<double> &g,
                             const SolverOptions &opts, VectorBase<double> *x) {
  KALDI_ASSERT(H.NumRows() == g.Dim() && g.Dim() == x->Dim() && x->Dim() != 0);
  opts.Check();
  MatrixIndexT dim = x->Dim();
  if (H.IsZero(0.0)) {
    KALDI_WARN << "Zero quadratic term in quadratic vector problem for "
               << opts.name << ": leaving it unchanged.";
    return 0.0;
  }
  if (opts.diagonal_precondition) {
    // Substitute x = D y with D = diag(H)^{-1/2}: H -> D H D, g -> D g.
    Vector<double> d = InvSqrtDiag(H);
    // y = x / d and gs = g * d, element by element, describe the same point and the same objective
    // in the scaled variable. In one dimension H = 4, g = 8 gives d = 0.5, Hs = 1, gs = 4; the
    // solver finds y = 4, and x = 4 * 0.5 = 2 = g / H.
    Vector<double> y(*x), gs(g);
    y.DivElements(d);
    gs.MulElements(d);
    SpMatrix<double> Hs(dim);
    Hs.AddVec2Sp(1.0, d, H, 0.0);
    SolverOptions plain(opts);
    // Clearing the flag ends the recursion after one level. The gain needs no rescaling, because
    // the substitution leaves the objective's value unchanged.
    plain.diagonal_precondition = false;
    double ans = SolveQuadraticProblem(Hs, gs, plain, &y);
    x->CopyFromVec(y);
    x->MulElements(d);
    return ans;
  }
  // Step from x (or from 0) along the floored-inverse Newton direction.
  Vector<double> gbar(g);
  // With optimize_delta the unknown is the change in x, so directions with floored eigenvalues
  // stay near the current x; without it they are drawn towards 0.
  if (opts.optimize_delta) gbar.AddSpVec(-1.0, H, *x, 1.0);  // g - H x.
  Matrix<double> U;
  Vector<double> l;
  FlooredEig(H, opts, "quadratic problem", &U, &l);
  Vector<double> tmp(dim), xhat(dim);
  // Applies U diag(l)^-1 U^T to gbar in three steps without forming the inverse: rotate, divide by
  // the floored eigenvalues, rotate back.
  tmp.AddMatVec(1.0, U, kTrans, gbar, 0.0);
  tmp.DivElements(l);
  xhat.AddMatVec(1.0, U, kNoTrans, tmp, 0.0);
  if (opts.optimize_delta) xhat.AddVec(1.0, *x);
  double before = VecVec(g, *x) - 0.5 * VecSpVec(*x, H, *x),
         after = VecVec(g, xhat) - 0.5 * VecSpVec(xhat, H, xhat);
  // Flooring or rounding can make the step lower the objective. x has not been written yet, so
  // returning here keeps the starting value; drops of up to 1.0e-10 are treated as rounding and
  // not reported.
  if (after < before) {
    if (after < before - 1.0e-10 && opts.print_debug_output)
      KALDI_WARN << "Optimizing vector auxiliary function for " << opts.name
                 << ": auxf decreased " << before << " to " << after
                 << ", change is " << (after - before);
    return 0.0;
  }
  x->CopyFromVec(xhat);
  return after - before;
}

template <>
float SolveQuadraticProblem(const SpMatrix<float> &H,
                            const VectorBase<float> &g,
                            const SolverOptions &opts, VectorBase<float> *x) {
  KALDI_ASSERT(H.NumRows() == g.Dim() && g.Dim() == x->Dim() && x->Dim() != 0);
  // The whole solve runs in double, and just the solution and the gain are rounded back to float.
  SpMatrix<double> Hd(H);
  Vector<double> gd(g), xd(*x);
  float ans = static_cast<float>(SolveQuadraticProblem(Hd, gd, opts, &xd));
  x->CopyFromVec(xd);
  return ans;
}

// The gradient of the objective is SigmaInv (Y - M Q), so SigmaInv cancels from the solution M = Y
// Q^-1. It is used here to measure the gain, not to compute the step.
template <typename Real>
Real SolveQuadraticMatrixProblem(const SpMatrix<Real> &Q,
                                 const MatrixBase<Real> &Y,
                                 const SpMatrix<Real> &SigmaInv,
                                 const SolverOptions &opts,
                                 MatrixBase<Real> *M) {
  KALDI_ASSERT(Q.NumRows() == M->NumCols() &&
               SigmaInv.NumRows() == M->NumRows() &&
               Y.NumRows() == M->NumRows() && Y.NumCols() == M->NumCols() &&
               M->NumCols() != 0);
  opts.Check();
  MatrixIndexT rows = M->NumRows(), cols = M->NumCols();
  if (Q.IsZero(0.0)) {
    KALDI_WARN << "Zero quadratic term in quadratic matrix problem for "
               << opts.name << ": leaving it unchanged.";
    return 0.0;
  }
  if (opts.diagonal_precondition) {
    // Substitute M = N D with D = diag(Q)^{-1/2} on the columns.
    Vector<Real> d = InvSqrtDiag(Q);
    // With M = N D, the linear term needs Y D and the quadratic term D Q D, hence N is M times the
    // inverse of d while Ys is Y times d. SigmaInv acts on the rows and passes through unscaled.
    Matrix<Real> N(*M), Ys(Y);
    Vector<Real> dinv(d);
    dinv.InvertElements();
    N.MulColsVec(dinv);
    Ys.MulColsVec(d);
    SpMatrix<Real> Qs(cols);
    Qs.AddVec2Sp(1.0, d, Q, 0.0);
    SolverOptions plain(opts);
    plain.diagonal_precondition = false;
    Real ans = SolveQuadraticMatrixProblem(Qs, Ys, SigmaInv, plain, &N);
    M->CopyFromMat(N);
    M->MulColsVec(d);
    return ans;
  }
  Matrix<Real> Ybar(Y);
  if (opts.optimize_delta) {
    Matrix<Real> Qfull(Q);
    Ybar.AddMatMat(-1.0, *M, kNoTrans, Qfull, kNoTrans, 1.0);  // Y - M Q.
  }
  Matrix<Real> U;
  Vector<Real> l;
  FlooredEig(Q, opts, "matrix problem", &U, &l);
  l.InvertElements();
  // l now holds reciprocals, so this fails if the largest one is infinite, that is, if a floored
  // eigenvalue was too small to invert.
  KALDI_ASSERT(1.0 / l.Max() != 0);
  Matrix<Real> YU(rows, cols), Mhat(rows, cols);
  YU.AddMatMat(1.0, Ybar, kNoTrans, U, kNoTrans, 0.0);
  YU.MulColsVec(l);
  Mhat.AddMatMat(1.0, YU, kNoTrans, U, kTrans, 0.0);  // Ybar U L^-1 U^T.
  if (opts.optimize_delta) Mhat.AddMat(1.0, *M);
  // Q(M) = tr(M^T SigmaInv Y) - 0.5 tr(SigmaInv M Q M^T).
  Matrix<Real> SigmaInvY(rows, cols);
  // Both evaluations share this product, which uses the original Y rather than Ybar, so the gain
  // refers to the full objective even with optimize_delta. MQM can be reused because beta is 0 in
  // both calls.
  SigmaInvY.AddSpMat(1.0, SigmaInv, Y, kNoTrans, 0.0);
  SpMatrix<Real> MQM(rows);
  MQM.AddMat2Sp(1.0, *M, kNoTrans, Q, 0.0);
  Real before =
      TraceMatMat(*M, SigmaInvY, kTrans) - 0.5 * TraceSpSp(SigmaInv, MQM);
  MQM.AddMat2Sp(1.0, Mhat, kNoTrans, Q, 0.0);
  Real after =
      TraceMatMat(Mhat, SigmaInvY, kTrans) - 0.5 * TraceSpSp(SigmaInv, MQM);
  if (after < before) {
    if (after < before - 1.0e-10)
      KALDI_WARN << "Optimizing matrix auxiliary function for " << opts.name
                 << ", auxf decreased " << before << " to " << after
                 << ", change is " << (after - before);
    return 0.0;
  }
  M->CopyFromMat(Mhat);
  return after - before;
}

// Maximises tr(M^T G) - 0.5 tr(P1 M Q1 M^T) - 0.5 tr(P2 M Q2 M^T) over M and returns the summed
// gain. P1 has to be positive definite for the Cholesky step, while P2 may be semidefinite.
template <typename Real>
Real SolveDoubleQuadraticMatrixProblem(
    const MatrixBase<Real> &G, const SpMatrix<Real> &P1,
    const SpMatrix<Real> &P2, const SpMatrix<Real> &Q1,
    const SpMatrix<Real> &Q2, const SolverOptions &opts, MatrixBase<Real> *M) {
  KALDI_ASSERT(Q1.NumRows() == M->NumCols() && P1.NumRows() == M->NumRows() &&
               G.NumRows() == M->NumRows() && G.NumCols() == M->NumCols() &&
               M->NumCols() != 0 && Q2.NumRows() == M->NumCols() &&
               P2.NumRows() == M->NumRows());
  MatrixIndexT rows = M->NumRows(), cols = M->NumCols();
  // Simultaneously diagonalize P1 and P2 with T: T P1 T^T = I and
  // T P2 T^T = diag(d); then the rows of M' = T^{-T} M decouple.
  TpMatrix<Real> LInv(rows);
  LInv.Cholesky(P1);
  LInv.Invert();
  Matrix<Real> LInvFull(LInv);
  SpMatrix<Real> S(rows);
  // S is P2 in the coordinates where P1 is the identity. A further rotation by U^T keeps P1 at the
  // identity, which is why T = U^T LInv can serve both matrices.
  S.AddMat2Sp(1.0, LInvFull, kNoTrans, P2, 0.0);
  Matrix<Real> U(rows, rows);
  Vector<Real> d(rows);
  S.SymPosSemiDefEig(&d, &U);
  Matrix<Real> T(rows, rows);
  T.AddMatMat(1.0, U, kTrans, LInvFull, kNoTrans, 0.0);
  Matrix<Real> TInv(T);
  TInv.Invert();
  Matrix<Real> Gdash(rows, cols), MdashOld(rows, cols);
  Gdash.AddMatMat(1.0, T, kNoTrans, G, kNoTrans, 0.0);
  MdashOld.AddMatMat(1.0, TInv, kTrans, *M, kNoTrans, 0.0);
  Matrix<Real> MdashNew(MdashOld);
  Real objf_impr = 0.0;
  for (MatrixIndexT n = 0; n < rows; n++) {
    // Row n of M' has its own problem, m g^T - 0.5 m (Q1 + d(n) Q2) m^T, so the rows can be solved
    // one at a time and their gains added.
    SpMatrix<Real> Qsum(Q1);
    Qsum.AddSp(d(n), Q2);
    SubVector<Real> m = MdashNew.Row(n), g = Gdash.Row(n);
    bool solved = false;
    try {
      SpMatrix<Real> QsumInv(Qsum);
      QsumInv.Invert();
      Real old_objf = VecVec(m, g) - 0.5 * VecSpVec(m, Qsum, m);
      m.AddSpVec(1.0, QsumInv, g, 0.0);  // m = g Qsum^{-1}.
      Real new_objf = VecVec(m, g) - 0.5 * VecSpVec(m, Qsum, m);
      // A loss of up to 1.0e-05 counts as rounding at the optimum: the old row is put back and
      // nothing is added to the gain. A larger loss leaves solved false, as does a failed
      // inversion, and both go to the fallback.
      if (new_objf >= old_objf) {
        objf_impr += new_objf - old_objf;
        solved = true;
      } else if (new_objf >= old_objf - 1.0e-05) {
        m.CopyFromVec(MdashOld.Row(n));  // Already at the optimum.
        solved = true;
      } else {
        KALDI_WARN << "In double quadratic matrix problem: objective "
                      "function decreasing during optimization of "
                   << opts.name << ", " << old_objf << "->" << new_objf
                   << ", change is " << (new_objf - old_objf);
      }
    } catch (const KaldiFatalError &) {
    }
    if (!solved) {
      KALDI_WARN << "Matrix inversion or optimization failed during double "
                    "quadratic problem, solving for "
                 << opts.name << ": trying more stable approach.";
      // m may still hold the rejected update. The solver starts from m and measures its gain from
      // there, so the old row must be restored first.
      m.CopyFromVec(MdashOld.Row(n));
      objf_impr += SolveQuadraticProblem(Qsum, g, opts, &m);
    }
  }
  M->AddMatMat(1.0, T, kTrans, MdashNew, kNoTrans, 0.0);  // M = T^T M'.
  return objf_impr;
}

// The template definitions live in this file, so the two matrix solvers are instantiated here for
// float and double. SolveQuadraticProblem needs no entry, being fully specialised above for both.
#define KALDI_SOLVERS(R)                                               \
  template R SolveQuadraticMatrixProblem(                              \
      const SpMatrix<R> &, const MatrixBase<R> &, const SpMatrix<R> &, \
      const SolverOptions &, MatrixBase<R> *);                         \
  template R SolveDoubleQuadraticMatrixProblem(                        \
      const MatrixBase<R> &, const SpMatrix<R> &, const SpMatrix<R> &, \
      const SpMatrix<R> &, const SpMatrix<R> &, const SolverOptions &, \
      MatrixBase<R> *);
KALDI_SOLVERS(float)
KALDI_SOLVERS(double)
#undef KALDI_SOLVERS

}  // namespace kaldi
