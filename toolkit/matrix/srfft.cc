// Split-radix FFTs.  The recursion splits 2^n points into a half and two
// quarters; the transforms of up to 8 points are written out, and the long
// loops over floats use SSE2 with the same operations in the same order as
// the scalar code, so the rounding does not depend on the instruction set.
#include "matrix/srfft.h"

#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The dispatch to the small transforms is worth inlining into the
// recursion, which the compiler's heuristics do not always do.
#if defined(__GNUC__)
#define KALDI_SRFFT_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KALDI_SRFFT_ALWAYS_INLINE inline
#endif

namespace kaldi {

namespace {

// a, b <- a + b, a - b.
template <typename Real>
inline void Butterfly(Real *a, Real *b) {
  Real sum = *a + *b;
  *b = *a - *b;
  *a = sum;
}

// Butterfly over n consecutive pairs (a[i], b[i]); the ranges do not
// overlap.
template <typename Real>
inline void ButterflyRange(Real *a, Real *b, MatrixIndexT n) {
  for (MatrixIndexT i = 0; i < n; i++) Butterfly(a + i, b + i);
}

// For each of n points: the pair (r1 + i i1, r2 + i i2) becomes
// (r1 + i2 + i (i1 - r2), r1 - i2 + i (i1 + r2)), a butterfly with the
// second point turned by -i.
template <typename Real>
inline void QuarterStep(Real *ar, Real *ai, Real *br, Real *bi,
                        MatrixIndexT n) {
  for (MatrixIndexT k = 0; k < n; k++) {
    Real r1 = ar[k], i1 = ai[k], r2 = br[k], i2 = bi[k];
    ar[k] = r1 + i2;
    bi[k] = i1 + r2;
    ai[k] = i1 - r2;
    br[k] = r1 - i2;
  }
}

// (re + i im) times the twiddle c + i s, given as c, -(s + c) and s - c:
// t = c (re + im); re' = (s - c) im + t; im' = -(s + c) re + t.
template <typename Real>
inline void Rotate(Real *re, Real *im, const Real *c, const Real *spc,
                   const Real *smc, MatrixIndexT n) {
  for (MatrixIndexT i = 0; i < n; i++) {
    Real t2 = c[i] * (re[i] + im[i]);
    Real t1 = spc[i] * re[i] + t2;
    re[i] = smc[i] * im[i] + t2;
    im[i] = t1;
  }
}

// re[i] = x[2 i], im[i] = x[2 i + 1] for i < n.
template <typename Real>
inline void Deinterleave(const Real *x, MatrixIndexT n, Real *re, Real *im) {
  for (MatrixIndexT i = 0; i < n; i++) {
    re[i] = x[2 * i];
    im[i] = x[2 * i + 1];
  }
}

#if defined(__SSE2__)
template <>
inline void Deinterleave<float>(const float *x, MatrixIndexT n, float *re,
                                float *im) {
  MatrixIndexT i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 a = _mm_loadu_ps(x + 2 * i), b = _mm_loadu_ps(x + 2 * i + 4);
    _mm_storeu_ps(re + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(im + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  for (; i < n; i++) {
    re[i] = x[2 * i];
    im[i] = x[2 * i + 1];
  }
}

template <>
inline void ButterflyRange<float>(float *a, float *b, MatrixIndexT n) {
  MatrixIndexT i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 x = _mm_loadu_ps(a + i), y = _mm_loadu_ps(b + i);
    _mm_storeu_ps(a + i, _mm_add_ps(x, y));
    _mm_storeu_ps(b + i, _mm_sub_ps(x, y));
  }
  for (; i < n; i++) Butterfly(a + i, b + i);
}

template <>
inline void QuarterStep<float>(float *ar, float *ai, float *br, float *bi,
                               MatrixIndexT n) {
  MatrixIndexT k = 0;
  for (; k + 4 <= n; k += 4) {
    __m128 r1 = _mm_loadu_ps(ar + k), i1 = _mm_loadu_ps(ai + k),
           r2 = _mm_loadu_ps(br + k), i2 = _mm_loadu_ps(bi + k);
    _mm_storeu_ps(ar + k, _mm_add_ps(r1, i2));
    _mm_storeu_ps(bi + k, _mm_add_ps(i1, r2));
    _mm_storeu_ps(ai + k, _mm_sub_ps(i1, r2));
    _mm_storeu_ps(br + k, _mm_sub_ps(r1, i2));
  }
  for (; k < n; k++) {
    float r1 = ar[k], i1 = ai[k], r2 = br[k], i2 = bi[k];
    ar[k] = r1 + i2;
    bi[k] = i1 + r2;
    ai[k] = i1 - r2;
    br[k] = r1 - i2;
  }
}

template <>
inline void Rotate<float>(float *re, float *im, const float *c,
                          const float *spc, const float *smc, MatrixIndexT n) {
  MatrixIndexT i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 r = _mm_loadu_ps(re + i), x = _mm_loadu_ps(im + i);
    __m128 t2 = _mm_mul_ps(_mm_loadu_ps(c + i), _mm_add_ps(r, x));
    __m128 t1 = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(spc + i), r), t2);
    _mm_storeu_ps(re + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(smc + i), x), t2));
    _mm_storeu_ps(im + i, t1);
  }
  for (; i < n; i++) {
    float t2 = c[i] * (re[i] + im[i]);
    float t1 = spc[i] * re[i] + t2;
    re[i] = smc[i] * im[i] + t2;
    im[i] = t1;
  }
}
#endif

