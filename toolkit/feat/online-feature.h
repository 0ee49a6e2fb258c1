// The online feature pipeline: MFCC, PLP and filterbank features computed
// as samples arrive, and the online features built on other online
// features (CMVN, splicing, transforms, deltas, caching, appending, a
// matrix as a source). A feature that reads from another does not own it.
#ifndef KALDI_FEAT_ONLINE_FEATURE_H_
#define KALDI_FEAT_ONLINE_FEATURE_H_

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/feature-fbank.h"
#include "feat/feature-functions.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/feature-window.h"
#include "feat/resample.h"
#include "itf/online-feature-itf.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Feature vectors by index, keeping only the newest items_to_hold of them
// (all if items_to_hold is -1 or 0); indices stay those of the whole
// sequence.
class RecyclingVector {
 public:
  explicit RecyclingVector(int items_to_hold = -1);
  // The item at `index`; refuses an index not pushed or already dropped.
  const Vector<BaseFloat> &At(int index) const;
  void PushBack(std::unique_ptr<Vector<BaseFloat> > item);
  // Items pushed so far, dropped ones included.
  int Size() const { return first_available_index_ + items_.size(); }

 private:
  std::deque<std::unique_ptr<Vector<BaseFloat> > > items_;
  int items_to_hold_;
  int first_available_index_;
};

// MFCC, PLP or filterbank features (C is MfccComputer, PlpComputer or
// FbankComputer) of a signal that arrives piece by piece. Equal to the
// offline computation of the whole signal once InputFinished() is called.
template <class C>
class OnlineGenericBaseFeature : public OnlineBaseFeature {
 public:
  // Refuses frame_opts.max_feature_vectors in [0, 200].
  explicit OnlineGenericBaseFeature(const typename C::Options &opts);

  int32 Dim() const override { return computer_.Dim(); }
  // True only after InputFinished(), for the last frame.
  bool IsLastFrame(int32 frame) const override {
    return input_finished_ && frame == NumFramesReady() - 1;
  }
  BaseFloat FrameShiftInSeconds() const override {
    return computer_.GetFrameOptions().frame_shift_ms / 1000.0f;
  }
  int32 NumFramesReady() const override { return features_.Size(); }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;

  // Samples at sampling_rate; resampled to the options' rate when they
  // differ and allow_downsample (or allow_upsample) permits it, refused
  // otherwise. Refused after InputFinished() (except an empty piece).
  void AcceptWaveform(BaseFloat sampling_rate,
                      const VectorBase<BaseFloat> &waveform) override;
  // Flushes the resampler and computes the last frames (with snip_edges
  // false, those reaching past the end of the signal).
  void InputFinished() override;

 private:
  // Computes the frames that the samples so far allow and drops the
  // samples no later frame needs.
  void ComputeFeatures();
  void MaybeCreateResampler(BaseFloat sampling_rate);

  C computer_;
  std::unique_ptr<LinearResample> resampler_;
  FeatureWindowFunction window_function_;
  RecyclingVector features_;
  bool input_finished_;
  int64 waveform_offset_;  // samples dropped before waveform_remainder_
  Vector<BaseFloat> waveform_remainder_;
  Vector<BaseFloat> window_;  // workspace
};

typedef OnlineGenericBaseFeature<MfccComputer> OnlineMfcc;
typedef OnlineGenericBaseFeature<PlpComputer> OnlinePlp;
typedef OnlineGenericBaseFeature<FbankComputer> OnlineFbank;

// The rows of a matrix as a finished online feature. Keeps a reference to
// the matrix, which must outlive this object.
class OnlineMatrixFeature : public OnlineFeatureInterface {
 public:
  explicit OnlineMatrixFeature(const MatrixBase<BaseFloat> &mat) : mat_(mat) {}
  int32 Dim() const override { return mat_.NumCols(); }
  BaseFloat FrameShiftInSeconds() const override { return 0.01f; }
  int32 NumFramesReady() const override { return mat_.NumRows(); }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;
  bool IsLastFrame(int32 frame) const override {
    return frame + 1 == mat_.NumRows();
  }

 private:
  const MatrixBase<BaseFloat> &mat_;
};

struct OnlineCmvnOptions {
  int32 cmn_window;         // Frames of the sliding window.
  int32 speaker_frames;     // Frames of speaker statistics used to fill a
                            // short window (<= cmn_window).
  int32 global_frames;      // Frames of global statistics used to fill what
                            // is still missing (<= speaker_frames).
  bool normalize_mean;      // Subtract the mean (needed for the variance).
  bool normalize_variance;  // Also scale to unit variance.
  int32 modulus;            // Statistics are kept every modulus frames (> 0).
  int32 ring_buffer_size;   // Recent statistics cached in between (not 0).
  std::string skip_dims;    // Dimensions left alone, e.g. "13:14:15".

