// Decodables over matrices already computed: log-likelihoods by pdf-id read
// through a transition model's transition-id table (scaled, with a frame
// offset, or fed in blocks), or scaled columns read directly.
//
// Each of them checks the frame and the index it is asked for and raises
// instead of reading outside its matrix. None caches a pointer into a
// matrix it does not own, so a matrix that is resized after construction
// is read at its new size.
#ifndef KALDI_DECODER_DECODABLE_MATRIX_H_
#define KALDI_DECODER_DECODABLE_MATRIX_H_

#include <vector>

#include "base/kaldi-common.h"
#include "itf/decodable-itf.h"
#include "itf/transition-information.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {

// Log-likelihood of (frame, transition-id) = scale * likes(frame, pdf-id).
class DecodableMatrixScaledMapped : public DecodableInterface {
 public:
  // Refers to `likes` (not copied, not deleted).
  DecodableMatrixScaledMapped(const TransitionInformation &tm,
                              const Matrix<BaseFloat> &likes, BaseFloat scale);
  // Takes ownership of `likes`.
  DecodableMatrixScaledMapped(const TransitionInformation &tm, BaseFloat scale,
                              const Matrix<BaseFloat> *likes);
  int32 NumFramesReady() const override { return likes_->NumRows(); }
  bool IsLastFrame(int32 frame) const override;
  BaseFloat LogLikelihood(int32 frame, int32 tid) override;
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }
  ~DecodableMatrixScaledMapped() override;

 private:
  const TransitionInformation &trans_model_;
  const Matrix<BaseFloat> *likes_;
  const std::vector<int32> &tid_to_pdf_;
  BaseFloat scale_;
  bool delete_likes_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableMatrixScaledMapped);
};

// Like DecodableMatrixScaledMapped without the scale, but with a frame
// offset: row 0 of `likes` is frame `frame_offset` of the utterance, so
// that log-likelihoods that come in chunks can be decoded chunk by chunk.
// Frames before the offset are not available.
class DecodableMatrixMapped : public DecodableInterface {
 public:
  // Refers to `likes` (not copied, not deleted).
  DecodableMatrixMapped(const TransitionInformation &tm,
                        const MatrixBase<BaseFloat> &likes,
                        int32 frame_offset = 0);
  // Takes ownership of `likes`.
  DecodableMatrixMapped(const TransitionInformation &tm,
                        const Matrix<BaseFloat> *likes, int32 frame_offset = 0);
  int32 NumFramesReady() const override;
  bool IsLastFrame(int32 frame) const override;
  BaseFloat LogLikelihood(int32 frame, int32 tid) override;
  int32 NumIndices() const override;
  ~DecodableMatrixMapped() override;

 private:
  const TransitionInformation &trans_model_;
  const std::vector<int32> &tid_to_pdf_;
  const MatrixBase<BaseFloat> *likes_;
  const Matrix<BaseFloat> *likes_to_delete_;
  int32 frame_offset_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableMatrixMapped);
};

// Log-likelihoods by transition-id over a matrix that grows in blocks: the
// caller appends rows (frames) as they arrive, discarding old ones, and
// finally declares the input finished. Asking for a frame that is no longer
// or not yet held raises.
class DecodableMatrixMappedOffset : public DecodableInterface {
 public:
  explicit DecodableMatrixMappedOffset(const TransitionInformation &tm)
      : trans_model_(tm),
        tid_to_pdf_(tm.TransitionIdToPdfArray()),
        frame_offset_(0),
        input_is_finished_(false) {}

  // The first frame still held (not part of the generic interface).
  int32 FirstAvailableFrame() const { return frame_offset_; }

  // Drops the `frames_to_discard` oldest held frames and appends the rows
  // of `loglikes` as the next frames. May take over the storage of
  // `loglikes` (leaving it empty) instead of copying it.
  void AcceptLoglikes(Matrix<BaseFloat> *loglikes, int32 frames_to_discard);

  void InputIsFinished() { input_is_finished_ = true; }

  int32 NumFramesReady() const override {
    return loglikes_.NumRows() + frame_offset_;
  }
  bool IsLastFrame(int32 frame) const override;
  BaseFloat LogLikelihood(int32 frame, int32 tid) override;
  int32 NumIndices() const override { return trans_model_.NumTransitionIds(); }

 private:
  const TransitionInformation &trans_model_;
  const std::vector<int32> &tid_to_pdf_;
  Matrix<BaseFloat> loglikes_;
  int32 frame_offset_;
  bool input_is_finished_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableMatrixMappedOffset);
};

// Log-likelihood of (frame, index) = scale * likes(frame, index - 1).
class DecodableMatrixScaled : public DecodableInterface {
 public:
  DecodableMatrixScaled(const Matrix<BaseFloat> &likes, BaseFloat scale)
      : likes_(likes), scale_(scale) {}
  int32 NumFramesReady() const override { return likes_.NumRows(); }
  bool IsLastFrame(int32 frame) const override;
  BaseFloat LogLikelihood(int32 frame, int32 index) override;
  int32 NumIndices() const override { return likes_.NumCols(); }

 private:
  const Matrix<BaseFloat> &likes_;
  BaseFloat scale_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableMatrixScaled);
};

}  // namespace kaldi

#endif  // KALDI_DECODER_DECODABLE_MATRIX_H_
