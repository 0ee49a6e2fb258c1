/*
 * Turns audio into feature frames as samples arrive and stacks further per-frame processing on
 * top. Samples are pushed in: each piece is appended to the leftover samples, all frames that are
 * now complete are computed and stored, and samples no longer needed are dropped. The other stages
 * are pulled: a GetFrame() call asks the source for the frames it needs, so one request can travel
 * down a whole chain. A caller must keep its requests below NumFramesReady(), which for splicing
 * and deltas trails the source until the source reports its last frame. The CMVN and caching
 * stages keep statistics or frames between calls, so their reads change the object.
 */
#include "feat/online-feature.h"

#include <algorithm>
#include <cmath>

#include "base/io-funcs.h"
#include "transform/cmvn.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {

// The range is half open, so with num_ready 0 every frame is refused.
void CheckFrame(const char *what, int32 frame, int32 num_ready) {
  if (frame < 0 || frame >= num_ready)
    KALDI_ERR << what << ": frame " << frame << " out of range [0, "
              << num_ready << ")";
}

void CheckDim(const char *what, int32 got, int32 expected) {
  if (got != expected)
    KALDI_ERR << what << ": output has dimension " << got << ", expected "
              << expected;
}

void CheckSource(const char *what, const OnlineFeatureInterface *src) {
  if (src == nullptr) KALDI_ERR << what << ": no source";
}

}  // namespace

// RecyclingVector

RecyclingVector::RecyclingVector(int items_to_hold)
    : items_to_hold_(items_to_hold == 0 ? -1 : items_to_hold),
      first_available_index_(0) {}

// Indices count from the first item ever pushed, so they are shifted by the number dropped.
// Holding 3 items after 5 pushes, first_available_index_ is 2 and Size() is 5: At(2) reads
// items_[0], At(4) reads items_[2], and At(1) is refused.
const Vector<BaseFloat> &RecyclingVector::At(int index) const {
  if (index < first_available_index_)
    KALDI_ERR << "Attempted to retrieve feature vector that was already "
              << "removed by the RecyclingVector (index = " << index
              << "; first_available_index = " << first_available_index_
              << "; size = " << Size() << ")";
  if (index >= Size())
    KALDI_ERR << "Feature vector " << index
              << " does not exist (size = " << Size() << ")";
  return *items_[index - first_available_index_];
}

void RecyclingVector::PushBack(std::unique_ptr<Vector<BaseFloat> > item) {
  // Dropping before adding keeps at most items_to_hold_ items. The constructor turns 0 into -1, so
  // the first test is false whenever everything is to be kept.
  if (items_to_hold_ > 0 && static_cast<int>(items_.size()) == items_to_hold_) {
    items_.pop_front();
    ++first_available_index_;
  }
  items_.push_back(std::move(item));
}

// OnlineGenericBaseFeature

template <class C>
OnlineGenericBaseFeature<C>::OnlineGenericBaseFeature(
    const typename C::Options &opts)
    : computer_(opts),
      window_function_(computer_.GetFrameOptions()),
      features_(opts.frame_opts.max_feature_vectors),
      input_finished_(false),
      waveform_offset_(0) {
  // -1 (keep everything) counts as large.
  if (static_cast<uint32>(opts.frame_opts.max_feature_vectors) <= 200)
    KALDI_ERR << "max_feature_vectors must be -1 or more than 200, got "
              << opts.frame_opts.max_feature_vectors;
}

template <class C>
void OnlineGenericBaseFeature<C>::GetFrame(int32 frame,
                                           VectorBase<BaseFloat> *feat) {
  // Passing this check does not guarantee that the frame is still held: NumFramesReady() counts
  // dropped frames too. With max_feature_vectors 300 and 1000 frames computed, frame 500 passes
  // here but is refused by At(), which holds only 700 to 999.
  CheckFrame("OnlineGenericBaseFeature::GetFrame", frame, NumFramesReady());
  CheckDim("OnlineGenericBaseFeature::GetFrame", feat->Dim(), Dim());
  feat->CopyFromVec(features_.At(frame));
}

template <class C>
void OnlineGenericBaseFeature<C>::MaybeCreateResampler(
    BaseFloat sampling_rate) {
  const FrameExtractionOptions &frame_opts = computer_.GetFrameOptions();
  BaseFloat expected = frame_opts.samp_freq;
  // The resampler carries filter state from one piece to the next, so once it exists the input
  // rate must stay the same.
  if (resampler_ != nullptr) {
    if (resampler_->GetInputSamplingRate() != sampling_rate ||
        resampler_->GetOutputSamplingRate() != expected)
      KALDI_ERR << "Sampling frequency changed within the input: "
                << resampler_->GetInputSamplingRate() << " before, "
                << sampling_rate << " now";
  } else if ((sampling_rate > expected && frame_opts.allow_downsample) ||
             (sampling_rate < expected && frame_opts.allow_upsample)) {
    CheckSamplingRates("AcceptWaveform", sampling_rate, expected);
    // The cutoff is half the lower of the two rates, the highest frequency both can represent:
    // going from 44100 to 16000 gives min(22050, 8000) = 8000.
    resampler_.reset(new LinearResample(
        static_cast<int32>(sampling_rate), static_cast<int32>(expected),
        std::min(sampling_rate / 2, expected / 2), 6));
  } else if (sampling_rate != expected) {
    KALDI_ERR << "Sampling frequency mismatch, expected " << expected
              << ", got " << sampling_rate
              << "\nPerhaps you want to use the options "
                 "--allow_{upsample,downsample}";
  }
}

