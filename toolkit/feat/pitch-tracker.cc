/*
 * Turns a waveform that arrives in pieces into a pitch and an NCCF value per frame. AcceptWaveform
 * resamples a piece, measures the NCCF of each new frame at integer lags, interpolates it onto a
 * log-spaced lag grid and extends a Viterbi search over that grid; TraceBack then rewrites the
 * answers that the new frames changed. InputFinished flushes the tail and releases the frames held
 * back. Samples that later frames need wait in remainder_. Large buffers are handed from one
 * extractor to the next on the same thread, while interpolation weights sit in a one-entry cache
 * shared by all threads under a mutex.
 */
#include "feat/pitch-tracker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "matrix/cblas-wrappers.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {

namespace {

// Sum of n floats, through BLAS as the matrix library sums a vector.
inline BaseFloat BlasSum(const BaseFloat *x, int32 n) {
  if (n == 0) return 0.0;
  BaseFloat one = 1.0;
  // The increment of 0 on the second vector makes BLAS read the single 1.0 for every element, so
  // the dot product is a plain sum.
  return cblas_Xdot(n, x, 1, &one, 0);
}

inline BaseFloat BlasDot(const BaseFloat *x, const BaseFloat *y, int32 n) {
  if (n == 0) return 0.0;
  return cblas_Xdot(n, x, 1, y, 1);
}

}  // namespace

void CheckPitchOptions(const PitchExtractionOptions &opts) {
  // The tests are written as "not greater" so that a NaN option is refused too. Order matters as
  // well: later checks and the constructor divide by values that the earlier ones have shown to be
  // positive.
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
  // Positive times can still come to no whole sample: 0.1 ms at 4000 Hz is 0.4 of one. A zero
  // shift would then be a divisor in NumFramesAvailable.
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

// Returns the weights that carry the measured lags onto `points`, reusing the last set when the
// arguments are identical. The lock is not held while the weights are built, so two threads may
// build the same set and the later store wins. A caller's shared_ptr stays valid after the cache
// entry is replaced.
std::shared_ptr<const LagInterpolation> GetLagInterpolation(
    int32 num_in, BaseFloat samp_rate, BaseFloat cutoff,
    const Vector<BaseFloat> &points, int32 num_zeros) {
  // Holds every argument the weights depend on. The floats are compared exactly, so a tiny
  // difference in an option means a rebuild rather than slightly wrong weights.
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
  // cached_key describes cached; the two are read and written together under the mutex.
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
    // Trims the zero weights at both ends and keeps zeros in between. A column 0, 0, 0.3, 0, 0.7,
    // 0 gives lo = 2 and hi = 4, so first is 2 and length 3. An all-zero column ends with lo =
    // num_in and hi = num_in - 1, giving length 0.
    int32 lo = 0, hi = num_in - 1;
    while (lo < num_in && weights(lo, i) == 0.0) lo++;
    while (hi >= lo && weights(hi, i) == 0.0) hi--;
    // For an all-zero column lo is one past the last input; 0 is stored instead so that the input
    // pointer formed from it stays in range.
    ans->first[i] = lo < num_in ? lo : 0;
    ans->length[i] = std::max(hi - lo + 1, 0);
    // Taken before this output's weights are appended, so it is the index of the first of them.
    ans->offset[i] = static_cast<int32>(ans->weights.size());
    for (int32 j = lo; j <= hi; j++) ans->weights.push_back(weights(j, i));
  }
  // The points are counted because the key is kept along with the weights. This has to come before
  // the move below empties them.
  size_t bytes = sizeof(int32) * 3 * num_out +
                 sizeof(BaseFloat) * (ans->weights.size() + key.points.size());
  if (bytes > kMaxCachedLagInterpolationBytes) return ans;  // not kept
  std::lock_guard<std::mutex> lock(mutex);
  cached_key = std::move(key);
  cached = ans;
  return ans;
}

// Gives a reference to this thread's one slot, so the constructor can empty it and the destructor
// can fill it. Being thread-local, it needs no lock.
std::unique_ptr<OnlinePitchFeatureImpl::Storage>
    &OnlinePitchFeatureImpl::SpareStorage() {
  thread_local std::unique_ptr<Storage> spare;
  return spare;
}

