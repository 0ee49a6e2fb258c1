/*
 * Turns a stretch of waveform into one windowed, zero-padded frame for spectral analysis.
 * ExtractWindow finds the frame with FirstSampleOfFrame, copies or reflects its samples into the
 * output, pads the tail, then passes the unpadded part to ProcessWindow, which edits it in place.
 * The weights come from a FeatureWindowFunction that must have been built with the same frame
 * length. NumFrames relies on the same geometry to decide how many frame indices exist, so it and
 * FirstSampleOfFrame have to change together.
 */
#include "feat/feature-window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kaldi {

namespace {

// x[i] -= c for all i.
void Subtract(BaseFloat c, BaseFloat *x, int32 n) {
  int32 i = 0;
#if defined(__SSE2__)
  __m128 cv = _mm_set1_ps(c);
  // Unaligned loads let x start at any float. For n = 10 the blocks cover 0 to 7 and the scalar
  // loop below finishes 8 and 9.
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(x + i, _mm_sub_ps(_mm_loadu_ps(x + i), cv));
#endif
  for (; i < n; i++) x[i] -= c;
}

// x[i] = (x[i] - c x[i-1]) w[i] for i = n-1 down to 1, x[0] = (x[0] - c x[0])
// w[0]: pre-emphasis and the window in one backward pass, each x[i - 1]
// read before it changes.
void PreemphasizeAndWindow(BaseFloat c, const BaseFloat *w, BaseFloat *x,
                           int32 n) {
  int32 i = n - 1;
#if defined(__SSE2__)
  __m128 cv = _mm_set1_ps(c);
  // The block must keep j >= 1, because prev starts at x[j - 1]. For n = 8 one block handles 4 to
  // 7 and the scalar loop takes 3, 2 and 1. Both loads precede the store and later blocks lie
  // lower, so prev holds samples not yet changed.
  for (; i - 3 >= 1; i -= 4) {
    int32 j = i - 3;  // the block j .. i
    __m128 cur = _mm_loadu_ps(x + j), prev = _mm_loadu_ps(x + j - 1);
    __m128 y =
        _mm_mul_ps(_mm_sub_ps(cur, _mm_mul_ps(cv, prev)), _mm_loadu_ps(w + j));
    _mm_storeu_ps(x + j, y);
  }
#endif
  for (; i > 0; i--) x[i] = (x[i] - c * x[i - 1]) * w[i];
  // Sample 0 has no predecessor and serves as its own, so it is scaled by 1 - c. This must come
  // last, since x[1] needs the old x[0].
  if (n > 0) x[0] = (x[0] - c * x[0]) * w[0];
}

void MultiplyElements(const BaseFloat *w, BaseFloat *x, int32 n) {
  int32 i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(x + i, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(w + i)));
#endif
  for (; i < n; i++) x[i] *= w[i];
}

}  // namespace

int64 FirstSampleOfFrame(int32 frame, const FrameExtractionOptions &opts) {
  int64 shift = opts.WindowShift();
  // shift is 64-bit, so the product does not overflow int32 on long signals.
  if (opts.snip_edges) return frame * shift;
  // Frames are centred on shift * (frame + 1/2).
  int64 middle = shift * frame + shift / 2;
  // With a shift of 160 and a length of 400, frame 0 starts at 80 - 200 = -120 and frame 1 at 240
  // - 200 = 40.
  return middle - opts.WindowSize() / 2;
}

int32 NumFrames(int64 num_samples, const FrameExtractionOptions &opts,
                bool flush) {
  int64 shift = opts.WindowShift(), length = opts.WindowSize();
  KALDI_ASSERT(shift > 0 && length > 0 &&
               "frame shift and frame length must be at least one sample");
  if (opts.snip_edges) {
    // Needed because integer division truncates towards zero: 399 samples with length 400 and
    // shift 160 would otherwise give 1 + (-1) / 160 = 1 frame.
    if (num_samples < length) return 0;
    // 16000 samples, length 400 and shift 160 give 1 + 15600 / 160 = 98 frames; the incomplete
    // step at the end is dropped.
    return static_cast<int32>(1 + (num_samples - length) / shift);
  }
  // The frame count is num_samples / shift rounded to the nearest integer.
  int32 num_frames = static_cast<int32>((num_samples + shift / 2) / shift);
  if (flush) return num_frames;
  // Without flushing, drop frames that reach beyond the available samples.
  int64 end = FirstSampleOfFrame(num_frames - 1, opts) + length;
  // For 16000 samples, shift 160 and length 400 the rounded count is 100. Frame 99 ends at 16120
  // and is dropped, frame 98 ends at 15960 and stays, so 99 remain. The test on num_frames stops
  // the loop when no frame fits.
  while (num_frames > 0 && end > num_samples) {
    num_frames--;
    end -= shift;
  }
  return num_frames;
}

