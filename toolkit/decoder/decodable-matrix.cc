/*
 * Answers a decoder's likelihood queries from matrices with one row per frame. In the three
 * classes that use a transition model, LogLikelihood maps the transition-id to a column with
 * PdfOf, checks frame and column, and then reads the element directly from the matrix data;
 * DecodableMatrixScaled takes a column index instead. Frame numbers count from the start of the
 * utterance, so classes with an offset subtract it to find the row. Only
 * DecodableMatrixMappedOffset changes its contents itself: AcceptLoglikes moves its window of
 * frames forward, and IsLastFrame depends on the input having been declared finished.
 */
#include "decoder/decodable-matrix.h"

namespace kaldi {

namespace {

// The checks below run for every log-likelihood the search asks for: each
// inlines its test and leaves the message to an out-of-line function.

__attribute__((noinline, cold)) void FrameError(const char *what, int32 frame,
                                                int32 first, int32 end) {
  // end is exclusive: first 100 and end 150 are reported as frames 100 to 149.
  KALDI_ERR << what << ": frame " << frame << " is not available (frames "
            << first << " to " << end - 1 << " are)";
}

__attribute__((noinline, cold)) void TransitionIdError(const char *what,
                                                       int32 tid,
                                                       size_t table_size) {
  // Entry 0 of the table is not a transition-id, so a table of 5 entries is reported as 4.
  KALDI_ERR << what << ": transition-id " << tid
            << " is out of range (the model has "
            << static_cast<int32>(table_size) - 1 << " transition-ids)";
}

__attribute__((noinline, cold)) void ColumnError(const char *what, int32 pdf,
                                                 int32 cols) {
  KALDI_ERR << what << ": pdf-id " << pdf << " is outside the matrix of "
            << cols << " columns";
}

__attribute__((noinline, cold)) void IsLastFrameError(const char *what,
                                                      int32 frame,
                                                      int32 ready) {
  KALDI_ERR << what << ": IsLastFrame(" << frame << ") asked with only "
            << ready << " frames ready";
}

// Raises unless `frame` is one of the frames [first, end).
inline void CheckFrame(const char *what, int32 frame, int32 first, int32 end) {
  if (__builtin_expect(frame < first || frame >= end, 0))
    FrameError(what, frame, first, end);
}

// The pdf-id of `tid`, raising for a transition-id outside the table.
inline int32 PdfOf(const char *what, const std::vector<int32> &tid_to_pdf,
                   int32 tid) {
  // The test for tid < 1 comes first, so a negative id never reaches the cast to size_t. It also
  // refuses 0, the label of arcs that consume no frame.
  if (__builtin_expect(tid < 1 || static_cast<size_t>(tid) >= tid_to_pdf.size(),
                       0))
    TransitionIdError(what, tid, tid_to_pdf.size());
  return tid_to_pdf[tid];
}

// The column `pdf` of a matrix with `cols` columns.
inline void CheckColumn(const char *what, int32 pdf, int32 cols) {
  // Needed on each lookup although the constructors compare column counts, because a matrix that
  // is only referred to can be resized afterwards.
  if (__builtin_expect(pdf < 0 || pdf >= cols, 0)) ColumnError(what, pdf, cols);
}

// Only frames at or past the ready count raise. Frame -1 passes, and the callers then compare it
// with ready - 1, so an input of no frames answers true, as the loop in
// BiglmFasterDecoder::DecodeOn needs.
inline void CheckIsLastFrame(const char *what, int32 frame, int32 ready) {
  if (__builtin_expect(frame >= ready, 0)) IsLastFrameError(what, frame, ready);
}

}  // namespace

// The order of the arguments selects the ownership: matrix before scale borrows, scale before
// matrix pointer takes over. In both cases tm must outlive the object, since the model and its
// table are held by reference.
DecodableMatrixScaledMapped::DecodableMatrixScaledMapped(
    const TransitionInformation &tm, const Matrix<BaseFloat> &likes,
    BaseFloat scale)
    : trans_model_(tm),
      likes_(&likes),
      tid_to_pdf_(tm.TransitionIdToPdfArray()),
      scale_(scale),
      delete_likes_(false) {
  if (likes.NumCols() != tm.NumPdfs())
    KALDI_ERR << "DecodableMatrixScaledMapped: mismatch, matrix has "
              << likes.NumCols() << " cols but transition-model has "
              << tm.NumPdfs() << " pdf-ids.";
}

DecodableMatrixScaledMapped::DecodableMatrixScaledMapped(
    const TransitionInformation &tm, BaseFloat scale,
    const Matrix<BaseFloat> *likes)
    : trans_model_(tm),
      likes_(likes),
      tid_to_pdf_(tm.TransitionIdToPdfArray()),
      scale_(scale),
      delete_likes_(true) {
  if (likes->NumCols() != tm.NumPdfs()) {
    int32 cols = likes->NumCols();
    // A constructor that throws never runs its destructor, so the matrix it was given must be
    // freed here. The column count is saved first for the message.
    delete likes;
    KALDI_ERR << "DecodableMatrixScaledMapped: mismatch, matrix has " << cols
              << " cols but transition-model has " << tm.NumPdfs()
              << " pdf-ids.";
  }
}

DecodableMatrixScaledMapped::~DecodableMatrixScaledMapped() {
  if (delete_likes_) delete likes_;
}

bool DecodableMatrixScaledMapped::IsLastFrame(int32 frame) const {
  CheckIsLastFrame("DecodableMatrixScaledMapped", frame, NumFramesReady());
  return frame == NumFramesReady() - 1;
}

BaseFloat DecodableMatrixScaledMapped::LogLikelihood(int32 frame, int32 tid) {
  int32 pdf = PdfOf("DecodableMatrixScaledMapped", tid_to_pdf_, tid);
  CheckFrame("DecodableMatrixScaledMapped", frame, 0, likes_->NumRows());
  CheckColumn("DecodableMatrixScaledMapped", pdf, likes_->NumCols());
  // Rows lie Stride() elements apart, which can be more than NumCols() because of padding. The
  // product is formed in size_t since it can exceed int32: frame 100000 at a stride of 30000 gives
  // 3000000000.
  return scale_ *
         likes_->Data()[static_cast<size_t>(frame) * likes_->Stride() + pdf];
}

// Takes a MatrixBase, so part of a larger matrix can be passed as well. The null likes_to_delete_
// marks the matrix as borrowed.
DecodableMatrixMapped::DecodableMatrixMapped(const TransitionInformation &tm,
                                             const MatrixBase<BaseFloat> &likes,
                                             int32 frame_offset)
    : trans_model_(tm),
      tid_to_pdf_(tm.TransitionIdToPdfArray()),
      likes_(&likes),
      likes_to_delete_(nullptr),
      frame_offset_(frame_offset) {
  if (likes.NumCols() != tm.NumPdfs())
    KALDI_ERR << "Mismatch, matrix has " << likes.NumCols()
              << " cols but transition-model has " << tm.NumPdfs()
              << " pdf-ids.";
  if (frame_offset < 0)
    KALDI_ERR << "DecodableMatrixMapped: negative frame offset "
              << frame_offset;
}

DecodableMatrixMapped::DecodableMatrixMapped(const TransitionInformation &tm,
                                             const Matrix<BaseFloat> *likes,
                                             int32 frame_offset)
    : trans_model_(tm),
      tid_to_pdf_(tm.TransitionIdToPdfArray()),
      likes_(likes),
      likes_to_delete_(likes),
      frame_offset_(frame_offset) {
  // Both failures share one branch so that the owned matrix is freed exactly once before either
  // error. A negative offset is the one reported when both are wrong.
  if (likes->NumCols() != tm.NumPdfs() || frame_offset < 0) {
    int32 cols = likes->NumCols();
    delete likes;
    if (frame_offset < 0)
      KALDI_ERR << "DecodableMatrixMapped: negative frame offset "
                << frame_offset;
    KALDI_ERR << "Mismatch, matrix has " << cols
              << " cols but transition-model has " << tm.NumPdfs()
              << " pdf-ids.";
  }
}

// Deleting the null pointer of a borrowed matrix does nothing.
DecodableMatrixMapped::~DecodableMatrixMapped() { delete likes_to_delete_; }

int32 DecodableMatrixMapped::NumFramesReady() const {
  // Counts from the start of the utterance, including frames before the offset that cannot be
  // read: offset 100 with 50 rows gives 150, and frame 149 is the last.
  return frame_offset_ + likes_->NumRows();
}

bool DecodableMatrixMapped::IsLastFrame(int32 frame) const {
  CheckIsLastFrame("DecodableMatrixMapped", frame, NumFramesReady());
  return frame == NumFramesReady() - 1;
}

BaseFloat DecodableMatrixMapped::LogLikelihood(int32 frame, int32 tid) {
  int32 pdf = PdfOf("DecodableMatrixMapped", tid_to_pdf_, tid);
  CheckFrame("DecodableMatrixMapped", frame, frame_offset_, NumFramesReady());
  CheckColumn("DecodableMatrixMapped", pdf, likes_->NumCols());
  // With an offset of 100, frame 120 is read from row 20. CheckFrame has already refused frames
  // below the offset, so the difference is not negative.
  return likes_
      ->Data()[static_cast<size_t>(frame - frame_offset_) * likes_->Stride() +
               pdf];
}

int32 DecodableMatrixMapped::NumIndices() const {
  return trans_model_.NumTransitionIds();
}

void DecodableMatrixMappedOffset::AcceptLoglikes(Matrix<BaseFloat> *loglikes,
                                                 int32 frames_to_discard) {
  // Validation comes before any change, so a call that raises leaves the held frames and the
  // offset as they were.
  if (frames_to_discard < 0 || frames_to_discard > loglikes_.NumRows())
    KALDI_ERR << "AcceptLoglikes: cannot discard " << frames_to_discard
              << " frames when " << loglikes_.NumRows() << " are held";
  // An empty block returns before the column check, as an empty matrix has no pdf columns to
  // compare. Nothing is discarded and the offset stays.
  if (loglikes->NumRows() == 0) return;
  if (loglikes->NumCols() != trans_model_.NumPdfs())
    KALDI_ERR << "AcceptLoglikes: the matrix has " << loglikes->NumCols()
              << " columns but the transition model has "
              << trans_model_.NumPdfs() << " pdf-ids";
  // Nothing held is kept, which includes the first call with nothing held and 0 to discard, so the
  // storage can be exchanged without copying. The old rows land in the caller's matrix, and the
  // Resize empties it.
  if (frames_to_discard == loglikes_.NumRows()) {
    loglikes_.Swap(loglikes);
    loglikes->Resize(0, 0);
  } else {
    // With 50 rows held, 20 discarded and 30 arriving, 30 are kept and the new matrix has 60 rows.
    int32 kept = loglikes_.NumRows() - frames_to_discard,
          rows = kept + loglikes->NumRows();
    // The contents can start undefined because the two copies below fill every row between them.
    // In this branch the caller's matrix is left unchanged.
    Matrix<BaseFloat> grown(rows, loglikes->NumCols(), kUndefined);
    grown.RowRange(0, kept).CopyFromMat(
        loglikes_.RowRange(frames_to_discard, kept));
    grown.RowRange(kept, loglikes->NumRows()).CopyFromMat(*loglikes);
    loglikes_.Swap(&grown);
  }
  // Keeps the numbering of the remaining frames: after 20 of 50 are dropped from offset 0, row 0
  // is frame 20. If 30 rows were added, the ready count goes from 50 to 20 + 60 = 80.
  frame_offset_ += frames_to_discard;
}

bool DecodableMatrixMappedOffset::IsLastFrame(int32 frame) const {
  CheckIsLastFrame("DecodableMatrixMappedOffset", frame, NumFramesReady());
  // Until InputIsFinished is called, even the newest frame is not the last, because more rows may
  // follow. A loop that relies on this answer alone would go on to the next frame, and
  // LogLikelihood raises if that is not held yet.
  return frame == NumFramesReady() - 1 && input_is_finished_;
}

BaseFloat DecodableMatrixMappedOffset::LogLikelihood(int32 frame, int32 tid) {
  int32 pdf = PdfOf("DecodableMatrixMappedOffset", tid_to_pdf_, tid);
  // The window is computed anew on each call because AcceptLoglikes moves both ends; a frame it
  // has discarded raises here.
  CheckFrame("DecodableMatrixMappedOffset", frame, frame_offset_,
             frame_offset_ + loglikes_.NumRows());
  CheckColumn("DecodableMatrixMappedOffset", pdf, loglikes_.NumCols());
  return loglikes_
      .Data()[static_cast<size_t>(frame - frame_offset_) * loglikes_.Stride() +
              pdf];
}

bool DecodableMatrixScaled::IsLastFrame(int32 frame) const {
  CheckIsLastFrame("DecodableMatrixScaled", frame, NumFramesReady());
  return frame == NumFramesReady() - 1;
}

BaseFloat DecodableMatrixScaled::LogLikelihood(int32 frame, int32 index) {
  // Indices start at 1, leaving 0 free for arcs that consume no frame, so index == NumCols() is
  // still valid and reads the last column.
  if (index > likes_.NumCols() || index <= 0 || frame < 0 ||
      frame >= likes_.NumRows())
    KALDI_ERR << "Invalid (frame, index - 1) = (" << frame << ", " << index - 1
              << ") for matrix of size " << likes_.NumRows() << " x "
              << likes_.NumCols();
  // Index 1 reads column 0. As index is at least 1 here, the subtraction cannot take the unsigned
  // sum below zero.
  return scale_ *
         likes_
             .Data()[static_cast<size_t>(frame) * likes_.Stride() + index - 1];
}

}  // namespace kaldi
