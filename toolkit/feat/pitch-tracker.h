// The pitch tracker behind OnlinePitchFeature: per frame, the normalised
// cross-correlation (NCCF) of the downsampled signal at the integer lags,
// interpolated onto a log-spaced grid of lags (the states), and one step of
// a Viterbi search for a smooth path over those states. The arithmetic is
// in feat/pitch-kernels.h. Internal to feat: include feat/pitch-functions.h.
//
// Two caches outlive a tracker; both are bounded.
// - The lag interpolation (GetLagInterpolation): the weights that carry the
//   NCCF from the measured lags onto the grid, a few tens of kilobytes at
//   the default options and slower to build than the pitch of a short
//   utterance. One entry, process-wide: the last one built, for the last
//   options seen, behind a mutex (safe from any thread; extractors share
//   the entry read-only through a shared_ptr). An entry larger than
//   kMaxCachedLagInterpolationBytes is used but not kept.
// - The per-utterance storage (OnlinePitchFeatureImpl::SpareStorage): the
//   backpointers, NCCF rows and interpolation blocks, which grow with the
//   length of the signal. A tracker that ends leaves its storage to the
//   next tracker made on the same thread if it holds at most
//   kMaxSpareStorageBytes (16 MiB, some 80 s of input at the default
//   options) and no other storage is waiting; it is freed otherwise. One
//   spare per thread, thread_local (no lock), freed when the thread ends:
//   at most 16 MiB per thread that has run a tracker.
#ifndef KALDI_FEAT_PITCH_TRACKER_H_
#define KALDI_FEAT_PITCH_TRACKER_H_

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/pitch-functions.h"
#include "feat/pitch-kernels.h"
#include "feat/resample.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Refuses options the tracker cannot use (KaldiFatalError naming the
// option and its value).
void CheckPitchOptions(const PitchExtractionOptions &opts);

// The largest lag interpolation that the process-wide cache keeps.
const size_t kMaxCachedLagInterpolationBytes = size_t(4) << 20;
// The largest per-utterance storage that a finished tracker leaves to the
// next one on its thread.
const size_t kMaxSpareStorageBytes = size_t(16) << 20;

// ArbitraryResample's weights for resampling num_in samples at samp_rate
// (the NCCF at the measured lags, sample 0 at time 0) at the times
// `points`, with the filter of `cutoff` and `num_zeros`, stored per output
// as the span of its nonzero weights. Cached as the header comment says;
// the same arguments give the same weights, cached or not.
std::shared_ptr<const LagInterpolation> GetLagInterpolation(
    int32 num_in, BaseFloat samp_rate, BaseFloat cutoff,
    const Vector<BaseFloat> &points, int32 num_zeros);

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

  // Frames of NCCF computed and interpolated together (a multiple of 16).
  static constexpr int32 kFramesPerBlock = 128;

  PitchExtractionOptions opts_;
  PitchKernelIsa isa_;  // instruction set of the kernels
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
  // storage to the next one made on the same thread (see the header
  // comment): fresh memory for each utterance costs about a tenth of the
  // time in page faults.
  struct Storage {
    std::vector<int32, UninitializedAllocator<int32> > backpointers;
    std::vector<BaseFloat, UninitializedAllocator<BaseFloat> > pov_nccf,
        nccf_info_pitch, nccf_pitch_resampled;
    std::vector<BaseFloat> nccf_pitch_t;
  };
  // Storage left on this thread by a finished extractor, or null.
  static std::unique_ptr<Storage> &SpareStorage();
  void SwapStorage(Storage *storage);
};

}  // namespace kaldi

#endif  // KALDI_FEAT_PITCH_TRACKER_H_
