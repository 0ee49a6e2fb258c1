#include "feat/pitch-functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PITCH_HAVE_AVX_PATH 1
#endif

#include "feat/resample.h"
#include "matrix/cblas-wrappers.h"

namespace kaldi {

namespace {

// The NCCF n, clamped to [-1, 1], warped towards a Gaussian-looking
// feature: (1.0001 - n)^0.15 - 1.
BaseFloat NccfToPovFeature(BaseFloat n) {
  if (n > 1.0) {
    n = 1.0;
  } else if (n < -1.0) {
    n = -1.0;
  }
  BaseFloat f = std::pow((1.0001 - n), 0.15) - 1.0;
  KALDI_ASSERT(f - f == 0);  // finite
  return f;
}

// Probability of voicing from the NCCF n: a logistic function of a fitted
// log-odds curve in |n|.
BaseFloat NccfToPov(BaseFloat n) {
  BaseFloat a = std::fabs(n);
  if (a > 1.0) a = 1.0;
  BaseFloat log_odds = -5.2 + 5.4 * std::exp(7.5 * (a - 1.0)) + 4.8 * a -
                       2.0 * std::exp(-10.0 * a) +
                       4.2 * std::exp(20.0 * (a - 1.0));
  BaseFloat p = 1.0 / (1 + std::exp(-1.0 * log_odds));
  KALDI_ASSERT(p - p == 0);  // finite
  return p;
}

// Sum of n floats, through BLAS as the matrix library sums a vector.
inline BaseFloat BlasSum(const BaseFloat *x, int32 n) {
  if (n == 0) return 0.0;
  BaseFloat one = 1.0;
  return cblas_Xdot(n, x, 1, &one, 0);
}

inline BaseFloat BlasDot(const BaseFloat *x, const BaseFloat *y, int32 n) {
  if (n == 0) return 0.0;
  return cblas_Xdot(n, x, 1, y, 1);
}

// *ab = a . b and *bb = b . b over n elements, in one pass.
inline void DotAndEnergy(const BaseFloat *a, const BaseFloat *b, int32 n,
                         BaseFloat *ab, BaseFloat *bb) {
  int32 i = 0;
  BaseFloat sum_ab = 0.0, sum_bb = 0.0;
#ifdef __SSE2__
  __m128 acc_ab = _mm_setzero_ps(), acc_bb = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    __m128 va = _mm_loadu_ps(a + i), vb = _mm_loadu_ps(b + i);
    acc_ab = _mm_add_ps(acc_ab, _mm_mul_ps(va, vb));
    acc_bb = _mm_add_ps(acc_bb, _mm_mul_ps(vb, vb));
  }
  alignas(16) BaseFloat lanes_ab[4], lanes_bb[4];
  _mm_store_ps(lanes_ab, acc_ab);
  _mm_store_ps(lanes_bb, acc_bb);
  sum_ab = (lanes_ab[0] + lanes_ab[1]) + (lanes_ab[2] + lanes_ab[3]);
  sum_bb = (lanes_bb[0] + lanes_bb[1]) + (lanes_bb[2] + lanes_bb[3]);
#endif
  for (; i < n; i++) {
    sum_ab += a[i] * b[i];
    sum_bb += b[i] * b[i];
  }
  *ab = sum_ab;
  *bb = sum_bb;
}

// DotAndEnergy of a against b + m for m = 0..3 at once (the same sums,
// the four chains of additions overlapping), into ab[m] and bb[m].
inline void DotAndEnergy4(const BaseFloat *a, const BaseFloat *b, int32 n,
                          BaseFloat *ab, BaseFloat *bb) {
  int32 i = 0;
  BaseFloat sum_ab[4] = {0.0, 0.0, 0.0, 0.0}, sum_bb[4] = {0.0, 0.0, 0.0, 0.0};
#ifdef __SSE2__
  __m128 ab0 = _mm_setzero_ps(), ab1 = _mm_setzero_ps(), ab2 = _mm_setzero_ps(),
         ab3 = _mm_setzero_ps();
  __m128 bb0 = _mm_setzero_ps(), bb1 = _mm_setzero_ps(), bb2 = _mm_setzero_ps(),
         bb3 = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    __m128 va = _mm_loadu_ps(a + i);
    __m128 v0 = _mm_loadu_ps(b + i), v1 = _mm_loadu_ps(b + i + 1),
           v2 = _mm_loadu_ps(b + i + 2), v3 = _mm_loadu_ps(b + i + 3);
    ab0 = _mm_add_ps(ab0, _mm_mul_ps(va, v0));
    bb0 = _mm_add_ps(bb0, _mm_mul_ps(v0, v0));
    ab1 = _mm_add_ps(ab1, _mm_mul_ps(va, v1));
    bb1 = _mm_add_ps(bb1, _mm_mul_ps(v1, v1));
    ab2 = _mm_add_ps(ab2, _mm_mul_ps(va, v2));
    bb2 = _mm_add_ps(bb2, _mm_mul_ps(v2, v2));
    ab3 = _mm_add_ps(ab3, _mm_mul_ps(va, v3));
    bb3 = _mm_add_ps(bb3, _mm_mul_ps(v3, v3));
  }
  alignas(16) BaseFloat lanes[8][4];
  _mm_store_ps(lanes[0], ab0);
  _mm_store_ps(lanes[1], ab1);
  _mm_store_ps(lanes[2], ab2);
  _mm_store_ps(lanes[3], ab3);
  _mm_store_ps(lanes[4], bb0);
  _mm_store_ps(lanes[5], bb1);
  _mm_store_ps(lanes[6], bb2);
  _mm_store_ps(lanes[7], bb3);
  for (int32 m = 0; m < 4; m++) {
    sum_ab[m] = (lanes[m][0] + lanes[m][1]) + (lanes[m][2] + lanes[m][3]);
    sum_bb[m] = (lanes[4 + m][0] + lanes[4 + m][1]) +
                (lanes[4 + m][2] + lanes[4 + m][3]);
  }
#endif
  for (; i < n; i++) {
    for (int32 m = 0; m < 4; m++) {
      sum_ab[m] += a[i] * b[i + m];
      sum_bb[m] += b[i + m] * b[i + m];
    }
  }
  for (int32 m = 0; m < 4; m++) {
    ab[m] = sum_ab[m];
    bb[m] = sum_bb[m];
  }
}

#ifdef PITCH_HAVE_AVX_PATH
// Whether the processor (and the system) run AVX code. The AVX versions
// below do, lane by lane, the same multiplications and additions in the
// same order as the SSE ones (no fused multiply-adds), so the results are
// the same.
bool HaveAvx() {
  static const bool have = __builtin_cpu_supports("avx");
  return have;
}

// DotAndEnergy4 for b + m, m = 0..7: lag m in the low half of a register
// and lag m + 4 in the high half read as one load of eight.
__attribute__((target("avx"))) void DotAndEnergy8Avx(const BaseFloat *a,
                                                     const BaseFloat *b,
                                                     int32 n, BaseFloat *ab,
                                                     BaseFloat *bb) {
  int32 i = 0;
  __m256 ab0 = _mm256_setzero_ps(), ab1 = _mm256_setzero_ps(),
         ab2 = _mm256_setzero_ps(), ab3 = _mm256_setzero_ps();
  __m256 bb0 = _mm256_setzero_ps(), bb1 = _mm256_setzero_ps(),
         bb2 = _mm256_setzero_ps(), bb3 = _mm256_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    __m256 va = _mm256_broadcast_ps(reinterpret_cast<const __m128 *>(a + i));
    __m256 v0 = _mm256_loadu_ps(b + i), v1 = _mm256_loadu_ps(b + i + 1),
           v2 = _mm256_loadu_ps(b + i + 2), v3 = _mm256_loadu_ps(b + i + 3);
    ab0 = _mm256_add_ps(ab0, _mm256_mul_ps(va, v0));
    bb0 = _mm256_add_ps(bb0, _mm256_mul_ps(v0, v0));
    ab1 = _mm256_add_ps(ab1, _mm256_mul_ps(va, v1));
    bb1 = _mm256_add_ps(bb1, _mm256_mul_ps(v1, v1));
    ab2 = _mm256_add_ps(ab2, _mm256_mul_ps(va, v2));
    bb2 = _mm256_add_ps(bb2, _mm256_mul_ps(v2, v2));
    ab3 = _mm256_add_ps(ab3, _mm256_mul_ps(va, v3));
    bb3 = _mm256_add_ps(bb3, _mm256_mul_ps(v3, v3));
  }
  alignas(32) BaseFloat lanes[8][8];
  _mm256_store_ps(lanes[0], ab0);
  _mm256_store_ps(lanes[1], ab1);
  _mm256_store_ps(lanes[2], ab2);
  _mm256_store_ps(lanes[3], ab3);
  _mm256_store_ps(lanes[4], bb0);
  _mm256_store_ps(lanes[5], bb1);
  _mm256_store_ps(lanes[6], bb2);
  _mm256_store_ps(lanes[7], bb3);
  BaseFloat sum_ab[8], sum_bb[8];
  for (int32 m = 0; m < 8; m++) {
    const BaseFloat *l_ab = lanes[m % 4] + 4 * (m / 4),
                    *l_bb = lanes[4 + m % 4] + 4 * (m / 4);
    sum_ab[m] = (l_ab[0] + l_ab[1]) + (l_ab[2] + l_ab[3]);
    sum_bb[m] = (l_bb[0] + l_bb[1]) + (l_bb[2] + l_bb[3]);
  }
  for (; i < n; i++) {
    for (int32 m = 0; m < 8; m++) {
      sum_ab[m] += a[i] * b[i + m];
      sum_bb[m] += b[i + m] * b[i + m];
    }
  }
  for (int32 m = 0; m < 8; m++) {
    ab[m] = sum_ab[m];
    bb[m] = sum_bb[m];
  }
}
#endif

