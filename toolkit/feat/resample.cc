/*
 * Precomputes windowed-sinc weights and applies them as dot products over slices of the input.
 * Both resamplers keep, per output sample, the index of the first input sample in reach and a
 * weight vector. LinearResample stores these for one period and carries two sample offsets and the
 * input tail from call to call, so the pieces of a stream must arrive in order. ArbitraryResample
 * fixes its tables at construction, and its Resample methods are const. ResampleWaveform checks
 * the rates and sends a whole wave through a temporary LinearResample in one flushing call.
 */
#include "feat/resample.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kaldi {

namespace {

// The windowed sinc filter of cutoff `cutoff` Hz reaching to its
// num_zeros'th zero, at time offset t seconds.
inline BaseFloat WindowedSinc(BaseFloat t, BaseFloat cutoff, int32 num_zeros) {
  BaseFloat window, filter;
  // The raised cosine falls to zero exactly where this test cuts it off, so the filter has no jump
  // at its edge. With cutoff 2000 and 4 zeros the edge is 4 / 4000 = 0.001 s, where the cosine's
  // argument is pi.
  if (std::fabs(t) < num_zeros / (2.0 * cutoff))
    window = 0.5 * (1 + std::cos(M_2PI * cutoff / num_zeros * t));
  else
    window = 0.0;
  // Offset 0 occurs whenever an output time coincides with an input sample, and the quotient would
  // then be 0 / 0.
  if (t != 0)
    filter = std::sin(M_2PI * cutoff * t) / (M_PI * t);
  else
    filter = 2 * cutoff;  // the limit at t = 0
  return filter * window;
}

// Accumulates from left to right; the four-way loop in LinearResample::Resample keeps the same
// order so that both paths agree. With n = 0 the result is 0, which ArbitraryResample relies on
// for points out of reach.
inline BaseFloat Dot(const BaseFloat *a, const BaseFloat *b, int32 n) {
  BaseFloat sum = 0.0;
  for (int32 i = 0; i < n; i++) sum += a[i] * b[i];
  return sum;
}

}  // namespace

LinearResample::LinearResample(int32 samp_rate_in_hz, int32 samp_rate_out_hz,
                               BaseFloat filter_cutoff_hz, int32 num_zeros)
    : samp_rate_in_(samp_rate_in_hz),
      samp_rate_out_(samp_rate_out_hz),
      filter_cutoff_(filter_cutoff_hz),
      num_zeros_(num_zeros) {
  // Written as a negated conjunction so that a NaN cutoff, which fails its comparisons, is
  // rejected too. It has to precede the divisions below, which need positive rates.
  if (!(samp_rate_in_hz > 0 && samp_rate_out_hz > 0 && filter_cutoff_hz > 0.0 &&
        filter_cutoff_hz * 2 <= samp_rate_in_hz &&
        filter_cutoff_hz * 2 <= samp_rate_out_hz && num_zeros > 0))
    KALDI_ERR << "LinearResample: bad arguments: rates " << samp_rate_in_hz
              << " -> " << samp_rate_out_hz << " Hz, cutoff "
              << filter_cutoff_hz << " Hz (must be positive and at most half "
              << "of each rate), num_zeros " << num_zeros;
  // For 44100 -> 16000 Hz the divisor is 100, so 441 input samples span the same time as 160
  // outputs and 160 weight vectors are enough.
  int32 base_freq = Gcd(samp_rate_in_, samp_rate_out_);
  input_samples_in_unit_ = samp_rate_in_ / base_freq;
  output_samples_in_unit_ = samp_rate_out_ / base_freq;
  // Needs output_samples_in_unit_ from the line above. Reset then gives the stream offsets their
  // first values.
  SetIndexesAndWeights();
  Reset();
}

