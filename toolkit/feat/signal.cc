/*
 * Offers three routes to the same linear convolution, which agree up to rounding, each replacing
 * the signal with the longer result after rejecting empty operands. The two FFT routes zero-pad,
 * transform filter and signal, multiply the spectra, transform back and divide by the FFT length.
 * Padding matters because multiplying spectra convolves circularly, and the FFT must be long
 * enough that nothing wraps round.
 */
#include "feat/signal.h"

#include <algorithm>

#include "feat/feature-fft.h"

namespace kaldi {

namespace {

// b *= a for two packed real FFTs: elements 0 and 1 are the real DC and
// Nyquist terms, each later pair is one complex bin.  (The DC and Nyquist
// terms are multiplied separately, so the FFT-based results equal the
// direct convolution up to rounding.)
void MultiplyPackedFfts(const Vector<BaseFloat> &a, Vector<BaseFloat> *b) {
  // Both vectors must have the same even length of at least 2.
  const BaseFloat *x = a.Data();
  BaseFloat *y = b->Data();
  int32 n = a.Dim();
  y[0] *= x[0];
  y[1] *= x[1];
  for (int32 i = 2; i + 1 < n; i += 2) {
    // Kept in a temporary because the imaginary part still needs the old y[i]. For x = 1 + 2i and
    // y = 3 + 4i the bin becomes -5 + 10i.
    BaseFloat re = x[i] * y[i] - x[i + 1] * y[i + 1];
    BaseFloat im = x[i] * y[i + 1] + x[i + 1] * y[i];
    y[i] = re;
    y[i + 1] = im;
  }
}

void CheckNonEmpty(const Vector<BaseFloat> &filter,
                   const Vector<BaseFloat> &signal, const char *name) {
  if (filter.Dim() == 0 || signal.Dim() == 0)
    KALDI_ERR << name << ": empty filter or signal (filter " << filter.Dim()
              << ", signal " << signal.Dim() << " samples)";
}

}  // namespace

void ConvolveSignals(const Vector<BaseFloat> &filter,
                     Vector<BaseFloat> *signal) {
  CheckNonEmpty(filter, *signal, "ConvolveSignals");
  int32 signal_length = signal->Dim(), filter_length = filter.Dim();
  int32 output_length = signal_length + filter_length - 1;
  // Starts out zeroed, as the loop accumulates into it. Signal (1, 2) with filter (3, 4) gives (3,
  // 10, 8).
  Vector<BaseFloat> out(output_length);
  const BaseFloat *s = signal->Data(), *f = filter.Data();
  BaseFloat *o = out.Data();
  for (int32 i = 0; i < signal_length; i++)
    for (int32 j = 0; j < filter_length; j++) o[i + j] += s[i] * f[j];
  signal->Swap(&out);
}

void FFTbasedConvolveSignals(const Vector<BaseFloat> &filter,
                             Vector<BaseFloat> *signal) {
  CheckNonEmpty(filter, *signal, "FFTbasedConvolveSignals");
  int32 signal_length = signal->Dim(), filter_length = filter.Dim();
  int32 output_length = signal_length + filter_length - 1;
  // 300 signal and 50 filter samples give 349 outputs and an FFT of 512, so the result does not
  // wrap.
  int32 fft_length = std::max(RoundUpToNearestPowerOfTwo(output_length), 4);
  FrameFft srfft(fft_length);
  Vector<BaseFloat> filter_padded(fft_length);
  filter_padded.Range(0, filter_length).CopyFromVec(filter);
  srfft.Compute(filter_padded.Data(), true);
  Vector<BaseFloat> signal_padded(fft_length);
  signal_padded.Range(0, signal_length).CopyFromVec(*signal);
  srfft.Compute(signal_padded.Data(), true);
  MultiplyPackedFfts(filter_padded, &signal_padded);
  srfft.Compute(signal_padded.Data(), false);
  // A forward and inverse transform together multiply by fft_length; this undoes it.
  signal_padded.Scale(1.0 / fft_length);
  signal->Resize(output_length, kUndefined);
  signal->CopyFromVec(signal_padded.Range(0, output_length));
}

void FFTbasedBlockConvolveSignals(const Vector<BaseFloat> &filter,
                                  Vector<BaseFloat> *signal) {
  CheckNonEmpty(filter, *signal, "FFTbasedBlockConvolveSignals");
  int32 signal_length = signal->Dim(), filter_length = filter.Dim();
  int32 output_length = signal_length + filter_length - 1;
  // Keeps the samples and appends zeros, which the last blocks read as input.
  signal->Resize(output_length, kCopyData);
  int32 fft_length = RoundUpToNearestPowerOfTwo(4 * filter_length);
  // The largest block whose convolution still fits the FFT: a filter of 50 gives 256 and blocks of
  // 207, as 207 + 50 - 1 = 256.
  int32 block_length = fft_length - filter_length + 1;
  FrameFft srfft(fft_length);
  Vector<BaseFloat> filter_padded(fft_length);
  filter_padded.Range(0, filter_length).CopyFromVec(filter);
  srfft.Compute(filter_padded.Data(), true);
  // The tail of the previous block, to be added to the start of this one.
  Vector<BaseFloat> tail(filter_length - 1);
  Vector<BaseFloat> block(fft_length);
  BaseFloat *sig = signal->Data();
  for (int32 po = 0; po < output_length; po += block_length) {
    int32 process_length = std::min(block_length, output_length - po);
    block.SetZero();
    // Each block is read before its own range is overwritten. What spills beyond that range waits
    // in tail, because the signal there has not been read yet.
    std::copy(sig + po, sig + po + process_length, block.Data());
    srfft.Compute(block.Data(), true);
    MultiplyPackedFfts(filter_padded, &block);
    srfft.Compute(block.Data(), false);
    block.Scale(1.0 / fft_length);
    const BaseFloat *b = block.Data();
    if (po + block_length < output_length) {
      std::copy(b, b + block_length, sig + po);
      // The old tail must be added before the next copy replaces it. Blocks are longer than the
      // tail, so it never spans more than one following block.
      for (int32 i = 0; i < filter_length - 1; i++) sig[po + i] += tail(i);
      std::copy(b + block_length, b + block_length + filter_length - 1,
                tail.Data());
    } else {
      int32 rest = output_length - po;
      std::copy(b, b + rest, sig + po);
      // The last block may be shorter than the tail: 170 signal and 50 filter samples give 219
      // outputs, leaving 12 after the first 207, so 12 of the 49 tail values are added.
      int32 overlap = std::min(filter_length - 1, rest);
      for (int32 i = 0; i < overlap; i++) sig[po + i] += tail(i);
    }
  }
}

}  // namespace kaldi