// An allocator that leaves new elements of trivial types uninitialised:
// the search fills its per-frame storage itself.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    typedef UninitializedAllocator<U> other;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U> &) {}
  template <typename U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

// Frames of a matrix as an online source (for ProcessPitch).
class MatrixSource : public OnlineFeatureInterface {
 public:
  explicit MatrixSource(const MatrixBase<BaseFloat> &mat) : mat_(mat) {}
  int32 Dim() const override { return mat_.NumCols(); }
  BaseFloat FrameShiftInSeconds() const override { return 0.01f; }
  int32 NumFramesReady() const override { return mat_.NumRows(); }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override {
    KALDI_ASSERT(frame >= 0 && frame < mat_.NumRows() &&
                 feat->Dim() == mat_.NumCols());
    feat->CopyFromVec(mat_.Row(frame));
  }
  bool IsLastFrame(int32 frame) const override {
    return frame + 1 == mat_.NumRows();
  }

 private:
  const MatrixBase<BaseFloat> &mat_;
};

void CheckPitchOptions(const PitchExtractionOptions &opts) {
  if (!(opts.samp_freq > 0.0))
    KALDI_ERR << "Pitch extraction: samp_freq must be positive, got "
              << opts.samp_freq;
  if (!(opts.min_f0 > 0.0))
    KALDI_ERR << "Pitch extraction: min_f0 must be positive, got "
              << opts.min_f0;
  if (!(opts.max_f0 > opts.min_f0))
    KALDI_ERR << "Pitch extraction: max_f0 (" << opts.max_f0
              << ") must exceed min_f0 (" << opts.min_f0 << ")";
  if (!(opts.lowpass_cutoff > 0.0))
    KALDI_ERR << "Pitch extraction: lowpass_cutoff must be positive, got "
              << opts.lowpass_cutoff;
  if (!(opts.resample_freq > 2.0 * opts.lowpass_cutoff))
    KALDI_ERR << "Pitch extraction: resample_freq (" << opts.resample_freq
              << ") must be more than twice lowpass_cutoff ("
              << opts.lowpass_cutoff << ")";
  if (!(opts.frame_length_ms > 0.0) || !(opts.frame_shift_ms > 0.0))
    KALDI_ERR << "Pitch extraction: frame length and shift must be "
              << "positive, got " << opts.frame_length_ms << " and "
              << opts.frame_shift_ms << " ms";
  if (opts.NccfWindowSize() <= 0 || opts.NccfWindowShift() <= 0)
    KALDI_ERR << "Pitch extraction: the frame length and shift ("
              << opts.frame_length_ms << ", " << opts.frame_shift_ms
              << " ms) are less than one sample at resample_freq "
              << opts.resample_freq;
  if (!(opts.delta_pitch > 0.0))
    KALDI_ERR << "Pitch extraction: delta_pitch must be positive, got "
              << opts.delta_pitch;
  if (opts.lowpass_filter_width <= 0 || opts.upsample_filter_width <= 0)
    KALDI_ERR << "Pitch extraction: filter widths must be positive, got "
              << opts.lowpass_filter_width << " and "
              << opts.upsample_filter_width;
}

// Frames of NCCF computed and resampled together (a multiple of 16).
const int32 kFramesPerBlock = 128;

// The interpolation of the NCCF from the measured integer lags onto the lag
// grid: ArbitraryResample's weights, stored per output as the span of its
// nonzero weights. Building it costs more than the pitch of a short
// utterance, so the last one built is shared.
struct LagInterpolation {
  int32 num_in;
  std::vector<int32> first;   // first input of output i
  std::vector<int32> length;  // number of weights of output i
  std::vector<int32> offset;  // where they start in `weights`
  std::vector<BaseFloat> weights;
};

std::shared_ptr<const LagInterpolation> GetLagInterpolation(
    int32 num_in, BaseFloat samp_rate, BaseFloat cutoff,
    const Vector<BaseFloat> &points, int32 num_zeros) {
  struct Key {
    int32 num_in, num_zeros;
    BaseFloat samp_rate, cutoff;
    std::vector<BaseFloat> points;
    bool operator==(const Key &o) const {
      return num_in == o.num_in && num_zeros == o.num_zeros &&
             samp_rate == o.samp_rate && cutoff == o.cutoff &&
             points == o.points;
    }
  };
  static std::mutex mutex;
  static Key cached_key;
  static std::shared_ptr<const LagInterpolation> cached;
  Key key{num_in, num_zeros, samp_rate, cutoff,
          std::vector<BaseFloat>(points.Data(), points.Data() + points.Dim())};
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (cached && cached_key == key) return cached;
  }
  ArbitraryResample resampler(num_in, samp_rate, cutoff, points, num_zeros);
  int32 num_out = points.Dim();
  // Resampling the unit impulses gives the weights: row j, column i is the
  // weight of input j in output i.
  Matrix<BaseFloat> impulses(num_in, num_in), weights(num_in, num_out);
  impulses.SetUnit();
  resampler.Resample(impulses, &weights);
  std::shared_ptr<LagInterpolation> ans(new LagInterpolation);
  ans->num_in = num_in;
  ans->first.resize(num_out);
  ans->length.resize(num_out);
  ans->offset.resize(num_out);
  for (int32 i = 0; i < num_out; i++) {
    int32 lo = 0, hi = num_in - 1;
    while (lo < num_in && weights(lo, i) == 0.0) lo++;
    while (hi >= lo && weights(hi, i) == 0.0) hi--;
    ans->first[i] = lo < num_in ? lo : 0;
    ans->length[i] = std::max(hi - lo + 1, 0);
    ans->offset[i] = static_cast<int32>(ans->weights.size());
    for (int32 j = lo; j <= hi; j++) ans->weights.push_back(weights(j, i));
  }
  std::lock_guard<std::mutex> lock(mutex);
  cached_key = key;
  cached = ans;
  return ans;
}

// Interpolates `rows` frames of NCCF at once. in_t holds the frames lag by
// lag (input k of frame f at in_t[k * stride + f]; stride a multiple of 4,
// columns up to stride readable); output i of frame f goes to
// out[f * out_stride + i]. Each output is summed in the order of its
// weights, as a dot product would.
#ifdef PITCH_HAVE_AVX_PATH
// The first frames of output i, 32 at a time while stride allows; returns
// the first frame not done.
__attribute__((target("avx"))) int32 InterpolateNccfAvx(
    const BaseFloat *w, int32 len, const BaseFloat *x, int32 stride, int32 rows,
    BaseFloat *out, int32 out_stride) {
  int32 f = 0;
  for (; f < rows && f + 32 <= stride; f += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(),
           a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (int32 k = 0; k < len; k++) {
      __m256 wk = _mm256_set1_ps(w[k]);
      const BaseFloat *xk = x + static_cast<size_t>(k) * stride + f;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, _mm256_loadu_ps(xk)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, _mm256_loadu_ps(xk + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, _mm256_loadu_ps(xk + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, _mm256_loadu_ps(xk + 24)));
    }
    alignas(32) BaseFloat acc[32];
    _mm256_store_ps(acc, a0);
    _mm256_store_ps(acc + 8, a1);
    _mm256_store_ps(acc + 16, a2);
    _mm256_store_ps(acc + 24, a3);
    int32 n = std::min(32, rows - f);
    for (int32 l = 0; l < n; l++)
      out[static_cast<size_t>(f + l) * out_stride] = acc[l];
  }
  return std::min(f, rows);
}
#endif