// Exchanges the buffers without copying elements. The constructor uses it to take over a spare set
// and the destructor to give its own away.
void OnlinePitchFeatureImpl::SwapStorage(Storage *storage) {
  backpointers_.swap(storage->backpointers);
  pov_nccf_.swap(storage->pov_nccf);
  nccf_info_pitch_.swap(storage->nccf_info_pitch);
  nccf_pitch_resampled_.swap(storage->nccf_pitch_resampled);
  nccf_pitch_t_.swap(storage->nccf_pitch_t);
}

OnlinePitchFeatureImpl::~OnlinePitchFeatureImpl() {
  // Storage of more than kMaxSpareStorageBytes is released.
  size_t bytes =
      sizeof(int32) * backpointers_.capacity() +
      sizeof(BaseFloat) *
          (pov_nccf_.capacity() + nccf_info_pitch_.capacity() +
           nccf_pitch_resampled_.capacity() + nccf_pitch_t_.capacity());
  // Capacity is what was added up, not size, because capacity is the memory that would stay held
  // by an idle thread.
  if (bytes > kMaxSpareStorageBytes) return;
  std::unique_ptr<Storage> &spare = SpareStorage();
  if (spare) return;  // another extractor on this thread left its own
  // Clearing drops the contents and keeps the capacity. The next extractor relies on the empty
  // sizes: AcceptWaveform zero-fills nccf_pitch_t_ when it finds it empty, and backpointers_ grows
  // from frame 0.
  backpointers_.clear();
  pov_nccf_.clear();
  nccf_info_pitch_.clear();
  nccf_pitch_resampled_.clear();
  nccf_pitch_t_.clear();
  spare.reset(new Storage);
  SwapStorage(spare.get());
}

// Derives the lag ranges, the lag grid, the penalties and the interpolation from the options.
// best_state_ starts with one entry for the start state before frame 0, so frame t has entry t +
// 1; its value -1 matches no real state.
OnlinePitchFeatureImpl::OnlinePitchFeatureImpl(
    const PitchExtractionOptions &opts)
    : opts_(opts),
      isa_(BestPitchKernelIsa()),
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
  // The measured range is wider than the wanted one by half the upsampling filter on each side, so
  // that the outermost grid lags have inputs around them. With max_f0 = 400, resample_freq = 4000
  // and width 5, 0.0025 - 0.000625 s is 7.5 samples, so the first lag is 8. With min_f0 = 50, 82.5
  // samples gives a last lag of 82.
  double outer_min_lag = 1.0 / opts.max_f0 - (opts.upsample_filter_width /
                                              (2.0 * opts.resample_freq));
  double outer_max_lag = 1.0 / opts.min_f0 + (opts.upsample_filter_width /
                                              (2.0 * opts.resample_freq));
  nccf_first_lag_ =
      static_cast<int32>(std::ceil(opts.resample_freq * outer_min_lag));
  nccf_last_lag_ =
      static_cast<int32>(std::floor(opts.resample_freq * outer_max_lag));
  // ComputeNccf adds the first lag to the window pointer, so a negative one would read before the
  // window.
  if (nccf_first_lag_ < 0)
    KALDI_ERR << "Pitch extraction: max_f0 " << opts.max_f0
              << " is too high for upsample_filter_width "
              << opts.upsample_filter_width << " at resample_freq "
              << opts.resample_freq;
  num_measured_lags_ = nccf_last_lag_ + 1 - nccf_first_lag_;
  frame_shift_ = opts.NccfWindowShift();
  basic_frame_length_ = opts.NccfWindowSize();
  // At the last lag the shifted window starts nccf_last_lag_ samples in and still needs a whole
  // basic window: 100 + 82 = 182 samples in the example above.
  full_frame_length_ = basic_frame_length_ + nccf_last_lag_;

  // Log-spaced lags from 1 / max_f0 to 1 / min_f0, ratio 1 + delta_pitch.
  std::vector<BaseFloat> lags;
  BaseFloat min_lag = 1.0 / opts.max_f0, max_lag = 1.0 / opts.min_f0;
  for (BaseFloat lag = min_lag; lag <= max_lag;) {
    lags.push_back(lag);
    BaseFloat next = static_cast<BaseFloat>(lag * (1.0 + opts.delta_pitch));
    // A step below float precision would round back to the same lag and the loop would not end.
    // The negated test catches NaN as well.
    if (!(next > lag))
      KALDI_ERR << "Pitch extraction: delta_pitch " << opts.delta_pitch
                << " is too small to step the lag grid";
    lag = next;
  }
  num_states_ = static_cast<int32>(lags.size());
  lags_.Resize(num_states_);
  std::copy(lags.begin(), lags.end(), lags_.Data());

  // One grid step changes the log of the pitch by log(1 + delta_pitch), so a jump of d steps costs
  // d * d times this square, scaled by penalty_factor.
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
  // Sample 0 of the measured NCCF is lag nccf_first_lag_, so the grid is shifted to count time
  // from there. A first lag of 8 at 4000 Hz takes 0.002 s off each lag.
  lags_offset.Add(-nccf_first_lag_ / opts.resample_freq);
  nccf_interp_ = GetLagInterpolation(num_measured_lags_, opts.resample_freq,
                                     upsample_cutoff, lags_offset,
                                     opts.upsample_filter_width);
  // One entry per possible jump d from 1 - num_states_ to num_states_ - 1, with d = 0 in the
  // middle. For three states the entries are 4, 1, 0, 1, 4 times the factor.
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
    // The holder now has this object's empty vectors. Dropping it frees the slot, so that a
    // destructor on this thread can leave its storage there again.
    spare.reset();
  }
}

