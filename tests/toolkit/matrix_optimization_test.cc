// L-BFGS and linear conjugate gradient reach known optima.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/optimization.h"
#include "matrix/packed-kernels.h"
#include "matrix/sp-matrix.h"

namespace kaldi {
namespace {

template <typename Real>
SpMatrix<Real> RandPosDef(MatrixIndexT n) {
  Matrix<Real> M(n, n + 3);
  M.SetRandn();
  SpMatrix<Real> S(n);
  S.AddMat2(1.0, M, kNoTrans, 0.0);
  S.AddToDiag(0.5);
  return S;
}

TEST(LinearCgd, SolvesPositiveDefiniteSystems) {
  srand(41);
  for (int n : {1, 5, 40}) {
    SpMatrix<double> A = RandPosDef<double>(n);
    Vector<double> b(n), x(n), exact(n);
    b.SetRandn();
    SpMatrix<double> Ainv(A);
    Ainv.Invert();
    exact.AddSpVec(1.0, Ainv, b, 0.0);
    LinearCgdOptions opts;
    int iters = LinearCgd(opts, A, b, &x);
    EXPECT_LE(iters, n + 5);
    EXPECT_TRUE(x.ApproxEqual(exact, 1e-6)) << n;
    // An iteration limit is respected; a good start needs no iterations.
    Vector<double> y(n);
    opts.max_iters = 1;
    EXPECT_EQ(LinearCgd(opts, A, b, &y), 1);
    opts.max_iters = -1;
    opts.max_error = 1e-3;
    EXPECT_EQ(LinearCgd(opts, A, b, &exact), 0);
  }
  SpMatrix<float> Af = RandPosDef<float>(6);
  Vector<float> bf(6), xf(6);
  bf.SetRandn();
  LinearCgdOptions opts;
  LinearCgd(opts, Af, bf, &xf);
  Vector<float> resid(bf);
  resid.AddSpVec(-1.0, Af, xf, 1.0);
  EXPECT_LT(resid.Norm(2.0), 1e-3 * bf.Norm(2.0));
}

// One step from zero is alpha b with alpha = b.b / b.A.b, bit for bit with
// A b the packed BLAS product (the rounding the estimates of online
// i-vectors depend on), in every dimension. (A strong diagonal keeps the
// residual falling, so that no exact solve replaces the step.)
TEST(LinearCgd, FirstStepUsesThePackedProduct) {
  srand(43);
  for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 63, 64, 65, 80}) {
    SpMatrix<double> A = RandPosDef<double>(n);
    A.AddToDiag(4.0 * n);
    Vector<double> b(n), x(n), Ab(n);
    b.SetRandn();
    Ab.AddSpVec(1.0, A, b, 0.0);
    Vector<double> expected(n);
    expected.AddVec(VecVec(b, b) / VecVec(b, Ab), b);
    LinearCgdOptions opts;
    opts.max_iters = 1;
    EXPECT_EQ(LinearCgd(opts, A, b, &x), 1);
    for (int i = 0; i < n; i++) EXPECT_EQ(x(i), expected(i)) << n << " " << i;
  }
}

// The small-system kernel, wherever it serves, gives the BLAS's bits: both
// signs, both betas, every size up to 64 (its blocks of sixteen and the
// rows beyond them), values of mixed magnitudes; it declines other
// arguments and larger systems.
TEST(SpmvAsBlas, GivesTheBlasBitsOrDeclines) {
  srand(44);
  int served = 0;
  for (int n = 1; n <= 70; n++) {
    for (int c = 0; c < 4; c++) {
      double alpha = (c & 1) ? -1.0 : 1.0, beta = (c & 2) ? 0.0 : 1.0;
      SpMatrix<double> A(n);
      for (int i = 0; i < n; i++)
        for (int j = 0; j <= i; j++)
          A(i, j) = RandGauss() * std::exp(3.0 * RandGauss());
      Vector<double> x(n), y(n);
      x.SetRandn();
      y.SetRandn();
      Vector<double> expected(y), got(y);
      expected.AddSpVec(alpha, A, x, beta);
      if (SpmvAsBlas(n, alpha, A.Data(), x.Data(), beta, got.Data())) {
        served++;
        EXPECT_LE(n, 64);
        for (int i = 0; i < n; i++)
          ASSERT_EQ(got(i), expected(i)) << n << " " << c << " " << i;
      } else {
        for (int i = 0; i < n; i++) ASSERT_EQ(got(i), y(i));
      }
    }
    Vector<double> x(n), y(n);
    EXPECT_FALSE(SpmvAsBlas(n, 0.5, SpMatrix<double>(n).Data(), x.Data(), 0.0,
                            y.Data()));
    EXPECT_FALSE(SpmvAsBlas(n, 1.0, SpMatrix<double>(n).Data(), x.Data(), 2.0,
                            y.Data()));
  }
  // Either the processor has no AVX2 and FMA (or its BLAS sums otherwise)
  // and the kernel serves nothing, or it serves every size up to 64.
  EXPECT_TRUE(served == 0 || served == 64 * 4) << served;
}