// Joins the new samples to those left from earlier calls, so that frames spanning two pieces come
// out whole, then computes what has become complete.
template <class C>
void OnlineGenericBaseFeature<C>::AcceptWaveform(
    BaseFloat sampling_rate, const VectorBase<BaseFloat> &original_waveform) {
  // This comes before the input_finished_ test, so an empty piece is accepted even after the end
  // of input.
  if (original_waveform.Dim() == 0) return;
  if (input_finished_)
    KALDI_ERR << "AcceptWaveform called after InputFinished() was called.";
  MaybeCreateResampler(sampling_rate);
  Vector<BaseFloat> resampled;
  const VectorBase<BaseFloat> *waveform = &original_waveform;
  if (resampler_ != nullptr) {
    // Passing false means more input will follow: the resampler keeps back the samples that depend
    // on it, and `resampled` may be shorter than the rate ratio suggests, or empty.
    resampler_->Resample(original_waveform, false, &resampled);
    waveform = &resampled;
  }
  // The memory can start undefined because the two copies below fill it completely.
  Vector<BaseFloat> appended(waveform_remainder_.Dim() + waveform->Dim(),
                             kUndefined);
  if (waveform_remainder_.Dim() != 0)
    appended.Range(0, waveform_remainder_.Dim())
        .CopyFromVec(waveform_remainder_);
  appended.Range(waveform_remainder_.Dim(), waveform->Dim())
      .CopyFromVec(*waveform);
  waveform_remainder_.Swap(&appended);
  ComputeFeatures();
}

template <class C>
void OnlineGenericBaseFeature<C>::InputFinished() {
  if (resampler_ != nullptr) {
    // The resampler holds back the samples its filter has not passed yet.
    Vector<BaseFloat> empty, flushed;
    // Empty input with the flush argument true yields just the samples held back. They must join
    // the remainder before the final ComputeFeatures(), or the end of the signal would be missing
    // from the last frames.
    resampler_->Resample(empty, true, &flushed);
    if (flushed.Dim() != 0) {
      Vector<BaseFloat> appended(waveform_remainder_.Dim() + flushed.Dim(),
                                 kUndefined);
      if (waveform_remainder_.Dim() != 0)
        appended.Range(0, waveform_remainder_.Dim())
            .CopyFromVec(waveform_remainder_);
      appended.Range(waveform_remainder_.Dim(), flushed.Dim())
          .CopyFromVec(flushed);
      waveform_remainder_.Swap(&appended);
    }
  }
  // Must be set before ComputeFeatures(), which passes it to NumFrames() as the flush flag;
  // otherwise the frames at the end of the signal would not be counted.
  input_finished_ = true;
  ComputeFeatures();
}

// Frame and sample numbers here are absolute, counted from the start of the signal, and
// waveform_offset_ maps them onto the remainder. For example, with 16 kHz input, a 400-sample
// window, a 160-sample shift and snip_edges true, 1000 samples give 1 + (1000 - 400) / 160 = 4
// frames. The next frame starts at sample 640, so 640 samples are dropped and 360 kept.
template <class C>
void OnlineGenericBaseFeature<C>::ComputeFeatures() {
  const FrameExtractionOptions &frame_opts = computer_.GetFrameOptions();
  int64 num_samples_total = waveform_offset_ + waveform_remainder_.Dim();
  // Size() includes frames the RecyclingVector has dropped, so the loop below resumes at the right
  // frame however few are still held.
  int32 num_frames_old = features_.Size(),
        num_frames_new =
            NumFrames(num_samples_total, frame_opts, input_finished_);
  KALDI_ASSERT(num_frames_new >= num_frames_old);
  bool need_raw_log_energy = computer_.NeedRawLogEnergy();
  for (int32 frame = num_frames_old; frame < num_frames_new; frame++) {
    BaseFloat raw_log_energy = 0.0;
    // The null pointer tells ExtractWindow() that the energy before windowing is not wanted;
    // raw_log_energy then stays 0.
    ExtractWindow(waveform_offset_, waveform_remainder_, frame, frame_opts,
                  window_function_, &window_,
                  need_raw_log_energy ? &raw_log_energy : nullptr);
    std::unique_ptr<Vector<BaseFloat> > feature(
        new Vector<BaseFloat>(computer_.Dim(), kUndefined));
    // No VTLN online.
    computer_.Compute(raw_log_energy, 1.0, &window_, feature.get());
    features_.PushBack(std::move(feature));
  }
  // Drop the samples before the next frame's first sample.
  int64 first_sample_of_next_frame =
      FirstSampleOfFrame(num_frames_new, frame_opts);
  int64 samples_to_discard = first_sample_of_next_frame - waveform_offset_;
  // Not positive when no new frame was completed, or when the next frame starts before the signal
  // does, as the first ones can with snip_edges false. Nothing is dropped then.
  if (samples_to_discard > 0) {
    int64 new_num_samples = waveform_remainder_.Dim() - samples_to_discard;
    // The next frame may start beyond the samples received so far. The offset then moves only past
    // those that exist, and the rest is dropped on a later call: with 450 samples held and 500 to
    // discard, the offset grows by 450 and the next call discards the other 50.
    if (new_num_samples <= 0) {
      waveform_offset_ += waveform_remainder_.Dim();
      waveform_remainder_.Resize(0);
    } else {
      // Range() is a view into waveform_remainder_, so the tail is copied out before the swap
      // replaces that memory.
      Vector<BaseFloat> new_remainder(waveform_remainder_.Range(
          static_cast<MatrixIndexT>(samples_to_discard),
          static_cast<MatrixIndexT>(new_num_samples)));
      waveform_offset_ += samples_to_discard;
      waveform_remainder_.Swap(&new_remainder);
    }
  }
}

