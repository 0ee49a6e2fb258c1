// The feature-input chain of the older online decoder: inputs that each
// read frames from another input (sliding-window mean normalisation, a
// cache, splicing with a linear or affine transform, deltas), the leaf that
// extracts features from an audio source, and the matrix that serves frames
// to a decodable batch by batch.
#ifndef KALDI_ONLINE_ONLINE_FEAT_INPUT_H_
#define KALDI_ONLINE_ONLINE_FEAT_INPUT_H_

#include <memory>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/feature-functions.h"
#include "feat/feature-window.h"
#include "matrix/kaldi-matrix.h"
#include "online/online-audio-source.h"

namespace kaldi {

class OnlineFeatInputItf {
 public:
  // Produces feature frames into the rows of output. Its number of rows on
  // entry is a hint of how many frames are wanted; fewer, more or none may
  // come (none while buffering or after a timeout: try again). Returns false
  // once the underlying source is known to have no more data.
  virtual bool Compute(Matrix<BaseFloat> *output) = 0;

  // Dimension of the frames produced.
  virtual int32 Dim() const = 0;

  virtual ~OnlineFeatInputItf() {}
};

// Subtracts from each frame the mean of the cmn_window frames before it
// (at the start of the stream, of the first min_window frames, or of all
// frames when the stream is shorter). Refers to input.
class OnlineCmnInput : public OnlineFeatInputItf {
 public:
  // Requires cmn_window >= min_window > 0.
  OnlineCmnInput(OnlineFeatInputItf *input, int32 cmn_window, int32 min_window);

  bool Compute(Matrix<BaseFloat> *output) override;
  int32 Dim() const override { return input_->Dim(); }

 private:
  // One request to the input; may output nothing while the first
  // min_window frames are gathered.
  bool ComputeInternal(Matrix<BaseFloat> *output);
  // Frames that can be output after num_new_frames more input frames.
  int32 NumOutputFrames(int32 num_new_frames, bool more_data) const;
  void AcceptFrame(const VectorBase<BaseFloat> &frame);
  void OutputFrame(VectorBase<BaseFloat> *output);

  OnlineFeatInputItf *input_;
  const int32 cmn_window_;
  const int32 min_window_;
  Matrix<BaseFloat> history_;  // ring of cmn_window_ + 1 frames
  int64 t_in_;                 // frames read from the input
  int64 t_out_;                // frames output
  Vector<double> sum_;         // sum of the frames the next mean covers
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineCmnInput);
};

// Passes frames through unchanged and keeps a copy of every one.
class OnlineCacheInput : public OnlineFeatInputItf {
 public:
  explicit OnlineCacheInput(OnlineFeatInputItf *input) : input_(input) {}

  // Forwards to the input and keeps what it gives.
  bool Compute(Matrix<BaseFloat> *output) override;

  // Every frame that has passed so far, one a row.
  void GetCachedData(Matrix<BaseFloat> *output);

  int32 Dim() const override { return input_->Dim(); }

  // Frees the cached frames.
  void Deallocate() { data_.clear(); }

 private:
  OnlineFeatInputItf *input_;
  std::vector<std::unique_ptr<Matrix<BaseFloat> > > data_;
};

// Splices left_context + 1 + right_context frames (the first and last frame
// repeated at the edges) and applies transform, linear (columns: the spliced
// dimension) or affine (one column more, the offset).
class OnlineLdaInput : public OnlineFeatInputItf {
 public:
  OnlineLdaInput(OnlineFeatInputItf *input, const Matrix<BaseFloat> &transform,
                 int32 left_context, int32 right_context);

  bool Compute(Matrix<BaseFloat> *output) override;
  int32 Dim() const override { return linear_transform_.NumRows(); }

 private:
  // Keeps the last context_window - 1 frames of remainder_ then input.
  void ComputeNextRemainder(const MatrixBase<BaseFloat> &input);

  OnlineFeatInputItf *input_;
  const int32 input_dim_;
  const int32 left_context_;
  const int32 right_context_;
  Matrix<BaseFloat> linear_transform_;
  Vector<BaseFloat> offset_;     // empty for a linear transform
  Matrix<BaseFloat> remainder_;  // frames kept for the next call's context
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineLdaInput);
};

// Appends deltas of the orders delta_opts asks for, as add-deltas does
// (edge frames repeated).
class OnlineDeltaInput : public OnlineFeatInputItf {
 public:
  OnlineDeltaInput(const DeltaFeaturesOptions &delta_opts,
                   OnlineFeatInputItf *input);

  bool Compute(Matrix<BaseFloat> *output) override;
  int32 Dim() const override { return input_dim_ * (opts_.order + 1); }

 private:
  // Frames needed on each side of a frame.
  int32 Context() const { return opts_.order * opts_.window; }

  OnlineFeatInputItf *input_;
  DeltaFeaturesOptions opts_;
  const int32 input_dim_;
  Matrix<BaseFloat> remainder_;  // the last 2 * Context() frames seen
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineDeltaInput);
};