// Frames at the end whose best state may still change are held back; frames_latency_ is how many.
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
  // Before the input is finished no frame counts as the last, since more may follow.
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

// Counts the frames computable from num_samples resampled samples. With shift 40, basic window
// 100, last lag 82 and 4000 samples, centred frames number 98 before the end and 100 after it;
// with snip_edges and finished input there are 3900 / 40 + 1 = 98.
int32 OnlinePitchFeatureImpl::NumFramesAvailable(int64 num_samples) const {
  int32 frame_shift = frame_shift_, frame_length = basic_frame_length_;
  // Until the end, a frame needs its full window (the basic window and
  // every lag).
  if (!input_finished_) frame_length += nccf_last_lag_;
  // Too little signal for even one window gives no frames. It also keeps the division below from
  // working on a negative count.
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
  // Centres the full window on the middle of the frame's shift. With shift 40 and full length 182,
  // frame 0 starts at 20 - 91 = -71, and ExtractFrame puts zeros in place of the samples before 0.
  return static_cast<int64>((frame + 0.5) * frame_shift_) -
         full_frame_length_ / 2;
}

// Fills window_ with one frame's samples, the older ones from remainder_ and the newer ones from
// `part`, and zeros where the window sticks out of the signal. Positions are counted from the
// start of the resampled signal.
void OnlinePitchFeatureImpl::ExtractFrame(const VectorBase<BaseFloat> &part,
                                          int64 part_start,
                                          int64 sample_index) {
  const int32 length = full_frame_length_;
  const int64 part_end = part_start + part.Dim();
  BaseFloat *window = window_.Data();
  // A window may start before the signal only when frames are centred, and may run past its end
  // only once no more input can come.
  if (sample_index < 0) KALDI_ASSERT(!opts_.snip_edges);
  if (sample_index + length > part_end) KALDI_ASSERT(input_finished_);
  // [lo, hi) is the part of the window that lies within the signal, clamped so that lo <= hi even
  // if there is none. A start of -71, length 182 and part_end 500 give lo = 0 and hi = 111, so 71
  // zeros come first.
  int64 lo = std::min(std::max<int64>(sample_index, 0), sample_index + length),
        hi = std::max(std::min(sample_index + length, part_end), lo);
  int32 lo_off = static_cast<int32>(lo - sample_index),
        hi_off = static_cast<int32>(hi - sample_index);
  std::fill(window, window + lo_off, BaseFloat(0));
  std::fill(window + hi_off, window + length, BaseFloat(0));
  // Samples below split come from the remainder and the rest from this piece. The clamping lets
  // either share be empty.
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
    // Runs from the end backwards so that w[i - 1] is still the unfiltered sample when it is used.
    for (int32 i = hi_off - lo_off - 1; i > 0; i--) w[i] -= coeff * w[i - 1];
    // The first sample has no predecessor and is treated as if it had been preceded by itself.
    w[0] *= (1.0 - coeff);
  }
}