// The point at k = m/8 of a level of m points, whose twiddles are
// sqrt(1/2) (1 - i) and sqrt(1/2) (-1 - i).
template <typename Real>
inline void EighthPoint(Real *r1, Real *i1, Real *r2, Real *i2) {
  const Real sqhalf = M_SQRT1_2;
  Real t1 = sqhalf * (*r1 + *i1);
  *i1 = sqhalf * (*i1 - *r1);
  *r1 = t1;
  Real t2 = sqhalf * (*i2 - *r2);
  *i2 = -sqhalf * (*r2 + *i2);
  *r2 = t2;
}

template <typename Real>
inline void Fft2(Real *xr, Real *xi) {
  Butterfly(xr, xr + 1);
  Butterfly(xi, xi + 1);
}

template <typename Real>
inline void Fft4(Real *xr, Real *xi) {
  Butterfly(xr, xr + 2);
  Butterfly(xi, xi + 2);
  Butterfly(xr + 1, xr + 3);
  Butterfly(xi + 1, xi + 3);
  Butterfly(xr, xr + 1);
  Butterfly(xi, xi + 1);
  QuarterStep(xr + 2, xi + 2, xr + 3, xi + 3, 1);
}

// The general step of ComputeRecursive written out for 8 points.
template <typename Real>
inline void Fft8(Real *xr, Real *xi) {
  for (int k = 0; k < 4; k++) {
    Butterfly(xr + k, xr + 4 + k);
    Butterfly(xi + k, xi + 4 + k);
  }
  QuarterStep(xr + 4, xi + 4, xr + 6, xi + 6, 2);
  EighthPoint(xr + 5, xi + 5, xr + 7, xi + 7);
  Fft4(xr, xi);
  Fft2(xr + 4, xi + 4);
  Fft2(xr + 6, xi + 6);
}

// The transforms of up to 8 points (logn <= 3).
template <typename Real>
KALDI_SRFFT_ALWAYS_INLINE void SmallFft(Real *xr, Real *xi, MatrixIndexT logn) {
  switch (logn) {
    case 1:
      Fft2(xr, xi);
      break;
    case 2:
      Fft4(xr, xi);
      break;
    case 3:
      Fft8(xr, xi);
      break;
    default:
      break;
  }
}

}  // namespace

template <typename Real>
SplitRadixComplexFft<Real>::SplitRadixComplexFft(Integer N) {
  if ((N & (N - 1)) != 0 || N <= 1)
    KALDI_ERR << "SplitRadixComplexFft called with invalid number of points "
              << N << " (need a power of two, at least 2)";
  N_ = N;
  logn_ = 0;
  while ((1 << logn_) < N) logn_++;
  ComputeTables();
}

template <typename Real>
SplitRadixComplexFft<Real>::SplitRadixComplexFft(
    const SplitRadixComplexFft<Real> &other)
    : N_(other.N_),
      logn_(other.logn_),
      bitrev_(other.bitrev_),
      tab_(other.tab_) {}

template <typename Real>
SplitRadixComplexFft<Real>::~SplitRadixComplexFft() {}