  OnlineCmvnOptions()
      : cmn_window(600),
        speaker_frames(600),
        global_frames(200),
        normalize_mean(true),
        normalize_variance(false),
        modulus(20),
        ring_buffer_size(20),
        skip_dims("") {}

  // Validates nothing: OnlineCmvn refuses the values it cannot use.
  void Check() const {}

  void Register(OptionsItf *po) {
    po->Register("cmn-window", &cmn_window,
                 "Number of frames of sliding context for cepstral mean "
                 "normalization.");
    po->Register("global-frames", &global_frames,
                 "Number of frames of global-average cepstral mean "
                 "normalization stats to use for first utterance of a "
                 "speaker");
    po->Register("speaker-frames", &speaker_frames,
                 "Number of frames of previous utterance(s) from this "
                 "speaker to use in cepstral mean normalization");
    po->Register("norm-vars", &normalize_variance,
                 "If true, do cepstral variance normalization in addition to "
                 "cepstral mean normalization ");
    po->Register("norm-means", &normalize_mean,
                 "If true, do mean normalization (note: you cannot normalize "
                 "the variance but not the mean)");
    po->Register("skip-dims", &skip_dims,
                 "Dimensions to skip normalization of (colon-separated list "
                 "of integers)");
  }
};

// What online CMVN carries from one utterance to the next: the global
// statistics, the speaker's statistics so far and, after Freeze(), the
// statistics it was frozen at. Statistics are 2 x (dim + 1) matrices
// [sum, count; sum of squares, 0].
struct OnlineCmvnState {
  Matrix<double> speaker_cmvn_stats;
  Matrix<double> global_cmvn_stats;
  Matrix<double> frozen_state;

  OnlineCmvnState() {}
  explicit OnlineCmvnState(const Matrix<double> &global_stats)
      : global_cmvn_stats(global_stats) {}
  OnlineCmvnState(const OnlineCmvnState &other) = default;
  OnlineCmvnState &operator=(const OnlineCmvnState &other) = default;

  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);
};

// Online cepstral mean (and variance) normalisation: frame t is normalised
// with the statistics of the cmn_window frames up to and including it,
// filled up, when fewer, with speaker and then global statistics. Not
// equal to offline CMVN (it cannot look ahead).
class OnlineCmvn : public OnlineFeatureInterface {
 public:
  // Refuses modulus <= 0, ring_buffer_size 0 and a bad skip_dims.
  OnlineCmvn(const OnlineCmvnOptions &opts, const OnlineCmvnState &cmvn_state,
             OnlineFeatureInterface *src);
  // Without a state: call SetState() before reading frames.
  OnlineCmvn(const OnlineCmvnOptions &opts, OnlineFeatureInterface *src);

  int32 Dim() const override { return src_->Dim(); }
  bool IsLastFrame(int32 frame) const override {
    return src_->IsLastFrame(frame);
  }
  BaseFloat FrameShiftInSeconds() const override {
    return src_->FrameShiftInSeconds();
  }
  int32 NumFramesReady() const override { return src_->NumFramesReady(); }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;

  // The state to start the speaker's next utterance from: the initial state
  // with the frames 0..cur_frame added to the speaker statistics (none for
  // -1), and the frozen statistics if any.
  void GetState(int32 cur_frame, OnlineCmvnState *cmvn_state);
  // Replaces the initial state; only before any frame has been read.
  void SetState(const OnlineCmvnState &cmvn_state);
  // From now on (and for earlier frames too) normalises with the statistics
  // of frame cur_frame.
  void Freeze(int32 cur_frame);

 private:
  void CheckOptions();
  // Adds speaker and global statistics to `stats` for a window shorter than
  // cmn_window.
  static void SmoothOnlineCmvnStats(const MatrixBase<double> &speaker_stats,
                                    const MatrixBase<double> &global_stats,
                                    const OnlineCmvnOptions &opts,
                                    MatrixBase<double> *stats);
  // The cached statistics nearest before `frame` (*cached_frame -1 and zero
  // statistics if none).
  void GetMostRecentCachedFrame(int32 frame, int32 *cached_frame,
                                MatrixBase<double> *stats);
  void CacheFrame(int32 frame, const MatrixBase<double> &stats);
  void InitRingBufferIfNeeded();
  // The raw window statistics of `frame`.
  void ComputeStatsForFrame(int32 frame, MatrixBase<double> *stats);

  OnlineCmvnOptions opts_;
  std::vector<int32> skip_dims_;
  OnlineCmvnState orig_state_;
  Matrix<double> frozen_state_;
  // Statistics of frames 0, modulus, 2 * modulus, ...
  std::vector<std::unique_ptr<Matrix<double> > > cached_stats_modulo_;
  // Recent statistics, by frame index modulo ring_buffer_size.
  std::vector<std::pair<int32, Matrix<double> > > cached_stats_ring_;
  Matrix<double> temp_stats_;
  Vector<BaseFloat> temp_feats_;
  Vector<double> temp_feats_dbl_;
  OnlineFeatureInterface *src_;  // not owned
};