// Extracts features with an extractor E (Mfcc, Plp: Compute(wave, warp,
// output), Dim()) from samples read from an audio source: frames of
// frame_size samples every frame_shift samples, the samples not yet used
// kept for the next call. A Read that returns false delivers samples only
// when it resizes the vector. Refers to au_src and fe.
template <class E>
class OnlineFeInput : public OnlineFeatInputItf {
 public:
  // Requires frame_size >= 1 and frame_shift >= 1.
  OnlineFeInput(OnlineAudioSourceItf *au_src, E *fe, int32 frame_size,
                int32 frame_shift, bool snip_edges = true);

  int32 Dim() const override { return extractor_->Dim(); }
  bool Compute(Matrix<BaseFloat> *output) override;

 private:
  OnlineAudioSourceItf *source_;
  E *extractor_;
  const int32 frame_size_;
  const int32 frame_shift_;
  Vector<BaseFloat> wave_remainder_;   // samples left from the last call
  FrameExtractionOptions frame_opts_;  // frame_size_, frame_shift_ as ms
                                       // at 1 kHz, for NumFrames
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineFeInput);
};

template <class E>
OnlineFeInput<E>::OnlineFeInput(OnlineAudioSourceItf *au_src, E *fe,
                                int32 frame_size, int32 frame_shift,
                                bool snip_edges)
    : source_(au_src),
      extractor_(fe),
      frame_size_(frame_size),
      frame_shift_(frame_shift) {
  KALDI_ASSERT(frame_size >= 1 && frame_shift >= 1);
  frame_opts_.samp_freq = 1000;  // one sample a millisecond
  frame_opts_.frame_shift_ms = frame_shift;
  frame_opts_.frame_length_ms = frame_size;
  frame_opts_.snip_edges = snip_edges;
}

template <class E>
bool OnlineFeInput<E>::Compute(Matrix<BaseFloat> *output) {
  MatrixIndexT nvec = output->NumRows();
  if (nvec <= 0) {
    KALDI_WARN << "No feature vectors requested?!";
    return true;
  }
  int32 samples_req = frame_size_ + (nvec - 1) * frame_shift_;
  Vector<BaseFloat> read_samples(samples_req);
  bool ans = source_->Read(&read_samples);
  // A source that knows the stream has ended writes nothing unless it
  // resizes the vector to what it wrote; the zeros of the request are not
  // audio (taken as such they gave a request's worth of frames of silence).
  if (!ans && read_samples.Dim() == samples_req) read_samples.Resize(0);
  Vector<BaseFloat> all_samples(wave_remainder_.Dim() + read_samples.Dim(),
                                kUndefined);
  all_samples.Range(0, wave_remainder_.Dim()).CopyFromVec(wave_remainder_);
  all_samples.Range(wave_remainder_.Dim(), read_samples.Dim())
      .CopyFromVec(read_samples);
  if (all_samples.Dim() < frame_size_) {
    output->Resize(0, 0);
    wave_remainder_.Swap(&all_samples);
    return ans;
  }
  int32 num_frames = NumFrames(all_samples.Dim(), frame_opts_);
  int32 offset = num_frames * frame_shift_;  // samples used up
  int32 remaining = all_samples.Dim() - offset;
  KALDI_ASSERT(remaining >= 0);
  wave_remainder_.Resize(remaining, kUndefined);
  if (remaining > 0)
    wave_remainder_.CopyFromVec(all_samples.Range(offset, remaining));
  extractor_->Compute(all_samples, 1.0, output);
  return ans;
}

struct OnlineFeatureMatrixOptions {
  int32 batch_size;  // frames requested from the input each time
  int32 num_tries;   // empty results in a row before giving up
  OnlineFeatureMatrixOptions() : batch_size(27), num_tries(5) {}
};

// Serves the frames of an input by index to a decodable, fetching them in
// batches; the frames of earlier batches expire (the last frame of the
// previous batch is kept).
class OnlineFeatureMatrix {
 public:
  OnlineFeatureMatrix(const OnlineFeatureMatrixOptions &opts,
                      OnlineFeatInputItf *input)
      : opts_(opts),
        input_(input),
        feat_dim_(input->Dim()),
        feat_offset_(0),
        finished_(false) {}

  // Whether frame exists, fetching a batch when it is past the frames held.
  // Raises for an expired frame.
  bool IsValidFrame(int32 frame);

  int32 Dim() const { return feat_dim_; }

  // The row of a frame held; raises for other frames (IsValidFrame first).
  // The row is valid until the next batch is fetched.
  SubVector<BaseFloat> GetFrame(int32 frame);

 private:
  // Fetches at least one more frame or sets finished_.
  void GetNextFeatures();

  const OnlineFeatureMatrixOptions opts_;
  OnlineFeatInputItf *input_;
  int32 feat_dim_;
  Matrix<BaseFloat> feat_matrix_;
  int32 feat_offset_;  // frame index of feat_matrix_'s first row
  bool finished_;
};

}  // namespace kaldi

#endif  // KALDI_ONLINE_ONLINE_FEAT_INPUT_H_