template <typename Real>
void SplitRadixComplexFft<Real>::ComputeTables() {
  bitrev_.resize(N_);
  for (Integer i = 0; i < N_; i++) {
    Integer r = 0;
    for (Integer b = 0; b < logn_; b++)
      if (i & (1 << b)) r |= 1 << (logn_ - 1 - b);
    bitrev_[i] = r;
  }
  // The angle is rounded to Real before its cosine and sine are taken in
  // Real, as the toolkit does.
  tab_.clear();
  for (Integer i = 4; i <= logn_; i++) {
    Integer m = 1 << i, m4 = m / 4, m8 = m / 8, nel = m4 - 2;
    std::vector<Real> t(6 * nel);
    Real *cn = t.data(), *spcn = cn + nel, *smcn = spcn + nel,
         *c3n = smcn + nel, *spc3n = c3n + nel, *smc3n = spc3n + nel;
    for (Integer k = 1; k < m4; k++) {
      if (k == m8) continue;
      Real ang = k * M_2PI / m;
      Real c = std::cos(ang), s = std::sin(ang);
      *cn++ = c;
      *spcn++ = -(s + c);
      *smcn++ = s - c;
      ang = 3 * k * M_2PI / m;
      c = std::cos(ang);
      s = std::sin(ang);
      *c3n++ = c;
      *spc3n++ = -(s + c);
      *smc3n++ = s - c;
    }
    tab_.push_back(std::move(t));
  }
}

template <typename Real>
void SplitRadixComplexFft<Real>::ComputeRecursive(Real *xr, Real *xi,
                                                  Integer logn) const {
  if (logn <= 3) {
    SmallFft(xr, xi, logn);
    return;
  }
  Integer m = 1 << logn, m2 = m / 2, m4 = m2 / 2, m8 = m4 / 2;
  // Length-2 butterflies between the halves.
  ButterflyRange(xr, xr + m2, m2);
  ButterflyRange(xi, xi + m2, m2);
  // The second half's quarters, the upper one turned by -i.
  Real *ar = xr + m2, *ai = xi + m2, *br = ar + m4, *bi = ai + m4;
  QuarterStep(ar, ai, br, bi, m4);
  // The twiddles w^k and w^3k, three multiplications each.
  EighthPoint(ar + m8, ai + m8, br + m8, bi + m8);
  Integer nel = m4 - 2;
  const Real *cn = tab_[logn - 4].data(), *spcn = cn + nel, *smcn = spcn + nel,
             *c3n = smcn + nel, *spc3n = c3n + nel, *smc3n = spc3n + nel;
  // Table entry j belongs to point 1 + j below m/8 and to point 2 + j
  // above it.
  Rotate(ar + 1, ai + 1, cn, spcn, smcn, m8 - 1);
  Rotate(br + 1, bi + 1, c3n, spc3n, smc3n, m8 - 1);
  Integer rest = m4 - m8 - 1;
  Rotate(ar + m8 + 1, ai + m8 + 1, cn + m8 - 1, spcn + m8 - 1, smcn + m8 - 1,
         rest);
  Rotate(br + m8 + 1, bi + m8 + 1, c3n + m8 - 1, spc3n + m8 - 1, smc3n + m8 - 1,
         rest);
  // Then the first half and the two quarters of the second half, the
  // small ones without a call.
  if (logn - 1 <= 3)
    SmallFft(xr, xi, logn - 1);
  else
    ComputeRecursive(xr, xi, logn - 1);
  if (logn - 2 <= 3) {
    SmallFft(xr + m2, xi + m2, logn - 2);
    SmallFft(xr + 3 * m4, xi + 3 * m4, logn - 2);
  } else {
    ComputeRecursive(xr + m2, xi + m2, logn - 2);
    ComputeRecursive(xr + 3 * m4, xi + 3 * m4, logn - 2);
  }
}

template <typename Real>
void SplitRadixComplexFft<Real>::BitReversePermute(Real *x) const {
  const Integer *rev = bitrev_.data();
  for (Integer i = 0; i < N_; i++)
    if (i < rev[i]) std::swap(x[i], x[rev[i]]);
}

template <typename Real>
void SplitRadixComplexFft<Real>::Compute(Real *xr, Real *xi,
                                         bool forward) const {
  // The inverse is the forward transform with the parts swapped.
  if (!forward) std::swap(xr, xi);
  ComputeRecursive(xr, xi, logn_);
  BitReversePermute(xr);
  BitReversePermute(xi);
}

