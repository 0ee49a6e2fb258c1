// Split-radix FFTs for power-of-two lengths, with precomputed tables, for
// repeated transforms of one size (feature extraction, convolution).  The
// operation order and the tables are the toolkit's, so results agree with
// its to the last bit of rounding.  Conventions are those of ComplexFft and
// RealFft in matrix-functions.h: the inverse transform is not scaled by
// 1/N.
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
  // Building the tables costs O(N) sines and cosines.
  explicit SplitRadixComplexFft(Integer N);
  SplitRadixComplexFft(const SplitRadixComplexFft &other);

  // In-place transform of the real parts xr[0..N-1] and imaginary parts
  // xi[0..N-1].  Cost O(N log N).
  void Compute(Real *xr, Real *xi, bool forward) const;
  // In-place transform of interleaved data (re0, im0, re1, im1, ...);
  // uses the object's scratch buffer.
  void Compute(Real *x, bool forward);
  // As above with a caller-supplied scratch buffer (thread-safe).
  void Compute(Real *x, bool forward, std::vector<Real> *temp_buffer) const;

  // The number of complex points.
  Integer N() const { return N_; }

  ~SplitRadixComplexFft();

 protected:
  // The forward transform of 2^logn points (logn <= log2 N) on separate
  // real and imaginary arrays, leaving the output in bit-reversed order;
  // the inverse is the same call with the arrays swapped.
  void ComputeRecursive(Real *xr, Real *xi, Integer logn) const;
  // bitrev_[i] is i with its log2(N) bits reversed.
  const Integer *BitReversal() const { return bitrev_.data(); }
  Integer LogN() const { return logn_; }

  std::vector<Real> temp_buffer_;

 private:
  void ComputeTables();
  void BitReversePermute(Real *x) const;

  Integer N_;
  Integer logn_;                 // log2(N_)
  std::vector<Integer> bitrev_;  // the bit-reversal permutation
  // Per level i >= 4 (index i - 4), six tables of 2^(i-2) - 2 entries: for
  // points k in [1, 2^(i-2)) except 2^(i-3), cos a, -(sin a + cos a) and
  // sin a - cos a with a = 2 pi k / 2^i, then the same for 3a.
  std::vector<std::vector<Real> > tab_;

  SplitRadixComplexFft &operator=(const SplitRadixComplexFft<Real> &other);
};

// Real FFT of N points (N a power of two, >= 4): SplitRadixComplexFft of
// N/2 points and RealFftSplit.  The packed layout is RealFft's:
// x[0] = Re X_0, x[1] = Re X_{N/2}, then (Re X_k, Im X_k) for
// k = 1 .. N/2 - 1; the inverse takes such a spectrum to N times the
// signal.  (RealFft goes through the mixed-radix ComplexFft instead, so the
// two agree to rounding, not bit for bit.)
template <typename Real>
class SplitRadixRealFft : private SplitRadixComplexFft<Real> {
 public:
  explicit SplitRadixRealFft(MatrixIndexT N);
  SplitRadixRealFft(const SplitRadixRealFft<Real> &other);

  // In-place transform of x[0..N-1].  Cost O(N log N).
  void Compute(Real *x, bool forward);
  void Compute(Real *x, bool forward, std::vector<Real> *temp_buffer) const;

  // The number of real points.
  MatrixIndexT N() const { return N_; }

 private:
  SplitRadixRealFft &operator=(const SplitRadixRealFft<Real> &other);
  int N_;
  // The twiddles of the split between the complex and the real transform,
  // forward and inverse, index k <= N/4 (RealFftSplitTwiddles).
  std::vector<Real> fwd_re_, fwd_im_, inv_re_, inv_im_;
};

}  // namespace kaldi

#endif  // KALDI_MATRIX_SRFFT_H_
