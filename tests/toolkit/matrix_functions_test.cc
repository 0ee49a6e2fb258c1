// FFTs against a naive DFT, the DCT matrix, and PCA.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-functions.h"
#include "matrix/srfft.h"

namespace kaldi {
namespace {

// Naive DFT in long double of interleaved complex data.
std::vector<long double> NaiveDft(const std::vector<long double> &x,
                                  bool forward) {
  // The data alternates real and imaginary parts, so N complex points take 2N entries and point n
  // sits at 2n and 2n + 1.
  size_t N = x.size() / 2;
  std::vector<long double> y(x.size(), 0.0L);
  long double sign = forward ? -1 : 1;
  std::vector<long double> c(N), s(N);
  // The twiddle factors repeat with period N, so one table of N angles serves the whole double
  // loop. The sign alone separates the two directions, and neither one divides by N.
  for (size_t k = 0; k < N; k++) {
    c[k] = std::cos(sign * 2.0L * M_PI * k / N);
    s[k] = std::sin(sign * 2.0L * M_PI * k / N);
  }
  for (size_t m = 0; m < N; m++)
    for (size_t n = 0; n < N; n++) {
      // Reducing the product modulo N keeps the table index in range: for N = 4, m = n = 3 gives 9
      // % 4 = 1, the same angle as 9 quarter turns.
      size_t k = (m * n) % N;
      y[2 * m] += x[2 * n] * c[k] - x[2 * n + 1] * s[k];
      y[2 * m + 1] += x[2 * n] * s[k] + x[2 * n + 1] * c[k];
    }
  return y;
}

template <typename Real>
std::vector<long double> ToLong(const VectorBase<Real> &v) {
  return std::vector<long double>(v.Data(), v.Data() + v.Dim());
}

// Compares within a tolerance relative to the largest reference value, not to each element,
// because an output that nearly cancels still carries rounding error from the large terms. The
// ASSERT macros end this helper at the first mismatch but do not stop the calling test.
template <typename Real>
void ExpectClose(const VectorBase<Real> &got,
                 const std::vector<long double> &want, double rel,
                 const char *what, int n) {
  ASSERT_EQ(static_cast<size_t>(got.Dim()), want.size());
  // The tiny starting value keeps the tolerance above zero when the reference is all zeros.
  long double scale = 1e-30;
  for (long double w : want) scale = std::max(scale, std::abs(w));
  for (size_t i = 0; i < want.size(); i++)
    ASSERT_NEAR(got(i), want[i], rel * scale)
        << what << " N=" << n << " i=" << i;
}

template <typename Real>
class FftTest : public ::testing::Test {};
typedef ::testing::Types<float, double> RealTypes;
TYPED_TEST_SUITE(FftTest, RealTypes);

TYPED_TEST(FftTest, ComplexFftMatchesNaiveDftForAnyLength) {
  typedef TypeParam Real;
  double tol = sizeof(Real) == 4 ? 2e-5 : 1e-12;
  srand(21);
  // Powers of two are mixed with odd lengths, a repeated odd prime (49 = 7 * 7) and composites
  // such as 400, so that more than one way of factoring a length is exercised.
  for (int N : {1, 2, 3, 4, 6, 7, 8, 12, 15, 16, 49, 64, 100, 256, 400, 1024}) {
    Vector<Real> v(2 * N);
    v.SetRandn();
    for (bool forward : {true, false}) {
      Vector<Real> w(v);
      ComplexFft(&w, forward);
      ExpectClose(w, NaiveDft(ToLong(v), forward), tol, "ComplexFft", N);
      Vector<Real> naive(2 * N);
      ComplexFt(v, &naive, forward);
      ExpectClose(naive, NaiveDft(ToLong(v), forward), tol, "ComplexFt", N);
    }
    // Forward then backward is N times the identity.
    Vector<Real> w(v);
    ComplexFft(&w, true);
    ComplexFft(&w, false);
    w.Scale(1.0 / N);
    EXPECT_TRUE(w.ApproxEqual(v, tol * 10)) << N;
  }
}

// Two empty vectors transform to nothing; storage shared between the input
// and the output, in whole or in part, is refused.
TYPED_TEST(FftTest, ComplexFtOfEmptyAndSharedVectors) {
  typedef TypeParam Real;
  Vector<Real> empty_in, empty_out;
  for (bool forward : {true, false})
    EXPECT_NO_THROW(ComplexFt(empty_in, &empty_out, forward));
  Vector<Real> v(12);
  v.SetRandn();
  EXPECT_THROW(ComplexFt(v, &v, true), KaldiFatalError);
  // first covers elements 0 to 7 and last covers 4 to 11, so they overlap in 4 to 7; head (0 to 3)
  // and tail (8 to 11) are disjoint.
  SubVector<Real> first(v, 0, 8), last(v, 4, 8), head(v, 0, 4), tail(v, 8, 4);
  EXPECT_THROW(ComplexFt(first, &last, true), KaldiFatalError);
  EXPECT_THROW(ComplexFt(last, &first, false), KaldiFatalError);
  // Neighbouring ranges of one vector share nothing.
  ComplexFt(head, &tail, true);
  // The input lies in elements 0 to 3, outside the output, so it can still be read after the
  // transform. Four reals are two complex points, hence N = 2.
  std::vector<long double> expected(v.Data(), v.Data() + 4);
  ExpectClose(tail, NaiveDft(expected, true), 1e-5, "ComplexFt", 2);
  // An odd length cannot hold whole real and imaginary pairs.
  Vector<Real> odd(3), odd_out(3);
  EXPECT_THROW(ComplexFt(odd, &odd_out, true), KaldiFatalError);
}

// The packed real spectrum of a real signal, from the naive DFT.
std::vector<long double> PackedRealSpectrum(const std::vector<long double> &x) {
  size_t N = x.size();
  std::vector<long double> c(2 * N, 0.0L);
  for (size_t i = 0; i < N; i++) c[2 * i] = x[i];
  std::vector<long double> X = NaiveDft(c, true), ans(N);
  // Bins 0 and N/2 of a real signal have zero imaginary parts, so both real parts fit in the first
  // two slots. For N = 8 the slots hold X0, X4, then the pairs of X1, X2 and X3. Bins above N/2
  // are conjugates of those kept and are left out.
  ans[0] = X[0];
  ans[1] = X[N];  // Re X_{N/2}.
  for (size_t k = 1; k < N / 2; k++) {
    ans[2 * k] = X[2 * k];
    ans[2 * k + 1] = X[2 * k + 1];
  }
  return ans;
}

TYPED_TEST(FftTest, RealFftPackingAndInverse) {
  typedef TypeParam Real;
  double tol = sizeof(Real) == 4 ? 2e-5 : 1e-12;
  srand(22);
  // The lengths are even because the packing needs a bin at N/2; at N = 2 the packed spectrum is
  // just the two real bins.
  for (int N : {2, 4, 6, 8, 10, 30, 64, 200, 256, 512}) {
    Vector<Real> x(N);
    x.SetRandn();
    std::vector<long double> want = PackedRealSpectrum(ToLong(x));
    Vector<Real> a(x), b(x);
    RealFft(&a, true);
    ExpectClose(a, want, tol, "RealFft", N);
    RealFftInefficient(&b, true);
    ExpectClose(b, want, tol, "RealFftInefficient", N);
    // Backward gives N times the signal, for both.
    RealFft(&a, false);
    a.Scale(1.0 / N);
    EXPECT_TRUE(a.ApproxEqual(x, tol * 10)) << N;
    RealFftInefficient(&b, false);
    b.Scale(1.0 / N);
    EXPECT_TRUE(b.ApproxEqual(x, tol * 10)) << N;
    // Backward on an arbitrary packed spectrum agrees between the two.
    Vector<Real> s(N), s2(N);
    // Any N real numbers form a valid packed spectrum, since the redundant bins are not stored, so
    // random values can be used directly.
    s.SetRandn();
    s2.CopyFromVec(s);
    RealFft(&s, false);
    RealFftInefficient(&s2, false);
    EXPECT_TRUE(s.ApproxEqual(s2, tol * 10)) << N;
  }
}

TYPED_TEST(FftTest, SplitRadixClassesMatchNaiveDft) {
  typedef TypeParam Real;
  double tol = sizeof(Real) == 4 ? 2e-5 : 1e-12;
  srand(23);
  for (int N : {2, 4, 8, 32, 128, 512, 2048}) {
    SplitRadixComplexFft<Real> fft(N);
    Vector<Real> v(2 * N);
    v.SetRandn();
    for (bool forward : {true, false}) {
      Vector<Real> w(v);
      fft.Compute(w.Data(), forward);
      ExpectClose(w, NaiveDft(ToLong(v), forward), tol, "split radix", N);
      // Separate real and imaginary arrays.
      std::vector<Real> re(N), im(N);
      for (int i = 0; i < N; i++) {
        re[i] = v(2 * i);
        im[i] = v(2 * i + 1);
      }
      // The same operations whichever the layout, and in a copy.
      SplitRadixComplexFft<Real> fft_copy(fft);
      EXPECT_EQ(fft_copy.N(), N);
      fft_copy.Compute(&re[0], &im[0], forward);
      for (int i = 0; i < N; i++) {
        // Exact equality is intended: a tolerance would hide a difference in arithmetic between
        // the interleaved and the separate layouts.
        ASSERT_EQ(re[i], w(2 * i)) << N << " " << i;
        ASSERT_EQ(im[i], w(2 * i + 1)) << N << " " << i;
      }
    }
    // The real transform starts at N = 4; the check at the end of the test expects 2 to be
    // refused.
    if (N >= 4) {
      SplitRadixRealFft<Real> rfft(N);
      SplitRadixRealFft<Real> copy(rfft);
      EXPECT_EQ(copy.N(), N);
      Vector<Real> x(N);
      x.SetRandn();
      Vector<Real> y(x);
      std::vector<Real> buffer;
      // The forward pass uses the copy with a caller's buffer, the backward pass the original
      // without one, so the round trip also shows that the two objects and the two overloads
      // agree.
      copy.Compute(y.Data(), true, &buffer);
      ExpectClose(y, PackedRealSpectrum(ToLong(x)), tol, "split radix real", N);
      rfft.Compute(y.Data(), false);
      y.Scale(1.0 / N);
      EXPECT_TRUE(y.ApproxEqual(x, tol * 10));
    }
  }
  // Length 1 is refused although it is a power of two, as are zero, negative lengths and lengths
  // with an odd factor.
  for (int bad : {0, 1, 3, 12, -4})
    EXPECT_THROW(SplitRadixComplexFft<Real> f(bad), KaldiFatalError) << bad;
  EXPECT_THROW(SplitRadixRealFft<Real> f(2), KaldiFatalError);
}

TEST(DctMatrix, ValuesAndOrthonormality) {
  Matrix<double> M(23, 23);
  ComputeDctMatrix(&M);
  // Row 0 is constant at sqrt(1/K), while row k > 0 is sqrt(2/K) cos(pi/K (n + 0.5) k). Row 3,
  // column 7 therefore has the angle pi/23 * 7.5 * 3.
  EXPECT_NEAR(M(0, 5), std::sqrt(1.0 / 23), 1e-15);
  EXPECT_NEAR(M(3, 7), std::sqrt(2.0 / 23) * std::cos(M_PI / 23 * 7.5 * 3),
              1e-15);
  Matrix<double> MMt(23, 23);
  MMt.AddMatMat(1.0, M, kNoTrans, M, kTrans, 0.0);
  EXPECT_TRUE(MMt.IsUnit(1e-12));
  // The usual MFCC shape: 13 x 23, rows still orthonormal.
  Matrix<float> D(13, 23);
  ComputeDctMatrix(&D);
  Matrix<float> DDt(13, 13);
  DDt.AddMatMat(1.0, D, kNoTrans, D, kTrans, 0.0);
  EXPECT_TRUE(DDt.IsUnit(1e-5));
}

TEST(Pca, BothBranchesFindTheDominantDirections) {
  srand(24);
  // Points near a 2-d subspace of R^6.
  for (int N : {50, 4}) {  // Outer-product and inner-product branches.
    const int D = 6, G = 2;
    Matrix<double> basis(G, D), coef(N, G), X(N, D), noise(N, D);
    basis.SetRandn();
    basis.OrthogonalizeRows();
    coef.SetRandn();
    // Coefficients of size about 10 against noise scaled by 1e-3 make the two planted directions
    // dominate clearly.
    coef.Scale(10.0);
    noise.SetRandn();
    X.AddMatMat(1.0, coef, kNoTrans, basis, kNoTrans, 0.0);
    X.AddMat(1e-3, noise);
    Matrix<double> U(G, D), A(N, G);
    ComputePca(X, &U, &A);
    Matrix<double> UUt(G, G);
    UUt.AddMatMat(1.0, U, kNoTrans, U, kTrans, 0.0);
    EXPECT_TRUE(UUt.IsUnit(1e-6)) << N;
    // A U reconstructs X up to the noise.
    Matrix<double> rebuilt(N, D);
    // Rows of U are directions and rows of A are coordinates along them. No mean is added back, so
    // the product must match X itself.
    rebuilt.AddMatMat(1.0, A, kNoTrans, U, kNoTrans, 0.0);
    EXPECT_TRUE(rebuilt.ApproxEqual(X, 1e-3)) << N;
  }
}

TEST(OuterProductPlusMinus, SplitsBySign) {
  Vector<float> a(2), b(3);
  a(0) = 1;
  a(1) = -2;
  b(0) = 3;
  b(1) = -1;
  b(2) = 0;
  Matrix<float> plus(2, 3), minus(2, 3);
  // The full product 2 a b^T has rows (6, -2, 0) and (-12, 4, 0). Both outputs start at zero and
  // must stay non-negative, with plus minus minus giving that product exactly; small integers
  // leave no rounding.
  AddOuterProductPlusMinus(2.0f, a, b, &plus, &minus);
  Matrix<float> outer(2, 3);
  outer.AddVecVec(2.0f, a, b);
  Matrix<float> diff(plus);
  diff.AddMat(-1.0, minus);
  EXPECT_TRUE(diff.Equal(outer));
  EXPECT_GE(plus.Min(), 0.0f);
  EXPECT_GE(minus.Min(), 0.0f);
}

}  // namespace
}  // namespace kaldi