// Correlates the frame in window_ with its lagged copies, so ExtractFrame must have filled the
// window just before. The ballasted values go to column col of nccf_pitch_t_, for the block's
// interpolation, and the plain ones to the frame's row of pov_nccf_.
void OnlinePitchFeatureImpl::ComputeNccf(double mean_square, int32 frame,
                                         int32 col, BaseFloat *avg_norm_prod) {
  const int32 n = basic_frame_length_, num_lags = num_measured_lags_;
  BaseFloat *w = window_.Data();
  // Remove the mean of the basic window from the whole window.
  BaseFloat offset = -BlasSum(w, n) / n;
  AddToEach(isa_, offset, w, full_frame_length_);
  BaseFloat *inner = inner_prod_.Data(), *norm = norm_prod_.Data();
  BaseFloat e1 = BlasDot(w, w, n);
  // The energies of the shifted windows go to norm, then their products
  // with e1.
  LaggedDotAndEnergy(isa_, w, w + nccf_first_lag_, n, num_lags, inner, norm);
  // With the energy of the basic window multiplied in, inner / sqrt(norm) lies between -1 and 1
  // for finite input by the Cauchy-Schwarz inequality, apart from rounding.
  for (int32 k = 0; k < num_lags; k++) norm[k] = e1 * norm[k];
  // mean_square * n is the energy of a window at the signal's average level; squared, it is on the
  // same scale as norm. A window much quieter than that average has its NCCF pulled towards zero.
  BaseFloat ballast =
      static_cast<BaseFloat>(std::pow(mean_square * n, 2) * opts_.nccf_ballast);
  *avg_norm_prod = BlasSum(norm, num_lags) / num_lags;
  NccfFromProducts(isa_, inner, norm, ballast, num_lags, &nccf_pitch_t_[col],
                   kFramesPerBlock,
                   &pov_nccf_[static_cast<size_t>(frame) * num_lags]);
}