// Works on totals since the start of the stream, not on one piece. Example: 16000 -> 8000 Hz,
// cutoff 2000, 4 zeros, 100 input samples. There are 16000 ticks per second, 1 per input and 2 per
// output period. Without flush the half width of 16 ticks leaves 84, hence 42 outputs; with flush
// all 100 ticks count and give 50.
int64 LinearResample::GetNumOutputSamples(int64 input_num_samp,
                                          bool flush) const {
  // Time is counted exactly in ticks of 1 / lcm(rate_in, rate_out).
  int64 tick_freq = Lcm<int64>(samp_rate_in_, samp_rate_out_);
  int64 ticks_per_input_period = tick_freq / samp_rate_in_;
  int64 interval_length_in_ticks = input_num_samp * ticks_per_input_period;
  if (!flush) {
    BaseFloat window_width = num_zeros_ / (2.0 * filter_cutoff_);
    // Whole ticks suffice: the interval is open on the right.
    int64 window_width_ticks =
        static_cast<int64>(std::floor(window_width * tick_freq));
    interval_length_in_ticks -= window_width_ticks;
  }
  // Input shorter than the half width yields nothing yet, and the subtraction above may even have
  // gone negative.
  if (interval_length_in_ticks <= 0) return 0;
  int64 ticks_per_output_period = tick_freq / samp_rate_out_;
  // The last output sample strictly inside [0, interval).
  int64 last_output_samp = interval_length_in_ticks / ticks_per_output_period;
  // An exact division means the sample falls on the excluded right end. 100 ticks at 2 per output
  // give 50, lowered to 49, so 50 samples are returned; 101 ticks keep 50 and return 51.
  if (last_output_samp * ticks_per_output_period == interval_length_in_ticks)
    last_output_samp--;
  return last_output_samp + 1;
}

// Tabulates one filter per output sample of the first period. For 16000 -> 8000 Hz, cutoff 2000
// and 4 zeros, that is a single filter covering input indexes -16 to 16, or 33 weights.
void LinearResample::SetIndexesAndWeights() {
  first_index_.resize(output_samples_in_unit_);
  weights_.resize(output_samples_in_unit_);
  double window_width = num_zeros_ / (2.0 * filter_cutoff_);
  for (int32 i = 0; i < output_samples_in_unit_; i++) {
    double output_t = i / static_cast<double>(samp_rate_out_);
    double min_t = output_t - window_width, max_t = output_t + window_width;
    // Indexes strictly inside the window (ceil / floor).
    int32 min_input_index =
              static_cast<int32>(std::ceil(min_t * samp_rate_in_)),
          max_input_index =
              static_cast<int32>(std::floor(max_t * samp_rate_in_)),
          num_indices = max_input_index - min_input_index + 1;
    // May be negative, meaning samples before the start of the signal; GetIndexes shifts it
    // forward for later periods.
    first_index_[i] = min_input_index;
    weights_[i].Resize(num_indices);
    for (int32 j = 0; j < num_indices; j++) {
      int32 input_index = min_input_index + j;
      double input_t = input_index / static_cast<double>(samp_rate_in_),
             delta_t = input_t - output_t;
      // Dividing by the input rate makes the sum approximate the convolution integral, which keeps
      // the passband gain near 1. In the example above the central weight is 4000 / 16000 = 0.25.
      weights_[i](j) = FilterFunc(delta_t) / samp_rate_in_;
    }
  }
}

// Splits samp_out into whole periods and a position within one. With 160 outputs per 441 inputs,
// samp_out 165 is period 1, position 5, so the first input is first_index_[5] + 441. The result
// counts from the start of the stream and can be negative near it.
inline void LinearResample::GetIndexes(int64 samp_out, int64 *first_samp_in,
                                       int32 *samp_out_wrapped) const {
  int64 unit_index = samp_out / output_samples_in_unit_;
  *samp_out_wrapped =
      static_cast<int32>(samp_out - unit_index * output_samples_in_unit_);
  *first_samp_in =
      first_index_[*samp_out_wrapped] + unit_index * input_samples_in_unit_;
}

