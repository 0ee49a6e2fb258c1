// Dense vector and matrix operations over random inputs, against naive
// loops and algebraic identities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/sp-matrix.h"
#include "matrix/tp-matrix.h"

namespace kaldi {
namespace {

// Draws normally distributed entries from the generator the fixture seeds, so the order of calls
// within a test decides the values it sees.
template <typename Real>
Matrix<Real> RandMat(MatrixIndexT r, MatrixIndexT c) {
  Matrix<Real> m(r, c);
  m.SetRandn();
  return m;
}

// Reads element (i, j) of op(M) by swapping the indices, so no transposed copy is made and the
// library's own transpose code stays out of the reference.
template <typename Real>
Real Elem(const MatrixBase<Real> &M, MatrixTransposeType t, MatrixIndexT i,
          MatrixIndexT j) {
  return t == kNoTrans ? M(i, j) : M(j, i);
}

// op(A) op(B) by the definition.
template <typename Real>
Matrix<Real> NaiveProduct(const MatrixBase<Real> &A, MatrixTransposeType ta,
                          const MatrixBase<Real> &B, MatrixTransposeType tb) {
  // The result is n x m and k is the shared inner size, taken from A alone; the caller must pass a
  // B whose op(B) has k rows.
  MatrixIndexT n = ta == kNoTrans ? A.NumRows() : A.NumCols(),
               k = ta == kNoTrans ? A.NumCols() : A.NumRows(),
               m = tb == kNoTrans ? B.NumCols() : B.NumRows();
  Matrix<Real> C(n, m);
  for (MatrixIndexT i = 0; i < n; i++)
    for (MatrixIndexT j = 0; j < m; j++) {
      // The sum is kept in double so that the float reference adds little rounding of its own.
      double s = 0;
      for (MatrixIndexT l = 0; l < k; l++)
        s += Elem(A, ta, i, l) * Elem(B, tb, l, j);
      C(i, j) = s;
    }
  return C;
}

// The 2 x 2 identity in double.
Matrix<double> I2d() {
  Matrix<double> m(2, 2);
  m.SetUnit();
  return m;
}

// Reseeds before each test, so a test draws the same numbers whether it runs alone or after
// others. The tolerance follows the precision of Real.
template <typename Real>
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override { srand(31); }
  double Tol() const { return sizeof(Real) == 4 ? 1e-4 : 1e-10; }
};
typedef ::testing::Types<float, double> RealTypes;
TYPED_TEST_SUITE(OpsTest, RealTypes);

TYPED_TEST(OpsTest, AddMatMatEveryTransposeAndViewStride) {
  typedef TypeParam Real;
  const MatrixTransposeType ts[] = {kNoTrans, kTrans};
  for (MatrixTransposeType ta : ts)
    for (MatrixTransposeType tb : ts) {
      Matrix<Real> A =
          ta == kNoTrans ? RandMat<Real>(5, 7) : RandMat<Real>(7, 5);
      // B is a view with a stride larger than its width.
      Matrix<Real> Bbig = RandMat<Real>(9, 9);
      // Range takes a row offset and count, then a column offset and count. The view keeps the
      // stride of the 9-wide parent, so code that assumed the rows were packed would read wrong
      // elements.
      SubMatrix<Real> B =
          tb == kNoTrans ? Bbig.Range(1, 7, 2, 3) : Bbig.Range(1, 3, 2, 7);
      // C starts with random contents and C0 keeps them, so the beta of -2 is tested as well as
      // the product.
      Matrix<Real> C = RandMat<Real>(5, 3), C0(C);
      C.AddMatMat(0.5, A, ta, B, tb, -2.0);
      Matrix<Real> ref = NaiveProduct<Real>(A, ta, B, tb);
      ref.Scale(0.5);
      ref.AddMat(-2.0, C0);
      EXPECT_TRUE(C.ApproxEqual(ref, this->Tol())) << ta << " " << tb;
    }
  Matrix<Real> A = RandMat<Real>(4, 3), B = RandMat<Real>(4, 3), C(4, 4);
  // Two untransposed 4 x 3 matrices have inner sizes 3 and 4, which cannot be multiplied.
  EXPECT_THROW(C.AddMatMat(1.0, A, kNoTrans, B, kNoTrans, 0.0),
               KaldiFatalError);
  // The output is also an input here, and its 4 x 3 shape does not fit the 4 x 4 product either.
  EXPECT_THROW(A.AddMatMat(1.0, A, kNoTrans, B, kTrans, 0.0), KaldiFatalError);
  // Three-factor product, both association orders.
  for (int inner : {1, 20}) {  // Either association order is cheaper.
    // Counting multiplications, (XY)Z' against X(YZ') costs 18 + 4 = 22 against 18 + 36 = 54 for
    // inner = 1, and 360 + 80 = 440 against 360 + 36 = 396 for inner = 20. The cheaper order thus
    // flips between the two passes.
    Matrix<Real> X = RandMat<Real>(2, 9), Y = RandMat<Real>(9, inner),
                 Z = RandMat<Real>(2, inner);
    Matrix<Real> out(2, 2);
    out.AddMatMatMat(1.0, X, kNoTrans, Y, kNoTrans, Z, kTrans, 0.0);
    Matrix<Real> XY = NaiveProduct<Real>(X, kNoTrans, Y, kNoTrans);
    EXPECT_TRUE(out.ApproxEqual(NaiveProduct<Real>(XY, kNoTrans, Z, kTrans),
                                this->Tol()));
    EXPECT_NEAR(TraceMatMatMat(X, kNoTrans, Y, kNoTrans, Z, kTrans),
                out.Trace(), 1e-3);
    // The fourth factor is the identity, so the trace of the three-factor product must come back
    // unchanged.
    EXPECT_NEAR(TraceMatMatMatMat(X, kNoTrans, Y, kNoTrans, Z, kTrans,
                                  Matrix<Real>(I2d()), kNoTrans),
                out.Trace(), 1e-3);
  }
}

TYPED_TEST(OpsTest, SymmetricAndDiagonalProducts) {
  typedef TypeParam Real;
  Matrix<Real> M = RandMat<Real>(6, 4);
  for (MatrixTransposeType t : {kNoTrans, kTrans}) {
    MatrixIndexT n = t == kNoTrans ? 6 : 4;
    Matrix<Real> S = RandMat<Real>(n, n);
    // Adding the transpose makes S symmetric. Without that the expected value, which includes half
    // of the old S, would not be symmetric either.
    S.AddMat(1.0, Matrix<Real>(S, kTrans));
    Matrix<Real> S0(S);
    S.SymAddMat2(2.0, M, t, 0.5);
    Matrix<Real> ref =
        NaiveProduct<Real>(M, t, M, t == kNoTrans ? kTrans : kNoTrans);
    ref.Scale(2.0);
    ref.AddMat(0.5, S0);
    EXPECT_TRUE(S.ApproxEqual(ref, this->Tol()));
    // Diagonal of M M^T (or M^T M).
    Vector<Real> d(n);
    d.Set(1.0);
    // The expected value reuses ref, which holds 2 M M^T + 0.5 S0: taking off 0.5 S0 and halving
    // leaves the diagonal of M M^T. That is scaled by 3 and added to 2 * 1 from the initial ones.
    d.AddDiagMat2(3.0, M, t, 2.0);
    for (MatrixIndexT i = 0; i < n; i++)
      EXPECT_NEAR(d(i), 2.0 + 3.0 * (ref(i, i) - 0.5 * S0(i, i)) / 2.0, 1e-3);
  }
  Matrix<Real> N = RandMat<Real>(4, 6);
  Vector<Real> diag(4), dmn(4);
  // The three calls cover different transpose pairs and shapes: M^T M is 4 x 4, while M N and N^T
  // M^T are 6 x 6. The output length must equal the side of the square product.
  dmn.AddDiagMatMat(1.0, M, kTrans, M, kNoTrans, 0.0);
  Matrix<Real> MtM = NaiveProduct<Real>(M, kTrans, M, kNoTrans);
  diag.CopyDiagFromMat(MtM);
  EXPECT_TRUE(dmn.ApproxEqual(diag, this->Tol()));
  Vector<Real> d6(6);
  d6.AddDiagMatMat(1.0, M, kNoTrans, N, kNoTrans, 0.0);
  Matrix<Real> MN = NaiveProduct<Real>(M, kNoTrans, N, kNoTrans);
  for (int i = 0; i < 6; i++) EXPECT_NEAR(d6(i), MN(i, i), 1e-4);
  Vector<Real> dtt(6);
  dtt.AddDiagMatMat(1.0, N, kTrans, M, kTrans, 0.0);
  Matrix<Real> NtMt = NaiveProduct<Real>(N, kTrans, M, kTrans);
  for (int i = 0; i < 6; i++) EXPECT_NEAR(dtt(i), NtMt(i, i), 1e-4);
  // diag(v) M and M diag(v), transposed too.
  Vector<Real> v(6), w(4);
  v.SetRandn();
  w.SetRandn();
  Matrix<Real> dm(6, 4), md(4, 6);
  // md is the transpose of dm, because M^T diag(v) = (diag(v) M)^T; this is why both loops compare
  // against the same products with i and j exchanged.
  dm.AddDiagVecMat(1.0, v, M, kNoTrans, 0.0);
  md.AddMatDiagVec(1.0, M, kTrans, v, 0.0);
  for (int i = 0; i < 6; i++)
    for (int j = 0; j < 4; j++) {
      EXPECT_NEAR(dm(i, j), v(i) * M(i, j), 1e-5);
      EXPECT_NEAR(md(j, i), M(i, j) * v(i), 1e-5);
    }
  Matrix<Real> scaled(M);
  // MulRowsVec scales row i by v(i) and so equals diag(v) M; MulColsVec scales column j by w(j)
  // and equals M diag(w). M has to be copied in again between them, as both work in place.
  scaled.MulRowsVec(v);
  EXPECT_TRUE(scaled.ApproxEqual(dm, this->Tol()));
  scaled.CopyFromMat(M);
  scaled.MulColsVec(w);
  Matrix<Real> ref2(6, 4);
  ref2.AddMatDiagVec(1.0, M, kNoTrans, w, 0.0);
  EXPECT_TRUE(scaled.ApproxEqual(ref2, this->Tol()));
}

TYPED_TEST(OpsTest, MatrixVectorProductsAndReductions) {
  typedef TypeParam Real;
  Matrix<Real> M = RandMat<Real>(5, 3);
  Vector<Real> x(3), y(5);
  x.SetRandn();
  y.SetRandn();
  Vector<Real> out(5), out0;
  out.SetRandn();
  // out0 is empty until this assignment gives it both the size and the values of out, which the
  // next call overwrites.
  out0 = out;
  out.AddMatVec(2.0, M, kNoTrans, x, 0.5);
  for (int i = 0; i < 5; i++) {
    double s = 0.5 * out0(i);
    for (int j = 0; j < 3; j++) s += 2.0 * M(i, j) * x(j);
    EXPECT_NEAR(out(i), s, 1e-4);
  }
  Vector<Real> t(3), ts(3);
  t.AddMatVec(1.0, M, kTrans, y, 0.0);
  Vector<Real> sparse_y(y);
  sparse_y(1) = 0;
  sparse_y(3) = 0;
  // Beta is 0, so the earlier contents of t drop out and what remains is the product with the
  // sparse vector, the reference for AddMatSvec.
  t.AddMatVec(1.0, M, kTrans, sparse_y, 0.0);
  ts.AddMatSvec(1.0, M, kTrans, sparse_y, 0.0);
  EXPECT_TRUE(ts.ApproxEqual(t, this->Tol()));
  Vector<Real> u(5), us(5);
  // x is changed before u is computed and stays changed. The bilinear form and the rank-one checks
  // below use this x, so VecMatVec(y, M, x) matches y . u only because both see the same zero.
  x(1) = 0;
  u.AddMatVec(1.0, M, kNoTrans, x, 0.0);
  us.AddMatSvec(1.0, M, kNoTrans, x, 0.0);
  EXPECT_TRUE(us.ApproxEqual(u, this->Tol()));
  EXPECT_NEAR(VecMatVec(y, M, x), VecVec(y, u), 1e-4);
  // The transpose of M is 3 x 5 and needs a vector of length 5, but x has 3.
  EXPECT_THROW(out.AddMatVec(1.0, M, kTrans, x, 0.0), KaldiFatalError);
  // Row and column sums.
  Vector<Real> rows(3), cols(5);
  // Adding up the rows leaves one entry per column, hence length 3, and adding up the columns
  // leaves one per row, hence length 5. Either way the entries total the sum of M.
  rows.AddRowSumMat(1.0, M, 0.0);
  cols.AddColSumMat(1.0, M, 0.0);
  EXPECT_NEAR(rows.Sum(), M.Sum(), 1e-4);
  EXPECT_NEAR(cols.Sum(), M.Sum(), 1e-4);
  EXPECT_NEAR(cols(2), M.Row(2).Sum(), 1e-5);
  // Rank-one update and per-row/column vector addition.
  Matrix<Real> R(5, 3);
  // R starts at zero and the three updates accumulate, which gives 2 y(i) x(j) + x(j) - y(i).
  R.AddVecVec(2.0, y, x);
  R.AddVecToRows(1.0, x);
  R.AddVecToCols(-1.0, y);
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 3; j++)
      EXPECT_NEAR(R(i, j), 2 * y(i) * x(j) + x(j) - y(i), 1e-5);
}

