/*
 * Feature steps that pull frames from one another on demand, ending in a matrix that serves them
 * by absolute frame number. The row count of the matrix given to Compute is the number of frames
 * wanted; it comes back holding the frames produced, and no rows together with true means that
 * nothing is ready yet. Steps that need context hold frames between calls, in a ring for mean
 * subtraction and in remainder_ for splicing and deltas, and release what they held back once
 * their input returns false.
 */
#include "online/online-feat-input.h"

#include <algorithm>

namespace kaldi {

OnlineCmnInput::OnlineCmnInput(OnlineFeatInputItf *input, int32 cmn_window,
                               int32 min_window)
    : input_(input),
      cmn_window_(cmn_window),
      min_window_(min_window),
      t_in_(0),
      t_out_(0) {
  KALDI_ASSERT(cmn_window >= min_window && min_window > 0);
  // The extra row keeps frame t - cmn_window available while frame t is output, since it leaves
  // the sum only afterwards.
  history_.Resize(cmn_window + 1, input->Dim());
  sum_.Resize(input->Dim());
}

bool OnlineCmnInput::Compute(Matrix<BaseFloat> *output) {
  // At the start the internal step may output nothing while it gathers
  // min_window_ frames; ask again as long as it takes input, so that the
  // caller does not see those calls as timeouts.
  int32 rows = output->NumRows(), cols = output->NumCols();
  int64 t_in_before = t_in_;
  bool more;
  while ((more = ComputeInternal(output))) {
    // An unchanged t_in_ means the input itself delivered nothing, which is a real timeout and is
    // passed on.
    if (output->NumRows() != 0 || t_in_ == t_in_before) break;
    t_in_before = t_in_;
    // The internal step left no rows, and the row count is the size of the request, so it must be
    // restored before the next try.
    output->Resize(rows, cols);
  }
  return more;
}

int32 OnlineCmnInput::NumOutputFrames(int32 num_new_frames,
                                      bool more_data) const {
  // With min_window_ 100, 60 frames held and 30 arriving output nothing. With 90 held and 30
  // arriving, 30 + 90 - 0 = 120 frames come out at once. The end of the stream releases whatever
  // is held.
  if (t_in_ + num_new_frames >= min_window_ || !more_data)
    return num_new_frames + t_in_ - t_out_;
  return 0;
}

bool OnlineCmnInput::ComputeInternal(Matrix<BaseFloat> *output) {
  KALDI_ASSERT(output->NumRows() > 0 && output->NumCols() == Dim());
  Matrix<BaseFloat> input;
  // The swap passes the caller's requested size on to the input step and leaves output empty.
  input.Swap(output);
  bool more_data = input_->Compute(&input);
  int32 num_in = input.NumRows();
  int32 num_out = NumOutputFrames(num_in, more_data);
  output->Resize(num_out, num_out == 0 ? 0 : Dim());
  int32 n = 0;
  for (int32 i = 0; i < num_in; i++) {
    AcceptFrame(input.Row(i));
    // A full window: output now, before the ring overwrites a frame the
    // mean still needs.
    while (t_in_ >= cmn_window_ && t_out_ < t_in_) {
      // cmn_window_ is at least min_window_, so num_out already counts the rows written here.
      SubVector<BaseFloat> row(*output, n++);
      OutputFrame(&row);
    }
  }
  // Frames are left here only if the window never filled, so the ring still holds every one of
  // them.
  for (; n < num_out; n++) {
    SubVector<BaseFloat> row(*output, n);
    OutputFrame(&row);
  }
  return more_data;
}

void OnlineCmnInput::AcceptFrame(const VectorBase<BaseFloat> &frame) {
  // At most cmn_window_ + 1 frames, the size of the ring, may wait for output; one more would
  // overwrite a frame not yet used.
  KALDI_ASSERT(t_in_ <= t_out_ + cmn_window_);
  history_.Row(t_in_ % (cmn_window_ + 1)).CopyFromVec(frame);
  t_in_++;
}

void OnlineCmnInput::OutputFrame(VectorBase<BaseFloat> *output) {
  KALDI_ASSERT(t_out_ < t_in_);
  // The first frames share the mean of the first min_window_ frames (of
  // all, when the stream ended sooner).
  int64 first = std::min<int64>(t_in_, min_window_);
  if (t_out_ == 0)
    for (int64 i = 0; i < first; i++) sum_.AddVec(1.0, history_.Row(i));
  // count is the number of frames in sum_. With min_window_ 100 and cmn_window_ 600, frame 50 uses
  // the mean of frames 0 to 99, frame 250 that of frames 0 to 249, and frame 700 that of frames
  // 100 to 699.
  int64 count;
  if (t_out_ >= cmn_window_)
    count = cmn_window_;
  else if (t_out_ < min_window_)
    count = first;
  else
    count = t_out_;
  SubVector<BaseFloat> frame(history_, t_out_ % (cmn_window_ + 1));
  output->CopyFromVec(frame);
  output->AddVec(-1.0 / count, sum_);
  // Earlier frames entered sum_ at the first output, so adding them again would count them twice.
  // The current frame is added after its own mean was used.
  if (t_out_ >= min_window_) sum_.AddVec(1.0, frame);
  if (t_out_ >= cmn_window_) {
    // The frame cmn_window_ back leaves the window.
    sum_.AddVec(-1.0, history_.Row((t_out_ - cmn_window_) % (cmn_window_ + 1)));
    // The row just subtracted is the one the next accepted frame overwrites, so reading further
    // ahead would have destroyed it already.
    KALDI_ASSERT(t_in_ == t_out_ + 1);
  }
  t_out_++;
}

bool OnlineCacheInput::Compute(Matrix<BaseFloat> *output) {
  bool ans = input_->Compute(output);
  // Timeouts are not stored, so each cached matrix has rows and a valid dimension for
  // GetCachedData.
  if (output->NumRows() != 0)
    data_.push_back(std::make_unique<Matrix<BaseFloat> >(*output));
  return ans;
}

void OnlineCacheInput::GetCachedData(Matrix<BaseFloat> *output) {
  int32 num_frames = 0, dim = 0;
  for (const auto &m : data_) {
    num_frames += m->NumRows();
    dim = m->NumCols();
  }
  output->Resize(num_frames, dim, kUndefined);
  int32 offset = 0;
  for (const auto &m : data_) {
    output->RowRange(offset, m->NumRows()).CopyFromMat(*m);
    offset += m->NumRows();
  }
}

namespace {

// Row t of the frames of a, then b, then c, as if appended.
SubVector<BaseFloat> RowOfThree(const MatrixBase<BaseFloat> &a,
                                const MatrixBase<BaseFloat> &b,
                                const MatrixBase<BaseFloat> &c, int32 t) {
  // With 4, 10 and 3 rows, t = 12 is row 8 of b and t = 15 is row 1 of c.
  if (t < a.NumRows()) return a.Row(t);
  t -= a.NumRows();
  if (t < b.NumRows()) return b.Row(t);
  return c.Row(t - b.NumRows());
}

// The first frame repeated n times.
Matrix<BaseFloat> Repeated(const VectorBase<BaseFloat> &frame, int32 n) {
  Matrix<BaseFloat> m(n, frame.Dim(), kUndefined);
  for (int32 i = 0; i < n; i++) m.Row(i).CopyFromVec(frame);
  return m;
}

}  // namespace

OnlineLdaInput::OnlineLdaInput(OnlineFeatInputItf *input,
                               const Matrix<BaseFloat> &transform,
                               int32 left_context, int32 right_context)
    : input_(input),
      input_dim_(input->Dim()),
      left_context_(left_context),
      right_context_(right_context) {
  if (left_context < 0 || right_context < 0)
    KALDI_ERR << "Invalid parameters supplied to OnlineLdaInput";
  // For 13 input dimensions and contexts of 4 and 4 this is 13 * 9 = 117. A transform with 117
  // columns is purely linear; one with 118 holds an offset in its last column.
  int32 spliced = input_dim_ * (left_context + 1 + right_context);
  if (transform.NumCols() == spliced) {
    linear_transform_ = transform;
  } else if (transform.NumCols() == spliced + 1) {
    linear_transform_ = transform.ColRange(0, spliced);
    offset_.Resize(transform.NumRows());
    offset_.CopyColFromMat(transform, spliced);
  } else {
    KALDI_ERR << "Invalid parameters supplied to OnlineLdaInput";
  }
}

bool OnlineLdaInput::Compute(Matrix<BaseFloat> *output) {
  KALDI_ASSERT(output->NumRows() > 0 &&
               output->NumCols() == linear_transform_.NumRows());
  Matrix<BaseFloat> input(output->NumRows(), input_dim_);
  bool ans = input_->Compute(&input);
  // Stops when nothing new arrived, or when the stream ended without any frame to repeat as
  // context. An ended stream with a remainder goes on, to release the frames still waiting for
  // right context.
  if (input.NumRows() == 0 && (ans || remainder_.NumRows() == 0)) {
    output->Resize(0, 0);
    return ans;
  }
  // The first frame stands in for the frames before the stream, the last
  // for those after it.
  if (remainder_.NumRows() == 0 && left_context_ != 0)
    remainder_ = Repeated(input.Row(0), left_context_);
  Matrix<BaseFloat> tail;
  if (!ans && right_context_ > 0)
    tail =
        Repeated(input.NumRows() > 0 ? input.Row(input.NumRows() - 1)
                                     : remainder_.Row(remainder_.NumRows() - 1),
                 right_context_);
  int32 window = left_context_ + 1 + right_context_;
  // Each output takes window consecutive rows. With contexts of 4 and 4, a first batch of 27 gives
  // 4 + 27 - 8 = 23 frames; if the stream then ends without new input, 8 held rows and 4 repeated
  // ones give the last 4.
  int32 num_out =
      remainder_.NumRows() + input.NumRows() + tail.NumRows() - (window - 1);
  if (num_out <= 0) {
    output->Resize(0, 0);
  } else {
    Matrix<BaseFloat> spliced(num_out, input_dim_ * window, kUndefined);
    for (int32 t = 0; t < num_out; t++)
      for (int32 pos = 0; pos < window; pos++)
        spliced.Row(t)
            .Range(pos * input_dim_, input_dim_)
            .CopyFromVec(RowOfThree(remainder_, input, tail, t + pos));
    output->Resize(num_out, linear_transform_.NumRows(), kUndefined);
    // Frames are rows here, so the transform is applied transposed from the right.
    output->AddMatMat(1.0, spliced, kNoTrans, linear_transform_, kTrans, 0.0);
    if (offset_.Dim() != 0) output->AddVecToRows(1.0, offset_);
  }
  // This replaces remainder_, so it has to follow the splicing that reads it.
  ComputeNextRemainder(input);
  return ans;
}

void OnlineLdaInput::ComputeNextRemainder(const MatrixBase<BaseFloat> &input) {
  int32 window = left_context_ + 1 + right_context_;
  int32 have = remainder_.NumRows() + input.NumRows();
  // window - 1 rows are one short of a further output, so the next new frame completes it.
  int32 keep = std::min(window - 1, have);
  if (keep == 0) {
    remainder_.Resize(0, 0);
    return;
  }
  // The rows are gathered in a separate matrix because some may come from remainder_ itself.
  Matrix<BaseFloat> next(keep, input_dim_, kUndefined);
  Matrix<BaseFloat> none;
  for (int32 i = 0; i < keep; i++)
    next.Row(i).CopyFromVec(
        RowOfThree(remainder_, input, none, have - keep + i));
  remainder_.Swap(&next);
}

OnlineDeltaInput::OnlineDeltaInput(const DeltaFeaturesOptions &delta_opts,
                                   OnlineFeatInputItf *input)
    : input_(input), opts_(delta_opts), input_dim_(input->Dim()) {
  DeltaFeatures check(opts_);  // refuses unusable orders and windows
}

bool OnlineDeltaInput::Compute(Matrix<BaseFloat> *output) {
  KALDI_ASSERT(output->NumRows() > 0 && output->NumCols() == Dim());
  Matrix<BaseFloat> input(output->NumRows(), input_dim_);
  bool ans = input_->Compute(&input);
  if (input.NumRows() == 0 && (ans || remainder_.NumRows() == 0)) {
    output->Resize(0, 0);
    return ans;
  }
  int32 context = Context();
  if (remainder_.NumRows() == 0 && input.NumRows() != 0 && context != 0)
    remainder_ = Repeated(input.Row(0), context);
  Matrix<BaseFloat> tail;
  if (!ans && context > 0)
    tail =
        Repeated(input.NumRows() > 0 ? input.Row(input.NumRows() - 1)
                                     : remainder_.Row(remainder_.NumRows() - 1),
                 context);
  int32 total = remainder_.NumRows() + input.NumRows() + tail.NumRows();
  // DeltaFeatures reads a frame's neighbours from a single matrix, so the three parts are joined
  // first.
  Matrix<BaseFloat> all(total, input_dim_, kUndefined);
  for (int32 t = 0; t < total; t++)
    all.Row(t).CopyFromVec(RowOfThree(remainder_, input, tail, t));
  // Only rows with context rows on both sides can be output, hence the shift to t + context below.
  // With context 4, 8 rows held and 27 new, 35 - 8 = 27 frames come out and the last 8 rows are
  // kept.
  int32 num_out = std::max(0, total - 2 * context);
  int32 keep = std::min(total, 2 * context);
  if (num_out > 0) {
    output->Resize(num_out, Dim(), kUndefined);
    DeltaFeatures delta(opts_);
    for (int32 t = 0; t < num_out; t++) {
      SubVector<BaseFloat> row(*output, t);
      delta.Process(all, t + context, &row);
    }
  } else {
    output->Resize(0, 0);
  }
  if (keep > 0)
    remainder_ = all.RowRange(total - keep, keep);
  else
    remainder_.Resize(0, 0);
  return ans;
}

void OnlineFeatureMatrix::GetNextFeatures() {
  if (finished_) return;
  // The last frame held stays (IsLastFrame of the frame being decoded asks
  // for the next one while that frame is still in use).
  bool keep_last = feat_matrix_.NumRows() != 0;
  Vector<BaseFloat> last;
  if (keep_last) last = feat_matrix_.Row(feat_matrix_.NumRows() - 1);
  int32 iter;
  for (iter = 0; iter < opts_.num_tries; iter++) {
    // Each try needs a fresh matrix, since a timeout leaves the last one without rows and so
    // without a request size.
    Matrix<BaseFloat> next(opts_.batch_size, feat_dim_);
    finished_ = !input_->Compute(&next);
    if (next.NumRows() == 0 && !finished_) continue;  // timed out
    if (next.NumRows() > 0) {
      int32 k = keep_last ? 1 : 0;
      // feat_offset_ is the frame number of row 0. From offset 0 with 27 rows and one kept it
      // becomes 26, so new data starts at frame 27 in row 1.
      feat_offset_ += feat_matrix_.NumRows() - k;
      feat_matrix_.Resize(next.NumRows() + k, feat_dim_, kUndefined);
      if (keep_last) feat_matrix_.Row(0).CopyFromVec(last);
      feat_matrix_.RowRange(k, next.NumRows()).CopyFromMat(next);
    }
    break;
  }
  // This holds only if each try timed out; the stream then counts as ended and later calls return
  // at once.
  if (iter == opts_.num_tries) {
    KALDI_WARN << "After " << opts_.num_tries
               << ", got no features, giving up.";
    finished_ = true;
  }
}

bool OnlineFeatureMatrix::IsValidFrame(int32 frame) {
  KALDI_ASSERT(frame >= feat_offset_ &&
               "You are attempting to get expired frames.");
  if (frame < feat_offset_ + feat_matrix_.NumRows()) return true;
  // One call fetches at most one batch, so a frame beyond that batch is reported invalid even if
  // the stream goes on.
  GetNextFeatures();
  if (frame < feat_offset_ + feat_matrix_.NumRows()) return true;
  if (!finished_)
    KALDI_WARN << "Unexpected point reached in code: "
               << "possibly you are skipping frames?";
  return false;
}

SubVector<BaseFloat> OnlineFeatureMatrix::GetFrame(int32 frame) {
  if (frame < feat_offset_) KALDI_ERR << "Attempting to get a discarded frame.";
  if (frame >= feat_offset_ + feat_matrix_.NumRows())
    KALDI_ERR << "Attempt get frame without check its validity.";
  // The result is a view into feat_matrix_ and is usable only until the next fetch; a caller
  // needing it longer must copy it, as CacheFrame does.
  return feat_matrix_.Row(frame - feat_offset_);
}

}  // namespace kaldi