// The template bodies are in this source file, so each computer type needs an explicit
// instantiation here to be usable from other files.
template class OnlineGenericBaseFeature<MfccComputer>;
template class OnlineGenericBaseFeature<PlpComputer>;
template class OnlineGenericBaseFeature<FbankComputer>;

// OnlineMatrixFeature

void OnlineMatrixFeature::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  CheckFrame("OnlineMatrixFeature::GetFrame", frame, mat_.NumRows());
  CheckDim("OnlineMatrixFeature::GetFrame", feat->Dim(), mat_.NumCols());
  feat->CopyFromVec(mat_.Row(frame));
}

// OnlineCmvnState

void OnlineCmvnState::Write(std::ostream &os, bool binary) const {
  // Read() expects the same tokens in the same order, so the two must change together. A matrix
  // that is empty, such as frozen_state before any Freeze(), is written as well, which keeps the
  // layout fixed.
  WriteToken(os, binary, "<OnlineCmvnState>");
  WriteToken(os, binary, "<SpeakerCmvnStats>");
  speaker_cmvn_stats.Write(os, binary);
  WriteToken(os, binary, "<GlobalCmvnStats>");
  global_cmvn_stats.Write(os, binary);
  WriteToken(os, binary, "<FrozenState>");
  frozen_state.Write(os, binary);
  WriteToken(os, binary, "</OnlineCmvnState>");
}

void OnlineCmvnState::Read(std::istream &is, bool binary) {
  // Dimensions are not compared with any feature source here; OnlineCmvn::SetState() does that
  // when the state is put to use.
  ExpectToken(is, binary, "<OnlineCmvnState>");
  ExpectToken(is, binary, "<SpeakerCmvnStats>");
  speaker_cmvn_stats.Read(is, binary);
  ExpectToken(is, binary, "<GlobalCmvnStats>");
  global_cmvn_stats.Read(is, binary);
  ExpectToken(is, binary, "<FrozenState>");
  frozen_state.Read(is, binary);
  ExpectToken(is, binary, "</OnlineCmvnState>");
}

// OnlineCmvn

OnlineCmvn::OnlineCmvn(const OnlineCmvnOptions &opts,
                       const OnlineCmvnState &cmvn_state,
                       OnlineFeatureInterface *src)
    : opts_(opts), src_(src) {
  // Must run before SetState(), which calls Dim() and so needs src_ to have been checked for null.
  CheckOptions();
  SetState(cmvn_state);
}

OnlineCmvn::OnlineCmvn(const OnlineCmvnOptions &opts,
                       OnlineFeatureInterface *src)
    : opts_(opts), src_(src) {
  // The original state stays empty here, so unless SetState() follows, a frame whose window is
  // shorter than cmn_window fails in SmoothOnlineCmvnStats() for want of global statistics.
  CheckOptions();
}