TYPED_TEST(OpsTest, InverseLogDetAndCondition) {
  typedef TypeParam Real;
  for (MatrixIndexT n : {1, 2, 7, 30}) {
    Matrix<Real> A = RandMat<Real>(n, n);
    A.AddToDiag(3.0);
    Matrix<Real> inv(A);
    Real logdet, sign;
    inv.Invert(&logdet, &sign);
    Matrix<Real> prod(n, n);
    prod.AddMatMat(1.0, A, kNoTrans, inv, kNoTrans, 0.0);
    EXPECT_TRUE(prod.IsUnit(sizeof(Real) == 4 ? 1e-3 : 1e-9)) << n;
    // log|det| from the singular values.
    Vector<Real> s(n);
    // The determinant's absolute value is the product of the singular values, so their logs sum to
    // logdet without using the inversion code. A is needed again below and must survive this call.
    A.Svd(&s);
    double ref = 0;
    for (int i = 0; i < n; i++) ref += std::log(s(i));
    // The tolerance is relative for large log-determinants but stays at 1e-3 when the value is
    // near zero.
    EXPECT_NEAR(logdet, ref, 1e-3 * std::max(1.0, std::abs(ref)));
    Real sign2;
    EXPECT_NEAR(A.LogDet(&sign2), logdet, 1e-3 * std::max(1.0, std::abs(ref)));
    EXPECT_EQ(sign, sign2);
    Matrix<Real> invd(A);
    invd.InvertDouble();
    EXPECT_TRUE(invd.ApproxEqual(inv, 1e-3));
    // The condition number is the ratio of the largest to the smallest singular value.
    EXPECT_NEAR(A.Cond(), s.Max() / s.Min(), 1e-3 * A.Cond());
  }
  Matrix<Real> swap(2, 2);
  // The matrix has zeros on the diagonal, so its determinant is 0 * 0 - 2 * 3 = -6: the log is
  // that of 6 and the sign is carried separately. Elimination also has to exchange rows here.
  swap(0, 1) = 2;
  swap(1, 0) = 3;
  Real sign;
  EXPECT_NEAR(swap.LogDet(&sign), std::log(6.0), 1e-6);
  EXPECT_EQ(sign, -1);
  Matrix<Real> singular(3, 3);
  // Row 1 is twice row 0 and row 2 stays zero, so the rank is 1. A plain Invert must throw,
  // whereas passing false as the last argument accepts singularity and reports sign 0 and a
  // log-determinant of minus infinity.
  singular.Row(0).Set(1.0);
  singular.Row(1).Set(2.0);
  EXPECT_THROW(singular.Invert(), KaldiFatalError);
  Real logdet;
  Matrix<Real> s2(singular);
  s2.Invert(&logdet, &sign, false);
  EXPECT_EQ(sign, 0);
  EXPECT_EQ(logdet, -std::numeric_limits<Real>::infinity());
  Matrix<Real> rect(2, 3);
  EXPECT_THROW(rect.Invert(), KaldiFatalError);
  Matrix<Real> nan(2, 2);
  nan(0, 0) = std::numeric_limits<Real>::quiet_NaN();
  EXPECT_THROW(nan.Invert(), KaldiFatalError);
}

