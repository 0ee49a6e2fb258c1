/*
 * Picks one of two FFT routines by frame length and checks vector lengths before transforming in
 * place.
 */
#include "feat/feature-fft.h"

namespace kaldi {

FrameFft::FrameFft(int32 n) : n_(n) {
  if (n < 2 || n % 2 != 0)
    KALDI_ERR << "FrameFft: the length must be even and at least 2; got " << n;
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, but 400 & 399 is 384.
  if (n >= 4 && (n & (n - 1)) == 0)
    srfft_.reset(new SplitRadixRealFft<BaseFloat>(n));
}

FrameFft::FrameFft(const FrameFft &other) : n_(other.n_) {
  if (other.srfft_ != nullptr)
    srfft_.reset(new SplitRadixRealFft<BaseFloat>(*other.srfft_));
}

void FrameFft::Compute(VectorBase<BaseFloat> *x, bool forward) {
  if (x->Dim() != n_)
    KALDI_ERR << "FrameFft: vector has " << x->Dim() << " elements, the "
              << "transform " << n_;
  Compute(x->Data(), forward);
}

}  // namespace kaldi
