// The online and offline front of the pitch extractor and the
// post-processing of raw pitch into features. The tracker itself is in
// feat/pitch-tracker.h, its arithmetic in feat/pitch-kernels.h.
#include "feat/pitch-functions.h"

#include <algorithm>
#include <cmath>

#include "feat/pitch-tracker.h"

namespace kaldi {

namespace {

// The NCCF n, clamped to [-1, 1], warped towards a Gaussian-looking
// feature: (1.0001 - n)^0.15 - 1.
BaseFloat NccfToPovFeature(BaseFloat n) {
  // Without the clamp, an n above 1.0001 would give pow a negative base and a fractional exponent,
  // which is NaN. The result falls as n rises: about 0.11 at n = -1, about 0 at n = 0 and about
  // -0.75 at n = 1.
  if (n > 1.0) {
    n = 1.0;
  } else if (n < -1.0) {
    n = -1.0;
  }
  BaseFloat f = std::pow((1.0001 - n), 0.15) - 1.0;
  // The difference is NaN when f is infinite or NaN. A NaN input passes both comparisons above
  // unchanged and is stopped here.
  KALDI_ASSERT(f - f == 0);  // finite
  return f;
}

// Probability of voicing from the NCCF n: a logistic function of a fitted
// log-odds curve in |n|.
BaseFloat NccfToPov(BaseFloat n) {
  BaseFloat a = std::fabs(n);
  // Keeps the exponents of the two rising exponentials at or below zero.
  if (a > 1.0) a = 1.0;
  BaseFloat log_odds = -5.2 + 5.4 * std::exp(7.5 * (a - 1.0)) + 4.8 * a -
                       2.0 * std::exp(-10.0 * a) +
                       4.2 * std::exp(20.0 * (a - 1.0));
  // Strongly correlated frames get nearly full weight and uncorrelated ones almost none: a = 1
  // gives log-odds of about 9.2 and p of about 0.9999, a = 0 gives about -7.2 and 0.0007. p stays
  // above zero, which matters because sums of it are used as a divisor in the pitch normalisation.
  BaseFloat p = 1.0 / (1 + std::exp(-1.0 * log_odds));
  KALDI_ASSERT(p - p == 0);  // finite
  return p;
}

// Frames of a matrix as an online source (for ProcessPitch).
class MatrixSource : public OnlineFeatureInterface {
 public:
  explicit MatrixSource(const MatrixBase<BaseFloat> &mat) : mat_(mat) {}
  int32 Dim() const override { return mat_.NumCols(); }
  // A matrix carries no frame shift, so a fixed 10 ms is reported. ProcessPitch does not read it,
  // so its output does not depend on this value.
  BaseFloat FrameShiftInSeconds() const override { return 0.01f; }
  int32 NumFramesReady() const override { return mat_.NumRows(); }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override {
    KALDI_ASSERT(frame >= 0 && frame < mat_.NumRows() &&
                 feat->Dim() == mat_.NumCols());
    feat->CopyFromVec(mat_.Row(frame));
  }
  bool IsLastFrame(int32 frame) const override {
    // The matrix is complete from the start, so its last row is the end of input. With no rows,
    // frame -1 counts as the last one, which is how OnlineProcessPitch asks whether a source ended
    // empty.
    return frame + 1 == mat_.NumRows();
  }

 private:
  // Held by reference, so the matrix must outlive this object.
  const MatrixBase<BaseFloat> &mat_;
};

}  // namespace

OnlinePitchFeature::OnlinePitchFeature(const PitchExtractionOptions &opts)
    : impl_(new OnlinePitchFeatureImpl(opts)) {}

// Defined here and not in the header because unique_ptr needs the complete OnlinePitchFeatureImpl
// to delete it, and the header only declares that class.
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
  // Has to come before the dimension check below, which calls through the pointer.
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
    // First-order deltas only, so each processed frame yields two values, the log pitch and its
    // delta, which is the size given to delta_output_.
    DeltaFeaturesOptions delta_opts(1, opts.delta_window);
    delta_features_.reset(new DeltaFeatures(delta_opts));
    // Room for the widest window, the frame plus delta_window on each side: 5 rows with the
    // default of 2. Windows cut off at either end of the signal use fewer rows of the same buffer.
    delta_input_.Resize(2 * opts.delta_window + 1, 1);
  }
}