TYPED_TEST(OpsTest, SvdReconstructsTallAndWide) {
  typedef TypeParam Real;
  struct Shape {
    int r, c;
  } shapes[] = {{6, 6}, {9, 4}, {4, 9}, {1, 5}, {5, 1}};
  for (const Shape &sh : shapes) {
    Matrix<Real> A = RandMat<Real>(sh.r, sh.c);
    int k = std::min(sh.r, sh.c);
    Vector<Real> s(k);
    Matrix<Real> U(sh.r, k), Vt(k, sh.c);
    A.Svd(&s, &U, &Vt);
    // Sorting must move the columns of U and the rows of Vt together with s, or the product below
    // would no longer rebuild A. The order check and the use of s(k - 1) as the smallest value
    // both depend on it.
    SortSvd(&s, &U, &Vt);
    for (int i = 1; i < k; i++) EXPECT_GE(s(i - 1), s(i));
    Matrix<Real> US(U);
    US.MulColsVec(s);
    Matrix<Real> rebuilt(sh.r, sh.c);
    rebuilt.AddMatMat(1.0, US, kNoTrans, Vt, kNoTrans, 0.0);
    EXPECT_TRUE(rebuilt.ApproxEqual(A, this->Tol())) << sh.r << "x" << sh.c;
    Matrix<Real> UtU(k, k);
    UtU.AddMatMat(1.0, U, kTrans, U, kNoTrans, 0.0);
    EXPECT_TRUE(UtU.IsUnit(1e-4));
    EXPECT_NEAR(A.MinSingularValue(), s(k - 1), 1e-4);
  }
  // The symmetric PSD eigen-decomposition via SVD.
  Matrix<Real> B = RandMat<Real>(5, 5), S(5, 5);
  // B B^T is symmetric with no negative eigenvalues, so its eigenvalues and singular values
  // coincide and S = P diag(s) P^T.
  S.AddMatMat(1.0, B, kNoTrans, B, kTrans, 0.0);
  Vector<Real> s(5);
  Matrix<Real> P(5, 5);
  S.SymPosSemiDefEig(&s, &P);
  Matrix<Real> PS(P);
  PS.MulColsVec(s);
  Matrix<Real> rebuilt(5, 5);
  rebuilt.AddMatMat(1.0, PS, kNoTrans, P, kTrans, 0.0);
  EXPECT_TRUE(rebuilt.ApproxEqual(S, 1e-3));
}

