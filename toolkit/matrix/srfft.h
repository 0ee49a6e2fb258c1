// Fast Fourier transforms for power-of-two lengths, with precomputed tables,
// for repeated transforms of one size (feature extraction).  Conventions are
// those of ComplexFft and RealFft in matrix-functions.h: the inverse
// transform is not scaled by 1/N.
#ifndef KALDI_MATRIX_SRFFT_H_
#define KALDI_MATRIX_SRFFT_H_

#include <vector>

#include "matrix/kaldi-vector.h"
#include "matrix/matrix-functions.h"

namespace kaldi {

template <typename Real>
class SplitRadixComplexFft {
 public:
  typedef MatrixIndexT Integer;

  // N is the number of complex points; it must be a power of two, > 1.
  SplitRadixComplexFft(Integer N);
  SplitRadixComplexFft(const SplitRadixComplexFft &other);

  // In-place transform of the real parts xr[0..N-1] and imaginary parts
  // xi[0..N-1].
  void Compute(Real *xr, Real *xi, bool forward) const;
  // In-place transform of interleaved data (re0, im0, re1, im1, ...);
  // uses the object's scratch buffer.
  void Compute(Real *x, bool forward);
  // As above with a caller-supplied scratch buffer (thread-safe).
  void Compute(Real *x, bool forward, std::vector<Real> *temp_buffer) const;

  ~SplitRadixComplexFft();

 protected:
  std::vector<Real> temp_buffer_;

 private:
  void ComputeTables();
  void BitReversePermute(Real *x, Integer logn) const;

  Integer N_;
  Integer logn_;
  std::vector<Integer> bitrev_;  // Bit-reversal permutation.
  std::vector<Real> cos_;        // cos(2 pi k / N), k < N/2.
  std::vector<Real> sin_;        // sin(2 pi k / N), k < N/2.

  SplitRadixComplexFft &operator=(const SplitRadixComplexFft<Real> &other);
};

// Real FFT of N points (N a power of two, >= 4) through a complex FFT of
// N/2 points.  The packed output is as RealFft's: x[0] = Re X_0,
// x[1] = Re X_{N/2}, then (Re X_k, Im X_k) for k = 1 .. N/2 - 1.
template <typename Real>
class SplitRadixRealFft : private SplitRadixComplexFft<Real> {
 public:
  SplitRadixRealFft(MatrixIndexT N);
  SplitRadixRealFft(const SplitRadixRealFft<Real> &other)
      : SplitRadixComplexFft<Real>(other),
        N_(other.N_),
        cos_(other.cos_),
        sin_(other.sin_) {}

  void Compute(Real *x, bool forward);
  void Compute(Real *x, bool forward, std::vector<Real> *temp_buffer) const;

 private:
  SplitRadixRealFft &operator=(const SplitRadixRealFft<Real> &other);
  int N_;
  std::vector<Real> cos_, sin_;  // cos, sin(2 pi k / N), k = 0 .. N/4.
};

}  // namespace kaldi

#endif  // KALDI_MATRIX_SRFFT_H_