void InterpolateNccf(const LagInterpolation &interp, const BaseFloat *in_t,
                     int32 stride, int32 rows, BaseFloat *out,
                     int32 out_stride) {
  const int32 num_out = static_cast<int32>(interp.first.size());
#ifdef PITCH_HAVE_AVX_PATH
  const bool avx = HaveAvx();
#endif
  for (int32 i = 0; i < num_out; i++) {
    const int32 len = interp.length[i];
    const BaseFloat *w = interp.weights.data() + interp.offset[i];
    const BaseFloat *x = in_t + static_cast<size_t>(interp.first[i]) * stride;
    int32 f = 0;
#ifdef PITCH_HAVE_AVX_PATH
    if (avx)
      f = InterpolateNccfAvx(w, len, x, stride, rows, out + i, out_stride);
#endif
#ifdef __SSE2__
    // 16 frames at a time (columns past `rows` are computed, not stored).
    for (; f < rows && f + 16 <= stride; f += 16) {
      __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(),
             a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
      for (int32 k = 0; k < len; k++) {
        __m128 wk = _mm_set1_ps(w[k]);
        const BaseFloat *xk = x + static_cast<size_t>(k) * stride + f;
        a0 = _mm_add_ps(a0, _mm_mul_ps(wk, _mm_loadu_ps(xk)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(wk, _mm_loadu_ps(xk + 4)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(wk, _mm_loadu_ps(xk + 8)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(wk, _mm_loadu_ps(xk + 12)));
      }
      alignas(16) BaseFloat acc[16];
      _mm_store_ps(acc, a0);
      _mm_store_ps(acc + 4, a1);
      _mm_store_ps(acc + 8, a2);
      _mm_store_ps(acc + 12, a3);
      int32 n = std::min(16, rows - f);
      for (int32 l = 0; l < n; l++)
        out[static_cast<size_t>(f + l) * out_stride + i] = acc[l];
    }
#endif
    for (; f < rows; f++) {
      BaseFloat sum = 0.0;
      for (int32 k = 0; k < len; k++)
        sum += w[k] * x[static_cast<size_t>(k) * stride + f];
      out[static_cast<size_t>(f) * out_stride + i] = sum;
    }
  }
}

}  // namespace

// The pitch tracker. Per frame: the NCCF of the downsampled signal at the
// integer lags nccf_first_lag_..nccf_last_lag_, computed twice (with the
// energy ballast for the pitch search, without it for the voicing output),
// interpolated onto the log-spaced lags lags_ (the states); then one step
// of a Viterbi search whose transition cost grows with the squared change
// of lag index. The traceback from the best current state gives the output.
class OnlinePitchFeatureImpl {
 public:
  explicit OnlinePitchFeatureImpl(const PitchExtractionOptions &opts);

  BaseFloat FrameShiftInSeconds() const {
    return opts_.frame_shift_ms / 1000.0f;
  }
  int32 NumFramesReady() const;
  bool IsLastFrame(int32 frame) const;
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) const;
  void AcceptWaveform(const VectorBase<BaseFloat> &wave);
  void InputFinished();

 private:
  // Frames that num_samples downsampled samples allow; more once the input
  // is finished (the last frames are then padded with zeros).
  int32 NumFramesAvailable(int64 num_samples) const;
  // First downsampled sample of the full window of `frame` (negative for
  // the first frames when snip_edges is false).
  int64 FrameStartSample(int32 frame) const;
  // Copies the full window starting at sample_index into window_, from the
  // remainder and from `part` (the newest samples, starting at sample
  // part_start); samples outside the signal are zero.
  void ExtractFrame(const VectorBase<BaseFloat> &part, int64 part_start,
                    int64 sample_index);
  // NCCF of the window in window_ (destroyed) of `frame`: with the ballast
  // into column `col` of the lag-major block nccf_pitch_t_, without it into
  // the frame's row of pov_nccf_; *avg_norm_prod gets the mean of the
  // energy products.
  void ComputeNccf(double mean_square, int32 frame, int32 col,
                   BaseFloat *avg_norm_prod);
  // The voicing NCCF of `frame` at lag-grid point `state`, interpolated
  // from the measured lags as the pitch NCCF is.
  BaseFloat PovNccf(int32 frame, int32 state) const;
  // One Viterbi step: cur_cost and backpointer of every state from
  // prev_cost and the frame's pitch NCCF on the lag grid.
  void ComputeBacktraces(const BaseFloat *nccf_pitch,
                         const BaseFloat *prev_cost, BaseFloat *cur_cost,
                         int32 *backpointer);
  // Moves next_forward_cost_ into forward_cost_, shifted so that its minimum
  // is zero, adding the shift to *remainder.
  void NormalizeForwardCost(double *remainder);
  // Redoes the output path from the best final state.
  void TraceBack();
  void SetBestState(int32 best_state);
  int32 ComputeLatency(int32 max_latency) const;
  // Redoes the search over the first frames with their pitch NCCF rescaled
  // for the current estimate of the signal energy (when it has moved).
  void RecomputeBacktraces();
  // Keeps the samples that later frames may still need.
  void UpdateRemainder(const VectorBase<BaseFloat> &part, int64 part_start);

  PitchExtractionOptions opts_;
  int32 nccf_first_lag_;
  int32 nccf_last_lag_;
  int32 num_measured_lags_;
  int32 num_states_;
  int32 frame_shift_;
  int32 basic_frame_length_;
  int32 full_frame_length_;
  BaseFloat inter_frame_factor_;
  Vector<BaseFloat> lags_;  // lag of each state, seconds
  std::shared_ptr<const LagInterpolation> nccf_interp_;
  // Transition cost of a change of d states at penalty_[num_states_ - 1 + d],
  // for d in (-num_states_, num_states_).
  std::vector<BaseFloat> penalty_;
  std::unique_ptr<LinearResample> signal_resampler_;

  // The search, frame by frame (num_frames_ frames, num_states_ per frame).
  int32 num_frames_;
  std::vector<int32, UninitializedAllocator<int32> > backpointers_;
  // Voicing NCCF at the measured lags, num_measured_lags_ per frame: only
  // the states on the output path are ever interpolated.
  std::vector<BaseFloat, UninitializedAllocator<BaseFloat> > pov_nccf_;
  // Traceback state of frame t at [t + 1]; [0] is the start (frame -1).
  std::vector<int32> best_state_;
  Vector<BaseFloat> forward_cost_;
  Vector<BaseFloat> next_forward_cost_;
  double forward_cost_remainder_;
  // (state, voicing NCCF) of each frame on the current best path.
  std::vector<std::pair<int32, BaseFloat> > lag_nccf_;
  int32 frames_latency_;

  // What recomputation needs of the first frames (< recompute_frame).
  int32 num_nccf_info_;
  // Resampled pitch NCCF rows.
  std::vector<BaseFloat, UninitializedAllocator<BaseFloat> > nccf_info_pitch_;
  std::vector<BaseFloat> nccf_info_avg_norm_prod_;
  std::vector<BaseFloat> nccf_info_mean_square_;

  bool input_finished_;
  double signal_sumsq_;  // of the downsampled signal so far
  double signal_sum_;
  int64 downsampled_samples_processed_;
  Vector<BaseFloat> remainder_;  // downsampled samples from remainder_start_
  int64 remainder_start_;

  // Buffers reused across calls.
  Vector<BaseFloat> downsampled_;
  Vector<BaseFloat> window_;
  Vector<BaseFloat> inner_prod_;
  Vector<BaseFloat> norm_prod_;
  Vector<BaseFloat> local_cost_;
  std::vector<BaseFloat> nccf_pitch_t_;  // num_measured_lags_ x block
  // block x num_states_
  std::vector<BaseFloat, UninitializedAllocator<BaseFloat> >
      nccf_pitch_resampled_;
  std::vector<std::pair<int32, int32> > bounds_;

 public:
  ~OnlinePitchFeatureImpl();

 private:
  // The large per-utterance storage. A finished extractor leaves its
  // storage to the next one made on the same thread: fresh memory for each
  // utterance costs about a tenth of the time in page faults.
  struct Storage {
    std::vector<int32, UninitializedAllocator<int32> > backpointers;
    std::vector<BaseFloat, UninitializedAllocator<BaseFloat> > pov_nccf,
        nccf_info_pitch, nccf_pitch_resampled;
    std::vector<BaseFloat> nccf_pitch_t;
  };
  static std::unique_ptr<Storage> &SpareStorage();
  void SwapStorage(Storage *storage);
};

std::unique_ptr<OnlinePitchFeatureImpl::Storage>
    &OnlinePitchFeatureImpl::SpareStorage() {
  thread_local std::unique_ptr<Storage> spare;
  return spare;
}

void OnlinePitchFeatureImpl::SwapStorage(Storage *storage) {
  backpointers_.swap(storage->backpointers);
  pov_nccf_.swap(storage->pov_nccf);
  nccf_info_pitch_.swap(storage->nccf_info_pitch);
  nccf_pitch_resampled_.swap(storage->nccf_pitch_resampled);
  nccf_pitch_t_.swap(storage->nccf_pitch_t);
}

OnlinePitchFeatureImpl::~OnlinePitchFeatureImpl() {
  // Storage of more than 16 MiB (some 80 s of input at the default options)
  // is released.
  size_t bytes =
      sizeof(int32) * backpointers_.capacity() +
      sizeof(BaseFloat) *
          (pov_nccf_.capacity() + nccf_info_pitch_.capacity() +
           nccf_pitch_resampled_.capacity() + nccf_pitch_t_.capacity());
  if (bytes > (size_t(16) << 20)) return;
  std::unique_ptr<Storage> &spare = SpareStorage();
  if (spare) return;  // another extractor on this thread left its own
  backpointers_.clear();
  pov_nccf_.clear();
  nccf_info_pitch_.clear();
  nccf_pitch_resampled_.clear();
  nccf_pitch_t_.clear();
  spare.reset(new Storage);
  SwapStorage(spare.get());
}

OnlinePitchFeatureImpl::OnlinePitchFeatureImpl(
    const PitchExtractionOptions &opts)
    : opts_(opts),
      num_frames_(0),
      best_state_(1, -1),
      forward_cost_remainder_(0.0),
      frames_latency_(0),
      num_nccf_info_(0),
      input_finished_(false),
      signal_sumsq_(0.0),
      signal_sum_(0.0),
      downsampled_samples_processed_(0),
      remainder_start_(0) {
  CheckPitchOptions(opts);
  double outer_min_lag = 1.0 / opts.max_f0 - (opts.upsample_filter_width /
                                              (2.0 * opts.resample_freq));
  double outer_max_lag = 1.0 / opts.min_f0 + (opts.upsample_filter_width /
                                              (2.0 * opts.resample_freq));
  nccf_first_lag_ =
      static_cast<int32>(std::ceil(opts.resample_freq * outer_min_lag));
  nccf_last_lag_ =
      static_cast<int32>(std::floor(opts.resample_freq * outer_max_lag));
  if (nccf_first_lag_ < 0)
    KALDI_ERR << "Pitch extraction: max_f0 " << opts.max_f0
              << " is too high for upsample_filter_width "
              << opts.upsample_filter_width << " at resample_freq "
              << opts.resample_freq;
  num_measured_lags_ = nccf_last_lag_ + 1 - nccf_first_lag_;
  frame_shift_ = opts.NccfWindowShift();
  basic_frame_length_ = opts.NccfWindowSize();
  full_frame_length_ = basic_frame_length_ + nccf_last_lag_;

  // Log-spaced lags from 1 / max_f0 to 1 / min_f0, ratio 1 + delta_pitch.
  std::vector<BaseFloat> lags;
  BaseFloat min_lag = 1.0 / opts.max_f0, max_lag = 1.0 / opts.min_f0;
  for (BaseFloat lag = min_lag; lag <= max_lag;) {
    lags.push_back(lag);
    BaseFloat next = static_cast<BaseFloat>(lag * (1.0 + opts.delta_pitch));
    if (!(next > lag))
      KALDI_ERR << "Pitch extraction: delta_pitch " << opts.delta_pitch
                << " is too small to step the lag grid";
    lag = next;
  }
  num_states_ = static_cast<int32>(lags.size());
  lags_.Resize(num_states_);
  std::copy(lags.begin(), lags.end(), lags_.Data());

  const BaseFloat delta_pitch_sq =
      static_cast<BaseFloat>(std::pow(std::log(1.0 + opts.delta_pitch), 2.0));
  inter_frame_factor_ = delta_pitch_sq * opts.penalty_factor;

  signal_resampler_.reset(
      new LinearResample(static_cast<int32>(opts.samp_freq),
                         static_cast<int32>(opts.resample_freq),
                         opts.lowpass_cutoff, opts.lowpass_filter_width));

  // The measured NCCF is a signal at resample_freq whose sample 0 is lag
  // nccf_first_lag_; it is band-limited well below the Nyquist rate, used
  // as the interpolation cutoff.
  BaseFloat upsample_cutoff = opts.resample_freq * 0.5;
  Vector<BaseFloat> lags_offset(lags_);
  lags_offset.Add(-nccf_first_lag_ / opts.resample_freq);
  nccf_interp_ = GetLagInterpolation(num_measured_lags_, opts.resample_freq,
                                     upsample_cutoff, lags_offset,
                                     opts.upsample_filter_width);
  penalty_.resize(2 * num_states_ - 1);
  for (int32 d = 1 - num_states_; d < num_states_; d++)
    penalty_[num_states_ - 1 + d] =
        static_cast<BaseFloat>(d * d) * inter_frame_factor_;

  forward_cost_.Resize(num_states_);
  next_forward_cost_.Resize(num_states_);
  window_.Resize(full_frame_length_);
  inner_prod_.Resize(num_measured_lags_);
  norm_prod_.Resize(num_measured_lags_);
  local_cost_.Resize(num_states_);
  bounds_.resize(num_states_);
  std::unique_ptr<Storage> &spare = SpareStorage();
  if (spare) {
    SwapStorage(spare.get());
    spare.reset();
  }
}

int32 OnlinePitchFeatureImpl::NumFramesReady() const {
  int32 num_frames = static_cast<int32>(lag_nccf_.size());
  KALDI_ASSERT(frames_latency_ <= num_frames);
  return num_frames - frames_latency_;
}

bool OnlinePitchFeatureImpl::IsLastFrame(int32 frame) const {
  int32 num_ready = NumFramesReady();
  if (frame >= num_ready)
    KALDI_ERR << "IsLastFrame: frame " << frame << " is not ready ("
              << num_ready << " frames ready)";
  return input_finished_ && frame + 1 == num_ready;
}

void OnlinePitchFeatureImpl::GetFrame(int32 frame,
                                      VectorBase<BaseFloat> *feat) const {
  int32 num_ready = NumFramesReady();
  if (frame < 0 || frame >= num_ready)
    KALDI_ERR << "OnlinePitchFeature::GetFrame: frame " << frame
              << " out of range [0, " << num_ready << ")";
  if (feat->Dim() != 2)
    KALDI_ERR << "OnlinePitchFeature::GetFrame: output has dimension "
              << feat->Dim() << ", expected 2";
  (*feat)(0) = lag_nccf_[frame].second;
  (*feat)(1) = 1.0 / lags_(lag_nccf_[frame].first);
}

int32 OnlinePitchFeatureImpl::NumFramesAvailable(int64 num_samples) const {
  int32 frame_shift = frame_shift_, frame_length = basic_frame_length_;
  // Until the end, a frame needs its full window (the basic window and
  // every lag).
  if (!input_finished_) frame_length += nccf_last_lag_;
  if (num_samples < frame_length) return 0;
  if (!opts_.snip_edges) {
    if (input_finished_)
      return static_cast<int32>(num_samples * 1.0f / frame_shift + 0.5f);
    return static_cast<int32>(
        (num_samples - frame_length / 2) * 1.0f / frame_shift + 0.5f);
  }
  return static_cast<int32>((num_samples - frame_length) / frame_shift + 1);
}

int64 OnlinePitchFeatureImpl::FrameStartSample(int32 frame) const {
  if (opts_.snip_edges) return static_cast<int64>(frame) * frame_shift_;
  return static_cast<int64>((frame + 0.5) * frame_shift_) -
         full_frame_length_ / 2;
}

void OnlinePitchFeatureImpl::ExtractFrame(const VectorBase<BaseFloat> &part,
                                          int64 part_start,
                                          int64 sample_index) {
  const int32 length = full_frame_length_;
  const int64 part_end = part_start + part.Dim();
  BaseFloat *window = window_.Data();
  if (sample_index < 0) KALDI_ASSERT(!opts_.snip_edges);
  if (sample_index + length > part_end) KALDI_ASSERT(input_finished_);
  int64 lo = std::min(std::max<int64>(sample_index, 0), sample_index + length),
        hi = std::max(std::min(sample_index + length, part_end), lo);
  int32 lo_off = static_cast<int32>(lo - sample_index),
        hi_off = static_cast<int32>(hi - sample_index);
  std::fill(window, window + lo_off, BaseFloat(0));
  std::fill(window + hi_off, window + length, BaseFloat(0));
  int64 split = std::min(std::max(part_start, lo), hi);
  if (split > lo) {  // the older samples, from the remainder
    if (lo < remainder_start_ || split > remainder_start_ + remainder_.Dim())
      KALDI_ERR << "Pitch extraction: samples " << lo << " to " << split
                << " are no longer kept (code error)";
    std::memcpy(window + lo_off, remainder_.Data() + (lo - remainder_start_),
                sizeof(BaseFloat) * (split - lo));
  }
  if (hi > split)
    std::memcpy(window + (split - sample_index),
                part.Data() + (split - part_start),
                sizeof(BaseFloat) * (hi - split));
  if (opts_.preemph_coeff != 0.0 && hi_off > lo_off) {
    // Pre-emphasis over the samples of the signal only.
    BaseFloat coeff = opts_.preemph_coeff;
    BaseFloat *w = window + lo_off;
    for (int32 i = hi_off - lo_off - 1; i > 0; i--) w[i] -= coeff * w[i - 1];
    w[0] *= (1.0 - coeff);
  }
}

void OnlinePitchFeatureImpl::ComputeNccf(double mean_square, int32 frame,
                                         int32 col, BaseFloat *avg_norm_prod) {
  const int32 n = basic_frame_length_, num_lags = num_measured_lags_;
  BaseFloat *w = window_.Data();
  // Remove the mean of the basic window from the whole window.
  BaseFloat offset = -BlasSum(w, n) / n;
  int32 i = 0;
#ifdef __SSE2__
  const __m128 offset4 = _mm_set1_ps(offset);
  for (; i + 4 <= full_frame_length_; i += 4)
    _mm_storeu_ps(w + i, _mm_add_ps(_mm_loadu_ps(w + i), offset4));
#endif
  for (; i < full_frame_length_; i++) w[i] += offset;
  BaseFloat *inner = inner_prod_.Data(), *norm = norm_prod_.Data();
  BaseFloat e1 = BlasDot(w, w, n);
  int32 k = 0;
#ifdef PITCH_HAVE_AVX_PATH
  if (HaveAvx()) {
    for (; k + 8 <= num_lags; k += 8) {
      BaseFloat e2[8];
      DotAndEnergy8Avx(w, w + nccf_first_lag_ + k, n, &inner[k], e2);
      for (int32 m = 0; m < 8; m++) norm[k + m] = e1 * e2[m];
    }
  }
#endif
  for (; k + 4 <= num_lags; k += 4) {
    BaseFloat e2[4];
    DotAndEnergy4(w, w + nccf_first_lag_ + k, n, &inner[k], e2);
    for (int32 m = 0; m < 4; m++) norm[k + m] = e1 * e2[m];
  }
  for (; k < num_lags; k++) {
    const BaseFloat *shifted = w + nccf_first_lag_ + k;
    BaseFloat e2;
    DotAndEnergy(w, shifted, n, &inner[k], &e2);
    norm[k] = e1 * e2;
  }
  BaseFloat ballast =
      static_cast<BaseFloat>(std::pow(mean_square * n, 2) * opts_.nccf_ballast);
  *avg_norm_prod = BlasSum(norm, num_lags) / num_lags;
  BaseFloat *pov_row = &pov_nccf_[static_cast<size_t>(frame) * num_lags];
  BaseFloat *pitch_col = &nccf_pitch_t_[col];
  k = 0;
#ifdef __SSE2__
  // Four lags at a time, with the same operations: the square roots in
  // double, the quotients in float.
  const __m128 ballast4 = _mm_set1_ps(ballast), zero = _mm_setzero_ps();
  for (; k + 4 <= num_lags; k += 4) {
    __m128 nk = _mm_loadu_ps(norm + k), numerator = _mm_loadu_ps(inner + k),
           nb = _mm_add_ps(nk, ballast4);
    __m128 denom_pitch = _mm_movelh_ps(
               _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(nb))),
               _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(nb, nb))))),
           denom_pov = _mm_movelh_ps(
               _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(nk))),
               _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(nk, nk)))));
    __m128 pitch = _mm_and_ps(_mm_cmpneq_ps(denom_pitch, zero),
                              _mm_div_ps(numerator, denom_pitch)),
           pov = _mm_and_ps(_mm_cmpneq_ps(denom_pov, zero),
                            _mm_div_ps(numerator, denom_pov));
    alignas(16) BaseFloat pitch_l[4], pov_l[4];
    _mm_store_ps(pitch_l, pitch);
    _mm_store_ps(pov_l, pov);
    for (int32 m = 0; m < 4; m++) {
      if (!(pitch_l[m] < 1.01 && pitch_l[m] > -1.01 && pov_l[m] < 1.01 &&
            pov_l[m] > -1.01))
        KALDI_ERR << "Pitch extraction: NCCF out of range (" << pitch_l[m]
                  << ", " << pov_l[m] << "); is the signal finite?";
      pitch_col[static_cast<size_t>(k + m) * kFramesPerBlock] = pitch_l[m];
      pov_row[k + m] = pov_l[m];
    }
  }