TYPED_TEST(OpsTest, GeneralEigAndPower) {
  typedef TypeParam Real;
  // A rotation-like matrix has a complex pair.
  Matrix<Real> A = RandMat<Real>(6, 6);
  Matrix<Real> P(6, 6), D(6, 6);
  Vector<Real> re(6), im(6);
  A.Eig(&P, &re, &im);
  // D is real: a conjugate pair becomes a 2 x 2 block on the diagonal, with matching pairs of real
  // columns in P. A P = P D therefore checks complex eigenvalues without complex arithmetic.
  CreateEigenvalueMatrix(re, im, &D);
  Matrix<Real> AP(6, 6), PD(6, 6);
  AP.AddMatMat(1.0, A, kNoTrans, P, kNoTrans, 0.0);
  PD.AddMatMat(1.0, P, kNoTrans, D, kNoTrans, 0.0);
  EXPECT_TRUE(AP.ApproxEqual(PD, 1e-3));
  Matrix<Real> rot(2, 2);
  rot(0, 1) = -1;
  rot(1, 0) = 1;
  // These are views of the first entries of P, re and im, so the results for rot are read back
  // through im(0) and im(1). The eigenvalues of this quarter turn are i and -i.
  SubMatrix<Real> P2 = P.Range(0, 2, 0, 2);
  SubVector<Real> re2 = re.Range(0, 2), im2 = im.Range(0, 2);
  rot.Eig(&P2, &re2, &im2);
  EXPECT_NEAR(std::abs(im(0)), 1.0, 1e-5);
  EXPECT_NEAR(im(0), -im(1), 1e-6);
  // Square root of a positive definite matrix.
  Matrix<Real> B = RandMat<Real>(4, 4), S(4, 4);
  S.AddMatMat(1.0, B, kNoTrans, B, kTrans, 0.0);
  // Adding the identity lifts the eigenvalues of B B^T to at least 1, so a real square root
  // exists.
  S.AddToDiag(1.0);
  Matrix<Real> root(S);
  ASSERT_TRUE(root.Power(0.5));
  Matrix<Real> sq(4, 4);
  sq.AddMatMat(1.0, root, kNoTrans, root, kNoTrans, 0.0);
  EXPECT_TRUE(sq.ApproxEqual(S, 1e-3));
  Matrix<Real> neg(1, 1);
  // The sole eigenvalue is -4, negative and real, so Power must return false.
  neg(0, 0) = -4;
  EXPECT_FALSE(neg.Power(0.5));
}

// Powers of the square of a random matrix, sizes 1 to 20: its eigenvalues
// are squares, so never negative and real, and Power succeeds and agrees
// with the products.
TYPED_TEST(OpsTest, PowerOfARandomSquare) {
  typedef TypeParam Real;
  srand(11);
  for (int32 iter = 0; iter < 60; iter++) {
    // The size runs from 1 to 20 and starts again, so 60 iterations visit each size three times
    // with fresh values.
    MatrixIndexT dim = 1 + iter % 20;
    Matrix<Real> M = RandMat<Real>(dim, dim), MM(dim, dim), MMMM(dim, dim);
    MM.AddMatMat(1.0, M, kNoTrans, M, kNoTrans, 0.0);
    MMMM.AddMatMat(1.0, MM, kNoTrans, MM, kNoTrans, 0.0);
    Matrix<Real> once(MM), squared(MM);
    // The ASSERT form stops the test on a refused power, since the comparison after it would have
    // no result to judge.
    ASSERT_TRUE(once.Power(1.0)) << "dim " << dim << ", iteration " << iter;
    EXPECT_TRUE(once.ApproxEqual(MM, 0.01)) << dim;
    ASSERT_TRUE(squared.Power(2.0)) << "dim " << dim << ", iteration " << iter;
    EXPECT_TRUE(squared.ApproxEqual(MMMM, 0.01)) << dim;
  }
}

// Over many squares, rounding now and then leaves a small eigenvalue
// negative and real: Power then declines (and leaves the matrix as it was);
// it never fails on the way.
TYPED_TEST(OpsTest, PowerDeclinesOnlyForNegativeRealEigenvalues) {
  typedef TypeParam Real;
  srand(13);
  // Counts refusals over 4000 matrices and three powers, 12000 attempts for each Real type. The
  // final bound keeps a Power that declines too readily from passing.
  int32 declined = 0;
  for (int32 iter = 0; iter < 4000; iter++) {
    MatrixIndexT dim = 1 + iter % 20;
    Matrix<Real> M = RandMat<Real>(dim, dim), MM(dim, dim);
    MM.AddMatMat(1.0, M, kNoTrans, M, kNoTrans, 0.0);
    for (Real power : {Real(1), Real(2), Real(0.5)}) {
      Matrix<Real> powered(MM);
      bool ok = false;
      ASSERT_NO_THROW(ok = powered.Power(power)) << dim << " " << iter;
      if (ok) continue;
      declined++;
      EXPECT_TRUE(powered.Equal(MM));
      Vector<Real> re(dim), im(dim);
      // NULL asks for the eigenvalues without the eigenvectors. The imaginary part is compared
      // with exactly zero, which is how a real eigenvalue is told from a member of a pair.
      MM.Eig(NULL, &re, &im);
      bool negative_real = false;
      for (MatrixIndexT j = 0; j < dim; j++)
        if (re(j) < 0 && im(j) == 0) negative_real = true;
      EXPECT_TRUE(negative_real) << "dim " << dim << ", iteration " << iter;
    }
  }
  EXPECT_LT(declined, 40);
}

