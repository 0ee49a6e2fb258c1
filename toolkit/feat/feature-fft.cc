#include "feat/feature-fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kaldi {

namespace {

typedef std::complex<double> Cd;

// Out-of-place mixed-radix DFT of n points read from in[0], in[stride], ...
// into out[0 .. n-1]; sign is -1 forward, +1 inverse.  Splits on the
// smallest prime factor; a prime length is summed directly.  out and
// scratch each hold n points.
void MixedRadix(const Cd *in, int32 stride, int32 n, int sign, Cd *out,
                Cd *scratch) {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  int32 p = 2;
  while (p * p <= n && n % p != 0) p++;
  if (n % p != 0) p = n;  // prime
  int32 m = n / p;
  const double base = sign * M_2PI / n;
  if (m == 1) {
    for (int32 k = 0; k < n; k++) {
      Cd sum = 0;
      for (int32 j = 0; j < n; j++) {
        double angle =
            base * static_cast<double>((static_cast<int64>(j) * k) % n);
        sum += in[j * stride] * Cd(std::cos(angle), std::sin(angle));
      }
      out[k] = sum;
    }
    return;
  }
  // The p decimated sequences, each transformed into scratch.
  for (int32 r = 0; r < p; r++)
    MixedRadix(in + r * stride, stride * p, m, sign, scratch + r * m,
               out + r * m);
  for (int32 k = 0; k < n; k++) {
    Cd sum = 0;
    for (int32 r = 0; r < p; r++) {
      double angle =
          base * static_cast<double>((static_cast<int64>(r) * k) % n);
      sum += scratch[r * m + k % m] * Cd(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
}

// a, b <- a + b, a - b.
inline void Butterfly(BaseFloat *a, BaseFloat *b) {
  BaseFloat sum = *a + *b;
  *b = *a - *b;
  *a = sum;
}

// Butterfly over n consecutive pairs (a[i], b[i]); the ranges do not
// overlap.
inline void ButterflyRange(BaseFloat *a, BaseFloat *b, int32 n) {
  int32 i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    __m128 x = _mm_loadu_ps(a + i), y = _mm_loadu_ps(b + i);
    _mm_storeu_ps(a + i, _mm_add_ps(x, y));
    _mm_storeu_ps(b + i, _mm_sub_ps(x, y));
  }
#endif
  for (; i < n; i++) Butterfly(a + i, b + i);
}

// (re + i im) times the twiddle c + i s, given as c, -(s + c) and s - c:
// t = c (re + im); re' = (s - c) im + t; im' = -(s + c) re + t.
inline void Rotate(BaseFloat *re, BaseFloat *im, const BaseFloat *c,
                   const BaseFloat *spc, const BaseFloat *smc, int32 n) {
  int32 i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    __m128 r = _mm_loadu_ps(re + i), x = _mm_loadu_ps(im + i);
    __m128 t2 = _mm_mul_ps(_mm_loadu_ps(c + i), _mm_add_ps(r, x));
    __m128 t1 = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(spc + i), r), t2);
    _mm_storeu_ps(re + i, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(smc + i), x), t2));
    _mm_storeu_ps(im + i, t1);
  }
#endif
  for (; i < n; i++) {
    BaseFloat t2 = c[i] * (re[i] + im[i]);
    BaseFloat t1 = spc[i] * re[i] + t2;
    re[i] = smc[i] * im[i] + t2;
    im[i] = t1;
  }
}

}  // namespace