#endif
  for (; k < num_lags; k++) {
    BaseFloat numerator = inner[k];
    BaseFloat denom_pitch = static_cast<BaseFloat>(
                  std::sqrt(static_cast<double>(norm[k] + ballast))),
              denom_pov = static_cast<BaseFloat>(
                  std::sqrt(static_cast<double>(norm[k])));
    // A zero denominator means a silent window (zero numerator).
    BaseFloat pitch = denom_pitch != 0.0 ? numerator / denom_pitch : 0.0,
              pov = denom_pov != 0.0 ? numerator / denom_pov : 0.0;
    if (!(pitch < 1.01 && pitch > -1.01 && pov < 1.01 && pov > -1.01))
      KALDI_ERR << "Pitch extraction: NCCF out of range (" << pitch << ", "
                << pov << "); is the signal finite?";
    nccf_pitch_t_[static_cast<size_t>(k) * kFramesPerBlock + col] = pitch;
    pov_row[k] = pov;
  }
}

void OnlinePitchFeatureImpl::ComputeBacktraces(const BaseFloat *nccf_pitch,
                                               const BaseFloat *prev_cost,
                                               BaseFloat *cur_cost,
                                               int32 *backpointer) {
  const int32 n = num_states_;
  const BaseFloat soft_min_f0 = opts_.soft_min_f0;
  const BaseFloat *__restrict lags = lags_.Data();
  BaseFloat *__restrict local = local_cost_.Data();
  // Local cost of state i: 1 - nccf(i) * (1 - soft_min_f0 * lag(i)).
  int32 i = 0;
#ifdef __SSE2__
  {
    const __m128 one = _mm_set1_ps(1.0f), soft = _mm_set1_ps(soft_min_f0);
    for (; i + 4 <= n; i += 4) {
      __m128 x = _mm_loadu_ps(nccf_pitch + i);
      __m128 c = _mm_sub_ps(one, x),
             prod = _mm_mul_ps(_mm_loadu_ps(lags + i), x);
      _mm_storeu_ps(local + i, _mm_add_ps(c, _mm_mul_ps(soft, prod)));
    }
  }
#endif
  for (; i < n; i++) {
    BaseFloat c = 1.0f - nccf_pitch[i];
    BaseFloat prod = lags[i] * nccf_pitch[i];
    local[i] = c + soft_min_f0 * prod;
  }
  // Cost of coming to state i from state j.
  const BaseFloat *penalty = penalty_.data() + (n - 1);
  auto cost = [prev_cost, penalty](int32 j, int32 i) -> BaseFloat {
    return penalty[j - i] + prev_cost[j];
  };
  std::pair<int32, int32> *bounds = bounds_.data();

  // The best predecessor of state i is monotone in i. A first pass follows
  // the cost downhill from the previous state's choice, giving lower bounds;
  // then alternate backward and forward passes tighten upper and lower
  // bounds until nothing changes.
  // Moves up from `from` while the cost of coming to state i falls.
  auto climb = [n, penalty, prev_cost, &cost](int32 i, int32 from) {
    const BaseFloat *pen = penalty - i;  // pen[j]: cost of j -> i
    int32 best_j = from;
#ifdef __SSE2__
    while (best_j + 4 < n) {
      __m128 here = _mm_add_ps(_mm_loadu_ps(pen + best_j),
                               _mm_loadu_ps(prev_cost + best_j)),
             next = _mm_add_ps(_mm_loadu_ps(pen + best_j + 1),
                               _mm_loadu_ps(prev_cost + best_j + 1));
      int falls = _mm_movemask_ps(_mm_cmplt_ps(next, here));
      if (falls == 0xF) {
        best_j += 4;
      } else {
        return best_j + __builtin_ctz(~falls);
      }
    }
#endif
    while (best_j + 1 < n && cost(best_j + 1, i) < cost(best_j, i)) best_j++;
    return best_j;
  };
  auto set_first = [n, backpointer, cur_cost, bounds, &cost](int32 i,
                                                             int32 best_j) {
    backpointer[i] = best_j;
    cur_cost[i] = cost(best_j, i);
    bounds[i].first = best_j;
    bounds[i].second = n - 1;
  };
  int32 last_backpointer = 0;
  i = 0;
#ifdef __SSE2__
  // Four states at a time: whether the cost falls from j to j + 1 is
  // tested for each of them at the eight j from the last choice on, without
  // waiting for each other; the choices then follow with bit operations.
  // When a choice is not within those eight, it is climbed to as above.
  while (i + 4 <= n && last_backpointer + 8 < n) {
    const int32 b = last_backpointer;
    const BaseFloat *pc = prev_cost + b;
    const __m128 p0 = _mm_loadu_ps(pc), p1 = _mm_loadu_ps(pc + 4),
                 q0 = _mm_loadu_ps(pc + 1), q1 = _mm_loadu_ps(pc + 5);
    uint32_t falls[4];
    for (int32 r = 0; r < 4; r++) {
      const BaseFloat *pen = penalty - (i + r) + b;
      __m128 here0 = _mm_add_ps(_mm_loadu_ps(pen), p0),
             here1 = _mm_add_ps(_mm_loadu_ps(pen + 4), p1),
             next0 = _mm_add_ps(_mm_loadu_ps(pen + 1), q0),
             next1 = _mm_add_ps(_mm_loadu_ps(pen + 5), q1);
      falls[r] = static_cast<uint32_t>(
          _mm_movemask_ps(_mm_cmplt_ps(next0, here0)) |
          (_mm_movemask_ps(_mm_cmplt_ps(next1, here1)) << 4));
    }
    int32 x = 0, r = 0;
    for (; r < 4; r++) {
      x += __builtin_ctz(~(falls[r] >> x));
      if (x == 8) break;  // still falling at the end of the eight
      set_first(i + r, b + x);
    }
    i += r;
    last_backpointer = b + x;
    if (r < 4) {
      last_backpointer = climb(i, b + 8);
      set_first(i, last_backpointer);
      i++;
    }
  }
#endif
  for (; i < n; i++) {
    last_backpointer = climb(i, last_backpointer);
    set_first(i, last_backpointer);
  }

  for (int32 iter = 0; iter < n; iter++) {
    bool changed = false;
    if (iter % 2 == 0) {  // backward: upper bounds
      last_backpointer = n - 1;
      for (int32 i = n - 1; i >= 0; i--) {
        int32 lower = bounds[i].first,
              upper = std::min(last_backpointer, bounds[i].second);
        if (upper == lower) {
          last_backpointer = lower;
          continue;
        }
        BaseFloat best_cost = cur_cost[i];
        int32 best_j = backpointer[i], initial_best_j = best_j;
        if (best_j == upper) {
          last_backpointer = best_j;
          continue;
        }
        // lower and lower + 1 are known to have been evaluated.
        for (int32 j = upper; j > lower + 1; j--) {
          BaseFloat c = cost(j, i);
          if (c < best_cost) {
            best_cost = c;
            best_j = j;
          } else if (best_j > j) {
            break;
          }
        }
        bounds[i].second = best_j;
        if (best_j != initial_best_j) {
          cur_cost[i] = best_cost;
          backpointer[i] = best_j;
          changed = true;
        }
        last_backpointer = best_j;
      }
    } else {  // forward: lower bounds
      last_backpointer = 0;
      for (int32 i = 0; i < n; i++) {
        int32 lower = std::max(last_backpointer, bounds[i].first),
              upper = bounds[i].second;
        if (upper == lower) {
          last_backpointer = lower;
          continue;
        }
        BaseFloat best_cost = cur_cost[i];
        int32 best_j = backpointer[i], initial_best_j = best_j;
        if (best_j == lower) {
          last_backpointer = best_j;
          continue;
        }
        // upper is known to have been evaluated.
        for (int32 j = lower; j < upper - 1; j++) {
          BaseFloat c = cost(j, i);
          if (c < best_cost) {
            best_cost = c;
            best_j = j;
          } else if (best_j < j) {
            break;
          }
        }
        bounds[i].first = best_j;
        if (best_j != initial_best_j) {
          cur_cost[i] = best_cost;
          backpointer[i] = best_j;
          changed = true;
        }
        last_backpointer = best_j;
      }
    }
    if (!changed) break;
  }
  i = 0;
#ifdef __SSE2__
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(cur_cost + i, _mm_add_ps(_mm_loadu_ps(cur_cost + i),
                                           _mm_loadu_ps(local + i)));
#endif
  for (; i < n; i++) cur_cost[i] += local[i];
}