void OnlineCmvn::CheckOptions() {
  CheckSource("OnlineCmvn", src_);
  // The modulus is used as a divisor when statistics are cached and looked up.
  if (opts_.modulus <= 0)
    KALDI_ERR << "OnlineCmvn: modulus must be positive, got " << opts_.modulus;
  // Zero would be a divisor as well. A negative size is accepted and turns the ring buffer off,
  // leaving only the statistics kept every modulus frames.
  if (opts_.ring_buffer_size == 0)
    KALDI_ERR << "OnlineCmvn: ring_buffer_size must not be 0";
  if (opts_.normalize_variance && !opts_.normalize_mean)
    KALDI_ERR << "OnlineCmvn: you cannot normalize the variance but not the "
              << "mean";
  if (!SplitStringToIntegers(opts_.skip_dims, ":", false, &skip_dims_))
    KALDI_ERR << "Bad --skip-dims option (should be colon-separated list of "
              << "integers)";
  int32 dim = src_->Dim();
  for (int32 d : skip_dims_)
    if (d < 0 || d >= dim)
      KALDI_ERR << "OnlineCmvn: skip dimension " << d << " out of range [0, "
                << dim << ")";
  // Workspaces reused by each GetFrame() call. The extra column holds the frame count, in row 0.
  temp_stats_.Resize(2, dim + 1);
  temp_feats_.Resize(dim);
  temp_feats_dbl_.Resize(dim);
}

void OnlineCmvn::GetMostRecentCachedFrame(int32 frame, int32 *cached_frame,
                                          MatrixBase<double> *stats) {
  KALDI_ASSERT(frame >= 0);
  InitRingBufferIfNeeded();
  // The nearest cached frame at or before `frame`: first the ring buffer,
  // back to the last multiple of the modulus.
  for (int32 t = frame; t >= 0 && t >= frame - opts_.ring_buffer_size; t--) {
    // CacheFrame() stores multiples of the modulus only in cached_stats_modulo_, so looking
    // further back in the ring would miss the nearer entry found below.
    if (t % opts_.modulus == 0) break;
    int32 index = t % opts_.ring_buffer_size;
    // Slots are shared, so the stored frame number has to match: with a ring of 20, frames 45 and
    // 65 both use slot 5. For frame 47 with 45 as the last one computed, the search misses 47 and
    // 46 and hits 45.
    if (cached_stats_ring_[index].first == t) {
      *cached_frame = t;
      stats->CopyFromMat(cached_stats_ring_[index].second);
      return;
    }
  }
  // With modulus 20, frame 47 maps to entry 2, the statistics of frame 40. If frames that far have
  // not been computed yet, the last entry present is used and the caller works forward from there.
  int32 n = frame / opts_.modulus;
  if (n >= static_cast<int32>(cached_stats_modulo_.size())) {
    // Nothing is cached yet. Returning -1 with zero statistics makes the caller accumulate from
    // frame 0.
    if (cached_stats_modulo_.empty()) {
      *cached_frame = -1;
      stats->SetZero();
      return;
    }
    n = static_cast<int32>(cached_stats_modulo_.size()) - 1;
  }
  *cached_frame = n * opts_.modulus;
  stats->CopyFromMat(*cached_stats_modulo_[n]);
}

void OnlineCmvn::InitRingBufferIfNeeded() {
  // Allocated on first use. The frame number -1 marks a slot as unused, since it never equals a
  // frame being looked up.
  if (cached_stats_ring_.empty() && opts_.ring_buffer_size > 0) {
    Matrix<double> temp(2, Dim() + 1);
    cached_stats_ring_.resize(opts_.ring_buffer_size,
                              std::pair<int32, Matrix<double> >(-1, temp));
  }
}

void OnlineCmvn::CacheFrame(int32 frame, const MatrixBase<double> &stats) {
  KALDI_ASSERT(frame >= 0);
  if (frame % opts_.modulus == 0) {
    size_t n = frame / opts_.modulus;
    if (n >= cached_stats_modulo_.size()) {
      // Frames are computed in order, so this is the next one.
      KALDI_ASSERT(n == cached_stats_modulo_.size());
      cached_stats_modulo_.emplace_back(new Matrix<double>(stats));
    } else {
      cached_stats_modulo_[n]->CopyFromMat(stats);
    }
  } else {
    InitRingBufferIfNeeded();
    if (!cached_stats_ring_.empty()) {
      int32 index = frame % cached_stats_ring_.size();
      cached_stats_ring_[index].first = frame;
      cached_stats_ring_[index].second.CopyFromMat(stats);
    }
  }
}

