// Linear convolution of a signal with a filter, in place: the signal grows
// to signal length + filter length - 1.
#ifndef KALDI_FEAT_SIGNAL_H_
#define KALDI_FEAT_SIGNAL_H_

#include "base/kaldi-common.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Direct summation; O(signal * filter).
void ConvolveSignals(const Vector<BaseFloat> &filter,
                     Vector<BaseFloat> *signal);

// One FFT over the whole padded output.
void FFTbasedConvolveSignals(const Vector<BaseFloat> &filter,
                             Vector<BaseFloat> *signal);

// Overlap-add over blocks, with FFTs of the power of two at or above four
// times the filter length; the efficient choice for long signals.
void FFTbasedBlockConvolveSignals(const Vector<BaseFloat> &filter,
                                  Vector<BaseFloat> *signal);

}  // namespace kaldi

#endif  // KALDI_FEAT_SIGNAL_H_