void OnlinePitchFeatureImpl::NormalizeForwardCost(double *remainder) {
  forward_cost_.Swap(&next_forward_cost_);
  BaseFloat *c = forward_cost_.Data();
  const int32 n = num_states_;
  BaseFloat min_cost = std::numeric_limits<BaseFloat>::infinity();
  int32 i = 0;
#ifdef __SSE2__
  __m128 m = _mm_set1_ps(min_cost);
  for (; i + 4 <= n; i += 4) m = _mm_min_ps(m, _mm_loadu_ps(c + i));
  alignas(16) BaseFloat lanes[4];
  _mm_store_ps(lanes, m);
  for (int32 l = 0; l < 4; l++) min_cost = std::min(min_cost, lanes[l]);
#endif
  for (; i < n; i++)
    if (c[i] < min_cost) min_cost = c[i];
  *remainder += min_cost;
  const BaseFloat shift = -min_cost;
  i = 0;
#ifdef __SSE2__
  const __m128 s = _mm_set1_ps(shift);
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(c + i, _mm_add_ps(_mm_loadu_ps(c + i), s));
#endif
  for (; i < n; i++) c[i] += shift;
}

BaseFloat OnlinePitchFeatureImpl::PovNccf(int32 frame, int32 state) const {
  const LagInterpolation &interp = *nccf_interp_;
  const int32 len = interp.length[state];
  const BaseFloat *w = interp.weights.data() + interp.offset[state];
  const BaseFloat *x =
      &pov_nccf_[static_cast<size_t>(frame) * num_measured_lags_ +
                 interp.first[state]];
  // The order of InterpolateNccf, so the value is the same.
  BaseFloat sum = 0.0;
  for (int32 k = 0; k < len; k++) sum += w[k] * x[k];
  return sum;
}