struct OnlineSpliceOptions {
  int32 left_context;   // Frames before each frame.
  int32 right_context;  // Frames after it.
  OnlineSpliceOptions() : left_context(4), right_context(4) {}
  void Register(OptionsItf *po) {
    po->Register("left-context", &left_context,
                 "Left-context for frame splicing prior to LDA");
    po->Register("right-context", &right_context,
                 "Right-context for frame splicing prior to LDA");
  }
};

// Each frame with its neighbours (the edge frames repeated), left to right.
class OnlineSpliceFrames : public OnlineFeatureInterface {
 public:
  // Refuses negative contexts.
  OnlineSpliceFrames(const OnlineSpliceOptions &opts,
                     OnlineFeatureInterface *src);

  int32 Dim() const override {
    return src_->Dim() * (1 + left_context_ + right_context_);
  }
  bool IsLastFrame(int32 frame) const override {
    return src_->IsLastFrame(frame);
  }
  BaseFloat FrameShiftInSeconds() const override {
    return src_->FrameShiftInSeconds();
  }
  int32 NumFramesReady() const override;
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;

 private:
  int32 left_context_;
  int32 right_context_;
  OnlineFeatureInterface *src_;  // not owned
};

// A linear transform (as many columns as the source's dimension) or an
// affine one (one more column, the offset) of each frame.
class OnlineTransform : public OnlineFeatureInterface {
 public:
  // Refuses a matrix whose columns fit neither form.
  OnlineTransform(const MatrixBase<BaseFloat> &transform,
                  OnlineFeatureInterface *src);

  int32 Dim() const override { return offset_.Dim(); }
  bool IsLastFrame(int32 frame) const override {
    return src_->IsLastFrame(frame);
  }
  BaseFloat FrameShiftInSeconds() const override {
    return src_->FrameShiftInSeconds();
  }
  int32 NumFramesReady() const override { return src_->NumFramesReady(); }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;
  void GetFrames(const std::vector<int32> &frames,
                 MatrixBase<BaseFloat> *feats) override;

 private:
  OnlineFeatureInterface *src_;  // not owned
  Matrix<BaseFloat> linear_term_;
  Vector<BaseFloat> offset_;
};

// The frames with their deltas (as ComputeDeltas gives them, the deltas of
// the frames near the end computed once the source is finished).
class OnlineDeltaFeature : public OnlineFeatureInterface {
 public:
  OnlineDeltaFeature(const DeltaFeaturesOptions &opts,
                     OnlineFeatureInterface *src);

  int32 Dim() const override;
  bool IsLastFrame(int32 frame) const override {
    return src_->IsLastFrame(frame);
  }
  BaseFloat FrameShiftInSeconds() const override {
    return src_->FrameShiftInSeconds();
  }
  int32 NumFramesReady() const override;
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;

 private:
  OnlineFeatureInterface *src_;  // not owned
  DeltaFeaturesOptions opts_;
  DeltaFeatures delta_features_;
};

// The source's frames, kept once read (for several passes over them).
class OnlineCacheFeature : public OnlineFeatureInterface {
 public:
  explicit OnlineCacheFeature(OnlineFeatureInterface *src) : src_(src) {}

  int32 Dim() const override { return src_->Dim(); }
  bool IsLastFrame(int32 frame) const override {
    return src_->IsLastFrame(frame);
  }
  BaseFloat FrameShiftInSeconds() const override {
    return src_->FrameShiftInSeconds();
  }
  int32 NumFramesReady() const override { return src_->NumFramesReady(); }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;
  void GetFrames(const std::vector<int32> &frames,
                 MatrixBase<BaseFloat> *feats) override;

  // Forgets the cached frames (after the source has changed).
  void ClearCache();

 private:
  OnlineFeatureInterface *src_;  // not owned
  std::vector<std::unique_ptr<Vector<BaseFloat> > > cache_;
};

// The frames of src1 followed by those of src2, as far as both have them.
class OnlineAppendFeature : public OnlineFeatureInterface {
 public:
  OnlineAppendFeature(OnlineFeatureInterface *src1,
                      OnlineFeatureInterface *src2)
      : src1_(src1), src2_(src2) {}

  int32 Dim() const override { return src1_->Dim() + src2_->Dim(); }
  bool IsLastFrame(int32 frame) const override {
    return src1_->IsLastFrame(frame) || src2_->IsLastFrame(frame);
  }
  BaseFloat FrameShiftInSeconds() const override {
    return src1_->FrameShiftInSeconds();
  }
  int32 NumFramesReady() const override {
    return std::min(src1_->NumFramesReady(), src2_->NumFramesReady());
  }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override;

 private:
  OnlineFeatureInterface *src1_;  // not owned
  OnlineFeatureInterface *src2_;  // not owned
};

}  // namespace kaldi

#endif  // KALDI_FEAT_ONLINE_FEATURE_H_
