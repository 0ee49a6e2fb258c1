// The FFT of real frames used by the feature computers, in the toolkit's
// packed layout: for a frame of n samples (n even), element 0 holds the DC
// term, element 1 the Nyquist term, and elements 2k, 2k+1 the real and
// imaginary parts of bin k, 0 < k < n/2.  The forward transform is
// X_k = sum_j x_j exp(-2 pi i j k / n); the inverse takes the packed
// spectrum back to n times the signal.
#ifndef KALDI_FEAT_FEATURE_FFT_H_
#define KALDI_FEAT_FEATURE_FFT_H_

#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class FrameFft {
 public:
  // n must be even and at least 2.  When n is a power of two (at least 4)
  // the transform is a split-radix FFT of n/2 complex points followed by
  // the split into the spectrum of the real input, with the toolkit's
  // operation order and twiddle tables, so that results agree with the
  // toolkit's to the last bit of rounding; other lengths use a mixed-radix
  // transform in double precision.
  explicit FrameFft(int32 n);

  int32 Length() const { return n_; }

  // Transforms x (Length() elements) in place.  Cost O(n log n).
  void Compute(BaseFloat *x, bool forward);
  void Compute(VectorBase<BaseFloat> *x, bool forward);

 private:
  // Split-radix complex FFT of 2^logn points on separate real and imaginary
  // arrays (output in bit-reversed order); the inverse swaps the arrays.
  void SplitRadix(BaseFloat *xr, BaseFloat *xi, int32 logn) const;
  // Complex FFT of half_ points stored interleaved in z, in place.
  void ComplexPow2(BaseFloat *z, bool forward);
  // The forward transform of a power-of-two length.
  void ForwardPow2(BaseFloat *x);
  void ComplexGeneric(BaseFloat *z, bool forward);

  int32 n_, half_;
  bool pow2_;
  int32 logn_;                 // log2(half_) when pow2_
  std::vector<int32> bitrev_;  // bit reversal of half_ points
  // Per level i >= 4 (index i - 4), six tables of 2^(i-2) - 2 entries: for
  // n in [1, 2^(i-2)) but n != 2^(i-3), cos a, -(sin a + cos a),
  // sin a - cos a with a = 2 pi n / 2^i, then the same for 3a.
  std::vector<std::vector<BaseFloat> > tables_;
  std::vector<BaseFloat> split_;  // real and imaginary halves
  // Twiddles of the real split, forward and inverse, index k <= n/4.
  std::vector<BaseFloat> fwd_re_, fwd_im_, inv_re_, inv_im_;
  std::vector<double> work_;  // scratch of the generic path
};

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_FFT_H_