// The eigenvalues of a real matrix come in exact conjugate pairs.
TYPED_TEST(OpsTest, EigPairsAreExactConjugates) {
  typedef TypeParam Real;
  srand(12);
  int32 pairs = 0;
  for (int32 iter = 0; iter < 40; iter++) {
    MatrixIndexT dim = 1 + iter % 20;
    Matrix<Real> M = RandMat<Real>(dim, dim), P(dim, dim);
    Vector<Real> re(dim), im(dim);
    M.Eig(&P, &re, &im);
    for (MatrixIndexT j = 0; j < dim; j++) {
      if (im(j) == 0) continue;
      // A non-zero imaginary part marks the first of a pair, so a partner has to follow it
      // directly.
      ASSERT_LT(j + 1, dim);
      EXPECT_EQ(re(j + 1), re(j));
      EXPECT_EQ(im(j + 1), -im(j));
      pairs++;
      // Skips the partner, which would otherwise be taken for the start of a new pair.
      j++;
    }
  }
  // Without this bound the test would also pass if no complex pair ever turned up.
  EXPECT_GT(pairs, 20);
}

// A negative real value has no power (whatever the power); zero has every
// power but the negative ones; a conjugate pair stays one.
TYPED_TEST(OpsTest, AttemptComplexPowerCases) {
  typedef TypeParam Real;
  for (Real power : {Real(0.5), Real(1), Real(2), Real(-1), Real(3)}) {
    Real re = -2, im = 0;
    EXPECT_FALSE(AttemptComplexPower(&re, &im, power)) << power;
  }
  Real re = 0, im = 0;
  EXPECT_TRUE(AttemptComplexPower(&re, &im, Real(2)));
  EXPECT_EQ(re, 0);
  EXPECT_EQ(im, 0);
  EXPECT_TRUE(AttemptComplexPower(&re, &im, Real(0)));
  EXPECT_EQ(re, 1);
  EXPECT_EQ(im, 0);
  // The previous call turned zero to the power 0 into 1, so the zero must be restored before the
  // negative power is tried. The function writes its result over its arguments.
  re = 0;
  EXPECT_FALSE(AttemptComplexPower(&re, &im, Real(-1)));
  re = 4;
  EXPECT_TRUE(AttemptComplexPower(&re, &im, Real(0.5)));
  EXPECT_NEAR(re, 2, 1e-6);
  EXPECT_EQ(im, 0);
  // (1 + 2i)^2 = 1 - 4 + 4i = -3 + 4i. The conjugate input must give the conjugate result bit for
  // bit, so those two checks allow no tolerance.
  Real a_re = 1, a_im = 2, b_re = 1, b_im = -2;
  ASSERT_TRUE(AttemptComplexPower(&a_re, &a_im, Real(2)));
  ASSERT_TRUE(AttemptComplexPower(&b_re, &b_im, Real(2)));
  EXPECT_NEAR(a_re, -3, 1e-5);
  EXPECT_NEAR(a_im, 4, 1e-5);
  EXPECT_EQ(b_re, a_re);
  EXPECT_EQ(b_im, -a_im);
}

TYPED_TEST(OpsTest, IndexedRowAndColumnCopies) {
  typedef TypeParam Real;
  Matrix<Real> src = RandMat<Real>(4, 5);
  // An index names the source row or column for that position of the destination. Repeats are
  // allowed, and -1 means zeros when copying and no change when adding.
  std::vector<MatrixIndexT> rows = {3, -1, 0, 3}, cols = {4, 4, -1};
  Matrix<Real> r(4, 5), c(4, 3);
  r.CopyRows(src, &rows[0]);
  c.CopyCols(src, &cols[0]);
  for (int j = 0; j < 5; j++) {
    EXPECT_EQ(r(0, j), src(3, j));
    EXPECT_EQ(r(1, j), 0);
    EXPECT_EQ(r(2, j), src(0, j));
  }
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(c(i, 1), src(i, 4));
    EXPECT_EQ(c(i, 2), 0);
  }
  Matrix<Real> ar(r), ac(c);
  // Row 3 of ar already holds src row 3, so adding twice that row gives 3 times it. Column 0 of ac
  // likewise doubles src column 4.
  ar.AddRows(2.0, src, &rows[0]);
  ac.AddCols(src, &cols[0]);
  EXPECT_NEAR(ar(3, 2), 3 * src(3, 2), 1e-6);
  EXPECT_EQ(ar(1, 2), 0);
  EXPECT_NEAR(ac(2, 0), 2 * src(2, 4), 1e-6);
  // Pointer forms.
  std::vector<const Real *> ptrs = {src.RowData(2), NULL, src.RowData(1),
                                    src.RowData(0)};
  Matrix<Real> p(4, 5);
  p.CopyRows(&ptrs[0]);
  EXPECT_EQ(p(0, 3), src(2, 3));
  EXPECT_EQ(p(1, 3), 0);
  Matrix<Real> dst(4, 5);
  // Here the index runs the other way and names the destination of each source row. Rows 0 and 1
  // both add into row 1, row 2 is dropped and row 3 goes to row 0.
  std::vector<MatrixIndexT> to = {1, 1, -1, 0};
  src.AddToRows(1.0, &to[0], &dst);
  EXPECT_NEAR(dst(1, 0), src(0, 0) + src(1, 0), 1e-6);
  EXPECT_NEAR(dst(0, 0), src(3, 0), 1e-6);
  // With 4 rows and 5 columns in src, the indices 4 and 5 are the first ones out of range.
  std::vector<MatrixIndexT> bad = {0, 4, 0, 0};
  EXPECT_THROW(r.CopyRows(src, &bad[0]), KaldiFatalError);
  std::vector<MatrixIndexT> badc = {0, 5, 0};
  EXPECT_THROW(c.CopyCols(src, &badc[0]), KaldiFatalError);
}

