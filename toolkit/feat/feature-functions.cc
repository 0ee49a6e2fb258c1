/*
 * Computes per-frame transforms of feature matrices: power spectra, deltas, splicing, reversal and
 * sliding-window normalization, along with the cosine matrix of an inverse DFT. The two delta
 * classes build their filters once in the constructor, and Process applies them to one frame;
 * ComputeDeltas and ComputeShiftedDeltas size the output and run Process over the rows. Where a
 * delta filter or a splice reaches past either end, the first or last frame is repeated, while the
 * normalization window is moved or shortened to stay inside.
 */
#include "feat/feature-functions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kaldi {

namespace {

// cols x factor as a column count, refused when it does not fit the index
// type.
int32 OutputColumns(const char *name, int32 cols, int64 factor) {
  int64 n = static_cast<int64>(cols) * factor;
  if (factor < 0 || n > std::numeric_limits<int32>::max())
    KALDI_ERR << name << ": output of " << cols << " x " << factor
              << " columns does not fit a matrix";
  return static_cast<int32>(n);
}

}  // namespace

// Expects the packed FFT layout and leaves dim / 2 + 1 powers at the front; the elements after
// them are leftovers. For dim 8, the pairs at 2-3, 4-5 and 6-7 go to x[1] to x[3], DC to x[0] and
// Nyquist to x[4].
void ComputePowerSpectrum(VectorBase<BaseFloat> *waveform) {
  int32 dim = waveform->Dim();
  if (dim < 2 || dim % 2 != 0)
    KALDI_ERR << "ComputePowerSpectrum: the FFT must have an even number of "
              << "elements, at least 2; got " << dim;
  BaseFloat *x = waveform->Data();
  int32 half = dim / 2;
  // Saved now because bin 1 overwrites x[1]. The Nyquist power is stored only after the loops, as
  // x[half] can hold part of a bin still to be read.
  BaseFloat dc = x[0] * x[0], nyquist = x[1] * x[1];
  // Bin i (1 <= i < half) is the pair (x[2i], x[2i+1]); writing bin i to
  // x[i] never overwrites a pair still to be read.
  int32 i = 1;
#if defined(__SSE2__)
  // Four bins at a time; the writes (to i .. i+3) stay below the reads of
  // later blocks (from 2i + 8 on).
  for (; i + 4 <= half; i += 4) {
    // Both loads come before the store, which may overlap them: at i = 1 the block reads x[2] to
    // x[9] and writes x[1] to x[4].
    __m128 a = _mm_loadu_ps(x + 2 * i), b = _mm_loadu_ps(x + 2 * i + 4);
    __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
           im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(x + i, _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
  }
#endif
  for (; i < half; i++) {
    BaseFloat re = x[2 * i], im = x[2 * i + 1];
    x[i] = re * re + im * im;
  }
  x[0] = dc;
  x[half] = nyquist;
}

// Builds one filter per order, so Process does no convolution of filters. Filter i has 2 * i *
// window + 1 taps: with window 2, order 1 is -0.2, -0.1, 0, 0.1, 0.2 and order 2 has 9 taps.
DeltaFeatures::DeltaFeatures(const DeltaFeaturesOptions &opts) : opts_(opts) {
  if (opts.order < 0 || opts.order >= 1000)
    KALDI_ERR << "DeltaFeatures: order must be in [0, 1000); got "
              << opts.order;
  if (opts.window <= 0 || opts.window >= 1000)
    KALDI_ERR << "DeltaFeatures: window must be in [1, 1000); got "
              << opts.window;
  scales_.resize(opts.order + 1);
  scales_[0].Resize(1);
  scales_[0](0) = 1.0;
  int32 window = opts.window;
  // Order i is the order-(i-1) filter convolved with the regression filter
  // j / sum(j^2), j = -window .. window.
  for (int32 i = 1; i <= opts.order; i++) {
    const Vector<BaseFloat> &prev = scales_[i - 1];
    Vector<BaseFloat> &cur = scales_[i];
    int32 prev_offset = (prev.Dim() - 1) / 2, cur_offset = prev_offset + window;
    cur.Resize(prev.Dim() + 2 * window);
    BaseFloat normalizer = 0.0;
    for (int32 j = -window; j <= window; j++) {
      normalizer += j * j;
      // Tap k of the previous filter times j lands at j + k, which stays within prev_offset +
      // window of the centre.
      for (int32 k = -prev_offset; k <= prev_offset; k++)
        cur(j + k + cur_offset) +=
            static_cast<BaseFloat>(j) * prev(k + prev_offset);
    }
    cur.Scale(1.0 / normalizer);
  }
}

// The output holds order + 1 blocks of dim elements, with order i starting at i * dim. It is
// cleared before the input is read, so it must not share storage with input_feats.
void DeltaFeatures::Process(const MatrixBase<BaseFloat> &input_feats,
                            int32 frame,
                            VectorBase<BaseFloat> *output_frame) const {
  int32 num_frames = input_feats.NumRows(), dim = input_feats.NumCols();
  if (frame < 0 || frame >= num_frames)
    KALDI_ERR << "DeltaFeatures::Process: frame " << frame
              << " out of range [0, " << num_frames << ")";
  int64 expected = static_cast<int64>(dim) * (opts_.order + 1);
  if (output_frame->Dim() != expected)
    KALDI_ERR << "DeltaFeatures::Process: output has " << output_frame->Dim()
              << " elements, expected " << expected;
  BaseFloat *out = output_frame->Data();
  std::fill(out, out + output_frame->Dim(), BaseFloat(0));
  for (int32 i = 0; i <= opts_.order; i++) {
    const Vector<BaseFloat> &scales = scales_[i];
    int32 max_offset = (scales.Dim() - 1) / 2;
    BaseFloat *o = out + i * dim;
    for (int32 j = -max_offset; j <= max_offset; j++) {
      int32 t = std::min(std::max(frame + j, 0), num_frames - 1);
      BaseFloat scale = scales(j + max_offset);
      // Skipping a zero tap, such as the middle one of order 1, also keeps an infinity or NaN in
      // that row out of the sum.
      if (scale == 0.0) continue;
      const BaseFloat *row = input_feats.RowData(t);
      for (int32 d = 0; d < dim; d++) o[d] += scale * row[d];
    }
  }
}

// Builds the same regression filter as order 1 of DeltaFeatures. Process applies it around
// num_blocks shifted centres, so one filter is enough.
ShiftedDeltaFeatures::ShiftedDeltaFeatures(
    const ShiftedDeltaFeaturesOptions &opts)
    : opts_(opts) {
  if (opts.window <= 0 || opts.window >= 1000)
    KALDI_ERR << "ShiftedDeltaFeatures: window must be in [1, 1000); got "
              << opts.window;
  if (opts.num_blocks < 0)
    KALDI_ERR << "ShiftedDeltaFeatures: num_blocks must be nonnegative; got "
              << opts.num_blocks;
  int32 window = opts.window;
  scales_.Resize(1 + 2 * window);
  BaseFloat normalizer = 0.0;
  for (int32 j = -window; j <= window; j++) {
    normalizer += j * j;
    scales_(j + window) += static_cast<BaseFloat>(j);
  }
  scales_.Scale(1.0 / normalizer);
}

void ShiftedDeltaFeatures::Process(const MatrixBase<BaseFloat> &input_feats,
                                   int32 frame,
                                   SubVector<BaseFloat> *output_frame) const {
  int32 num_frames = input_feats.NumRows(), dim = input_feats.NumCols();
  if (frame < 0 || frame >= num_frames)
    KALDI_ERR << "ShiftedDeltaFeatures::Process: frame " << frame
              << " out of range [0, " << num_frames << ")";
  int64 expected = static_cast<int64>(dim) * (opts_.num_blocks + int64(1));
  if (output_frame->Dim() != expected)
    KALDI_ERR << "ShiftedDeltaFeatures::Process: output has "
              << output_frame->Dim() << " elements, expected " << expected;
  BaseFloat *out = output_frame->Data();
  std::fill(out, out + output_frame->Dim(), BaseFloat(0));
  const BaseFloat *self = input_feats.RowData(frame);
  std::copy(self, self + dim, out);
  int32 max_offset = (scales_.Dim() - 1) / 2;
  for (int32 b = 0; b < opts_.num_blocks; b++) {
    BaseFloat *o = out + (b + 1) * dim;
    for (int32 j = -max_offset; j <= max_offset; j++) {
      // Block b is centred on frame + b * block_shift: at frame 10 with shift 3, block 2 is
      // centred on row 16 and, for window 1, spans rows 15 to 17.
      int64 t = frame + j + static_cast<int64>(b) * opts_.block_shift;
      t = std::min<int64>(std::max<int64>(t, 0), num_frames - 1);
      BaseFloat scale = scales_(j + max_offset);
      if (scale == 0.0) continue;
      const BaseFloat *row = input_feats.RowData(t);
      for (int32 d = 0; d < dim; d++) o[d] += scale * row[d];
    }
  }
}

void ComputeDeltas(const DeltaFeaturesOptions &delta_opts,
                   const MatrixBase<BaseFloat> &input_features,
                   Matrix<BaseFloat> *output_features) {
  // Constructed first so that the options are checked before order sizes the output. Resize
  // discards old contents, so output_features must not be the input.
  DeltaFeatures delta(delta_opts);
  output_features->Resize(
      input_features.NumRows(),
      OutputColumns("ComputeDeltas", input_features.NumCols(),
                    delta_opts.order + int64(1)));
  for (int32 r = 0; r < input_features.NumRows(); r++) {
    SubVector<BaseFloat> row(*output_features, r);
    delta.Process(input_features, r, &row);
  }
}

void ComputeShiftedDeltas(const ShiftedDeltaFeaturesOptions &delta_opts,
                          const MatrixBase<BaseFloat> &input_features,
                          Matrix<BaseFloat> *output_features) {
  // As in ComputeDeltas, the constructor refuses a negative num_blocks before it is used as a
  // size.
  ShiftedDeltaFeatures delta(delta_opts);
  output_features->Resize(
      input_features.NumRows(),
      OutputColumns("ComputeShiftedDeltas", input_features.NumCols(),
                    delta_opts.num_blocks + int64(1)));
  for (int32 r = 0; r < input_features.NumRows(); r++) {
    SubVector<BaseFloat> row(*output_features, r);
    delta.Process(input_features, r, &row);
  }
}

// Interior columns are doubled because each stands for two mirrored bins in the full spectrum of 2
// * (dimension - 1) points, while the first and last bins occur once. For dimension 3, scale is
// 0.25, so row 0 is 0.25, 0.5, 0.25 and row 1 is 0.25, 0, -0.25.
void InitIdftBases(int32 n_bases, int32 dimension, Matrix<BaseFloat> *mat_out) {
  if (n_bases < 0 || dimension < 2)
    KALDI_ERR << "InitIdftBases: need n_bases >= 0 and dimension >= 2; got "
              << n_bases << " and " << dimension;
  BaseFloat angle = M_PI / static_cast<BaseFloat>(dimension - 1);
  BaseFloat scale = 1.0f / (2.0 * static_cast<BaseFloat>(dimension - 1));
  mat_out->Resize(n_bases, dimension);
  for (int32 i = 0; i < n_bases; i++) {
    BaseFloat i_fl = static_cast<BaseFloat>(i);
    (*mat_out)(i, 0) = 1.0 * scale;
    for (int32 j = 1; j < dimension - 1; j++)
      (*mat_out)(i, j) =
          2.0 * scale * cos(angle * i_fl * static_cast<BaseFloat>(j));
    (*mat_out)(i, dimension - 1) =
        scale * cos(angle * i_fl * static_cast<BaseFloat>(dimension - 1));
  }
}

void SpliceFrames(const MatrixBase<BaseFloat> &input_features,
                  int32 left_context, int32 right_context,
                  Matrix<BaseFloat> *output_features) {
  int32 T = input_features.NumRows(), D = input_features.NumCols();
  if (T == 0 || D == 0) KALDI_ERR << "SpliceFrames: empty input";
  if (left_context < 0 || right_context < 0)
    KALDI_ERR << "SpliceFrames: contexts must be nonnegative; got "
              << left_context << " and " << right_context;
  int64 N = 1 + static_cast<int64>(left_context) + right_context;
  output_features->Resize(T, OutputColumns("SpliceFrames", D, N), kUndefined);
  for (int32 t = 0; t < T; t++) {
    BaseFloat *dst = output_features->RowData(t);
    for (int32 j = 0; j < N; j++) {
      // At t = 0 with left_context 2 and right_context 1, the four positions ask for frames -2,
      // -1, 0, 1 and get 0, 0, 0, 1.
      int32 t2 = static_cast<int32>(std::min<int64>(
          std::max<int64>(static_cast<int64>(t) + j - left_context, 0), T - 1));
      const BaseFloat *src = input_features.RowData(t2);
      std::copy(src, src + D, dst + j * D);
    }
  }
}

void ReverseFrames(const MatrixBase<BaseFloat> &input_features,
                   Matrix<BaseFloat> *output_features) {
  int32 T = input_features.NumRows(), D = input_features.NumCols();
  if (T == 0 || D == 0) KALDI_ERR << "ReverseFrames: empty input";
  // Resize below would discard rows still to be read if both were the same matrix.
  if (output_features == &input_features ||
      (output_features->NumRows() > 0 &&
       output_features->Data() == input_features.Data()))
    KALDI_ERR << "ReverseFrames: output must not be the input";
  output_features->Resize(T, D, kUndefined);
  for (int32 t = 0; t < T; t++) {
    const BaseFloat *src = input_features.RowData(T - 1 - t);
    std::copy(src, src + D, output_features->RowData(t));
  }
}

void SlidingWindowCmnOptions::Check() const {
  if (cmn_window <= 0)
    KALDI_ERR << "SlidingWindowCmnOptions: cmn_window must be positive; got "
              << cmn_window;
  if (center && (min_window <= 0 || min_window > cmn_window))
    KALDI_ERR << "SlidingWindowCmnOptions: min_window must be in (0, "
              << "cmn_window]; got " << min_window << " with cmn_window "
              << cmn_window;
}

namespace {

// The normalization on double-precision copies; output may alias input
// only through separate storage, which the caller guarantees.
void SlidingWindowCmnDouble(const SlidingWindowCmnOptions &opts,
                            const MatrixBase<double> &input,
                            MatrixBase<double> *output) {
  int32 num_frames = input.NumRows(), dim = input.NumCols();
  // A last_start of -1 marks that no window has been summed yet; afterwards these two hold the
  // previous frame's window.
  int32 last_start = -1, last_end = -1, warning_count = 0;
  // The sums are carried from frame to frame, so the cost per frame does not grow with cmn_window.
  std::vector<double> sum(dim, 0.0), sumsq(dim, 0.0), scale(dim);
  bool norm_vars = opts.normalize_variance;
  for (int32 t = 0; t < num_frames; t++) {
    int32 start, end;  // window [start, end)
    if (opts.center) {
      // With cmn_window 300, frame 500 gets [350, 650), while frame 100 starts as [-50, 250) and
      // is slid to [0, 300) below.
      start = t - opts.cmn_window / 2;
      end = start + opts.cmn_window;
    } else {
      start = t - opts.cmn_window;
      end = t + 1;
    }
    if (start < 0) {  // slide the window right
      end -= start;
      start = 0;
    }
    // The slide above may have pulled in later frames; this cuts the window back to end just after
    // t, or at min_window while t is small. With min_window 100, frame 10 uses [0, 100) and frame
    // 400 ends at 401.
    if (!opts.center && end > t) end = std::max(t + 1, opts.min_window);
    // Near the end the window slides left at full length: with 1000 frames, [800, 1100) becomes
    // [700, 1000). If there are fewer frames than that length, start stops at 0.
    if (end > num_frames) {
      start -= end - num_frames;
      end = num_frames;
      if (start < 0) start = 0;
    }
    if (last_start == -1) {
      for (int32 r = start; r < end; r++) {
        const double *row = input.RowData(r);
        for (int32 d = 0; d < dim; d++) {
          sum[d] += row[d];
          if (norm_vars) sumsq[d] += row[d] * row[d];
        }
      }
    } else {
      // Each end moves by at most one row per frame, so one subtraction and one addition keep the
      // sums current. As end is exclusive, the row that enters is last_end.
      if (start > last_start) {
        KALDI_ASSERT(start == last_start + 1);
        const double *row = input.RowData(last_start);
        for (int32 d = 0; d < dim; d++) {
          sum[d] -= row[d];
          if (norm_vars) sumsq[d] -= row[d] * row[d];
        }
      }
      if (end > last_end) {
        KALDI_ASSERT(end == last_end + 1);
        const double *row = input.RowData(last_end);
        for (int32 d = 0; d < dim; d++) {
          sum[d] += row[d];
          if (norm_vars) sumsq[d] += row[d] * row[d];
        }
      }
    }
    int32 n = end - start;
    last_start = start;
    last_end = end;
    KALDI_ASSERT(n > 0);
    const double *in = input.RowData(t);
    double *out = output->RowData(t);
    for (int32 d = 0; d < dim; d++) out[d] = in[d] - sum[d] / n;
    if (!norm_vars) continue;
    // A single frame has no variance to normalize by. Rounding left in the running sums could
    // otherwise be multiplied by up to 1.0e5.
    if (n == 1) {
      for (int32 d = 0; d < dim; d++) out[d] = 0.0;
      continue;
    }
    int32 num_floored = 0;
    for (int32 d = 0; d < dim; d++) {
      // Mean square minus squared mean: the values 1 and 3 give 10 / 2 - 16 / 4 = 1. The cast
      // keeps n * n from overflowing int32.
      double var =
          sumsq[d] / n - sum[d] * sum[d] / (static_cast<double>(n) * n);
      // Rounding can make the difference slightly negative, so the floor also keeps the square
      // root defined.
      if (var < 1.0e-10) {
        var = 1.0e-10;
        num_floored++;
      }
      scale[d] = 1.0 / std::sqrt(var);
    }
    if (num_floored > 0 && num_frames > 1) {
      // With max_warnings 5, the first five floored frames are reported, the sixth prints the
      // suppression notice, and later ones stay silent because the count has passed the limit. A
      // negative value reports each one.
      if (opts.max_warnings == warning_count) {
        KALDI_WARN << "Suppressing the remaining variance flooring "
                   << "warnings. Run program with --max-warnings=-1 to "
                   << "see all warnings.";
      } else if (opts.max_warnings < 0 || opts.max_warnings > warning_count) {
        KALDI_WARN << "Flooring when normalizing variance, floored "
                   << num_floored << " elements; num-frames was " << n;
      }
      warning_count++;
    }
    for (int32 d = 0; d < dim; d++) out[d] *= scale[d];
  }
}

}  // namespace

void SlidingWindowCmn(const SlidingWindowCmnOptions &opts,
                      const MatrixBase<BaseFloat> &input,
                      MatrixBase<BaseFloat> *output) {
  opts.Check();
  if (input.NumRows() != output->NumRows() ||
      input.NumCols() != output->NumCols())
    KALDI_ERR << "SlidingWindowCmn: input is " << input.NumRows() << " x "
              << input.NumCols() << " but output is " << output->NumRows()
              << " x " << output->NumCols();
  if (input.NumRows() == 0) KALDI_ERR << "SlidingWindowCmn: empty input";
  // Double copies limit rounding drift in the running sums. They also let output be the input
  // matrix, since results are written back only after the window has read the original values.
  Matrix<double> input_dbl(input.NumRows(), input.NumCols(), kUndefined),
      output_dbl(input.NumRows(), input.NumCols(), kUndefined);
  input_dbl.CopyFromMat(input);
  SlidingWindowCmnDouble(opts, input_dbl, &output_dbl);
  output->CopyFromMat(output_dbl);
}

}  // namespace kaldi