// The one-row product, wherever it serves, gives the gemm's bits: the
// products of one frame with a model's rows (n Gaussians, k dimensions, the
// model held transposed with a padded stride), the four scales it takes;
// it declines other scales and longer rows.
TEST(GemmRowAsBlas, GivesTheGemmBitsOrDeclines) {
  srand(45);
  int served = 0, tried = 0;
  for (int n : {1, 5, 8, 31, 32, 33, 64, 100, 513}) {
    for (int k : {1, 13, 40, 117, 128}) {
      for (float alpha : {1.0f, -1.0f, 0.5f, -0.5f}) {
        Matrix<float> model(n, k), model_t(k, n);
        model.SetRandn();
        model_t.CopyFromMat(model, kTrans);
        Matrix<float> frame(1, k), expected(1, n);
        frame.SetRandn();
        expected.SetRandn();
        expected.Scale(100.0);
        Matrix<float> got(expected);
        expected.AddMatMat(alpha, frame, kNoTrans, model, kTrans, 1.0);
        tried++;
        if (GemmRowAsBlas(n, k, alpha, frame.Data(), model_t.Data(),
                          model_t.Stride(), got.Data())) {
          served++;
          for (int j = 0; j < n; j++)
            ASSERT_EQ(got(0, j), expected(0, j)) << n << " " << k << " " << j;
        }
      }
    }
  }
  EXPECT_TRUE(served == 0 || served == tried) << served;
  Matrix<float> model_t(129, 4);
  Vector<float> frame(129), out(4);
  EXPECT_FALSE(GemmRowAsBlas(4, 129, 1.0f, frame.Data(), model_t.Data(),
                             model_t.Stride(), out.Data()));
  EXPECT_FALSE(GemmRowAsBlas(4, 8, 2.0f, frame.Data(), model_t.Data(),
                             model_t.Stride(), out.Data()));
}

// f(x) = sign * (0.5 x^T A x - b^T x); its optimum is A^{-1} b.
template <typename Real>
void RunQuadratic(bool minimize, bool set_hessian) {
  srand(42);
  const int n = 12;
  SpMatrix<Real> A = RandPosDef<Real>(n);
  Vector<Real> b(n), x0(n), exact(n);
  b.SetRandn();
  x0.SetRandn();
  SpMatrix<Real> Ainv(A);
  Ainv.Invert();
  exact.AddSpVec(1.0, Ainv, b, 0.0);
  LbfgsOptions opts(minimize);
  OptimizeLbfgs<Real> lbfgs(x0, opts);
  Real sign = minimize ? 1 : -1;
  int iter = 0;
  for (; iter < 500 && lbfgs.RecentStepLength() > 1e-8; iter++) {
    const VectorBase<Real> &x = lbfgs.GetProposedValue();
    Vector<Real> Ax(n), grad(n);
    Ax.AddSpVec(1.0, A, x, 0.0);
    Real f = sign * (0.5 * VecVec(x, Ax) - VecVec(b, x));
    grad.CopyFromVec(Ax);
    grad.AddVec(-1.0, b);
    grad.Scale(sign);
    if (set_hessian) {
      Vector<Real> diag(n);
      diag.CopyDiagFromSp(A);
      diag.Scale(sign);
      lbfgs.DoStep(f, grad, diag);
    } else {
      lbfgs.DoStep(f, grad);
    }
  }
  EXPECT_LT(iter, 500);
  Real best;
  const VectorBase<Real> &x = lbfgs.GetValue(&best);
  EXPECT_TRUE(x.ApproxEqual(exact, sizeof(Real) == 4 ? 1e-2 : 1e-5))
      << minimize << set_hessian;
  Real opt = sign * -0.5 * VecVec(b, exact);
  EXPECT_NEAR(best, opt, 1e-3 * std::abs(opt));
}

TEST(OptimizeLbfgs, QuadraticsInBothDirectionsAndPrecisions) {
  for (bool minimize : {true, false})
    for (bool hessian : {false, true}) {
      RunQuadratic<double>(minimize, hessian);
      RunQuadratic<float>(minimize, hessian);
    }
}

TEST(OptimizeLbfgs, Rosenbrock) {
  Vector<double> x0(2);
  x0(0) = -1.2;
  x0(1) = 1.0;
  LbfgsOptions opts;
  opts.first_step_length = 0.1;
  OptimizeLbfgs<double> lbfgs(x0, opts);
  for (int i = 0; i < 2000 && lbfgs.RecentStepLength() > 1e-12; i++) {
    const VectorBase<double> &x = lbfgs.GetProposedValue();
    double a = x(0), b = x(1);
    Vector<double> g(2);
    double f = (1 - a) * (1 - a) + 100 * (b - a * a) * (b - a * a);
    g(0) = -2 * (1 - a) - 400 * a * (b - a * a);
    g(1) = 200 * (b - a * a);
    lbfgs.DoStep(f, g);
  }
  double best;
  const VectorBase<double> &x = lbfgs.GetValue(&best);
  EXPECT_NEAR(x(0), 1.0, 1e-4);
  EXPECT_NEAR(x(1), 1.0, 1e-4);
  EXPECT_LT(best, 1e-8);
}

TEST(OptimizeLbfgs, InfiniteValuesOutsideTheDomainAreBacktracked) {
  // Minimize x - log(x) (optimum x = 1) with +infinity for x <= 0; the
  // first proposal, x = 5 - 10 * 0.8, is outside.
  Vector<double> x0(1);
  x0(0) = 5.0;
  LbfgsOptions opts;
  opts.first_step_learning_rate = 10.0;
  OptimizeLbfgs<double> lbfgs(x0, opts);
  for (int i = 0; i < 500 && lbfgs.RecentStepLength() > 1e-12; i++) {
    double x = lbfgs.GetProposedValue()(0);
    Vector<double> g(1);
    double f = std::numeric_limits<double>::infinity();
    if (x > 0) {
      f = x - std::log(x);
      g(0) = 1 - 1 / x;
    }
    lbfgs.DoStep(f, g);
  }
  double best;
  EXPECT_NEAR(lbfgs.GetValue(&best)(0), 1.0, 1e-5);
  EXPECT_NEAR(best, 1.0, 1e-9);
}

}  // namespace
}  // namespace kaldi