// Output positions are absolute within the stream; subtracting input_sample_offset_ turns an
// absolute input index into one relative to this piece, negative for samples received earlier.
// output must not be the same vector as input, since it is resized before input is read.
void LinearResample::Resample(const VectorBase<BaseFloat> &input, bool flush,
                              Vector<BaseFloat> *output) {
  int32 input_dim = input.Dim();
  // Only the outputs not yet delivered are produced. Continuing the example of 100 samples giving
  // 42 outputs, 50 more with flush bring the total to 75, so that call returns 33.
  int64 tot_input_samp = input_sample_offset_ + input_dim,
        tot_output_samp = GetNumOutputSamples(tot_input_samp, flush);
  KALDI_ASSERT(tot_output_samp >= output_sample_offset_);
  output->Resize(tot_output_samp - output_sample_offset_, kUndefined);
  const BaseFloat *in = input.Data();
  BaseFloat *out = output->Data();
  int32 remainder_dim = input_remainder_.Dim();
  for (int64 samp_out = output_sample_offset_; samp_out < tot_output_samp;
       samp_out++) {
    if (samp_out + 4 <= tot_output_samp) {
      // Four outputs at once when their inputs are all within `input` and
      // their filters equally long: each is the sum of Dot, in its order,
      // the four sums overlapping.
      const BaseFloat *x[4], *w[4];
      int32 num_weights = -1;
      bool inside = true;
      // Stops at the first output that does not fit, leaving the later pointers unset; they are
      // read only if inside is still true after all four.
      for (int32 r = 0; r < 4 && inside; r++) {
        int64 first_samp_in;
        int32 wrapped;
        GetIndexes(samp_out + r, &first_samp_in, &wrapped);
        const Vector<BaseFloat> &weights = weights_[wrapped];
        int32 first = static_cast<int32>(first_samp_in - input_sample_offset_);
        if (r == 0) num_weights = weights.Dim();
        // Filters of different positions in the period can differ in length by a sample, and the
        // shared loop below needs one common length.
        inside = weights.Dim() == num_weights && first >= 0 &&
                 first + num_weights <= input_dim;
        if (inside) x[r] = in + first;  // Only pointers into `input`.
        w[r] = weights.Data();
      }
      if (inside) {
        BaseFloat s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int32 i = 0; i < num_weights; i++) {
          s0 += x[0][i] * w[0][i];
          s1 += x[1][i] * w[1][i];
          s2 += x[2][i] * w[2][i];
          s3 += x[3][i] * w[3][i];
        }
        BaseFloat *o = out + (samp_out - output_sample_offset_);
        o[0] = s0;
        o[1] = s1;
        o[2] = s2;
        o[3] = s3;
        // The loop header adds the fourth step.
        samp_out += 3;
        continue;
      }
    }
    int64 first_samp_in;
    int32 wrapped;
    GetIndexes(samp_out, &first_samp_in, &wrapped);
    const Vector<BaseFloat> &weights = weights_[wrapped];
    int32 num_weights = weights.Dim();
    int32 first = static_cast<int32>(first_samp_in - input_sample_offset_);
    BaseFloat value;
    if (first >= 0 && first + num_weights <= input_dim) {
      value = Dot(in + first, weights.Data(), num_weights);
    } else {
      // Near the edges: earlier samples come from the remainder of the
      // previous piece, samples beyond the end count as zero.
      value = 0.0;
      // For output 42 of the example, the second piece has first = 68 - 100 = -32: indexes -32 to
      // -1 read the 32 remainder samples and index 0 reads in[0]. Indexes older than the remainder
      // add nothing, so the signal counts as zero before its start. Running past the end is
      // expected only when flushing, as GetNumOutputSamples otherwise holds such outputs back.
      for (int32 i = 0; i < num_weights; i++) {
        int32 index = first + i;
        if (index < 0 && remainder_dim + index >= 0)
          value += weights(i) * input_remainder_(remainder_dim + index);
        else if (index >= 0 && index < input_dim)
          value += weights(i) * in[index];
        else if (index >= input_dim)
          KALDI_ASSERT(flush);
      }
    }
    out[samp_out - output_sample_offset_] = value;
  }
  if (flush) {
    Reset();
  } else {
    // The tail and both offsets must advance together, since the next call locates its history
    // relative to input_sample_offset_.
    SetRemainder(input);
    input_sample_offset_ = tot_input_samp;
    output_sample_offset_ = tot_output_samp;
  }
}