// Slides the window forward one frame at a time from the nearest cached statistics. Reading in
// order costs one step per frame, while a jump ahead processes all the frames between. With
// cmn_window 600, reaching frame 600 adds frame 600 and removes frame 0, so the count stays at
// 600.
void OnlineCmvn::ComputeStatsForFrame(int32 frame,
                                      MatrixBase<double> *stats_out) {
  CheckFrame("OnlineCmvn", frame, src_->NumFramesReady());
  int32 dim = Dim(), cur_frame;
  GetMostRecentCachedFrame(frame, &cur_frame, stats_out);
  Vector<BaseFloat> &feats(temp_feats_);
  Vector<double> &feats_dbl(temp_feats_dbl_);
  while (cur_frame < frame) {
    cur_frame++;
    src_->GetFrame(cur_frame, &feats);
    // Sums are kept in double because values are repeatedly added and later subtracted, and single
    // precision would let rounding errors build up.
    feats_dbl.CopyFromVec(feats);
    stats_out->Row(0).Range(0, dim).AddVec(1.0, feats_dbl);
    if (opts_.normalize_variance)
      stats_out->Row(1).Range(0, dim).AddVec2(1.0, feats_dbl);
    (*stats_out)(0, dim) += 1.0;
    // The frame leaving the window.
    int32 prev_frame = cur_frame - opts_.cmn_window;
    if (prev_frame >= 0) {
      // Overwriting the workspace is fine at this point, as the current frame has already been
      // added. The source must still be able to supply a frame cmn_window frames back.
      src_->GetFrame(prev_frame, &feats);
      feats_dbl.CopyFromVec(feats);
      stats_out->Row(0).Range(0, dim).AddVec(-1.0, feats_dbl);
      if (opts_.normalize_variance)
        stats_out->Row(1).Range(0, dim).AddVec2(-1.0, feats_dbl);
      (*stats_out)(0, dim) -= 1.0;
    }
    // Each intermediate frame is cached too. CacheFrame() relies on this, since entries of
    // cached_stats_modulo_ must be added without gaps.
    CacheFrame(cur_frame, *stats_out);
  }
}

// Tops up a short window, first from the speaker and then from the global statistics, each scaled
// to the number of frames it stands for. With the default options, a window of 100 frames and 250
// speaker frames, the 500 missing are capped at 250, giving 350. Of the 250 still missing,
// global_frames allows 200, so the final count is 550.
void OnlineCmvn::SmoothOnlineCmvnStats(const MatrixBase<double> &speaker_stats,
                                       const MatrixBase<double> &global_stats,
                                       const OnlineCmvnOptions &opts,
                                       MatrixBase<double> *stats) {
  // Calls itself on row 0 alone, the sums and the count. The views passed down have one row, so
  // this branch is not taken a second time.
  if (speaker_stats.NumRows() == 2 && !opts.normalize_variance) {
    // Only the sums are needed.
    int32 cols = speaker_stats.NumCols();
    SubMatrix<double> stats_temp(*stats, 0, 1, 0, cols);
    Matrix<double> no_stats;
    SmoothOnlineCmvnStats(speaker_stats.RowRange(0, 1),
                          global_stats.NumRows() != 0
                              ? global_stats.RowRange(0, 1)
                              : SubMatrix<double>(no_stats, 0, 0, 0, 0),
                          opts, &stats_temp);
    return;
  }
  int32 dim = stats->NumCols() - 1;
  double cur_count = (*stats)(0, dim);
  // The small margin allows for rounding in the count.
  KALDI_ASSERT(cur_count <= 1.001 * opts.cmn_window);
  if (cur_count >= opts.cmn_window) return;
  if (speaker_stats.NumRows() != 0) {
    double count_from_speaker = opts.cmn_window - cur_count,
           speaker_count = speaker_stats(0, dim);
    if (count_from_speaker > opts.speaker_frames)
      count_from_speaker = opts.speaker_frames;
    // Speaker statistics are scaled down but never up. This also brings the amount to 0 when the
    // speaker count is 0, so the division below is skipped.
    if (count_from_speaker > speaker_count) count_from_speaker = speaker_count;
    if (count_from_speaker > 0.0)
      stats->AddMat(count_from_speaker / speaker_count, speaker_stats);
    cur_count = (*stats)(0, dim);
  }
  if (cur_count >= opts.cmn_window) return;
  // Global statistics are required only if the window is still short after the speaker statistics
  // were added.
  if (global_stats.NumRows() == 0) KALDI_ERR << "Global CMN stats are required";
  double count_from_global = opts.cmn_window - cur_count,
         global_count = global_stats(0, dim);
  KALDI_ASSERT(global_count > 0.0);
  if (count_from_global > opts.global_frames)
    count_from_global = opts.global_frames;
  if (count_from_global > 0.0)
    stats->AddMat(count_from_global / global_count, global_stats);
}

void OnlineCmvn::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  CheckFrame("OnlineCmvn::GetFrame", frame, NumFramesReady());
  CheckDim("OnlineCmvn::GetFrame", feat->Dim(), Dim());
  // The raw frame goes straight into the caller's vector and is normalised there in place at the
  // end.
  src_->GetFrame(frame, feat);
  Matrix<double> &stats(temp_stats_);
  // Frozen statistics were already smoothed by Freeze(), so they are used as they are, for
  // whichever frame is asked for. They are copied because the skip_dims step below modifies
  // `stats`.
  if (frozen_state_.NumRows() != 0) {
    stats.CopyFromMat(frozen_state_);
  } else {
    ComputeStatsForFrame(frame, &stats);
    SmoothOnlineCmvnStats(orig_state_.speaker_cmvn_stats,
                          orig_state_.global_cmvn_stats, opts_, &stats);
  }
  // A sum of 0 gives mean 0, and a sum of squares equal to the count gives variance count / count
  // = 1, so normalising leaves these dimensions as they were.
  if (!skip_dims_.empty()) {
    // Skipped dimensions get mean 0 and variance 1.
    double count = stats(0, Dim());
    for (int32 d : skip_dims_) {
      stats(0, d) = 0.0;
      stats(1, d) = count;
    }
  }
  if (opts_.normalize_mean) {
    // Wraps the vector's own memory as a one-row matrix, so ApplyCmvn() changes `feat` directly.
    SubMatrix<BaseFloat> frame_as_matrix(feat->Data(), 1, feat->Dim(),
                                         feat->Dim());
    ApplyCmvn(stats, opts_.normalize_variance, &frame_as_matrix);
  }
}

