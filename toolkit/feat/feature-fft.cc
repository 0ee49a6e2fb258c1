#include "feat/feature-fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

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

}  // namespace

FrameFft::FrameFft(int32 n) : n_(n), half_(n / 2), logn_(0) {
  if (n < 2 || n % 2 != 0)
    KALDI_ERR << "FrameFft: the length must be even and at least 2; got " << n;
  pow2_ = half_ >= 2 && (half_ & (half_ - 1)) == 0;
  if (!pow2_) return;
  while ((1 << logn_) < half_) logn_++;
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

void FrameFft::SplitRadix(BaseFloat *xr, BaseFloat *xi, int32 logn) const {
  if (logn == 0) return;
  if (logn == 1) {
    Butterfly(xr, xr + 1);
    Butterfly(xi, xi + 1);
    return;
  }
  if (logn == 2) {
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
    return;
  }
  int32 m = 1 << logn, m2 = m / 2, m4 = m2 / 2, m8 = m4 / 2;
  // Step 1: length-2 butterflies between the halves.
  for (int32 k = 0; k < m2; k++) {
    Butterfly(xr + k, xr + m2 + k);
    Butterfly(xi + k, xi + m2 + k);
  }
  // Step 2: the second half's quarters, the upper one times -i.
  BaseFloat *ar = xr + m2, *ai = xi + m2, *br = ar + m4, *bi = ai + m4;
  for (int32 k = 0; k < m4; k++) {
    BaseFloat r1 = ar[k], i1 = ai[k], r2 = br[k], i2 = bi[k];
    ar[k] = r1 + i2;
    bi[k] = i1 + r2;
    ai[k] = i1 - r2;
    br[k] = r1 - i2;
  }
  // Steps 3 and 4: twiddles w^k and w^3k, three multiplications each.
  const BaseFloat *cn = nullptr, *spcn = nullptr, *smcn = nullptr,
                  *c3n = nullptr, *spc3n = nullptr, *smc3n = nullptr;
  if (logn >= 4) {
    int32 nel = m4 - 2;
    cn = tables_[logn - 4].data();
    spcn = cn + nel;
    smcn = spcn + nel;
    c3n = smcn + nel;
    spc3n = c3n + nel;
    smc3n = spc3n + nel;
  }
  const BaseFloat sqhalf = M_SQRT1_2;
  for (int32 k = 1; k < m4; k++) {
    BaseFloat &r1 = ar[k], &i1 = ai[k], &r2 = br[k], &i2 = bi[k];
    if (k == m8) {
      BaseFloat t1 = sqhalf * (r1 + i1);
      i1 = sqhalf * (i1 - r1);
      r1 = t1;
      BaseFloat t2 = sqhalf * (i2 - r2);
      i2 = -sqhalf * (r2 + i2);
      r2 = t2;
    } else {
      BaseFloat t2 = *cn++ * (r1 + i1);
      BaseFloat t1 = *spcn++ * r1 + t2;
      r1 = *smcn++ * i1 + t2;
      i1 = t1;
      t2 = *c3n++ * (r2 + i2);
      t1 = *spc3n++ * r2 + t2;
      r2 = *smc3n++ * i2 + t2;
      i2 = t1;
    }
  }
  SplitRadix(xr, xi, logn - 1);
  SplitRadix(xr + m2, xi + m2, logn - 2);
  SplitRadix(xr + 3 * m4, xi + 3 * m4, logn - 2);
}

void FrameFft::ComplexPow2(BaseFloat *z, bool forward) {
  int32 n = half_;
  // De-interleave: real parts to the first half, imaginary to the second.
  imag_.resize(n);
  for (int32 i = 0; i < n; i++) {
    z[i] = z[2 * i];
    imag_[i] = z[2 * i + 1];
  }
  std::memcpy(z + n, imag_.data(), sizeof(BaseFloat) * n);
  BaseFloat *re = z, *im = z + n;
  if (forward) SplitRadix(re, im, logn_);
  else SplitRadix(im, re, logn_);  // the inverse through swapped parts
  // Undo the bit reversal while interleaving again.
  std::memcpy(imag_.data(), im, sizeof(BaseFloat) * n);
  // re is read in place, so first gather it permuted into the tail.
  std::vector<BaseFloat> &tmp = work_float_;
  tmp.resize(n);
  for (int32 i = 0; i < n; i++) tmp[i] = re[bitrev_[i]];
  for (int32 i = 0; i < n; i++) {
    z[2 * i] = tmp[i];
    z[2 * i + 1] = imag_[bitrev_[i]];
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

void FrameFft::Compute(BaseFloat *x, bool forward) {
  int32 n = n_, n2 = half_;
  if (forward) {
    if (pow2_) ComplexPow2(x, true);
    else ComplexGeneric(x, true);
  }
  // Split the transform of the even/odd complex sequence into the spectrum
  // of the real signal (forward), or merge it back (inverse).  The twiddle
  // exp(-+2 pi i k / n) is advanced by repeated multiplication, in float.
  int sign = forward ? -1 : 1;
  BaseFloat root_re = std::cos(static_cast<BaseFloat>(M_2PI / n * sign)),
            root_im = std::sin(static_cast<BaseFloat>(M_2PI / n * sign));
  BaseFloat kn_re = -sign, kn_im = 0.0;
  for (int32 k = 1; 2 * k <= n2; k++) {
    BaseFloat t = kn_re * root_re - kn_im * root_im;
    kn_im = kn_re * root_im + kn_im * root_re;
    kn_re = t;
    BaseFloat ck_re = 0.5 * (x[2 * k] + x[n - 2 * k]),
              ck_im = 0.5 * (x[2 * k + 1] - x[n - 2 * k + 1]),
              dk_re = 0.5 * (x[2 * k + 1] + x[n - 2 * k + 1]),
              dk_im = -0.5 * (x[2 * k] - x[n - 2 * k]);
    x[2 * k] = ck_re;
    x[2 * k + 1] = ck_im;
    x[2 * k] += kn_re * dk_re - kn_im * dk_im;
    x[2 * k + 1] += kn_re * dk_im + kn_im * dk_re;
    int32 kd = n2 - k;
    if (kd != k) {
      // Bin n/2 - k uses the conjugates of C_k and D_k and the twiddle
      // -conj(exp(...)).
      x[2 * kd] = ck_re;
      x[2 * kd + 1] = -ck_im;
      x[2 * kd] += -kn_re * dk_re - kn_im * -dk_im;
      x[2 * kd + 1] += -kn_re * -dk_im + kn_im * dk_re;
    }
  }
  BaseFloat zeroth = x[0] + x[1], n2th = x[0] - x[1];
  x[0] = zeroth;
  x[1] = n2th;
  if (!forward) {
    x[0] /= 2;
    x[1] /= 2;
    if (pow2_) ComplexPow2(x, false);
    else ComplexGeneric(x, false);
    for (int32 i = 0; i < n; i++) x[i] *= 2.0;
  }
}

}  // namespace kaldi