void LinearResample::SetRemainder(const VectorBase<BaseFloat> &input) {
  // Copied first because the Resize below discards the contents, and a piece shorter than the
  // history still needs part of them.
  Vector<BaseFloat> old_remainder(input_remainder_);
  // A full filter width of input samples is more than enough history.
  int32 max_remainder_needed = static_cast<int32>(
      std::ceil(samp_rate_in_ * num_zeros_ / filter_cutoff_));
  // Resize zero-fills, so positions that neither source reaches stay silent.
  input_remainder_.Resize(max_remainder_needed);
  int32 dim = input_remainder_.Dim();
  // With a remainder of 32 and a piece of 10 samples, old entries 10 to 31 move to 0 to 21 and the
  // new samples fill 22 to 31.
  for (int32 index = -dim; index < 0; index++) {
    // index counts back from the end of the input and of the remainder.
    int32 input_index = index + input.Dim();
    if (input_index >= 0)
      input_remainder_(index + dim) = input(input_index);
    else if (input_index + old_remainder.Dim() >= 0)
      input_remainder_(index + dim) =
          old_remainder(input_index + old_remainder.Dim());
  }
}

// Clears the stream state but keeps the weights, which depend only on the constructor's arguments.
void LinearResample::Reset() {
  input_sample_offset_ = 0;
  output_sample_offset_ = 0;
  input_remainder_.Resize(0);
}

BaseFloat LinearResample::FilterFunc(BaseFloat t) const {
  return WindowedSinc(t, filter_cutoff_, num_zeros_);
}

ArbitraryResample::ArbitraryResample(int32 num_samples_in,
                                     BaseFloat samp_rate_in,
                                     BaseFloat filter_cutoff,
                                     const Vector<BaseFloat> &sample_points,
                                     int32 num_zeros)
    : num_samples_in_(num_samples_in),
      samp_rate_in_(samp_rate_in),
      filter_cutoff_(filter_cutoff),
      num_zeros_(num_zeros) {
  if (!(num_samples_in > 0 && samp_rate_in > 0.0 && filter_cutoff > 0.0 &&
        filter_cutoff * 2.0 <= samp_rate_in && num_zeros > 0))
    KALDI_ERR << "ArbitraryResample: bad arguments: " << num_samples_in
              << " samples at " << samp_rate_in << " Hz, cutoff "
              << filter_cutoff << " Hz, num_zeros " << num_zeros;
  // SetWeights fills the vectors that SetIndexes has sized, so this order is required. The points
  // are handled independently and need not be sorted or evenly spaced.
  SetIndexes(sample_points);
  SetWeights(sample_points);
}

void ArbitraryResample::Resample(const MatrixBase<BaseFloat> &input,
                                 MatrixBase<BaseFloat> *output) const {
  if (input.NumRows() != output->NumRows() ||
      input.NumCols() != num_samples_in_ ||
      output->NumCols() != NumSamplesOut())
    KALDI_ERR << "ArbitraryResample::Resample: input is " << input.NumRows()
              << " x " << input.NumCols() << ", output " << output->NumRows()
              << " x " << output->NumCols() << "; expected rows to match, "
              << num_samples_in_ << " input and " << NumSamplesOut()
              << " output columns";
  int32 num_rows = input.NumRows(), num_out = NumSamplesOut();
  for (int32 r = 0; r < num_rows; r++) {
    const BaseFloat *in = input.RowData(r);
    BaseFloat *out = output->RowData(r);
    for (int32 i = 0; i < num_out; i++)
      out[i] = Dot(in + first_index_[i], weights_[i].Data(), weights_[i].Dim());
  }
}

void ArbitraryResample::Resample(const VectorBase<BaseFloat> &input,
                                 VectorBase<BaseFloat> *output) const {
  if (input.Dim() != num_samples_in_ || output->Dim() != NumSamplesOut())
    KALDI_ERR << "ArbitraryResample::Resample: input has " << input.Dim()
              << " samples and output " << output->Dim() << "; expected "
              << num_samples_in_ << " and " << NumSamplesOut();
  int32 num_out = output->Dim();
  for (int32 i = 0; i < num_out; i++)
    (*output)(i) = Dot(input.Data() + first_index_[i], weights_[i].Data(),
                       weights_[i].Dim());
}