template <typename Real>
void SplitRadixComplexFft<Real>::Compute(Real *x, bool forward) {
  this->Compute(x, forward, &temp_buffer_);
}

template <typename Real>
void SplitRadixComplexFft<Real>::Compute(Real *x, bool forward,
                                         std::vector<Real> *temp_buffer) const {
  KALDI_ASSERT(temp_buffer != NULL);
  Integer n = N_;
  if (temp_buffer->size() < static_cast<size_t>(2 * n))
    temp_buffer->resize(2 * n);
  Real *re = temp_buffer->data(), *im = re + n;
  Deinterleave(x, n, re, im);
  if (forward)
    ComputeRecursive(re, im, logn_);
  else
    ComputeRecursive(im, re, logn_);
  // Interleave and undo the bit reversal in one pass.
  const Integer *rev = bitrev_.data();
  for (Integer i = 0; i < n; i++) {
    x[2 * i] = re[rev[i]];
    x[2 * i + 1] = im[rev[i]];
  }
}

template <typename Real>
SplitRadixRealFft<Real>::SplitRadixRealFft(MatrixIndexT N)
    : SplitRadixComplexFft<Real>(N / 2), N_(N) {
  RealFftSplitTwiddles(N, true, &fwd_re_, &fwd_im_);
  RealFftSplitTwiddles(N, false, &inv_re_, &inv_im_);
}

template <typename Real>
SplitRadixRealFft<Real>::SplitRadixRealFft(const SplitRadixRealFft<Real> &other)
    : SplitRadixComplexFft<Real>(other),
      N_(other.N_),
      fwd_re_(other.fwd_re_),
      fwd_im_(other.fwd_im_),
      inv_re_(other.inv_re_),
      inv_im_(other.inv_im_) {}

template <typename Real>
void SplitRadixRealFft<Real>::Compute(Real *x, bool forward) {
  Compute(x, forward, &this->temp_buffer_);
}

template <typename Real>
void SplitRadixRealFft<Real>::Compute(Real *x, bool forward,
                                      std::vector<Real> *temp_buffer) const {
  KALDI_ASSERT(temp_buffer != NULL);
  if (!forward) {
    RealFftSplit(x, N_, false, inv_re_.data(), inv_im_.data());
    SplitRadixComplexFft<Real>::Compute(x, false, temp_buffer);
    for (MatrixIndexT i = 0; i < N_; i++) x[i] *= 2.0;
    return;
  }
  // Forward: the complex transform of (x_0 + i x_1, x_2 + i x_3, ...),
  // then RealFftSplit reading that transform straight from its
  // bit-reversed order.
  MatrixIndexT n2 = N_ / 2;
  if (temp_buffer->size() < static_cast<size_t>(N_)) temp_buffer->resize(N_);
  Real *re = temp_buffer->data(), *im = re + n2;
  Deinterleave(x, n2, re, im);
  this->ComputeRecursive(re, im, this->LogN());
  const MatrixIndexT *rev = this->BitReversal();
  const Real *w_re = fwd_re_.data(), *w_im = fwd_im_.data();
  for (MatrixIndexT k = 1, kd = n2 - 1; k <= kd; k++, kd--) {
    MatrixIndexT a = rev[k], b = rev[kd];
    Real zk_re = re[a], zk_im = im[a], zd_re = re[b], zd_im = im[b];
    Real wr = w_re[k], wi = w_im[k];
    Real ck_re = 0.5 * (zk_re + zd_re), ck_im = 0.5 * (zk_im - zd_im),
         dk_re = 0.5 * (zk_im + zd_im), dk_im = -0.5 * (zk_re - zd_re);
    x[2 * k] = ck_re + (wr * dk_re - wi * dk_im);
    x[2 * k + 1] = ck_im + (wr * dk_im + wi * dk_re);
    if (kd != k) {
      x[2 * kd] = ck_re + (-wr * dk_re - wi * -dk_im);
      x[2 * kd + 1] = -ck_im + (-wr * -dk_im + wi * dk_re);
    }
  }
  Real z0_re = re[0], z0_im = im[0];  // rev[0] == 0
  x[0] = z0_re + z0_im;
  x[1] = z0_re - z0_im;
}

template class SplitRadixComplexFft<float>;
template class SplitRadixComplexFft<double>;
template class SplitRadixRealFft<float>;
template class SplitRadixRealFft<double>;

}  // namespace kaldi

#undef KALDI_SRFFT_ALWAYS_INLINE