void Dither(VectorBase<BaseFloat> *waveform, BaseFloat dither_value) {
  if (dither_value == 0.0) return;
  BaseFloat *data = waveform->Data();
  int32 dim = waveform->Dim();
  RandomState rstate;
  for (int32 i = 0; i < dim; i++) data[i] += RandGauss(&rstate) * dither_value;
}

void Preemphasize(VectorBase<BaseFloat> *waveform, BaseFloat preemph_coeff) {
  if (preemph_coeff == 0.0) return;
  KALDI_ASSERT(preemph_coeff >= 0.0 && preemph_coeff <= 1.0);
  BaseFloat *data = waveform->Data();
  int32 dim = waveform->Dim();
  if (dim == 0) return;
  // Running backwards keeps data[i - 1] unmodified until it has been used. With coefficient 0.5,
  // {1, 2, 3} becomes {0.5, 1.5, 2}.
  for (int32 i = dim - 1; i > 0; i--) data[i] -= preemph_coeff * data[i - 1];
  data[0] -= preemph_coeff * data[0];
}

FeatureWindowFunction::FeatureWindowFunction(
    const FrameExtractionOptions &opts) {
  int32 length = opts.WindowSize();
  if (length < 1)
    KALDI_ERR << "FeatureWindowFunction: frame length is " << length
              << " samples (samp_freq " << opts.samp_freq
              << ", frame_length_ms " << opts.frame_length_ms
              << "); it must be at least one sample";
  const std::string &type = opts.window_type;
  enum { kHanning, kSine, kHamming, kPovey, kRectangular, kBlackman } kind;
  // The name is resolved once, so the loop over samples switches on an enum rather than comparing
  // strings. An unknown name ends in KALDI_ERR, which throws, so kind is set whenever the loop
  // runs.
  if (type == "hanning")
    kind = kHanning;
  else if (type == "sine")
    kind = kSine;
  else if (type == "hamming")
    kind = kHamming;
  else if (type == "povey")
    kind = kPovey;
  else if (type == "rectangular")
    kind = kRectangular;
  else if (type == "blackman")
    kind = kBlackman;
  else
    KALDI_ERR << "Invalid window type " << type;

  window.Resize(length);
  // A one-sample window has no period; the formulas below then give 1 for
  // the cosine windows at i = 0 (cos of 0 * inf would be NaN), so treat the
  // step as 0.
  double a = (length > 1) ? M_2PI / (length - 1) : 0.0;
  BaseFloat *w = window.Data();
  for (int32 i = 0; i < length; i++) {
    double x = a * static_cast<double>(i);
    switch (kind) {
      case kHanning:
        w[i] = 0.5 - 0.5 * std::cos(x);
        break;
      case kSine:
        w[i] = std::sin(0.5 * x);
        break;
      case kHamming:
        w[i] = 0.54 - 0.46 * std::cos(x);
        break;
      case kPovey:
        w[i] = std::pow(0.5 - 0.5 * std::cos(x), 0.85);
        break;
      case kRectangular:
        w[i] = 1.0;
        break;
      case kBlackman:
        // With the default coefficient 0.42 this is 0.42 - 0.5 + 0.08 = 0 at the edges and 0.42 +
        // 0.5 + 0.08 = 1 in the middle.
        w[i] = opts.blackman_coeff - 0.5 * std::cos(x) +
               (0.5 - opts.blackman_coeff) * std::cos(2 * x);
        break;
    }
  }
}