// Clips each filter's reach to the existing samples, which treats the signal as zero outside and
// lets Resample call Dot without bounds checks. At 16000 Hz with cutoff 2000 and 4 zeros, time 0
// reaches -16 to 16 and keeps 0 to 16, given at least 17 samples.
void ArbitraryResample::SetIndexes(const Vector<BaseFloat> &sample_points) {
  int32 num_samples = sample_points.Dim();
  first_index_.resize(num_samples);
  weights_.resize(num_samples);
  BaseFloat filter_width = num_zeros_ / (2.0 * filter_cutoff_);
  for (int32 i = 0; i < num_samples; i++) {
    BaseFloat t = sample_points(i), t_min = t - filter_width,
              t_max = t + filter_width;
    int32 index_min = static_cast<int32>(std::ceil(samp_rate_in_ * t_min)),
          index_max = static_cast<int32>(std::floor(samp_rate_in_ * t_max));
    index_min = std::max(index_min, 0);
    index_max = std::min(index_max, num_samples_in_ - 1);
    first_index_[i] = index_min;
    // A point far outside the signal has no samples in reach.
    weights_[i].Resize(std::max(index_max - index_min + 1, 0));
    // With no weights the output is 0, but the start index is still added to the data pointer, so
    // it is brought back inside the signal.
    if (index_max < index_min) first_index_[i] = 0;
  }
}

void ArbitraryResample::SetWeights(const Vector<BaseFloat> &sample_points) {
  int32 num_samples_out = NumSamplesOut();
  for (int32 i = 0; i < num_samples_out; i++) {
    for (int32 j = 0; j < weights_[i].Dim(); j++) {
      // The sign is opposite to that in LinearResample, which makes no difference because the
      // filter is symmetric in time.
      BaseFloat delta_t =
          sample_points(i) - (first_index_[i] + j) / samp_rate_in_;
      weights_[i](j) = FilterFunc(delta_t) / samp_rate_in_;
    }
  }
}

BaseFloat ArbitraryResample::FilterFunc(BaseFloat t) const {
  return WindowedSinc(t, filter_cutoff_, num_zeros_);
}

void CheckSamplingRates(const char *caller, BaseFloat orig_freq,
                        BaseFloat new_freq) {
  // Held as a double because a 32-bit float cannot represent 2147483647 and would round it up to
  // 2147483648, letting through a rate that overflows int32.
  const double kMaxRate = std::numeric_limits<int32>::max();
  if (!(orig_freq >= 1.0 && orig_freq <= kMaxRate && new_freq >= 1.0 &&
        new_freq <= kMaxRate))
    KALDI_ERR << caller << ": sampling rates must be in [1, "
              << std::numeric_limits<int32>::max() << "] Hz; got " << orig_freq
              << " and " << new_freq;
}

void ResampleWaveform(BaseFloat orig_freq, const VectorBase<BaseFloat> &wave,
                      BaseFloat new_freq, Vector<BaseFloat> *new_wave) {
  // The rates become integers below.
  CheckSamplingRates("ResampleWaveform", orig_freq, new_freq);
  // The lower rate sets the cutoff: for 16000 -> 8000 Hz it is 3960 Hz, just under the limit of
  // 4000 that the LinearResample constructor accepts.
  BaseFloat min_freq = std::min(orig_freq, new_freq);
  BaseFloat lowpass_cutoff = 0.99 * 0.5 * min_freq;
  int32 lowpass_filter_width = 6;
  LinearResample resampler(static_cast<int32>(orig_freq),
                           static_cast<int32>(new_freq), lowpass_cutoff,
                           lowpass_filter_width);
  // Flushing at once also delivers the outputs near the end, whose filters reach past the last
  // sample.
  resampler.Resample(wave, true, new_wave);
}

}  // namespace kaldi