bool OnlineProcessPitch::IsLastFrame(int32 frame) const {
  // Frame -1 asks whether the source has ended without giving a frame.
  if (frame <= -1) return src_->IsLastFrame(-1);
  if (frame < opts_.delay)
    return src_->IsLastFrame(-1) ? false : src_->IsLastFrame(0);
  // Output frame t shows source frame t - delay, so the end moves by the same amount: with a delay
  // of 3, a finished source of 10 frames ends at output frame 12.
  return src_->IsLastFrame(frame - opts_.delay);
}

int32 OnlineProcessPitch::NumFramesReady() const {
  int32 src_frames_ready = src_->NumFramesReady();
  // Returns before the delay is added, since the delayed frames repeat source frame 0 and there is
  // none yet.
  if (src_frames_ready == 0) return 0;
  // Once the source is finished no more right context can come, so the windows are cut at the end
  // and the held-back frames are released. With the defaults, 100 source frames give 25 ready
  // frames before the finish and 100 after it.
  if (src_->IsLastFrame(src_frames_ready - 1))
    return src_frames_ready + opts_.delay;
  // The difference is negative while the source is shorter than the right context, for example 50
  // - 75, hence the floor at zero.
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
  // The first outputs repeat source frame 0. With a delay of 5, outputs 0 to 5 all read frame 0
  // and output 6 reads frame 1.
  int32 frame_delayed = frame < opts_.delay ? 0 : frame - opts_.delay;
  // Columns are packed, so switching a feature off moves the later ones left: the delta pitch is
  // column 2 with the defaults but column 1 without the POV feature.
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
  // raw_ is shared by all the feature methods and overwritten by each call, so a caller must use
  // its values before anything else fetches a frame.
  src_->GetFrame(frame, &raw_);
}

BaseFloat OnlineProcessPitch::GetPovFeature(int32 frame) {
  GetRawFrame(frame);
  return opts_.pov_scale * NccfToPovFeature(raw_(0)) + opts_.pov_offset;
}

BaseFloat OnlineProcessPitch::GetRawLogPitchFeature(int32 frame) {
  GetRawFrame(frame);
  BaseFloat pitch = raw_(1);
  // Written as a negated comparison so that NaN is refused too; pitch <= 0 would let it through to
  // the logarithm.
  if (!(pitch > 0))
    KALDI_ERR << "OnlineProcessPitch: pitch of frame " << frame
              << " must be positive, got " << pitch;
  return Log(pitch);
}

BaseFloat OnlineProcessPitch::GetDeltaPitchFeature(int32 frame) {
  // The delta of the log pitch over the frames available around `frame`,
  // with the ends repeated as for whole-utterance deltas.
  int32 context = opts_.delta_window;
  // The window is half-open and cut to the frames that exist. With delta_window 2, frame 10 uses
  // [8, 13), while frame 0 uses [0, 3). The delta of a frame near the current end can therefore
  // change when the source grows.
  int32 start_frame = std::max(0, frame - context),
        end_frame = std::min(frame + context + 1, src_->NumFramesReady()),
        frames_in_window = end_frame - start_frame;
  SubMatrix<BaseFloat> feats(delta_input_, 0, frames_in_window, 0, 1);
  for (int32 f = start_frame; f < end_frame; f++)
    feats(f - start_frame, 0) = GetRawLogPitchFeature(f);
  // The index is relative to the window: row 2 for frame 10 in the example above, but row 0 for
  // frame 0.
  delta_features_->Process(feats, frame - start_frame, &delta_output_);
  // Noise is drawn once per frame, in frame order, and kept. Reading a frame again, as
  // ComputeAndProcessKaldiPitch does, thus gives the same noise even if the pitch has been
  // revised; fresh draws would make the feature differ on each read.
  while (delta_feature_noise_.size() <= static_cast<size_t>(frame))
    delta_feature_noise_.push_back(RandGauss() *
                                   opts_.delta_pitch_noise_stddev);
  return (delta_output_(1) + delta_feature_noise_[frame]) *
         opts_.delta_pitch_scale;
}