TYPED_TEST(OpsTest, ElementwiseFunctionsOnMatrices) {
  typedef TypeParam Real;
  Matrix<Real> x = RandMat<Real>(3, 8);
  x.Scale(5.0);
  // The two large inputs push the functions into their flat regions, where a careless formula
  // could overflow or lose the result.
  x(0, 0) = 40;
  x(0, 1) = -40;
  Matrix<Real> s(3, 8), t(3, 8), h(3, 8), e(3, 8), soft(3, 8);
  s.Sigmoid(x);
  t.Tanh(x);
  h.Heaviside(x);
  e.ExpSpecial(x);
  soft.SoftHinge(x);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 8; j++) {
      double v = x(i, j);
      EXPECT_NEAR(s(i, j), 1 / (1 + std::exp(-v)), 1e-6);
      EXPECT_NEAR(t(i, j), std::tanh(v), 1e-6);
      EXPECT_EQ(h(i, j), v > 0 ? 1 : 0);
      // ExpSpecial is exp(x) below zero and x + 1 from zero up; the pieces meet at 1, and large
      // inputs grow linearly instead of overflowing.
      EXPECT_NEAR(e(i, j), v < 0 ? std::exp(v) : v + 1,
                  1e-5 * (1 + std::abs(v)));
      EXPECT_NEAR(soft(i, j), std::log1p(std::exp(v)),
                  1e-5 * (1 + std::abs(v)));
    }
  EXPECT_TRUE(std::isfinite(s(0, 1)) && std::isfinite(t(0, 0)));
  // Group p-norm and its derivative against finite differences.
  Matrix<Real> in = RandMat<Real>(2, 6), out(2, 3), deriv(2, 6);
  // Six input columns over three output columns make groups of two, so out(1, 2) combines columns
  // 4 and 5. For p = 2 the derivative with respect to an input is that input divided by the group
  // norm.
  out.GroupPnorm(in, 2.0);
  EXPECT_NEAR(out(1, 2), std::hypot(in(1, 4), in(1, 5)), 1e-5);
  deriv.GroupPnormDeriv(in, out, 2.0);
  EXPECT_NEAR(deriv(1, 4), in(1, 4) / out(1, 2), 1e-4);
  Matrix<Real> mx(2, 3), mxd(2, 6);
  mx.GroupMax(in);
  mxd.GroupMaxDeriv(in, mx);
  EXPECT_EQ(mx(0, 0), std::max(in(0, 0), in(0, 1)));
  // The derivative of a maximum is 1 at the winning element and 0 at the other, so a group of two
  // sums to 1.
  EXPECT_EQ(mxd(0, 0) + mxd(0, 1), 1);
  // Row-wise softmax sums to one; the matrix LogSumExp agrees.
  Matrix<Real> sm(x);
  sm.ApplySoftMaxPerRow();
  for (int i = 0; i < 3; i++) EXPECT_NEAR(sm.Row(i).Sum(), 1.0, 1e-5);
  Matrix<Real> small = RandMat<Real>(2, 3);
  double lse = 0;
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) lse += std::exp(small(i, j));
  EXPECT_NEAR(small.LogSumExp(), std::log(lse), 1e-5);
  Matrix<Real> all(small);
  // ApplySoftMax normalises over the whole matrix, not per row, and returns the log of the sum it
  // divided by.
  EXPECT_NEAR(all.ApplySoftMax(), std::log(lse), 1e-5);
  EXPECT_NEAR(all.Sum(), 1.0, 1e-5);
  // Power, floor and ceiling.
  Matrix<Real> p(small);
  // The second argument keeps the sign of the input, so -3 would become -9 rather than 9.
  p.ApplyPowAbs(2.0, true);
  EXPECT_NEAR(p(1, 1), (small(1, 1) < 0 ? -1 : 1) * small(1, 1) * small(1, 1),
              1e-6);
  Matrix<Real> f(small);
  f.ApplyFloor(0.0);
  f.ApplyCeiling(0.5);
  EXPECT_GE(f.Min(), 0.0);
  EXPECT_LE(f.Max(), 0.5);
  // f is 2 x 3 and x is 3 x 8; the output is not resized to fit.
  EXPECT_THROW(f.Sigmoid(x), KaldiFatalError);
}

// Tanh equals its two-branch formula bit for bit (rows of every length
// around the kernels' blocks, a view with a stride, in place, signed zeros,
// huge values, NaN), and Pow raises single precision in double precision as
// the C library's pow: the square is x * x.
TYPED_TEST(OpsTest, TanhAndPowAreExactlyTheirFormulas) {
  typedef TypeParam Real;
  // Both branches exponentiate a value that is not positive, so e stays at most 1 and cannot
  // overflow. Zero of either sign takes the second branch, where e = 1 gives 1 - 2/2 = +0. NaN
  // fails the comparison and passes through that branch too. The literals are double, so just e
  // and e * e are rounded to Real before the final result is.
  auto two_branch = [](Real x) -> Real {
    if (x > 0.0) {
      Real e = kaldi::Exp(-x);
      return -1.0 + 2.0 / (1.0 + e * e);
    }
    Real e = kaldi::Exp(x);
    return 1.0 - 2.0 / (1.0 + e * e);
  };
  // Plain equality would treat 0 and -0 as equal and reject NaN against NaN, so the sign bit and
  // NaN are checked separately.
  auto same = [](Real a, Real b) {
    return (std::isnan(a) && std::isnan(b)) ||
           (a == b && std::signbit(a) == std::signbit(b));
  };
  const Real specials[] = {0.0,
                           -0.0,
                           1e-30,
                           -1e-30,
                           0.5,
                           -0.5,
                           9.0,
                           -9.0,
                           100.0,
                           -100.0,
                           1e30,
                           -1e30,
                           std::numeric_limits<Real>::infinity(),
                           -std::numeric_limits<Real>::infinity(),
                           std::numeric_limits<Real>::quiet_NaN()};
  for (MatrixIndexT cols : {1, 15, 31, 32, 33, 64, 70}) {
    // Two spare columns let the view start at column 1, so its rows neither begin at the start of
    // the parent's rows nor lie packed together.
    Matrix<Real> big = RandMat<Real>(3, cols + 2);
    big.Scale(4.0);
    SubMatrix<Real> x(big, 0, 3, 1, cols);
    // The special values go in row 1, as many as fit: one column takes just the first, and 15 or
    // more take the full list.
    for (MatrixIndexT c = 0; c < cols && c < 15; c++) x(1, c) = specials[c];
    Matrix<Real> t(3, cols), in_place(x), p(3, cols), root(3, cols);
    t.Tanh(x);
    in_place.Tanh(in_place);
    p.Pow(x, 2.0);
    root.Pow(x, 0.5);
    Vector<Real> v(x.Row(1)), vt(cols);
    // This must come before ApplyPow, which overwrites v with the cubes.
    vt.Tanh(v);
    v.ApplyPow(3.0);
    for (MatrixIndexT r = 0; r < 3; r++)
      for (MatrixIndexT c = 0; c < cols; c++) {
        Real xv = x(r, c);
        EXPECT_TRUE(same(t(r, c), two_branch(xv))) << xv;
        EXPECT_TRUE(same(in_place(r, c), two_branch(xv))) << xv;
        EXPECT_TRUE(same(p(r, c), xv * xv)) << xv;
        // The float case goes through double and is rounded once at the end. Negative finite
        // inputs have no real square root and give NaN, which same() accepts.
        Real want_root =
            std::is_same<Real, float>::value
                ? static_cast<Real>(std::pow(static_cast<double>(xv), 0.5))
                : std::pow(xv, Real(0.5));
        EXPECT_TRUE(same(root(r, c), want_root)) << xv;
        if (r == 1) {
          EXPECT_TRUE(same(vt(c), two_branch(xv))) << xv;
          Real want_cube =
              std::is_same<Real, float>::value
                  ? static_cast<Real>(std::pow(static_cast<double>(xv), 3.0))
                  : std::pow(xv, Real(3.0));
          EXPECT_TRUE(same(v(c), want_cube)) << xv;
        }
      }
  }
  // A sweep across |x| = 20, where the kernel's exponential stops falling.
  Matrix<Real> sweep(1, 4001), sweep_t(1, 4001);
  for (MatrixIndexT c = 0; c < 4001; c++)
    sweep(0, c) = (c - 2000) * Real(0.0125);
  sweep_t.Tanh(sweep);
  for (MatrixIndexT c = 0; c < 4001; c++)
    EXPECT_TRUE(same(sweep_t(0, c), two_branch(sweep(0, c)))) << sweep(0, c);
  // A tie of the square in single precision: powf would round it up.
  if (std::is_same<Real, float>::value) {
    Matrix<Real> tie(1, 1), sq(1, 1);
    // 4097 squared is 16785409, one bit too long for a float and exactly halfway between 16785408
    // and 16785410. Rounding to even gives the lower one; the power of two scales the value
    // without changing its digits.
    tie(0, 0) = std::ldexp(Real(4097), -13);
    sq.Pow(tie, 2.0);
    EXPECT_EQ(sq(0, 0), tie(0, 0) * tie(0, 0));
  }
}

