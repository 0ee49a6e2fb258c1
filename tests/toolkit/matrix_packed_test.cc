// Symmetric and triangular packed matrices: factorisations reconstruct their
// input, products agree with dense ones, and the I/O forms round-trip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sp-matrix.h"
#include "matrix/tp-matrix.h"

namespace kaldi {
namespace {

// A random symmetric positive definite matrix, well conditioned.
template <typename Real>
SpMatrix<Real> RandPosDef(MatrixIndexT n) {
  Matrix<Real> M(n, n + 2);
  M.SetRandn();
  SpMatrix<Real> S(n);
  // M M^T is positive semidefinite for any M, and the 0.1 on the diagonal raises each eigenvalue
  // by that much, so Cholesky and inversion still work when rows of M are nearly dependent.
  S.AddMat2(1.0, M, kNoTrans, 0.0);
  S.AddToDiag(0.1);
  return S;
}

template <typename Real>
class PackedTest : public ::testing::Test {};
typedef ::testing::Types<float, double> RealTypes;
// Each typed test runs once with float and once with double, so its tolerances have to be wide
// enough for single precision.
TYPED_TEST_SUITE(PackedTest, RealTypes);

TYPED_TEST(PackedTest, ElementLayoutAndSymmetricAccess) {
  typedef TypeParam Real;
  SpMatrix<Real> S(4);
  S(2, 1) = 5;
  EXPECT_EQ(S(1, 2), 5);
  EXPECT_EQ(S.Data()[3 + 1], 5);  // Row 2 starts at 2*3/2 = 3.
  TpMatrix<Real> T(3);
  T(2, 0) = 7;
  // Reading through the const reference yields the implied zero above the diagonal. The non-const
  // call below has no stored element to refer to, so it throws instead.
  const TpMatrix<Real> &cT = T;
  EXPECT_EQ(cT(0, 2), 0);
  EXPECT_THROW(T(0, 2) = 1, KaldiFatalError);
  EXPECT_THROW(S(4, 0), KaldiFatalError);
  // The packed count n(n+1)/2 for this dimension is about 2.3e18 elements, so construction must
  // end in the library's own error.
  EXPECT_THROW(SpMatrix<Real>(2147483647, kUndefined), KaldiFatalError);
  Matrix<Real> full(S);
  EXPECT_TRUE(full.IsSymmetric(0.0));
  EXPECT_EQ(full(1, 2), 5);
}

TYPED_TEST(PackedTest, CholeskyReconstructsAndLogDetAgrees) {
  typedef TypeParam Real;
  srand(11);
  for (MatrixIndexT n : {1, 2, 5, 17}) {
    SpMatrix<Real> S = RandPosDef<Real>(n);
    TpMatrix<Real> L(n);
    L.Cholesky(S);
    Matrix<Real> Lf(L), rebuilt(n, n);
    rebuilt.AddMatMat(1.0, Lf, kNoTrans, Lf, kTrans, 0.0);
    EXPECT_TRUE(rebuilt.ApproxEqual(Matrix<Real>(S), 1e-4)) << n;
    // The determinant of the dense copy is the reference for both packed routines. The tolerance
    // is relative for large values but never below 1e-3, since a log-determinant near zero would
    // leave a purely relative bound no room.
    Real lu_logdet = Matrix<Real>(S).LogDet();
    EXPECT_NEAR(S.LogPosDefDet(), lu_logdet,
                1e-3 * std::max<Real>(1, std::abs(lu_logdet)));
    Real sign;
    EXPECT_NEAR(S.LogDet(&sign), lu_logdet,
                1e-3 * std::max<Real>(1, std::abs(lu_logdet)));
    EXPECT_EQ(sign, 1);
    EXPECT_TRUE(S.IsPosDef());
    // The triangular inverse.
    TpMatrix<Real> Linv(L);
    // Inversion is in place, so it runs on a copy; L itself is still needed for the product that
    // must give the identity.
    Linv.Invert();
    Matrix<Real> prod(n, n);
    prod.AddTpTp(1.0, L, kNoTrans, Linv, kNoTrans, 0.0);
    EXPECT_TRUE(prod.IsUnit(1e-3)) << n;
  }
  SpMatrix<Real> indefinite(2);
  // The matrix diag(1, -1) has determinant -1. The Cholesky-based calls must refuse it, while
  // LogDet returns log|-1| = 0 and reports the sign separately.
  indefinite(0, 0) = 1;
  indefinite(1, 1) = -1;
  EXPECT_FALSE(indefinite.IsPosDef());
  TpMatrix<Real> L(2);
  EXPECT_THROW(L.Cholesky(indefinite), KaldiFatalError);
  EXPECT_THROW(indefinite.LogPosDefDet(), KaldiFatalError);
  Real sign;
  EXPECT_NEAR(indefinite.LogDet(&sign), 0.0, 1e-6);
  EXPECT_EQ(sign, -1);
}

TYPED_TEST(PackedTest, InvertGivesIdentityIncludingIndefinite) {
  typedef TypeParam Real;
  srand(12);
  for (MatrixIndexT n : {1, 3, 8, 20}) {
    SpMatrix<Real> S = RandPosDef<Real>(n);
    // Trace / n is the mean eigenvalue, so this lowers the spectrum by half its mean, and
    // eigenvalues under that half turn negative. With n = 1 the single element is just halved and
    // stays positive.
    S.AddToDiag(-0.5 * S.Trace() / n);  // Usually indefinite.
    SpMatrix<Real> inv(S);
    Real logdet, sign;
    // The log-determinant and sign returned here belong to the matrix passed in, not to its
    // inverse, which is why they are compared with those of S.
    inv.Invert(&logdet, &sign);
    Matrix<Real> prod(n, n);
    prod.AddSpSp(1.0, S, inv, 0.0);
    EXPECT_TRUE(prod.IsUnit(1e-2)) << n;
    Real ref_sign, ref = Matrix<Real>(S).LogDet(&ref_sign);
    EXPECT_NEAR(logdet, ref, 1e-2 * std::max<Real>(1, std::abs(ref)));
    EXPECT_EQ(sign, ref_sign);
    SpMatrix<Real> invd(S);
    invd.InvertDouble();
    EXPECT_TRUE(invd.ApproxEqual(inv, 1e-2));
  }
  // Only one diagonal element is nonzero, so the rank is 1. Inversion throws by default; with
  // false as the third argument it reports sign 0 and a log-determinant of minus infinity instead.
  SpMatrix<Real> singular(3);
  singular(0, 0) = 1;
  EXPECT_THROW(singular.Invert(), KaldiFatalError);
  Real logdet, sign;
  SpMatrix<Real> s2(singular);
  s2.Invert(&logdet, &sign, false);
  EXPECT_EQ(sign, 0);
  EXPECT_TRUE(std::isinf(logdet) && logdet < 0);
}

TYPED_TEST(PackedTest, EigReconstructsAndPowersCompose) {
  typedef TypeParam Real;
  srand(13);
  for (MatrixIndexT n : {1, 4, 13}) {
    SpMatrix<Real> S = RandPosDef<Real>(n);
    Vector<Real> s(n);
    Matrix<Real> P(n, n);
    S.Eig(&s, &P);
    Matrix<Real> PD(P);
    // Eig gives S = P diag(s) P^T with eigenvectors in the columns of P. Scaling column i by s(i)
    // forms P diag(s), and multiplying by P^T then restores S.
    PD.MulColsVec(s);
    Matrix<Real> rebuilt(n, n);
    rebuilt.AddMatMat(1.0, PD, kNoTrans, P, kTrans, 0.0);
    EXPECT_TRUE(rebuilt.ApproxEqual(Matrix<Real>(S), 1e-4)) << n;
    Matrix<Real> PtP(n, n);
    PtP.AddMatMat(1.0, P, kTrans, P, kNoTrans, 0.0);
    EXPECT_TRUE(PtP.IsUnit(1e-4));
    // The largest absolute eigenvalue equals the largest eigenvalue here because S is positive
    // definite.
    EXPECT_NEAR(S.MaxAbsEig(), s.Max(), 1e-4 * s.Max());
    // Tridiagonalize + Qr is the same decomposition.
    SpMatrix<Real> T(S);
    Matrix<Real> Q(n, n);
    // The convention is S = Q^T T Q, with the transpose on the left, unlike P from Eig.
    T.Tridiagonalize(&Q);
    EXPECT_TRUE(T.IsTridiagonal());
    Matrix<Real> QtTQ(n, n);
    QtTQ.AddMatMatMat(1.0, Q, kTrans, Matrix<Real>(T), kNoTrans, Q, kNoTrans,
                      0.0);
    EXPECT_TRUE(QtTQ.ApproxEqual(Matrix<Real>(S), 1e-4));
    // Qr continues from the tridiagonal T and the Q that produced it, updating both, so it has to
    // follow Tridiagonalize. The same formula then rebuilds S from a diagonal T.
    T.Qr(&Q);
    EXPECT_TRUE(T.IsDiagonal(1e-5));
    QtTQ.AddMatMatMat(1.0, Q, kTrans, Matrix<Real>(T), kNoTrans, Q, kNoTrans,
                      0.0);
    EXPECT_TRUE(QtTQ.ApproxEqual(Matrix<Real>(S), 1e-4));
    // S^0.5 squared is S; S^-1 agrees with the inverse.
    SpMatrix<Real> half(S);
    half.ApplyPow(0.5);
    Matrix<Real> sq(n, n);
    sq.AddSpSp(1.0, half, half, 0.0);
    EXPECT_TRUE(sq.ApproxEqual(Matrix<Real>(S), 1e-3));
    SpMatrix<Real> minus1(S), inv(S);
    minus1.ApplyPow(-1.0);
    inv.Invert();
    EXPECT_TRUE(minus1.ApproxEqual(inv, 1e-2));
  }
}

TYPED_TEST(PackedTest, FlooringAndConditionLimits) {
  typedef TypeParam Real;
  SpMatrix<Real> S(3);
  S(0, 0) = 100;
  S(1, 1) = 1;
  S(2, 2) = 1e-6;
  SpMatrix<Real> limited(S);
  // The largest eigenvalue is 100, so a condition limit of 1e4 means a floor of 100 / 1e4 = 0.01.
  // Only 1e-6 lies below it, hence the returned count of 1.
  EXPECT_EQ(limited.LimitCond(1e4), 1);
  EXPECT_NEAR(limited(2, 2), 0.01, 1e-4);
  EXPECT_NEAR(limited(0, 0), 100, 1e-3);
  SpMatrix<Real> floored(S);
  EXPECT_EQ(floored.ApplyFloor(0.5), 1);
  EXPECT_NEAR(floored(2, 2), 0.5, 1e-5);
  // Flooring against a matrix: the result minus the floor is PSD.
  SpMatrix<Real> F(3);
  F.SetUnit();
  SpMatrix<Real> g(S);
  // The floor is 2 F = 2 I, which lifts both 1 and 1e-6 and leaves 100 alone, so the count is 2.
  EXPECT_EQ(g.ApplyFloor(F, 2.0), 2);
  SpMatrix<Real> diff(g);
  diff.AddSp(-2.0, F);
  Vector<Real> e(3);
  diff.Eig(&e);
  EXPECT_GT(e.Min(), -1e-3);
  SpMatrix<Real> bad(2);
  bad(0, 0) = 1;
  bad(1, 1) = -1;
  Vector<Real> s(2);
  Matrix<Real> P(2, 2);
  // An eigenvalue of -1 is too negative to pass as rounding error in a semidefinite matrix.
  EXPECT_THROW(bad.SymPosSemiDefEig(&s, &P), KaldiFatalError);
}

TYPED_TEST(PackedTest, ProductsMatchDenseLoops) {
  typedef TypeParam Real;
  srand(14);
  const MatrixIndexT n = 6, m = 4;
  SpMatrix<Real> A = RandPosDef<Real>(n), B = RandPosDef<Real>(n);
  Matrix<Real> Af(A), Bf(B), M(m, n);
  M.SetRandn();
  // AddMat2Sp: M A M^T.
  SpMatrix<Real> out(m);
  // Starting from the identity makes the 0.5 factor on the old contents visible: it must add
  // exactly 0.5 to the diagonal of the reference.
  out.SetUnit();
  out.AddMat2Sp(2.0, M, kNoTrans, A, 0.5);
  Matrix<Real> MA(m, n), ref(m, m);
  MA.AddMatMat(1.0, M, kNoTrans, Af, kNoTrans, 0.0);
  ref.AddMatMat(2.0, MA, kNoTrans, M, kTrans, 0.0);
  ref.AddToDiag(0.5);
  EXPECT_TRUE(Matrix<Real>(out).ApproxEqual(ref, 1e-4));
  // AddMat2 and AddMat2Vec.
  Vector<Real> v(n);
  v.SetRandn();
  SpMatrix<Real> mv(m);
  mv.AddMat2Vec(1.0, M, kNoTrans, v, 0.0);
  Matrix<Real> Mv(M), ref2(m, m);
  // Scaling the columns once gives M diag(v), so the product with M^T is M diag(v) M^T. Elements
  // of v may be negative, as the result is symmetric either way.
  Mv.MulColsVec(v);
  ref2.AddMatMat(1.0, Mv, kNoTrans, M, kTrans, 0.0);
  EXPECT_TRUE(Matrix<Real>(mv).ApproxEqual(ref2, 1e-4));
  // Traces and quadratic forms.
  EXPECT_NEAR(TraceSpSp(A, B), TraceMatMat(Af, Bf),
              1e-3 * std::abs(TraceMatMat(Af, Bf)));
  EXPECT_NEAR(TraceSpMat(A, Bf), TraceMatMat(Af, Bf),
              1e-3 * std::abs(TraceMatMat(Af, Bf)));
  Vector<Real> w(n);
  w.SetRandn();
  EXPECT_NEAR(VecSpVec(v, A, w), VecMatVec(v, Af, w),
              1e-3 * (1 + std::abs(VecMatVec(v, Af, w))));
  Matrix<Real> C(n, m);
  C.SetRandn();
  Matrix<Real> MAC(m, m);
  MAC.AddMatMatMat(1.0, M, kNoTrans, Af, kNoTrans, C, kNoTrans, 0.0);
  // M A C is 4x6 times 6x6 times 6x4, a square matrix whose trace the packed routine must match.
  EXPECT_NEAR(TraceMatSpMat(M, kNoTrans, A, C, kNoTrans), MAC.Trace(),
              1e-3 * (1 + std::abs(MAC.Trace())));
  // Vector products with packed matrices.
  Vector<Real> y(n), yref(n);
  y.AddSpVec(1.0, A, v, 0.0);
  yref.AddMatVec(1.0, Af, kNoTrans, v, 0.0);
  EXPECT_TRUE(y.ApproxEqual(yref, 1e-4));
  TpMatrix<Real> L(n);
  L.Cholesky(A);
  Matrix<Real> Lf(L);
  for (MatrixTransposeType t : {kNoTrans, kTrans}) {
    y.AddTpVec(1.0, L, t, v, 0.0);
    yref.AddMatVec(1.0, Lf, t, v, 0.0);
    EXPECT_TRUE(y.ApproxEqual(yref, 1e-4));
    Vector<Real> x(y);
    // The vector x holds op(L) v, so solving in place with the same transpose setting must return
    // v.
    x.Solve(L, t);
    EXPECT_TRUE(x.ApproxEqual(v, 1e-3));
  }
  // AddVec2 and AddVecVec.
  SpMatrix<Real> outer(n);
  outer.AddVec2(1.0, v);
  // The packed AddVecVec adds v w^T + w v^T to stay symmetric, so the dense reference needs both
  // outer products.
  outer.AddVecVec(1.0, v, w);
  Matrix<Real> oref(n, n);
  oref.AddVecVec(1.0, v, v);
  oref.AddVecVec(1.0, v, w);
  oref.AddVecVec(1.0, w, v);
  EXPECT_TRUE(Matrix<Real>(outer).ApproxEqual(oref, 1e-5));
  // With kTrans the product is M^T A M, which needs A to match the 4 rows of M; A is 6x6, so the
  // dimension check throws.
  EXPECT_THROW(out.AddMat2Sp(1.0, M, kTrans, A, 0.0), KaldiFatalError);
}

TYPED_TEST(PackedTest, QuadraticSolversReachTheOptimum) {
  typedef TypeParam Real;
  srand(15);
  const MatrixIndexT n = 5, r = 3;
  SpMatrix<Real> H = RandPosDef<Real>(n);
  Vector<Real> g(n);
  g.SetRandn();
  SpMatrix<Real> Hinv(H);
  Hinv.Invert();
  Vector<Real> exact(n);
  exact.AddSpVec(1.0, Hinv, g, 0.0);
  for (bool precondition : {false, true}) {
    SolverOptions opts("test");
    opts.diagonal_precondition = precondition;
    Vector<Real> x(n);
    Real impr = SolveQuadraticProblem(H, g, opts, &x);
    EXPECT_TRUE(x.ApproxEqual(exact, 1e-3)) << precondition;
    // The objective is g.x - 0.5 x^T H x. It is 0 at the starting x = 0 and 0.5 g.H^{-1}g at the
    // optimum, which is the improvement expected.
    EXPECT_NEAR(impr, 0.5 * VecVec(exact, g),
                1e-3 * std::abs(VecVec(exact, g)));
    // From the optimum nothing changes.
    EXPECT_NEAR(SolveQuadraticProblem(H, g, opts, &x), 0.0, 1e-4);
    // Matrix form: M = Y Q^{-1}.
    SpMatrix<Real> SigmaInv = RandPosDef<Real>(r);
    Matrix<Real> Y(r, n), M(r, n), ref(r, n);
    Y.SetRandn();
    ref.AddMatSp(1.0, Y, kNoTrans, Hinv, 0.0);
    // SigmaInv weights the objective but does not move its optimum, so the reference leaves it
    // out. M starts at zero, so a positive gain is expected.
    EXPECT_GT(SolveQuadraticMatrixProblem(H, Y, SigmaInv, opts, &M), 0.0);
    EXPECT_TRUE(M.ApproxEqual(ref, 1e-3)) << precondition;
  }
  // Double form: the gradient G - P1 M Q1 - P2 M Q2 vanishes.
  SpMatrix<Real> P1 = RandPosDef<Real>(r), P2 = RandPosDef<Real>(r),
                 Q1 = RandPosDef<Real>(n), Q2 = RandPosDef<Real>(n);
  Matrix<Real> G(r, n), M(r, n);
  G.SetRandn();
  SolverOptions opts("double");
  EXPECT_GT(SolveDoubleQuadraticMatrixProblem(G, P1, P2, Q1, Q2, opts, &M),
            0.0);
  Matrix<Real> grad(G), tmp(r, n);
  // The zero scale on old contents overwrites tmp, which lets the second term reuse it.
  tmp.AddSpMat(1.0, P1, M, kNoTrans, 0.0);
  grad.AddMatSp(-1.0, tmp, kNoTrans, Q1, 1.0);
  tmp.AddSpMat(1.0, P2, M, kNoTrans, 0.0);
  grad.AddMatSp(-1.0, tmp, kNoTrans, Q2, 1.0);
  EXPECT_LT(grad.FrobeniusNorm(), 1e-3 * G.FrobeniusNorm());
  SpMatrix<Real> zero(n);
  Vector<Real> x(n);
  EXPECT_EQ(SolveQuadraticProblem(zero, g, opts, &x), 0.0);
}

TYPED_TEST(PackedTest, IoRoundTripsInBothFormsAndPrecisions) {
  typedef TypeParam Real;
  SpMatrix<Real> S(3);
  S.SetRandn();
  for (bool binary : {true, false}) {
    std::ostringstream os;
    // The default of six significant digits could miss the 1e-6 tolerance in the text form.
    os.precision(10);
    S.Write(os, binary);
    std::istringstream is(os.str());
    SpMatrix<Real> back;
    back.Read(is, binary);
    EXPECT_TRUE(back.ApproxEqual(S, 1e-6));
    std::istringstream is2(os.str());
    SpMatrix<typename OtherReal<Real>::Real> other;
    other.Read(is2, binary);
    EXPECT_EQ(other.NumRows(), 3);
    EXPECT_NEAR(other(2, 1), S(2, 1), 1e-6);
  }
  std::ostringstream os;
  S.Write(os, true);
  EXPECT_EQ(os.str().substr(0, 3), sizeof(Real) == 4 ? "FP " : "DP ");
  // That is 3 bytes of token, 5 for the row count (a size byte and a four-byte integer), and the 6
  // packed elements of a 3x3 matrix.
  EXPECT_EQ(os.str().size(), 3 + 5 + 6 * sizeof(Real));
  TpMatrix<Real> T(2);
  T(0, 0) = 1;
  T(1, 0) = 2;
  T(1, 1) = 3;
  std::ostringstream ts;
  T.Write(ts, false);
  EXPECT_EQ(ts.str(), "[\n1 \n2 3 ]\n");
  // Cutting three bytes leaves the last element incomplete. The text case below fails differently:
  // its second row has one number where two are due.
  std::istringstream bad1(os.str().substr(0, os.str().size() - 3));
  SpMatrix<Real> b;
  EXPECT_THROW(b.Read(bad1, true), KaldiFatalError);
  std::istringstream bad2("[\n1 \n2 ]\n");
  EXPECT_THROW(b.Read(bad2, false), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