BaseFloat OnlineProcessPitch::GetNormalizedLogPitchFeature(int32 frame) {
  // Must run first: it creates the entry for this frame if needed and brings its sums up to date
  // with the source.
  UpdateNormalizationStats(frame);
  const NormalizationStats &stats = normalization_stats_[frame];
  // The mean is weighted by voicing, so unvoiced frames hardly move it. Log pitches 5.0 and 4.0
  // with probabilities 0.9 and 0.1 average to 4.9, which leaves 0.1 for the first frame, or 0.2
  // after the default scale. The window includes the frame itself, so it is not empty.
  BaseFloat log_pitch = GetRawLogPitchFeature(frame),
            avg_log_pitch = stats.sum_log_pitch_pov / stats.sum_pov,
            normalized_log_pitch = log_pitch - avg_log_pitch;
  return normalized_log_pitch * opts_.pitch_scale;
}

// Gives a half-open range cut to the available frames. With contexts of 75 and 200 frames ready, t
// = 10 gives [0, 86) and t = 190 gives [115, 200). For a fixed src_frames_ready, each end moves by
// at most one when t does, which the sliding update relies on.
void OnlineProcessPitch::GetNormalizationWindow(int32 t, int32 src_frames_ready,
                                                int32 *window_begin,
                                                int32 *window_end) const {
  *window_begin = std::max(0, t - opts_.normalization_left_context);
  *window_end =
      std::min(t + opts_.normalization_right_context + 1, src_frames_ready);
}