void OnlinePitchFeatureImpl::SetBestState(int32 best_state) {
  const int32 n = num_states_;
  int32 state = best_state;
  for (int32 t = num_frames_ - 1; t >= -1; t--) {
    if (state == best_state_[t + 1]) return;  // the rest is unchanged
    best_state_[t + 1] = state;
    if (t < 0) return;
    KALDI_ASSERT(state >= 0 && state < n);
    size_t index = static_cast<size_t>(t) * n + state;
    lag_nccf_[t].first = state;
    lag_nccf_[t].second = PovNccf(t, state);
    state = backpointers_[index];
  }
}

int32 OnlinePitchFeatureImpl::ComputeLatency(int32 max_latency) const {
  if (max_latency <= 0) return 0;
  // Follow the lowest and highest states back until their paths meet; the
  // start state (frame -1) is common to all paths.
  const int32 n = num_states_;
  int32 latency = 0, min_state = 0, max_state = n - 1;
  for (int32 t = num_frames_ - 1; t >= -1 && latency < max_latency;) {
    if (t >= 0) {
      min_state = backpointers_[static_cast<size_t>(t) * n + min_state];
      max_state = backpointers_[static_cast<size_t>(t) * n + max_state];
    } else {
      min_state = max_state = 0;
    }
    if (min_state == max_state) return latency;
    t--;
    if (t >= -1) latency++;
  }
  return latency;
}

void OnlinePitchFeatureImpl::TraceBack() {
  const BaseFloat *c = forward_cost_.Data();
  int32 best_state = 0;
  BaseFloat best = std::numeric_limits<BaseFloat>::infinity();
  for (int32 i = 0; i < num_states_; i++) {
    if (c[i] < best) {
      best = c[i];
      best_state = i;
    }
  }
  lag_nccf_.resize(num_frames_);
  SetBestState(best_state);
  frames_latency_ = ComputeLatency(opts_.max_frames_latency);
}

void OnlinePitchFeatureImpl::RecomputeBacktraces() {
  KALDI_ASSERT(!opts_.nccf_ballast_online);
  const int32 num_frames = num_frames_, n = num_states_;
  if (num_frames > opts_.recompute_frame || num_nccf_info_ != num_frames)
    KALDI_ERR << "Pitch extraction: cannot redo the search over " << num_frames
              << " frames (recompute_frame " << opts_.recompute_frame
              << ", kept " << num_nccf_info_ << "); was input given after "
              << "InputFinished()?";
  if (num_frames == 0) return;
  double num_samp = downsampled_samples_processed_, sum = signal_sum_,
         sumsq = signal_sumsq_, mean = sum / num_samp;
  BaseFloat mean_square = sumsq / num_samp - mean * mean;

  bool must_recompute = false;
  const BaseFloat threshold = 0.01;
  for (int32 t = 0; t < num_frames; t++)
    if (!ApproxEqual(nccf_info_mean_square_[t], mean_square, threshold))
      must_recompute = true;

  if (must_recompute) {
    const int32 length = basic_frame_length_;
    BaseFloat new_ballast = static_cast<BaseFloat>(
        std::pow(mean_square * length, 2) * opts_.nccf_ballast);
    double remainder = 0.0;
    next_forward_cost_.SetZero();
    forward_cost_.SetZero();
    for (int32 t = 0; t < num_frames; t++) {
      BaseFloat old_mean_square = nccf_info_mean_square_[t],
                avg_norm_prod = nccf_info_avg_norm_prod_[t];
      BaseFloat old_ballast = static_cast<BaseFloat>(
          std::pow(old_mean_square * length, 2) * opts_.nccf_ballast);
      // How the NCCF of this frame would scale, on average, with the new
      // ballast: exact when the energy product equals its average.
      BaseFloat ratio =
          (old_ballast + avg_norm_prod) / (new_ballast + avg_norm_prod);
      BaseFloat scale =
          static_cast<BaseFloat>(std::sqrt(static_cast<double>(ratio)));
      BaseFloat *row = &nccf_info_pitch_[static_cast<size_t>(t) * n];
      for (int32 i = 0; i < n; i++) row[i] *= scale;
      ComputeBacktraces(row, forward_cost_.Data(), next_forward_cost_.Data(),
                        &backpointers_[static_cast<size_t>(t) * n]);
      best_state_[t + 1] = -1;
      NormalizeForwardCost(&remainder);
    }
    forward_cost_remainder_ = remainder;
    TraceBack();
  }
  num_nccf_info_ = 0;
  nccf_info_pitch_.clear();
  nccf_info_avg_norm_prod_.clear();
  nccf_info_mean_square_.clear();
}

void OnlinePitchFeatureImpl::UpdateRemainder(const VectorBase<BaseFloat> &part,
                                             int64 part_start) {
  const int64 end = part_start + part.Dim();
  int64 keep_from = std::max<int64>(FrameStartSample(num_frames_), 0);
  keep_from = std::min(keep_from, end);
  Vector<BaseFloat> new_remainder(static_cast<MatrixIndexT>(end - keep_from),
                                  kUndefined);
  BaseFloat *dst = new_remainder.Data();
  for (int64 s = keep_from; s < end; s++) {
    if (s >= part_start) {
      dst[s - keep_from] = part(static_cast<MatrixIndexT>(s - part_start));
    } else {
      KALDI_ASSERT(s >= remainder_start_ &&
                   s < remainder_start_ + remainder_.Dim());
      dst[s - keep_from] =
          remainder_(static_cast<MatrixIndexT>(s - remainder_start_));
    }
  }
  remainder_.Swap(&new_remainder);
  remainder_start_ = keep_from;
}

void OnlinePitchFeatureImpl::AcceptWaveform(const VectorBase<BaseFloat> &wave) {
  // Once the input is finished, the resampler flushes its last samples.
  const bool flush = input_finished_;
  signal_resampler_->Resample(wave, flush, &downsampled_);
  const VectorBase<BaseFloat> &part = downsampled_;
  const int32 part_dim = part.Dim();
  const int64 part_start = downsampled_samples_processed_;

  BaseFloat part_sumsq = BlasDot(part.Data(), part.Data(), part_dim),
            part_sum = BlasSum(part.Data(), part_dim);
  // Energy statistics for the ballast: by default over all the signal so
  // far, this piece included; online, up to the end of each frame.
  double cur_sumsq = signal_sumsq_, cur_sum = signal_sum_;
  int64 cur_num_samp = part_start, prev_frame_end_sample = 0;
  if (!opts_.nccf_ballast_online) {
    cur_sumsq += part_sumsq;
    cur_sum += part_sum;
    cur_num_samp += part_dim;
  }
  signal_sumsq_ += part_sumsq;
  signal_sum_ += part_sum;
  downsampled_samples_processed_ = part_start + part_dim;

  const int32 end_frame = NumFramesAvailable(part_start + part_dim),
              start_frame = num_frames_;
  if (end_frame <= start_frame) {
    UpdateRemainder(part, part_start);
    return;
  }

  const int32 n = num_states_, num_lags = num_measured_lags_;
  const int32 block = kFramesPerBlock;
  if (nccf_pitch_t_.empty()) {
    // Unused columns stay zero (they are read, not stored).
    nccf_pitch_t_.assign(static_cast<size_t>(num_lags) * block, 0.0);
    nccf_pitch_resampled_.resize(static_cast<size_t>(block) * n);
  }
  size_t needed = static_cast<size_t>(end_frame) * n,
         pov_needed = static_cast<size_t>(end_frame) * num_lags;
  if (backpointers_.capacity() < needed)
    backpointers_.reserve(std::max(needed, 2 * backpointers_.capacity()));
  if (pov_nccf_.capacity() < pov_needed)
    pov_nccf_.reserve(std::max(pov_needed, 2 * pov_nccf_.capacity()));
  if (num_nccf_info_ < opts_.recompute_frame) {
    size_t info_needed =
        static_cast<size_t>(std::min(end_frame, opts_.recompute_frame)) * n;
    if (nccf_info_pitch_.capacity() < info_needed)
      nccf_info_pitch_.reserve(
          std::max(info_needed, 2 * nccf_info_pitch_.capacity()));
  }

  for (int32 block_start = start_frame; block_start < end_frame;
       block_start += block) {
    const int32 block_end = std::min(end_frame, block_start + block),
                rows = block_end - block_start;
    pov_nccf_.resize(static_cast<size_t>(block_end) * num_lags);
    for (int32 frame = block_start; frame < block_end; frame++) {
      int64 start_sample = FrameStartSample(frame);
      ExtractFrame(part, part_start, start_sample);
      if (opts_.nccf_ballast_online) {
        // end_sample: one past the frame's last sample, within `part`. A
        // frame released late (the first frames with snip_edges false)
        // adds no samples.
        int64 end_sample = start_sample + full_frame_length_ - part_start;
        end_sample = std::max(end_sample, prev_frame_end_sample);
        if (end_sample > part_dim) {
          KALDI_ASSERT(input_finished_);
          end_sample = part_dim;
        }
        const BaseFloat *new_part = part.Data() + prev_frame_end_sample;
        int32 new_dim = static_cast<int32>(end_sample - prev_frame_end_sample);
        cur_num_samp += new_dim;
        cur_sumsq += BlasDot(new_part, new_part, new_dim);
        cur_sum += BlasSum(new_part, new_dim);
        prev_frame_end_sample = end_sample;
      }
      double mean_square =
          cur_sumsq / cur_num_samp - std::pow(cur_sum / cur_num_samp, 2.0);
      BaseFloat avg_norm_prod;
      ComputeNccf(mean_square, frame, frame - block_start, &avg_norm_prod);
      if (frame < opts_.recompute_frame && num_nccf_info_ == frame) {
        nccf_info_avg_norm_prod_.push_back(avg_norm_prod);
        nccf_info_mean_square_.push_back(static_cast<BaseFloat>(mean_square));
        nccf_info_pitch_.resize(static_cast<size_t>(frame + 1) * n);
        num_nccf_info_++;
      }
    }
    InterpolateNccf(*nccf_interp_, nccf_pitch_t_.data(), block, rows,
                    nccf_pitch_resampled_.data(), n);

    for (int32 frame = block_start; frame < block_end; frame++) {
      const BaseFloat *pitch_row =
          &nccf_pitch_resampled_[static_cast<size_t>(frame - block_start) * n];
      size_t offset = static_cast<size_t>(frame) * n;
      backpointers_.resize(offset + n);
      ComputeBacktraces(pitch_row, forward_cost_.Data(),
                        next_forward_cost_.Data(), &backpointers_[offset]);
      NormalizeForwardCost(&forward_cost_remainder_);
      best_state_.push_back(-1);
      num_frames_++;
      if (frame < opts_.recompute_frame && frame < num_nccf_info_)
        std::copy(pitch_row, pitch_row + n, &nccf_info_pitch_[offset]);
      if (frame == opts_.recompute_frame - 1 && !opts_.nccf_ballast_online)
        RecomputeBacktraces();
    }
  }
  UpdateRemainder(part, part_start);
  TraceBack();
}