void OnlineCmvn::Freeze(int32 cur_frame) {
  Matrix<double> stats(2, Dim() + 1);
  // Computed in full even if a frozen state exists, so a second Freeze() replaces the first
  // instead of building on it. The skipped dimensions are left to GetFrame().
  ComputeStatsForFrame(cur_frame, &stats);
  SmoothOnlineCmvnStats(orig_state_.speaker_cmvn_stats,
                        orig_state_.global_cmvn_stats, opts_, &stats);
  frozen_state_ = stats;
}

void OnlineCmvn::GetState(int32 cur_frame, OnlineCmvnState *state_out) {
  if (cur_frame < -1 || cur_frame >= src_->NumFramesReady())
    KALDI_ERR << "OnlineCmvn::GetState: frame " << cur_frame
              << " out of range [-1, " << src_->NumFramesReady() << ")";
  *state_out = orig_state_;
  int32 dim = Dim();
  if (state_out->speaker_cmvn_stats.NumRows() == 0)
    state_out->speaker_cmvn_stats.Resize(2, dim + 1);
  Vector<BaseFloat> feat(dim);
  Vector<double> feat_dbl(dim);
  // Reads all frames again, because the cached statistics cover only the sliding window and lack
  // the squares when variance is not normalised. The source must therefore still supply frames
  // from 0 on, and the cost grows with the length of the utterance.
  for (int32 t = 0; t <= cur_frame; t++) {
    src_->GetFrame(t, &feat);
    feat_dbl.CopyFromVec(feat);
    state_out->speaker_cmvn_stats(0, dim) += 1.0;
    state_out->speaker_cmvn_stats.Row(0).Range(0, dim).AddVec(1.0, feat_dbl);
    state_out->speaker_cmvn_stats.Row(1).Range(0, dim).AddVec2(1.0, feat_dbl);
  }
  state_out->frozen_state = frozen_state_;
}

void OnlineCmvn::SetState(const OnlineCmvnState &cmvn_state) {
  // Frame 0 is a multiple of any modulus, so this vector is filled as soon as window statistics
  // have been computed for any frame.
  if (!cached_stats_modulo_.empty())
    KALDI_ERR << "You cannot call SetState() after processing data.";
  int32 dim = Dim();
  const Matrix<double> *parts[] = {&cmvn_state.speaker_cmvn_stats,
                                   &cmvn_state.global_cmvn_stats,
                                   &cmvn_state.frozen_state};
  // An empty matrix is allowed and means that the statistics are absent.
  for (const Matrix<double> *m : parts)
    if (m->NumRows() != 0 && (m->NumRows() != 2 || m->NumCols() != dim + 1))
      KALDI_ERR << "OnlineCmvn: CMVN statistics are " << m->NumRows() << " x "
                << m->NumCols() << ", expected 2 x " << dim + 1
                << " for features of dimension " << dim;
  orig_state_ = cmvn_state;
  frozen_state_ = cmvn_state.frozen_state;
}

// OnlineSpliceFrames

OnlineSpliceFrames::OnlineSpliceFrames(const OnlineSpliceOptions &opts,
                                       OnlineFeatureInterface *src)
    : left_context_(opts.left_context),
      right_context_(opts.right_context),
      src_(src) {
  CheckSource("OnlineSpliceFrames", src);
  if (left_context_ < 0 || right_context_ < 0)
    KALDI_ERR << "OnlineSpliceFrames: contexts must not be negative, got "
              << left_context_ << " and " << right_context_;
}

int32 OnlineSpliceFrames::NumFramesReady() const {
  int32 num_frames = src_->NumFramesReady();
  // Once the source has ended, no right context is still to come, so all its frames can be served
  // by repeating the last one. Before that, 10 source frames with a right context of 4 give 6
  // ready.
  if (num_frames > 0 && src_->IsLastFrame(num_frames - 1)) return num_frames;
  return std::max<int32>(0, num_frames - right_context_);
}