void OnlineProcessPitch::UpdateNormalizationStats(int32 frame) {
  KALDI_ASSERT(frame >= 0);
  // New entries start with a frame count of -1, which matches no source state, so they are
  // computed on first use. Resizing may move the vector, so references into it are taken only
  // afterwards.
  if (normalization_stats_.size() <= static_cast<size_t>(frame))
    normalization_stats_.resize(frame + 1);
  int32 cur_num_frames = src_->NumFramesReady();
  // Part of the state along with the count, because finishing the input can revise earlier frames
  // without adding new ones.
  bool input_finished = src_->IsLastFrame(cur_num_frames - 1);

  NormalizationStats &this_stats = normalization_stats_[frame];
  if (this_stats.cur_num_frames == cur_num_frames &&
      this_stats.input_finished == input_finished)
    return;  // up to date
  int32 window_begin, window_end;
  GetNormalizationWindow(frame, cur_num_frames, &window_begin, &window_end);

  if (frame > 0) {
    const NormalizationStats &prev_stats = normalization_stats_[frame - 1];
    // Sliding needs at most two source reads instead of up to 151 with the default contexts, but
    // is valid only if the previous sums come from the same source state. Reading frames in
    // ascending order therefore pays for one full sum per source state, at the first frame read.
    if (prev_stats.cur_num_frames == cur_num_frames &&
        prev_stats.input_finished == input_finished) {
      // Same source state: slide the previous frame's window by one.
      this_stats = prev_stats;
      int32 prev_begin, prev_end;
      GetNormalizationWindow(frame - 1, cur_num_frames, &prev_begin, &prev_end);
      // The start stays at 0 until t exceeds the left context, and then one frame leaves the
      // window at each step. With 200 frames ready, going from frame 99 to 100 turns [24, 175)
      // into [25, 176), so frame 24 leaves and frame 175 enters.
      if (window_begin != prev_begin) {
        KALDI_ASSERT(window_begin == prev_begin + 1);
        GetRawFrame(prev_begin);
        BaseFloat pov = NccfToPov(raw_(0)), log_pitch = Log(raw_(1));
        this_stats.sum_pov -= pov;
        this_stats.sum_log_pitch_pov -= pov * log_pitch;
      }
      // Once the end has reached the last available frame it stays there and nothing is added.
      if (window_end != prev_end) {
        KALDI_ASSERT(window_end == prev_end + 1);
        GetRawFrame(prev_end);
        BaseFloat pov = NccfToPov(raw_(0)), log_pitch = Log(raw_(1));
        this_stats.sum_pov += pov;
        this_stats.sum_log_pitch_pov += pov * log_pitch;
      }
      // The copy from the previous frame also carried over its source state, so this entry already
      // counts as up to date.
      return;
    }
  }
  // No usable neighbour, so the whole window is summed afresh and stamped with the state it was
  // read under.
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
  // Ten frames of 10 ms at 16000 Hz make 1600 samples. The result is truncated and can be zero, so
  // callers must handle that before using it as a step, or their loop would not advance.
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
  // The number of frames is not known in advance, so the buffer doubles when full and is trimmed
  // at the end.
  int32 cur_rows = 100;
  Matrix<BaseFloat> feats(cur_rows, 2);
  int32 cur_offset = 0, cur_frame = 0;
  while (cur_offset < wave.Dim()) {
    int32 num_samp = std::min(samp_per_chunk, wave.Dim() - cur_offset);
    SubVector<BaseFloat> wave_chunk(wave, cur_offset, num_samp);
    pitch_extractor.AcceptWaveform(opts.samp_freq, wave_chunk);
    cur_offset += num_samp;
    // Finishing before the read loop below lets it also collect the frames the extractor held back
    // until the end of input.
    if (cur_offset == wave.Dim()) pitch_extractor.InputFinished();
    // cur_frame carries on across chunks, so each frame is read once, at its first available
    // value, and later revisions are not picked up.
    for (; cur_frame < pitch_extractor.NumFramesReady(); cur_frame++) {
      if (cur_frame >= cur_rows) {
        cur_rows *= 2;
        feats.Resize(cur_rows, 2, kCopyData);
      }
      // Points into the storage of feats, so it must be made after any resize.
      SubVector<BaseFloat> row(feats, cur_frame);
      pitch_extractor.GetFrame(cur_frame, &row);
    }
  }
  // Also reached for an empty signal, where the loop above does not run.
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
  // No frame has been read up to here, so all values below come from the finished input, even when
  // the signal was fed in chunks.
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
  // Declared before the processor, which keeps a pointer to it, and so destroyed after it.
  MatrixSource pitch_feat(input);
  OnlineProcessPitch online_process_pitch(opts, &pitch_feat);
  // The source is finished from the start, so this is the number of input rows plus the delay: 100
  // rows with a delay of 5 give 105.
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
    // With frames_per_chunk at 0 the chunk size is 0 too, and the whole signal goes in as one
    // piece, ending the loop after one pass.
    int32 num_samp = samp_per_chunk > 0
                         ? std::min(samp_per_chunk, wave.Dim() - cur_offset)
                         : wave.Dim();
    SubVector<BaseFloat> wave_chunk(wave, cur_offset, num_samp);
    pitch_extractor.AcceptWaveform(pitch_opts.samp_freq, wave_chunk);
    cur_offset += num_samp;
    if (cur_offset == wave.Dim()) pitch_extractor.InputFinished();
    // The count lags behind the extractor by the right context until the input is finished, so
    // with the defaults many frames are read only after the last chunk.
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
    // Reads every frame again from the finished source. Normalisation sums made under an earlier
    // source state are recomputed, while the delta noise stays as first drawn.
    for (int32 frame = 0; frame < num_frames; frame++) {
      SubVector<BaseFloat> row(*output, frame);
      post_process.GetFrame(frame, &row);
    }
  }
}

}  // namespace kaldi