void ProcessWindow(const FrameExtractionOptions &opts,
                   const FeatureWindowFunction &window_function,
                   VectorBase<BaseFloat> *window,
                   BaseFloat *log_energy_pre_window) {
  int32 length = opts.WindowSize();
  KALDI_ASSERT(window->Dim() == length &&
               window_function.window.Dim() == length &&
               "ProcessWindow: frame and window function must have "
               "opts.WindowSize() elements");
  BaseFloat *x = window->Data();

  // Dither goes first so that the mean and the energy below include the noise.
  if (opts.dither != 0.0) Dither(window, opts.dither);

  // The mean and the energy are the BLAS dot products the toolkit takes
  // (Sum() and VecVec() in single precision), so that the features come out
  // bit for bit as its programs write them.
  if (opts.remove_dc_offset) Subtract(window->Sum() / length, x, length);

  // The energy is taken after DC removal but before pre-emphasis and the window, so moving this
  // block changes its value. The floor keeps a silent frame finite, at about -15.94.
  if (log_energy_pre_window != NULL) {
    BaseFloat energy = std::max<BaseFloat>(
        VecVec(*window, *window), std::numeric_limits<float>::epsilon());
    *log_energy_pre_window = Log(energy);
  }

  const BaseFloat *w = window_function.window.Data();
  BaseFloat c = opts.preemph_coeff;
  if (c != 0.0) {
    KALDI_ASSERT(c >= 0.0 && c <= 1.0);
    PreemphasizeAndWindow(c, w, x, length);
  } else {
    MultiplyElements(w, x, length);
  }
}

void ExtractWindow(int64 sample_offset, const VectorBase<BaseFloat> &wave,
                   int32 f, const FrameExtractionOptions &opts,
                   const FeatureWindowFunction &window_function,
                   Vector<BaseFloat> *window,
                   BaseFloat *log_energy_pre_window) {
  // An empty wave has to be refused here: the reflection loop below would never find a valid index
  // in it.
  KALDI_ASSERT(sample_offset >= 0 && wave.Dim() != 0 &&
               "ExtractWindow: empty wave or negative sample offset");
  KALDI_ASSERT(f >= 0 && "ExtractWindow: negative frame index");
  int32 length = opts.WindowSize(), padded = opts.PaddedWindowSize();
  int64 num_samples = sample_offset + wave.Dim(),
        start = FirstSampleOfFrame(f, opts), end = start + length;
  if (opts.snip_edges) {
    KALDI_ASSERT(start >= sample_offset && end <= num_samples &&
                 "ExtractWindow: frame lies outside the wave");
  } else {
    // Reflection on the left is only right at the true start of the signal. Once earlier samples
    // have been discarded, the frame must begin within those still held.
    KALDI_ASSERT((sample_offset == 0 || start >= sample_offset) &&
                 "ExtractWindow: frame starts before the samples kept");
  }
  // The contents may stay undefined because the copy or reflection writes the first length
  // elements and the fill writes the rest.
  if (window->Dim() != padded) window->Resize(padded, kUndefined);
  BaseFloat *out = window->Data();
  const BaseFloat *in = wave.Data();
  int64 wave_dim = wave.Dim();
  int64 first = start - sample_offset;
  if (first >= 0 && first + length <= wave_dim) {
    std::copy(in + first, in + first + length, out);
  } else {
    // Reflect about the ends (-1 -> 0, dim -> dim - 1), repeatedly if the
    // wave is shorter than the frame.
    for (int32 s = 0; s < length; s++) {
      int64 t = first + s;
      // For a wave of 3 samples, t = -5 reflects to 4, then to 2 * 3 - 1 - 4 = 1, which is in
      // range.
      while (t < 0 || t >= wave_dim) {
        if (t < 0)
          t = -t - 1;
        else
          t = 2 * wave_dim - 1 - t;
      }
      out[s] = in[t];
    }
  }
  std::fill(out + length, out + padded, BaseFloat(0));
  // The view shares memory with window, so ProcessWindow changes the output directly and leaves
  // the padding at zero.
  SubVector<BaseFloat> frame(*window, 0, length);
  ProcessWindow(opts, window_function, &frame, log_energy_pre_window);
}

}  // namespace kaldi