void OnlineSpliceFrames::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  CheckFrame("OnlineSpliceFrames::GetFrame", frame, NumFramesReady());
  CheckDim("OnlineSpliceFrames::GetFrame", feat->Dim(), Dim());
  int32 dim_in = src_->Dim(), num_src = src_->NumFramesReady();
  for (int32 t = frame - left_context_; t <= frame + right_context_; t++) {
    // Clamps to the existing frames. With contexts of 4, frame 0 takes frame 0 five times and then
    // 1 to 4. In a finished source of 10 frames, frame 9 takes 5 to 9 and then frame 9 four more
    // times.
    int32 t_limited = std::min(std::max(t, 0), num_src - 1);
    int32 n = t - (frame - left_context_);
    // A view of the n-th block of the output, so the source writes its frame directly into place.
    SubVector<BaseFloat> part(*feat, n * dim_in, dim_in);
    src_->GetFrame(t_limited, &part);
  }
}

// OnlineTransform

OnlineTransform::OnlineTransform(const MatrixBase<BaseFloat> &transform,
                                 OnlineFeatureInterface *src)
    : src_(src) {
  CheckSource("OnlineTransform", src);
  int32 src_dim = src_->Dim();
  // The column count decides the form. For a source of dimension 40, a 30 x 40 matrix is linear
  // and a 30 x 41 matrix is affine with its last column as the offset; both give output dimension
  // 30.
  if (transform.NumCols() == src_dim) {
    linear_term_ = transform;
    // Resize() sets the offset to zero. It is needed in the linear case too, because Dim() is
    // taken from its length.
    offset_.Resize(transform.NumRows());
  } else if (transform.NumCols() == src_dim + 1) {
    linear_term_ = transform.Range(0, transform.NumRows(), 0, src_dim);
    offset_.Resize(transform.NumRows());
    offset_.CopyColFromMat(transform, src_dim);
  } else {
    KALDI_ERR << "Dimension mismatch: source features have dimension "
              << src_dim << " and LDA #cols is " << transform.NumCols();
  }
}

void OnlineTransform::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  CheckFrame("OnlineTransform::GetFrame", frame, NumFramesReady());
  CheckDim("OnlineTransform::GetFrame", feat->Dim(), Dim());
  Vector<BaseFloat> input_feat(linear_term_.NumCols());
  src_->GetFrame(frame, &input_feat);
  // The offset goes in first, and the final 1.0 below makes the product add to it instead of
  // replacing it.
  feat->CopyFromVec(offset_);
  feat->AddMatVec(1.0, linear_term_, kNoTrans, input_feat, 1.0);
}

void OnlineTransform::GetFrames(const std::vector<int32> &frames,
                                MatrixBase<BaseFloat> *feats) {
  if (static_cast<int32>(frames.size()) != feats->NumRows())
    KALDI_ERR << "OnlineTransform::GetFrames: " << frames.size()
              << " frames requested but the output has " << feats->NumRows()
              << " rows";
  CheckDim("OnlineTransform::GetFrames", feats->NumCols(), Dim());
  int32 num_ready = NumFramesReady();
  // All the frames are checked before the source is read or the output is written.
  for (int32 t : frames) CheckFrame("OnlineTransform::GetFrames", t, num_ready);
  if (frames.empty()) return;
  int32 num_frames = feats->NumRows(), input_dim = linear_term_.NumCols();
  Matrix<BaseFloat> input_feats(num_frames, input_dim, kUndefined);
  src_->GetFrames(frames, &input_feats);
  feats->CopyRowsFromVec(offset_);
  // Frames are rows here, so the transform is applied transposed from the right; each row gets the
  // same result as in GetFrame().
  feats->AddMatMat(1.0, input_feats, kNoTrans, linear_term_, kTrans, 1.0);
}

// OnlineDeltaFeature

OnlineDeltaFeature::OnlineDeltaFeature(const DeltaFeaturesOptions &opts,
                                       OnlineFeatureInterface *src)
    : src_(src), opts_(opts), delta_features_(opts) {
  CheckSource("OnlineDeltaFeature", src);
}

int32 OnlineDeltaFeature::Dim() const {
  return src_->Dim() * (1 + opts_.order);
}

int32 OnlineDeltaFeature::NumFramesReady() const {
  // Each order of delta widens the reach by one window, so with order 2 and window 2 a frame
  // depends on 4 frames to each side. Of 10 source frames 6 are ready until the source has ended.
  int32 num_frames = src_->NumFramesReady(),
        context = opts_.order * opts_.window;
  if (num_frames > 0 && src_->IsLastFrame(num_frames - 1)) return num_frames;
  return std::max<int32>(0, num_frames - context);
}

void OnlineDeltaFeature::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  CheckFrame("OnlineDeltaFeature::GetFrame", frame, NumFramesReady());
  CheckDim("OnlineDeltaFeature::GetFrame", feat->Dim(), Dim());
  // The frames within reach of the delta window, as far as available.
  int32 context = opts_.order * opts_.window;
  // With a context of 4, frame 1 needs frames 0 to 5: six rows are copied and the frame sits at
  // row frame - left_frame = 1.
  int32 left_frame = std::max(frame - context, 0),
        right_frame = std::min(frame + context, src_->NumFramesReady() - 1);
  int32 temp_num_frames = right_frame + 1 - left_frame, src_dim = src_->Dim();
  Matrix<BaseFloat> temp_src(temp_num_frames, src_dim);
  for (int32 t = left_frame; t <= right_frame; t++) {
    SubVector<BaseFloat> temp_row(temp_src, t - left_frame);
    src_->GetFrame(t, &temp_row);
  }
  delta_features_.Process(temp_src, frame - left_frame, feat);
}