// One step of the Viterbi search: for each state i, finds the j that minimises prev_cost[j] plus
// the jump penalty, stores j in backpointer[i] and the cost in cur_cost[i]. Bounds on j keep it
// from trying all n * n pairs. prev_cost must stay unchanged throughout, so cur_cost has to be a
// different array.
void OnlinePitchFeatureImpl::ComputeBacktraces(const BaseFloat *nccf_pitch,
                                               const BaseFloat *prev_cost,
                                               BaseFloat *cur_cost,
                                               int32 *backpointer) {
  const int32 n = num_states_;
  const BaseFloat soft_min_f0 = opts_.soft_min_f0;
  const BaseFloat *__restrict lags = lags_.Data();
  BaseFloat *__restrict local = local_cost_.Data();
  // Local cost of state i: 1 - nccf(i) * (1 - soft_min_f0 * lag(i)).
  PitchLocalCost(isa_, nccf_pitch, lags, soft_min_f0, n, local);
  int32 i = 0;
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
    // The shifted loads reach best_j + 4, so this condition keeps them within the n states.
    while (best_j + 4 < n) {
      __m128 here = _mm_add_ps(_mm_loadu_ps(pen + best_j),
                               _mm_loadu_ps(prev_cost + best_j)),
             next = _mm_add_ps(_mm_loadu_ps(pen + best_j + 1),
                               _mm_loadu_ps(prev_cost + best_j + 1));
      int falls = _mm_movemask_ps(_mm_cmplt_ps(next, here));
      if (falls == 0xF) {
        best_j += 4;
      } else {
        // The lowest clear bit marks the first step that does not lower the cost. With falls =
        // 0011 in binary two steps fall and the third does not, so the answer is best_j + 2.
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
    // The choice is a lower bound for the true predecessor; nothing is known yet from above, hence
    // n - 1.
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
      // Bit k is set if going from j = b + k to b + k + 1 makes state i + r cheaper to reach.
      falls[r] = static_cast<uint32_t>(
          _mm_movemask_ps(_mm_cmplt_ps(next0, here0)) |
          (_mm_movemask_ps(_mm_cmplt_ps(next1, here1)) << 4));
    }
    int32 x = 0, r = 0;
    for (; r < 4; r++) {
      // x carries over from one state to the next, because each climb starts at the previous
      // choice. With falls[0] = 00000111, x becomes 3; with falls[1] = 00001111 the shift leaves a
      // single set bit and x becomes 4.
      x += __builtin_ctz(~(falls[r] >> x));
      if (x == 8) break;  // still falling at the end of the eight
      set_first(i + r, b + x);
    }
    i += r;
    last_backpointer = b + x;
    // State i was still falling at b + 8, so its climb resumes from there. The states after it are
    // tested afresh in the next round, from the new starting point.
    if (r < 4) {
      last_backpointer = climb(i, b + 8);
      set_first(i, last_backpointer);
      i++;
    }
  }
#endif
  // Finishes the states the groups of four left over, or all of them in a build without SSE2.
  for (; i < n; i++) {
    last_backpointer = climb(i, last_backpointer);
    set_first(i, last_backpointer);
  }

  for (int32 iter = 0; iter < n; iter++) {
    bool changed = false;
    if (iter % 2 == 0) {  // backward: upper bounds
      // A state's best predecessor is not above that of the next higher state, so going down from
      // n - 1 the choice just made serves as an upper bound for the next state.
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
        // The current choice sits at the upper bound, so no candidate above it remains to be
        // tried.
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
            // j is now below the best choice and no longer improves on it, so the scan gives up.
            // Until then it goes on even where the cost rises.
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
        // The mirror image of the backward pass: the choice of state i - 1 is a lower bound for
        // state i.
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
    // If a pass changed no choice, the search has settled and further passes are skipped.
    if (!changed) break;
  }
  // The local cost of a state is the same whichever predecessor is chosen, so it stays out of the
  // comparisons and is added once at the end.
  AddVectorTo(isa_, local, cur_cost, n);
}

// Makes the costs ComputeBacktraces has just written the current ones and subtracts their minimum,
// so float costs do not grow with the length of the signal. The amount taken off is added to
// *remainder in double.
void OnlinePitchFeatureImpl::NormalizeForwardCost(double *remainder) {
  forward_cost_.Swap(&next_forward_cost_);
  *remainder += ShiftMinimumToZero(isa_, forward_cost_.Data(), num_states_);
}

// The plain NCCF is interpolated on demand, for states on the best path, rather than for every
// state of every frame.
BaseFloat OnlinePitchFeatureImpl::PovNccf(int32 frame, int32 state) const {
  // The order of InterpolateNccf, so the value is the same.
  return InterpolateOne(
      *nccf_interp_, state,
      &pov_nccf_[static_cast<size_t>(frame) * num_measured_lags_]);
}

// Follows the backpointers from the newest frame to the start state and updates the answers on the
// way. lag_nccf_ must already have num_frames_ entries.
void OnlinePitchFeatureImpl::SetBestState(int32 best_state) {
  const int32 n = num_states_;
  int32 state = best_state;
  for (int32 t = num_frames_ - 1; t >= -1; t--) {
    // From an equal state the same backpointers lead to the same earlier path. This holds only
    // while backpointers stay fixed, which is why RecomputeBacktraces resets the entries to -1.
    if (state == best_state_[t + 1]) return;  // the rest is unchanged
    best_state_[t + 1] = state;
    if (t < 0) return;
    KALDI_ASSERT(state >= 0 && state < n);
    size_t index = static_cast<size_t>(t) * n + state;
    lag_nccf_[t].first = state;
    lag_nccf_[t].second = PovNccf(t, state);
    // A frame's backpointer is the state of the frame before it; for frame 0 it belongs to the
    // start, entry 0 of best_state_.
    state = backpointers_[index];
  }
}

// Estimates how many of the newest frames could still change with more input, up to max_latency.
// Because best predecessors are monotone in the state, every path runs between the two followed
// here, and once those meet the earlier history is shared.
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

// Picks the cheapest final state and brings the answers and the latency up to date. The strict
// comparison gives a tie to the lower state, that is, the shorter lag.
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

// Redoes the search over the first frames with a ballast based on all the signal received so far.
// Those frames were first judged by the energy known when they arrived, which can differ a lot
// after a quiet start.
void OnlinePitchFeatureImpl::RecomputeBacktraces() {
  KALDI_ASSERT(!opts_.nccf_ballast_online);
  const int32 num_frames = num_frames_, n = num_states_;
  // The redo needs the saved NCCF of every frame so far, so a single missing row makes it
  // impossible.
  if (num_frames > opts_.recompute_frame || num_nccf_info_ != num_frames)
    KALDI_ERR << "Pitch extraction: cannot redo the search over " << num_frames
              << " frames (recompute_frame " << opts_.recompute_frame
              << ", kept " << num_nccf_info_ << "); was input given after "
              << "InputFinished()?";
  if (num_frames == 0) return;
  double num_samp = downsampled_samples_processed_, sum = signal_sum_,
         sumsq = signal_sumsq_, mean = sum / num_samp;
  BaseFloat mean_square = sumsq / num_samp - mean * mean;

  // If every frame's earlier mean square is within the 1% tolerance of the new one, the first
  // search stands and just the saved data is dropped.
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
      // NCCF values go with one over the square root of norm plus ballast. With an average product
      // of 60, an old ballast of 40 and a new one of 340, the ratio is 100 / 400 = 0.25 and the
      // values are halved.
      BaseFloat scale =
          static_cast<BaseFloat>(std::sqrt(static_cast<double>(ratio)));
      BaseFloat *row = &nccf_info_pitch_[static_cast<size_t>(t) * n];
      for (int32 i = 0; i < n; i++) row[i] *= scale;
      ComputeBacktraces(row, forward_cost_.Data(), next_forward_cost_.Data(),
                        &backpointers_[static_cast<size_t>(t) * n]);
      // The backpointers of this frame have been replaced, so a matching old state would no longer
      // prove that the path before it is unchanged.
      best_state_[t + 1] = -1;
      NormalizeForwardCost(&remainder);
    }
    // The search restarted from zero costs, so the new total replaces the old one instead of
    // adding to it.
    forward_cost_remainder_ = remainder;
    TraceBack();
  }
  // Besides dropping the data, a count of 0 stops later frames from being saved: AcceptWaveform
  // saves a frame only when the count equals its index.
  num_nccf_info_ = 0;
  nccf_info_pitch_.clear();
  nccf_info_avg_norm_prod_.clear();
  nccf_info_mean_square_.clear();
}