TYPED_TEST(OpsTest, VectorReductionsAndNonlinearities) {
  typedef TypeParam Real;
  Vector<Real> v(5);
  Real vals[] = {1, 5, 3, 5, -2};
  for (int i = 0; i < 5; i++) v(i) = vals[i];
  MatrixIndexT idx;
  EXPECT_EQ(v.Max(&idx), 5);
  EXPECT_EQ(idx, 1);  // The first of equal maxima.
  EXPECT_EQ(v.Min(&idx), -2);
  EXPECT_EQ(idx, 4);
  EXPECT_EQ(v.Sum(), 12);
  // The norms can be checked by hand: the absolute values add to 16 and the squares to 64. Norm 0
  // counts the non-zero elements, here 5, and the infinite norm is the largest absolute value.
  EXPECT_NEAR(v.Norm(1.0), 16, 1e-6);
  EXPECT_NEAR(v.Norm(2.0), std::sqrt(64.0), 1e-5);
  EXPECT_NEAR(v.Norm(3.0), std::cbrt(1 + 125 + 27 + 125 + 8.0), 1e-4);
  EXPECT_EQ(v.Norm(0.0), 5);
  EXPECT_EQ(v.Norm(std::numeric_limits<Real>::infinity()), 5);
  Vector<Real> empty;
  // The extremes of nothing are the infinities that leave a later max or min unchanged. The form
  // that reports an index has none to give, so it throws.
  EXPECT_EQ(empty.Max(), -std::numeric_limits<Real>::infinity());
  EXPECT_EQ(empty.Min(), std::numeric_limits<Real>::infinity());
  EXPECT_THROW(empty.Max(&idx), KaldiFatalError);
  // SumLog survives products that overflow.
  Vector<Real> big(200);
  // Two factors already exceed the float range and eleven exceed double, so the logs cannot come
  // from one plain running product.
  big.Set(1e30);
  EXPECT_NEAR(big.SumLog(), 200 * std::log(1e30), 1e-2);
  Vector<Real> neg(v);
  EXPECT_THROW(neg.ApplyLog(), KaldiFatalError);
  // Softmax, log-softmax and LogSumExp with and without pruning.
  Vector<Real> x(4);
  x(0) = 1000;
  x(1) = 999;
  x(2) = 0;
  x(3) = -5;
  // exp(1000) overflows even in double, so the reference takes out the maximum of 1000 and sums
  // the remaining ratios.
  double lse = 1000 + std::log(1 + std::exp(-1.0) + std::exp(-1000.0));
  EXPECT_NEAR(x.LogSumExp(), lse, 1e-3);
  // Pruning at 0.5 drops terms more than 0.5 below the maximum. The next largest, 999, is 1 below,
  // so the maximum alone remains.
  EXPECT_NEAR(x.LogSumExp(0.5), 1000.0, 1e-6);
  Vector<Real> sm(x), lsm(x);
  EXPECT_NEAR(sm.ApplySoftMax(), lse, 1e-3);
  EXPECT_NEAR(sm.Sum(), 1.0, 1e-6);
  EXPECT_NEAR(lsm.ApplyLogSoftMax(), lse, 1e-3);
  EXPECT_NEAR(lsm(1), 999 - lse, 1e-3);
  // Floors with counts.
  Vector<Real> f(v);
  // The count starts at -1 so that a call which never wrote it would show. The floor raises 1 and
  // -2, giving 2, 5, 3, 5, 2; the ceiling lowers the two 5s to 4. In the vector floor the element
  // equal to 3 is not counted.
  MatrixIndexT count = -1;
  f.ApplyFloor(2.0, &count);
  EXPECT_EQ(count, 2);
  f.ApplyCeiling(4.0, &count);
  EXPECT_EQ(count, 2);
  Vector<Real> floor_vec(5);
  floor_vec.Set(3.0);
  EXPECT_EQ(f.ApplyFloor(floor_vec), 2);  // The two 2s.
  // ApplyPowAbs keeps zeros at zero for negative powers.
  Vector<Real> p(3);
  p(0) = -4;
  p(1) = 0;
  p(2) = 9;
  // With the sign kept, -4 becomes -(4^-0.5) = -0.5 and 9 becomes 1/3. The zero would otherwise
  // turn into infinity.
  p.ApplyPowAbs(-0.5, true);
  EXPECT_NEAR(p(0), -0.5, 1e-6);
  EXPECT_EQ(p(1), 0);
  EXPECT_NEAR(p(2), 1.0 / 3, 1e-6);
  // Element-wise products and quotients.
  Vector<Real> a(v), b(v);
  // The last argument scales the old contents: a(1) becomes 1 * 5 + 2 * 5 * 5 = 55. In the
  // quotient that factor is 0, so b holds v / v.
  a.AddVecVec(2.0, v, v, 1.0);
  b.AddVecDivVec(1.0, v, v, 0.0);
  EXPECT_NEAR(a(1), 5 + 50, 1e-5);
  EXPECT_EQ(b(4), 1);
  Vector<Real> shorter(4);
  EXPECT_THROW(a.AddVec(1.0, shorter), KaldiFatalError);
  EXPECT_THROW(a.MulElements(shorter), KaldiFatalError);
  EXPECT_THROW(VecVec(a, shorter), KaldiFatalError);
  // Random categorical draws follow the weights.
  Vector<Real> w(3);
  w(0) = 0;
  w(1) = 3;
  w(2) = 1;
  int hits[3] = {0, 0, 0};
  for (int i = 0; i < 4000; i++) hits[w.RandCategorical()]++;
  EXPECT_EQ(hits[0], 0);
  // The weights need not sum to one: 3 of 4 gives 0.75. Over 4000 draws the standard deviation is
  // about 0.007, so the margin of 0.05 is wide, while a zero weight must never be drawn.
  EXPECT_NEAR(hits[1] / 4000.0, 0.75, 0.05);
}