void OnlinePitchFeatureImpl::InputFinished() {
  input_finished_ = true;
  // With the input finished, the resampler flushes and the last frames
  // become available.
  AcceptWaveform(Vector<BaseFloat>());
  if (num_frames_ < opts_.recompute_frame && !opts_.nccf_ballast_online)
    RecomputeBacktraces();
  frames_latency_ = 0;
}

OnlinePitchFeature::OnlinePitchFeature(const PitchExtractionOptions &opts)
    : impl_(new OnlinePitchFeatureImpl(opts)) {}

OnlinePitchFeature::~OnlinePitchFeature() {}

int32 OnlinePitchFeature::NumFramesReady() const {
  return impl_->NumFramesReady();
}

BaseFloat OnlinePitchFeature::FrameShiftInSeconds() const {
  return impl_->FrameShiftInSeconds();
}

bool OnlinePitchFeature::IsLastFrame(int32 frame) const {
  return impl_->IsLastFrame(frame);
}

void OnlinePitchFeature::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  impl_->GetFrame(frame, feat);
}

void OnlinePitchFeature::AcceptWaveform(BaseFloat sampling_rate,
                                        const VectorBase<BaseFloat> &waveform) {
  impl_->AcceptWaveform(waveform);
}

void OnlinePitchFeature::InputFinished() { impl_->InputFinished(); }

// OnlineProcessPitch. Frames are read from the source on demand and may
// change while the source is not finished, so the window sums are
// refreshed whenever the source has grown.

OnlineProcessPitch::OnlineProcessPitch(const ProcessPitchOptions &opts,
                                       OnlineFeatureInterface *src)
    : opts_(opts),
      src_(src),
      dim_((opts.add_pov_feature ? 1 : 0) +
           (opts.add_normalized_log_pitch ? 1 : 0) +
           (opts.add_delta_pitch ? 1 : 0) + (opts.add_raw_log_pitch ? 1 : 0)),
      raw_(2),
      delta_output_(2) {
  if (src == nullptr) KALDI_ERR << "OnlineProcessPitch: no source";
  if (dim_ == 0)
    KALDI_ERR << "OnlineProcessPitch: at least one of the pitch features "
              << "should be chosen (add_pov_feature, "
              << "add_normalized_log_pitch, add_delta_pitch, "
              << "add_raw_log_pitch)";
  if (src->Dim() != 2)
    KALDI_ERR << "OnlineProcessPitch: the source must be a pitch feature "
              << "of dimension 2 (NCCF, pitch), got dimension " << src->Dim();
  if (opts.normalization_left_context < 0 ||
      opts.normalization_right_context < 0 || opts.delay < 0 ||
      opts.delta_window < 0)
    KALDI_ERR << "OnlineProcessPitch: contexts, delta window and delay must "
              << "not be negative, got " << opts.normalization_left_context
              << ", " << opts.normalization_right_context << ", "
              << opts.delta_window << ", " << opts.delay;
  if (opts.add_delta_pitch) {
    DeltaFeaturesOptions delta_opts(1, opts.delta_window);
    delta_features_.reset(new DeltaFeatures(delta_opts));
    delta_input_.Resize(2 * opts.delta_window + 1, 1);
  }
}

bool OnlineProcessPitch::IsLastFrame(int32 frame) const {
  if (frame <= -1) return src_->IsLastFrame(-1);
  if (frame < opts_.delay)
    return src_->IsLastFrame(-1) ? false : src_->IsLastFrame(0);
  return src_->IsLastFrame(frame - opts_.delay);
}

int32 OnlineProcessPitch::NumFramesReady() const {
  int32 src_frames_ready = src_->NumFramesReady();
  if (src_frames_ready == 0) return 0;
  if (src_->IsLastFrame(src_frames_ready - 1))
    return src_frames_ready + opts_.delay;
  return std::max(
      0, src_frames_ready - opts_.normalization_right_context + opts_.delay);
}

void OnlineProcessPitch::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  int32 num_ready = NumFramesReady();
  if (frame < 0 || frame >= num_ready)
    KALDI_ERR << "OnlineProcessPitch::GetFrame: frame " << frame
              << " out of range [0, " << num_ready << ")";
  if (feat->Dim() != dim_)
    KALDI_ERR << "OnlineProcessPitch::GetFrame: output has dimension "
              << feat->Dim() << ", expected " << dim_;
  int32 frame_delayed = frame < opts_.delay ? 0 : frame - opts_.delay;
  int32 index = 0;
  if (opts_.add_pov_feature) (*feat)(index++) = GetPovFeature(frame_delayed);
  if (opts_.add_normalized_log_pitch)
    (*feat)(index++) = GetNormalizedLogPitchFeature(frame_delayed);
  if (opts_.add_delta_pitch)
    (*feat)(index++) = GetDeltaPitchFeature(frame_delayed);
  if (opts_.add_raw_log_pitch)
    (*feat)(index++) = GetRawLogPitchFeature(frame_delayed);
}

void OnlineProcessPitch::GetRawFrame(int32 frame) {
  src_->GetFrame(frame, &raw_);
}

BaseFloat OnlineProcessPitch::GetPovFeature(int32 frame) {
  GetRawFrame(frame);
  return opts_.pov_scale * NccfToPovFeature(raw_(0)) + opts_.pov_offset;
}

BaseFloat OnlineProcessPitch::GetRawLogPitchFeature(int32 frame) {
  GetRawFrame(frame);
  BaseFloat pitch = raw_(1);
  if (!(pitch > 0))
    KALDI_ERR << "OnlineProcessPitch: pitch of frame " << frame
              << " must be positive, got " << pitch;
  return Log(pitch);
}

BaseFloat OnlineProcessPitch::GetDeltaPitchFeature(int32 frame) {
  // The delta of the log pitch over the frames available around `frame`,
  // with the ends repeated as for whole-utterance deltas.
  int32 context = opts_.delta_window;
  int32 start_frame = std::max(0, frame - context),
        end_frame = std::min(frame + context + 1, src_->NumFramesReady()),
        frames_in_window = end_frame - start_frame;
  SubMatrix<BaseFloat> feats(delta_input_, 0, frames_in_window, 0, 1);
  for (int32 f = start_frame; f < end_frame; f++)
    feats(f - start_frame, 0) = GetRawLogPitchFeature(f);
  delta_features_->Process(feats, frame - start_frame, &delta_output_);
  while (delta_feature_noise_.size() <= static_cast<size_t>(frame))
    delta_feature_noise_.push_back(RandGauss() *
                                   opts_.delta_pitch_noise_stddev);
  return (delta_output_(1) + delta_feature_noise_[frame]) *
         opts_.delta_pitch_scale;
}

BaseFloat OnlineProcessPitch::GetNormalizedLogPitchFeature(int32 frame) {
  UpdateNormalizationStats(frame);
  const NormalizationStats &stats = normalization_stats_[frame];
  BaseFloat log_pitch = GetRawLogPitchFeature(frame),
            avg_log_pitch = stats.sum_log_pitch_pov / stats.sum_pov,
            normalized_log_pitch = log_pitch - avg_log_pitch;
  return normalized_log_pitch * opts_.pitch_scale;
}