// Keeps the samples from the start of the next frame onwards. It has to run after num_frames_ has
// been advanced, since that is the index of the next frame.
void OnlinePitchFeatureImpl::UpdateRemainder(const VectorBase<BaseFloat> &part,
                                             int64 part_start) {
  const int64 end = part_start + part.Dim();
  int64 keep_from = std::max<int64>(FrameStartSample(num_frames_), 0);
  // The next frame may start beyond the samples received, when the shift is longer than the
  // window; then nothing is kept.
  keep_from = std::min(keep_from, end);
  Vector<BaseFloat> new_remainder(static_cast<MatrixIndexT>(end - keep_from),
                                  kUndefined);
  BaseFloat *dst = new_remainder.Data();
  for (int64 s = keep_from; s < end; s++) {
    if (s >= part_start) {
      dst[s - keep_from] = part(static_cast<MatrixIndexT>(s - part_start));
    } else {
      // These samples came in an earlier piece, so the old remainder must still hold them. That is
      // why the new one is built separately and swapped in at the end.
      KALDI_ASSERT(s >= remainder_start_ &&
                   s < remainder_start_ + remainder_.Dim());
      dst[s - keep_from] =
          remainder_(static_cast<MatrixIndexT>(s - remainder_start_));
    }
  }
  remainder_.Swap(&new_remainder);
  remainder_start_ = keep_from;
}