FrameFft::FrameFft(int32 n) : n_(n), half_(n / 2), logn_(0) {
  if (n < 2 || n % 2 != 0)
    KALDI_ERR << "FrameFft: the length must be even and at least 2; got " << n;
  // The twiddles exp(-+2 pi i k / n) of the real split, advanced from
  // exp(-+2 pi i / n) by repeated multiplication in float as the toolkit
  // does, so that they carry its rounding.
  for (int dir = 0; dir < 2; dir++) {
    int sign = (dir == 0) ? -1 : 1;
    std::vector<BaseFloat> &wre = dir == 0 ? fwd_re_ : inv_re_,
                           &wim = dir == 0 ? fwd_im_ : inv_im_;
    wre.assign(half_ / 2 + 1, 0.0);
    wim.assign(half_ / 2 + 1, 0.0);
    BaseFloat root_re = std::cos(static_cast<BaseFloat>(M_2PI / n * sign)),
              root_im = std::sin(static_cast<BaseFloat>(M_2PI / n * sign));
    BaseFloat kn_re = -sign, kn_im = 0.0;
    for (int32 k = 1; 2 * k <= half_; k++) {
      BaseFloat t = kn_re * root_re - kn_im * root_im;
      kn_im = kn_re * root_im + kn_im * root_re;
      kn_re = t;
      wre[k] = kn_re;
      wim[k] = kn_im;
    }
  }
  pow2_ = half_ >= 2 && (half_ & (half_ - 1)) == 0;
  if (!pow2_) return;
  while ((1 << logn_) < half_) logn_++;
  split_.resize(n_);
  bitrev_.resize(half_);
  for (int32 i = 0; i < half_; i++) {
    int32 r = 0;
    for (int32 b = 0; b < logn_; b++)
      if (i & (1 << b)) r |= 1 << (logn_ - 1 - b);
    bitrev_[i] = r;
  }
  // The angles are rounded to float before their cosines and sines are
  // taken in float, as the toolkit does.
  for (int32 i = 4; i <= logn_; i++) {
    int32 m = 1 << i, m4 = m / 4, m8 = m / 8, nel = m4 - 2;
    std::vector<BaseFloat> t(6 * nel);
    BaseFloat *cn = t.data(), *spcn = cn + nel, *smcn = spcn + nel,
              *c3n = smcn + nel, *spc3n = c3n + nel, *smc3n = spc3n + nel;
    for (int32 k = 1; k < m4; k++) {
      if (k == m8) continue;
      BaseFloat ang = k * M_2PI / m;
      BaseFloat c = std::cos(ang), s = std::sin(ang);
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
    tables_.push_back(std::move(t));
  }
}

namespace {

inline void Fft2(BaseFloat *xr, BaseFloat *xi) {
  Butterfly(xr, xr + 1);
  Butterfly(xi, xi + 1);
}

inline void Fft4(BaseFloat *xr, BaseFloat *xi) {
  Butterfly(xr, xr + 2);
  Butterfly(xi, xi + 2);
  Butterfly(xr + 1, xr + 3);
  Butterfly(xi + 1, xi + 3);
  Butterfly(xr, xr + 1);
  Butterfly(xi, xi + 1);
  // Multiply point 3 by -i and butterfly with point 2.
  BaseFloat r2 = xr[2], i2 = xi[2], r3 = xr[3], i3 = xi[3];
  xr[2] = r2 + i3;
  xi[3] = i2 + r3;
  xi[2] = i2 - r3;
  xr[3] = r2 - i3;
}

// The general step (below) written out for 8 points.
inline void Fft8(BaseFloat *xr, BaseFloat *xi) {
  for (int32 k = 0; k < 4; k++) {
    Butterfly(xr + k, xr + 4 + k);
    Butterfly(xi + k, xi + 4 + k);
  }
  for (int32 k = 4; k < 6; k++) {
    BaseFloat r1 = xr[k], i1 = xi[k], r2 = xr[k + 2], i2 = xi[k + 2];
    xr[k] = r1 + i2;
    xi[k + 2] = i1 + r2;
    xi[k] = i1 - r2;
    xr[k + 2] = r1 - i2;
  }
  const BaseFloat sqhalf = M_SQRT1_2;
  BaseFloat &r1 = xr[5], &i1 = xi[5], &r2 = xr[7], &i2 = xi[7];
  BaseFloat t1 = sqhalf * (r1 + i1);
  i1 = sqhalf * (i1 - r1);
  r1 = t1;
  BaseFloat t2 = sqhalf * (i2 - r2);
  i2 = -sqhalf * (r2 + i2);
  r2 = t2;
  Fft4(xr, xi);
  Fft2(xr + 4, xi + 4);
  Fft2(xr + 6, xi + 6);
}

inline void SmallFft(BaseFloat *xr, BaseFloat *xi, int32 logn) {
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

void FrameFft::SplitRadix(BaseFloat *xr, BaseFloat *xi, int32 logn) const {
  if (logn <= 3) {
    SmallFft(xr, xi, logn);
    return;
  }
  int32 m = 1 << logn, m2 = m / 2, m4 = m2 / 2, m8 = m4 / 2;
  // Step 1: length-2 butterflies between the halves.
  ButterflyRange(xr, xr + m2, m2);
  ButterflyRange(xi, xi + m2, m2);
  // Step 2: the second half's quarters, the upper one times -i.
  BaseFloat *ar = xr + m2, *ai = xi + m2, *br = ar + m4, *bi = ai + m4;
  int32 k = 0;
#if defined(__SSE2__)
  for (; k + 4 <= m4; k += 4) {
    __m128 r1 = _mm_loadu_ps(ar + k), i1 = _mm_loadu_ps(ai + k),
           r2 = _mm_loadu_ps(br + k), i2 = _mm_loadu_ps(bi + k);
    _mm_storeu_ps(ar + k, _mm_add_ps(r1, i2));
    _mm_storeu_ps(bi + k, _mm_add_ps(i1, r2));
    _mm_storeu_ps(ai + k, _mm_sub_ps(i1, r2));
    _mm_storeu_ps(br + k, _mm_sub_ps(r1, i2));
  }
#endif
  for (; k < m4; k++) {
    BaseFloat r1 = ar[k], i1 = ai[k], r2 = br[k], i2 = bi[k];
    ar[k] = r1 + i2;
    bi[k] = i1 + r2;
    ai[k] = i1 - r2;
    br[k] = r1 - i2;
  }
  // Steps 3 and 4: twiddles w^k and w^3k, three multiplications each; the
  // point k = m/8 has the twiddle sqrt(1/2) (1 -+ i).
  const BaseFloat sqhalf = M_SQRT1_2;
  {
    BaseFloat &r1 = ar[m8], &i1 = ai[m8], &r2 = br[m8], &i2 = bi[m8];
    BaseFloat t1 = sqhalf * (r1 + i1);
    i1 = sqhalf * (i1 - r1);
    r1 = t1;
    BaseFloat t2 = sqhalf * (i2 - r2);
    i2 = -sqhalf * (r2 + i2);
    r2 = t2;
  }
  if (logn >= 4) {
    int32 nel = m4 - 2;
    const BaseFloat *cn = tables_[logn - 4].data(), *spcn = cn + nel,
                    *smcn = spcn + nel, *c3n = smcn + nel, *spc3n = c3n + nel,
                    *smc3n = spc3n + nel;
    // Table entry j belongs to point 1 + j for points below m/8 and to
    // point 2 + j above it.
    Rotate(ar + 1, ai + 1, cn, spcn, smcn, m8 - 1);
    Rotate(br + 1, bi + 1, c3n, spc3n, smc3n, m8 - 1);
    int32 rest = m4 - m8 - 1;
    Rotate(ar + m8 + 1, ai + m8 + 1, cn + m8 - 1, spcn + m8 - 1, smcn + m8 - 1,
           rest);
    Rotate(br + m8 + 1, bi + m8 + 1, c3n + m8 - 1, spc3n + m8 - 1,
           smc3n + m8 - 1, rest);
  }
  // Then the first half, and the two quarters of the second half.
  if (logn - 1 <= 3)
    SmallFft(xr, xi, logn - 1);
  else
    SplitRadix(xr, xi, logn - 1);
  if (logn - 2 <= 3) {
    SmallFft(xr + m2, xi + m2, logn - 2);
    SmallFft(xr + 3 * m4, xi + 3 * m4, logn - 2);
  } else {
    SplitRadix(xr + m2, xi + m2, logn - 2);
    SplitRadix(xr + 3 * m4, xi + 3 * m4, logn - 2);
  }
}

void FrameFft::ComplexPow2(BaseFloat *z, bool forward) {
  int32 n = half_;
  BaseFloat *re = split_.data(), *im = re + n;
  for (int32 i = 0; i < n; i++) {
    re[i] = z[2 * i];
    im[i] = z[2 * i + 1];
  }
  if (forward)
    SplitRadix(re, im, logn_);
  else
    SplitRadix(im, re, logn_);  // the inverse through swapped parts
  const int32 *rev = bitrev_.data();
  for (int32 i = 0; i < n; i++) {
    z[2 * i] = re[rev[i]];
    z[2 * i + 1] = im[rev[i]];
  }
}

void FrameFft::ComplexGeneric(BaseFloat *z, bool forward) {
  int32 n = half_;
  work_.resize(6 * static_cast<size_t>(n));
  Cd *in = reinterpret_cast<Cd *>(work_.data()), *out = in + n,
     *scratch = out + n;
  for (int32 i = 0; i < n; i++) in[i] = Cd(z[2 * i], z[2 * i + 1]);
  MixedRadix(in, 1, n, forward ? -1 : 1, out, scratch);
  for (int32 i = 0; i < n; i++) {
    z[2 * i] = static_cast<BaseFloat>(out[i].real());
    z[2 * i + 1] = static_cast<BaseFloat>(out[i].imag());
  }
}

void FrameFft::Compute(VectorBase<BaseFloat> *x, bool forward) {
  if (x->Dim() != n_)
    KALDI_ERR << "FrameFft: vector has " << x->Dim() << " elements, the "
              << "transform " << n_;
  Compute(x->Data(), forward);
}

void FrameFft::ForwardPow2(BaseFloat *x) {
  int32 n2 = half_;
  BaseFloat *re = split_.data(), *im = re + n2;
  int32 i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n2; i += 4) {
    __m128 a = _mm_loadu_ps(x + 2 * i), b = _mm_loadu_ps(x + 2 * i + 4);
    _mm_storeu_ps(re + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(im + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
#endif
  for (; i < n2; i++) {
    re[i] = x[2 * i];
    im[i] = x[2 * i + 1];
  }
  SplitRadix(re, im, logn_);
  // The real split of Compute(), reading the complex transform straight
  // from its bit-reversed order.
  const int32 *rev = bitrev_.data();
  const BaseFloat *kn_re = fwd_re_.data(), *kn_im = fwd_im_.data();
  for (int32 k = 1; 2 * k <= n2; k++) {
    int32 kd = n2 - k, a = rev[k], b = rev[kd];
    BaseFloat zk_re = re[a], zk_im = im[a], zd_re = re[b], zd_im = im[b];
    BaseFloat wr = kn_re[k], wi = kn_im[k];
    BaseFloat ck_re = 0.5 * (zk_re + zd_re), ck_im = 0.5 * (zk_im - zd_im),
              dk_re = 0.5 * (zk_im + zd_im), dk_im = -0.5 * (zk_re - zd_re);
    x[2 * k] = ck_re + (wr * dk_re - wi * dk_im);
    x[2 * k + 1] = ck_im + (wr * dk_im + wi * dk_re);
    if (kd != k) {
      x[2 * kd] = ck_re + (-wr * dk_re - wi * -dk_im);
      x[2 * kd + 1] = -ck_im + (-wr * -dk_im + wi * dk_re);
    }
  }
  BaseFloat z0_re = re[0], z0_im = im[0];  // rev[0] == 0
  x[0] = z0_re + z0_im;
  x[1] = z0_re - z0_im;
}

void FrameFft::Compute(BaseFloat *x, bool forward) {
  int32 n = n_, n2 = half_;
  if (forward && pow2_) {
    ForwardPow2(x);
    return;
  }
  if (forward) ComplexGeneric(x, true);
  // Split the transform of the even/odd complex sequence into the spectrum
  // of the real signal (forward), or merge it back (inverse).
  const BaseFloat *kn_re = forward ? fwd_re_.data() : inv_re_.data(),
                  *kn_im = forward ? fwd_im_.data() : inv_im_.data();
  for (int32 k = 1; 2 * k <= n2; k++) {
    BaseFloat wr = kn_re[k], wi = kn_im[k];
    BaseFloat ck_re = 0.5 * (x[2 * k] + x[n - 2 * k]),
              ck_im = 0.5 * (x[2 * k + 1] - x[n - 2 * k + 1]),
              dk_re = 0.5 * (x[2 * k + 1] + x[n - 2 * k + 1]),
              dk_im = -0.5 * (x[2 * k] - x[n - 2 * k]);
    x[2 * k] = ck_re + (wr * dk_re - wi * dk_im);
    x[2 * k + 1] = ck_im + (wr * dk_im + wi * dk_re);
    int32 kd = n2 - k;
    if (kd != k) {
      // Bin n/2 - k uses the conjugates of C_k and D_k and the twiddle
      // -conj(w).
      x[2 * kd] = ck_re + (-wr * dk_re - wi * -dk_im);
      x[2 * kd + 1] = -ck_im + (-wr * -dk_im + wi * dk_re);
    }
  }
  BaseFloat zeroth = x[0] + x[1], n2th = x[0] - x[1];
  x[0] = zeroth;
  x[1] = n2th;
  if (!forward) {
    x[0] /= 2;
    x[1] /= 2;
    if (pow2_)
      ComplexPow2(x, false);
    else
      ComplexGeneric(x, false);
    for (int32 i = 0; i < n; i++) x[i] *= 2.0;
  }
}

}  // namespace kaldi
