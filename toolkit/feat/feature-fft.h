// The FFT of real frames used by the feature computers, in the toolkit's
// packed layout: for a frame of n samples (n even), element 0 holds the DC
// term, element 1 the Nyquist term, and elements 2k, 2k+1 the real and
// imaginary parts of bin k, 0 < k < n/2.  The forward transform is
// X_k = sum_j x_j exp(-2 pi i j k / n); the inverse takes the packed
// spectrum back to n times the signal.
#ifndef KALDI_FEAT_FEATURE_FFT_H_
#define KALDI_FEAT_FEATURE_FFT_H_

#include <memory>

#include "base/kaldi-common.h"
#include "matrix/kaldi-vector.h"
#include "matrix/matrix-functions.h"
#include "matrix/srfft.h"

namespace kaldi {

// The choice the toolkit's feature computers make: SplitRadixRealFft when n
// is a power of two (at least 4), RealFft otherwise.
class FrameFft {
 public:
  // n must be even and at least 2.
  explicit FrameFft(int32 n);
  FrameFft(const FrameFft &other);
  FrameFft &operator=(const FrameFft &other) = delete;

  int32 Length() const { return n_; }

  // Transforms x (Length() elements) in place.  Cost O(n log n) for a
  // power of two, O(n times the sum of the prime factors of n/2) otherwise.
  void Compute(BaseFloat *x, bool forward) {
    if (srfft_ != nullptr) {
      srfft_->Compute(x, forward);
    } else {
      SubVector<BaseFloat> v(x, n_);
      RealFft(&v, forward);
    }
  }
  void Compute(VectorBase<BaseFloat> *x, bool forward);

 private:
  int32 n_;
  std::unique_ptr<SplitRadixRealFft<BaseFloat> > srfft_;  // null unless 2^k
};

}  // namespace kaldi

#endif  // KALDI_FEAT_FEATURE_FFT_H_