// Processes one piece of the waveform. NCCFs are computed and interpolated a block of frames at a
// time, then the search goes through the block frame by frame, and the path is traced back once at
// the end.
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
  // The totals are updated before the frame loop because RecomputeBacktraces may run inside it and
  // uses them with this piece included.
  signal_sumsq_ += part_sumsq;
  signal_sum_ += part_sum;
  downsampled_samples_processed_ = part_start + part_dim;

  const int32 end_frame = NumFramesAvailable(part_start + part_dim),
              start_frame = num_frames_;
  // The piece completes no frame; its samples are kept for the next call and the earlier answers
  // stand.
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
  // Reserving at least twice the old capacity keeps many small pieces from each causing a
  // reallocation and a copy of the whole history.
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

  // The last block may be short: if a block held 16 frames, 40 new frames would run as 16, 16 and
  // 8.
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
        // Keeps the position from moving back, so no sample is counted twice. Frames ending at 182
        // and 222 in the piece add 182 samples and then 40.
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
      // The mean of the squares less the square of the mean: the signal's power with its constant
      // offset removed.
      double mean_square =
          cur_sumsq / cur_num_samp - std::pow(cur_sum / cur_num_samp, 2.0);
      BaseFloat avg_norm_prod;
      ComputeNccf(mean_square, frame, frame - block_start, &avg_norm_prod);
      // Requiring the count to equal the frame index keeps the saved rows free of gaps, and is
      // false for frames that follow a redo.
      if (frame < opts_.recompute_frame && num_nccf_info_ == frame) {
        nccf_info_avg_norm_prod_.push_back(avg_norm_prod);
        nccf_info_mean_square_.push_back(static_cast<BaseFloat>(mean_square));
        // Makes room only; the row is filled in the second loop, once the block has been
        // interpolated.
        nccf_info_pitch_.resize(static_cast<size_t>(frame + 1) * n);
        num_nccf_info_++;
      }
    }
    InterpolateNccf(isa_, *nccf_interp_, nccf_pitch_t_.data(), block, rows,
                    nccf_pitch_resampled_.data(), n);

    // This loop has to go in frame order, as each frame starts from the costs its predecessor left
    // in forward_cost_.
    for (int32 frame = block_start; frame < block_end; frame++) {
      const BaseFloat *pitch_row =
          &nccf_pitch_resampled_[static_cast<size_t>(frame - block_start) * n];
      size_t offset = static_cast<size_t>(frame) * n;
      backpointers_.resize(offset + n);
      ComputeBacktraces(pitch_row, forward_cost_.Data(),
                        next_forward_cost_.Data(), &backpointers_[offset]);
      NormalizeForwardCost(&forward_cost_remainder_);
      // A placeholder that matches no state, so that the next trace back fills in this frame.
      best_state_.push_back(-1);
      num_frames_++;
      if (frame < opts_.recompute_frame && frame < num_nccf_info_)
        std::copy(pitch_row, pitch_row + n, &nccf_info_pitch_[offset]);
      // By now num_frames_ equals recompute_frame and every frame up to here has its saved row,
      // which is what the redo requires.
      if (frame == opts_.recompute_frame - 1 && !opts_.nccf_ballast_online)
        RecomputeBacktraces();
    }
  }
  // Both calls depend on the final num_frames_: one to find the first sample still needed, the
  // other to size the answers.
  UpdateRemainder(part, part_start);
  TraceBack();
}

void OnlinePitchFeatureImpl::InputFinished() {
  // The flag is set first because AcceptWaveform reads it to flush the resampler, and
  // NumFramesAvailable to accept frames that run past the end.
  input_finished_ = true;
  // With the input finished, the resampler flushes and the last frames
  // become available.
  AcceptWaveform(Vector<BaseFloat>());
  // Covers signals too short to have triggered the redo during AcceptWaveform.
  if (num_frames_ < opts_.recompute_frame && !opts_.nccf_ballast_online)
    RecomputeBacktraces();
  // No further input can change the path, so all frames become ready. This comes last because
  // TraceBack, called above, sets the latency itself.
  frames_latency_ = 0;
}

}  // namespace kaldi