void OnlineProcessPitch::GetNormalizationWindow(int32 t, int32 src_frames_ready,
                                                int32 *window_begin,
                                                int32 *window_end) const {
  *window_begin = std::max(0, t - opts_.normalization_left_context);
  *window_end =
      std::min(t + opts_.normalization_right_context + 1, src_frames_ready);
}

void OnlineProcessPitch::UpdateNormalizationStats(int32 frame) {
  KALDI_ASSERT(frame >= 0);
  if (normalization_stats_.size() <= static_cast<size_t>(frame))
    normalization_stats_.resize(frame + 1);
  int32 cur_num_frames = src_->NumFramesReady();
  bool input_finished = src_->IsLastFrame(cur_num_frames - 1);

  NormalizationStats &this_stats = normalization_stats_[frame];
  if (this_stats.cur_num_frames == cur_num_frames &&
      this_stats.input_finished == input_finished)
    return;  // up to date
  int32 window_begin, window_end;
  GetNormalizationWindow(frame, cur_num_frames, &window_begin, &window_end);

  if (frame > 0) {
    const NormalizationStats &prev_stats = normalization_stats_[frame - 1];
    if (prev_stats.cur_num_frames == cur_num_frames &&
        prev_stats.input_finished == input_finished) {
      // Same source state: slide the previous frame's window by one.
      this_stats = prev_stats;
      int32 prev_begin, prev_end;
      GetNormalizationWindow(frame - 1, cur_num_frames, &prev_begin, &prev_end);
      if (window_begin != prev_begin) {
        KALDI_ASSERT(window_begin == prev_begin + 1);
        GetRawFrame(prev_begin);
        BaseFloat pov = NccfToPov(raw_(0)), log_pitch = Log(raw_(1));
        this_stats.sum_pov -= pov;
        this_stats.sum_log_pitch_pov -= pov * log_pitch;
      }
      if (window_end != prev_end) {
        KALDI_ASSERT(window_end == prev_end + 1);
        GetRawFrame(prev_end);
        BaseFloat pov = NccfToPov(raw_(0)), log_pitch = Log(raw_(1));
        this_stats.sum_pov += pov;
        this_stats.sum_log_pitch_pov += pov * log_pitch;
      }
      return;
    }
  }
  this_stats.cur_num_frames = cur_num_frames;
  this_stats.input_finished = input_finished;
  this_stats.sum_pov = 0.0;
  this_stats.sum_log_pitch_pov = 0.0;
  for (int32 f = window_begin; f < window_end; f++) {
    GetRawFrame(f);
    BaseFloat pov = NccfToPov(raw_(0)), log_pitch = Log(raw_(1));
    this_stats.sum_pov += pov;
    this_stats.sum_log_pitch_pov += pov * log_pitch;
  }
}

namespace {

// Samples per chunk when feeding frames_per_chunk frames at a time.
int32 SamplesPerChunk(const PitchExtractionOptions &opts) {
  return static_cast<int32>(opts.frames_per_chunk * opts.samp_freq *
                            opts.frame_shift_ms / 1000.0f);
}

// The first-pass output: each frame as soon as it is ready.
void ComputeKaldiPitchFirstPass(const PitchExtractionOptions &opts,
                                const VectorBase<BaseFloat> &wave,
                                Matrix<BaseFloat> *output) {
  if (opts.frames_per_chunk <= 0)
    KALDI_ERR << "simulate_first_pass_online needs frames_per_chunk > 0, "
              << "got " << opts.frames_per_chunk;
  OnlinePitchFeature pitch_extractor(opts);
  int32 samp_per_chunk = SamplesPerChunk(opts);
  if (samp_per_chunk <= 0)
    KALDI_ERR << "frames_per_chunk " << opts.frames_per_chunk
              << " gives chunks of no samples";
  int32 cur_rows = 100;
  Matrix<BaseFloat> feats(cur_rows, 2);
  int32 cur_offset = 0, cur_frame = 0;
  while (cur_offset < wave.Dim()) {
    int32 num_samp = std::min(samp_per_chunk, wave.Dim() - cur_offset);
    SubVector<BaseFloat> wave_chunk(wave, cur_offset, num_samp);
    pitch_extractor.AcceptWaveform(opts.samp_freq, wave_chunk);
    cur_offset += num_samp;
    if (cur_offset == wave.Dim()) pitch_extractor.InputFinished();
    for (; cur_frame < pitch_extractor.NumFramesReady(); cur_frame++) {
      if (cur_frame >= cur_rows) {
        cur_rows *= 2;
        feats.Resize(cur_rows, 2, kCopyData);
      }
      SubVector<BaseFloat> row(feats, cur_frame);
      pitch_extractor.GetFrame(cur_frame, &row);
    }
  }
  if (cur_frame == 0) {
    KALDI_WARN << "No features output since wave file too short";
    output->Resize(0, 0);
  } else {
    *output = feats.RowRange(0, cur_frame);
  }
}

}  // namespace

void ComputeKaldiPitch(const PitchExtractionOptions &opts,
                       const VectorBase<BaseFloat> &wave,
                       Matrix<BaseFloat> *output) {
  if (opts.simulate_first_pass_online) {
    ComputeKaldiPitchFirstPass(opts, wave, output);
    return;
  }
  OnlinePitchFeature pitch_extractor(opts);
  if (opts.frames_per_chunk == 0) {
    pitch_extractor.AcceptWaveform(opts.samp_freq, wave);
  } else {
    if (opts.frames_per_chunk < 0)
      KALDI_ERR << "frames_per_chunk must not be negative, got "
                << opts.frames_per_chunk;
    int32 samp_per_chunk = SamplesPerChunk(opts);
    if (samp_per_chunk <= 0)
      KALDI_ERR << "frames_per_chunk " << opts.frames_per_chunk
                << " gives chunks of no samples";
    int32 cur_offset = 0;
    while (cur_offset < wave.Dim()) {
      int32 num_samp = std::min(samp_per_chunk, wave.Dim() - cur_offset);
      SubVector<BaseFloat> wave_chunk(wave, cur_offset, num_samp);
      pitch_extractor.AcceptWaveform(opts.samp_freq, wave_chunk);
      cur_offset += num_samp;
    }
  }
  pitch_extractor.InputFinished();
  int32 num_frames = pitch_extractor.NumFramesReady();
  if (num_frames == 0) {
    KALDI_WARN << "No frames output in pitch extraction";
    output->Resize(0, 0);
    return;
  }
  output->Resize(num_frames, 2);
  for (int32 frame = 0; frame < num_frames; frame++) {
    SubVector<BaseFloat> row(*output, frame);
    pitch_extractor.GetFrame(frame, &row);
  }
}

void ProcessPitch(const ProcessPitchOptions &opts,
                  const MatrixBase<BaseFloat> &input,
                  Matrix<BaseFloat> *output) {
  MatrixSource pitch_feat(input);
  OnlineProcessPitch online_process_pitch(opts, &pitch_feat);
  int32 num_frames = online_process_pitch.NumFramesReady();
  // Too short for any frame: an empty matrix, as the toolkit's readers expect.
  output->Resize(num_frames, num_frames == 0 ? 0 : online_process_pitch.Dim());
  for (int32 t = 0; t < num_frames; t++) {
    SubVector<BaseFloat> row(*output, t);
    online_process_pitch.GetFrame(t, &row);
  }
}

void ComputeAndProcessKaldiPitch(const PitchExtractionOptions &pitch_opts,
                                 const ProcessPitchOptions &process_opts,
                                 const VectorBase<BaseFloat> &wave,
                                 Matrix<BaseFloat> *output) {
  OnlinePitchFeature pitch_extractor(pitch_opts);
  if (pitch_opts.simulate_first_pass_online && pitch_opts.frames_per_chunk <= 0)
    KALDI_ERR << "simulate_first_pass_online needs frames_per_chunk > 0, "
              << "got " << pitch_opts.frames_per_chunk;
  OnlineProcessPitch post_process(process_opts, &pitch_extractor);

  int32 cur_rows = 100;
  Matrix<BaseFloat> feats(cur_rows, post_process.Dim());
  int32 cur_offset = 0, cur_frame = 0,
        samp_per_chunk = SamplesPerChunk(pitch_opts);
  // Frames are read as soon as they are ready, as online decoding would.
  while (cur_offset < wave.Dim()) {
    int32 num_samp = samp_per_chunk > 0
                         ? std::min(samp_per_chunk, wave.Dim() - cur_offset)
                         : wave.Dim();
    SubVector<BaseFloat> wave_chunk(wave, cur_offset, num_samp);
    pitch_extractor.AcceptWaveform(pitch_opts.samp_freq, wave_chunk);
    cur_offset += num_samp;
    if (cur_offset == wave.Dim()) pitch_extractor.InputFinished();
    for (; cur_frame < post_process.NumFramesReady(); cur_frame++) {
      if (cur_frame >= cur_rows) {
        cur_rows *= 2;
        feats.Resize(cur_rows, post_process.Dim(), kCopyData);
      }
      SubVector<BaseFloat> row(feats, cur_frame);
      post_process.GetFrame(cur_frame, &row);
    }
  }
  if (pitch_opts.simulate_first_pass_online) {
    if (cur_frame == 0) {
      KALDI_WARN << "No features output since wave file too short";
      output->Resize(0, 0);
    } else {
      *output = feats.RowRange(0, cur_frame);
    }
  } else {
    // The final features, as a second pass would see them.
    int32 num_frames = post_process.NumFramesReady();
    output->Resize(num_frames, num_frames == 0 ? 0 : post_process.Dim());
    for (int32 frame = 0; frame < num_frames; frame++) {
      SubVector<BaseFloat> row(*output, frame);
      post_process.GetFrame(frame, &row);
    }
  }
}

}  // namespace kaldi