// OnlineCacheFeature

void OnlineCacheFeature::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  // A negative frame must be refused before the cast to size_t turns it into a huge index. A limit
  // of 0 makes CheckFrame() fail for it without asking the source.
  if (frame < 0) CheckFrame("OnlineCacheFeature::GetFrame", frame, 0);
  CheckDim("OnlineCacheFeature::GetFrame", feat->Dim(), Dim());
  // A cached frame is served without contacting the source, so a change in the source goes
  // unnoticed until ClearCache().
  if (static_cast<size_t>(frame) < cache_.size() && cache_[frame]) {
    feat->CopyFromVec(*cache_[frame]);
    return;
  }
  CheckFrame("OnlineCacheFeature::GetFrame", frame, NumFramesReady());
  std::unique_ptr<Vector<BaseFloat> > value(new Vector<BaseFloat>(Dim()));
  src_->GetFrame(frame, value.get());
  feat->CopyFromVec(*value);
  // Frames may be read in any order; the slots skipped by growing hold null pointers, which count
  // as not cached.
  if (static_cast<size_t>(frame) >= cache_.size()) cache_.resize(frame + 1);
  cache_[frame] = std::move(value);
}

void OnlineCacheFeature::GetFrames(const std::vector<int32> &frames,
                                   MatrixBase<BaseFloat> *feats) {
  if (static_cast<int32>(frames.size()) != feats->NumRows())
    KALDI_ERR << "OnlineCacheFeature::GetFrames: " << frames.size()
              << " frames requested but the output has " << feats->NumRows()
              << " rows";
  CheckDim("OnlineCacheFeature::GetFrames", feats->NumCols(), Dim());
  // The frames not cached yet are read from the source in one call.
  std::vector<int32> non_cached_frames, non_cached_indexes;
  // Cached rows are filled at once; for the others the frame and its output row are noted. For an
  // uncached request {3, 5, 3} the lists are {3, 5, 3} and {0, 1, 2}; the source is asked for
  // frame 3 twice, and the second copy is then taken from the entry made by the first.
  for (size_t i = 0; i < frames.size(); i++) {
    int32 t = frames[i];
    if (t < 0) CheckFrame("OnlineCacheFeature::GetFrames", t, 0);
    if (static_cast<size_t>(t) < cache_.size() && cache_[t]) {
      feats->Row(i).CopyFromVec(*cache_[t]);
    } else {
      CheckFrame("OnlineCacheFeature::GetFrames", t, NumFramesReady());
      non_cached_frames.push_back(t);
      non_cached_indexes.push_back(i);
    }
  }
  if (non_cached_frames.empty()) return;
  int32 num_non_cached = non_cached_frames.size();
  Matrix<BaseFloat> non_cached_feats(num_non_cached, Dim(), kUndefined);
  src_->GetFrames(non_cached_frames, &non_cached_feats);
  for (int32 i = 0; i < num_non_cached; i++) {
    int32 t = non_cached_frames[i];
    if (static_cast<size_t>(t) < cache_.size() && cache_[t]) {
      // A frame requested twice.
      feats->Row(non_cached_indexes[i]).CopyFromVec(*cache_[t]);
    } else {
      SubVector<BaseFloat> this_feat(non_cached_feats, i);
      feats->Row(non_cached_indexes[i]).CopyFromVec(this_feat);
      if (static_cast<size_t>(t) >= cache_.size()) cache_.resize(t + 1);
      // The cache gets its own copy, since this_feat is only a view into a matrix that is freed on
      // return.
      cache_[t].reset(new Vector<BaseFloat>(this_feat));
    }
  }
}

void OnlineCacheFeature::ClearCache() { cache_.clear(); }

// OnlineAppendFeature

void OnlineAppendFeature::GetFrame(int32 frame, VectorBase<BaseFloat> *feat) {
  CheckFrame("OnlineAppendFeature::GetFrame", frame, NumFramesReady());
  CheckDim("OnlineAppendFeature::GetFrame", feat->Dim(), Dim());
  // The two views split the output, src1's part first, so each source writes its half without an
  // intermediate copy.
  SubVector<BaseFloat> feat1(*feat, 0, src1_->Dim());
  SubVector<BaseFloat> feat2(*feat, src1_->Dim(), src2_->Dim());
  src1_->GetFrame(frame, &feat1);
  src2_->GetFrame(frame, &feat2);
}

}  // namespace kaldi
