// Power-of-two FFTs with precomputed bit-reversal and twiddle tables.
#include "matrix/srfft.h"

#include <cmath>

#include "matrix/kaldi-vector.h"

namespace kaldi {

template <typename Real>
SplitRadixComplexFft<Real>::SplitRadixComplexFft(Integer N) {
  if ((N & (N - 1)) != 0 || N <= 1)
    KALDI_ERR << "SplitRadixComplexFft called with invalid number of points "
              << N;
  N_ = N;
  logn_ = 0;
  while (N > 1) {
    N >>= 1;
    logn_++;
  }
  ComputeTables();
}

template <typename Real>
SplitRadixComplexFft<Real>::SplitRadixComplexFft(
    const SplitRadixComplexFft<Real> &other)
    : N_(other.N_),
      logn_(other.logn_),
      bitrev_(other.bitrev_),
      cos_(other.cos_),
      sin_(other.sin_) {}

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
  cos_.resize(N_ / 2);
  sin_.resize(N_ / 2);
  for (Integer k = 0; k < N_ / 2; k++) {
    double angle = 2.0 * M_PI * k / N_;
    cos_[k] = static_cast<Real>(std::cos(angle));
    sin_[k] = static_cast<Real>(std::sin(angle));
  }
}

template <typename Real>
void SplitRadixComplexFft<Real>::BitReversePermute(Real *x,
                                                   Integer logn) const {
  for (Integer i = 0; i < N_; i++) {
    Integer j = bitrev_[i];
    if (i < j) std::swap(x[i], x[j]);
  }
}

template <typename Real>
void SplitRadixComplexFft<Real>::Compute(Real *xr, Real *xi,
                                         bool forward) const {
  BitReversePermute(xr, logn_);
  BitReversePermute(xi, logn_);
  const Real sign = forward ? -1 : 1;
  Integer len = 2;
  if (N_ >= 4) {
    // The first two radix-2 stages at once: on each group of four, the
    // twiddles are 1 and -+i.
    for (Integer b = 0; b < N_; b += 4) {
      Real r0 = xr[b] + xr[b + 1], i0 = xi[b] + xi[b + 1],
           r1 = xr[b] - xr[b + 1], i1 = xi[b] - xi[b + 1],
           r2 = xr[b + 2] + xr[b + 3], i2 = xi[b + 2] + xi[b + 3],
           r3 = xr[b + 2] - xr[b + 3], i3 = xi[b + 2] - xi[b + 3];
      // (r3 + i i3) times (sign * i) is (-sign i3) + i (sign r3).
      Real tr = -sign * i3, ti = sign * r3;
      xr[b] = r0 + r2;
      xi[b] = i0 + i2;
      xr[b + 2] = r0 - r2;
      xi[b + 2] = i0 - i2;
      xr[b + 1] = r1 + tr;
      xi[b + 1] = i1 + ti;
      xr[b + 3] = r1 - tr;
      xi[b + 3] = i1 - ti;
    }
    len = 8;
  }
  // The remaining radix-2 stages; the twiddle for stage size len and index
  // j is exp(-+2 pi i j / len) = table[j * N / len].
  for (; len <= N_; len <<= 1) {
    Integer half = len >> 1, step = N_ / len;
    for (Integer start = 0; start < N_; start += len) {
      Real *ar = xr + start, *ai = xi + start, *br = ar + half, *bi = ai + half;
      for (Integer j = 0; j < half; j++) {
        Real wr = cos_[j * step], wi = sign * sin_[j * step];
        Real tr = br[j] * wr - bi[j] * wi, ti = br[j] * wi + bi[j] * wr;
        br[j] = ar[j] - tr;
        bi[j] = ai[j] - ti;
        ar[j] += tr;
        ai[j] += ti;
      }
    }
  }
}

template <typename Real>
void SplitRadixComplexFft<Real>::Compute(Real *x, bool forward) {
  this->Compute(x, forward, &temp_buffer_);
}

template <typename Real>
void SplitRadixComplexFft<Real>::Compute(Real *x, bool forward,
                                         std::vector<Real> *temp_buffer) const {
  KALDI_ASSERT(temp_buffer != NULL);
  if (temp_buffer->size() != static_cast<size_t>(N_)) temp_buffer->resize(N_);
  Real *imag = &((*temp_buffer)[0]);
  // De-interleave: real parts to the front of x, imaginary to the buffer.
  for (Integer i = 0; i < N_; i++) {
    x[i] = x[2 * i];
    imag[i] = x[2 * i + 1];
  }
  Compute(x, imag, forward);
  for (Integer i = N_ - 1; i > 0; i--) {
    x[2 * i] = x[i];
    x[2 * i + 1] = imag[i];
  }
  x[1] = imag[0];
}

template <typename Real>
SplitRadixRealFft<Real>::SplitRadixRealFft(MatrixIndexT N)
    : SplitRadixComplexFft<Real>(N / 2), N_(N) {
  if (N < 4) KALDI_ERR << "SplitRadixRealFft needs N >= 4, got " << N;
  cos_.resize(N / 4 + 1);
  sin_.resize(N / 4 + 1);
  for (MatrixIndexT k = 0; k <= N / 4; k++) {
    cos_[k] = static_cast<Real>(std::cos(2.0 * M_PI * k / N));
    sin_[k] = static_cast<Real>(std::sin(2.0 * M_PI * k / N));
  }
}

template <typename Real>
void SplitRadixRealFft<Real>::Compute(Real *x, bool forward) {
  Compute(x, forward, &this->temp_buffer_);
}

template <typename Real>
void SplitRadixRealFft<Real>::Compute(Real *x, bool forward,
                                      std::vector<Real> *temp_buffer) const {
  MatrixIndexT N = N_;
  SubVector<Real> v(x, N);
  if (forward) {
    SplitRadixComplexFft<Real>::Compute(x, true, temp_buffer);
    RealFftRecombine(&v, true, &cos_[0], &sin_[0]);
  } else {
    RealFftRecombine(&v, false, &cos_[0], &sin_[0]);
    SplitRadixComplexFft<Real>::Compute(x, false, temp_buffer);
    v.Scale(2.0);
  }
}

template class SplitRadixComplexFft<float>;
template class SplitRadixComplexFft<double>;
template class SplitRadixRealFft<float>;
template class SplitRadixRealFft<double>;

}  // namespace kaldi