TYPED_TEST(OpsTest, PredicatesOrthogonalizeAndTraces) {
  typedef TypeParam Real;
  Matrix<Real> I(3, 3);
  I.SetUnit();
  EXPECT_TRUE(I.IsUnit() && I.IsDiagonal() && I.IsSymmetric());
  // One off-diagonal entry breaks all three properties at once, since its mirror stays 0.
  I(0, 1) = 0.1;
  EXPECT_FALSE(I.IsUnit());
  EXPECT_FALSE(I.IsSymmetric());
  EXPECT_FALSE(I.IsDiagonal());
  Matrix<Real> Z(2, 2);
  EXPECT_TRUE(Z.IsZero());
  // Four rows in seven dimensions leave room for an orthonormal set, even with one row replaced.
  Matrix<Real> R = RandMat<Real>(4, 7);
  R.Row(2).SetZero();  // Replaced by a random orthogonal row.
  R.OrthogonalizeRows();
  Matrix<Real> RRt(4, 4);
  RRt.AddMatMat(1.0, R, kNoTrans, R, kTrans, 0.0);
  EXPECT_TRUE(RRt.IsUnit(1e-4));
  Matrix<Real> A = RandMat<Real>(3, 5), B = RandMat<Real>(5, 3);
  Matrix<Real> AB = NaiveProduct<Real>(A, kNoTrans, B, kNoTrans);
  EXPECT_NEAR(TraceMatMat(A, B), AB.Trace(), 1e-4);
  // kTrans applies to the second argument, so passing B already transposed undoes it and yields
  // the trace of A B again.
  EXPECT_NEAR(TraceMatMat(A, Matrix<Real>(B, kTrans), kTrans), AB.Trace(),
              1e-4);
  EXPECT_NEAR(A.FrobeniusNorm(), std::sqrt(TraceMatMat(A, A, kTrans)), 1e-5);
  EXPECT_THROW(TraceMatMat(A, A), KaldiFatalError);
  EXPECT_THROW(A.Trace(), KaldiFatalError);
  EXPECT_TRUE(A.Equal(A));
  Matrix<Real> A2(A);
  A2(2, 4) += 1e-3;
  EXPECT_FALSE(A.Equal(A2));
  EXPECT_TRUE(A.ApproxEqual(A2, 0.01));
  // Transposes in place, square and rectangular.
  Matrix<Real> sq = RandMat<Real>(4, 4), sqt(sq, kTrans);
  sq.Transpose();
  EXPECT_TRUE(sq.Equal(sqt));
  // Swapping a 3 x 4 block would need a 4 x 3 shape, which a view into another matrix's storage
  // cannot take on.
  SubMatrix<Real> view = A.Range(0, 3, 0, 4);
  EXPECT_THROW(view.Transpose(), KaldiFatalError);
  // Packed conversions and products through full matrices.
  SpMatrix<Real> S(3);
  S.SetRandn();
  TpMatrix<Real> T(3);
  T.SetRandn();
  // The packed matrices are expanded to full ones, so ordinary products serve as the reference.
  // TfT is the transpose of the lower-triangular T and hence upper triangular.
  Matrix<Real> Sf(S), Tf(T), TfT(T, kTrans), M = RandMat<Real>(3, 3);
  Matrix<Real> out(3, 3), ref(3, 3);
  out.AddSpMat(1.0, S, M, kNoTrans, 0.0);
  ref.AddMatMat(1.0, Sf, kNoTrans, M, kNoTrans, 0.0);
  EXPECT_TRUE(out.ApproxEqual(ref, this->Tol()));
  out.AddMatTp(1.0, M, kNoTrans, T, kTrans, 0.0);
  ref.AddMatMat(1.0, M, kNoTrans, TfT, kNoTrans, 0.0);
  EXPECT_TRUE(out.ApproxEqual(ref, this->Tol()));
  Matrix<Real> plus(M);
  plus.AddSp(2.0, S);
  ref.CopyFromMat(M);
  ref.AddMat(2.0, Sf);
  EXPECT_TRUE(plus.ApproxEqual(ref, this->Tol()));
  Matrix<Real> lower(Sf);
  // Sf is already symmetric, so copying its lower triangle over the upper one must change nothing.
  lower.CopyLowerToUpper();
  EXPECT_TRUE(lower.Equal(Sf));
}

}  // namespace
}  // namespace kaldi
