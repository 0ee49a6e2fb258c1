/*
 * Buffers frames, reorders them and hands them out in minibatches, with one implementation each
 * for matrices, vectors and standard vectors. The cycle is AddData until enough frames are held,
 * Randomize once, then Value and Next until Done; the next AddData carries the unused tail over to
 * the front. Features, targets and weights stay aligned only if their buffers receive the same
 * frames and the same mask from RandomizerMask. Valid frames lie between data_begin_ and
 * data_end_, and the storage may extend beyond them.
 */
#include "nnet/nnet-randomizer.h"

#include <algorithm>
#include <cstdlib>

#include "cudamatrix/cu-array.h"
#include "cudamatrix/cu-math.h"

namespace kaldi {
namespace nnet1 {

void CheckRandomizerOptions(const NnetDataRandomizerOptions &conf) {
  // With a size of 0, Done would stay false and Next would not advance, so a training loop could
  // not end.
  if (conf.minibatch_size < 1)
    KALDI_ERR << "Bad minibatch_size " << conf.minibatch_size
              << ": a minibatch needs at least one frame.";
  if (conf.randomizer_size < 0)
    KALDI_ERR << "Bad randomizer_size " << conf.randomizer_size;
}

namespace {

// Checks a permutation given to Randomize against the frames held.
void CheckMask(const std::vector<int32> &mask, int32 data_begin,
               int32 data_end) {
  // Shuffling is allowed only before the first Next, while the frames still start at index 0.
  KALDI_ASSERT(data_begin == 0);
  KALDI_ASSERT(data_end > 0);
  // The mask must cover the held frames exactly, not the longer storage. Distinct entries are up
  // to the caller; Generate provides them.
  KALDI_ASSERT(static_cast<size_t>(data_end) == mask.size());
  for (size_t i = 0; i < mask.size(); i++) {
    if (mask[i] < 0 || mask[i] >= data_end)
      KALDI_ERR << "Mask entry " << i << " is " << mask[i]
                << ", not a frame index below " << data_end;
  }
}

// Where the left-over frames move to the front before new data comes.
int32 Leftover(int32 data_begin, int32 data_end) {
  KALDI_ASSERT(data_begin <= data_end);
  int32 leftover = data_end - data_begin;
  // Holds once a buffer is drained to Done: 1000 frames in minibatches of 256 stop at begin 768
  // with 232 left, and 232 < 768. Adding data much earlier trips this assertion.
  KALDI_ASSERT(leftover < data_begin);  // no overlap
  return leftover;
}

}  // namespace

void RandomizerMask::Init(const NnetDataRandomizerOptions &conf) {
  KALDI_LOG << "Seeding by srand with : " << conf.randomizer_seed;
  srand(conf.randomizer_seed);
  engine_.seed(static_cast<uint32>(conf.randomizer_seed));
}

const std::vector<int32> &RandomizerMask::Generate(int32 mask_size) {
  if (mask_size < 0) KALDI_ERR << "Bad mask size " << mask_size;
  mask_.resize(mask_size);
  // Restarting from the identity makes the result depend only on the engine state and the size,
  // not on the previous mask. The returned reference is overwritten by the next call.
  for (int32 i = 0; i < mask_size; i++) mask_[i] = i;
  std::shuffle(mask_.begin(), mask_.end(), engine_);
  return mask_;
}

void MatrixRandomizer::AddData(const CuMatrixBase<BaseFloat> &m) {
  // The first data fixes the frame dimension for the life of the buffer.
  if (data_.NumCols() == 0) data_.Resize(conf_.randomizer_size, m.NumCols());
  if (m.NumCols() != data_.NumCols())
    KALDI_ERR << "Frames of dimension " << m.NumCols()
              << " added to a randomizer holding frames of dimension "
              << data_.NumCols();
  if (data_begin_ > 0) {
    int32 leftover = Leftover(data_begin_, data_end_);
    if (leftover > 0)
      data_.RowRange(0, leftover)
          .CopyFromMat(data_.RowRange(data_begin_, leftover));
    data_begin_ = 0;
    data_end_ = leftover;
    data_.RowRange(leftover, data_.NumRows() - leftover).SetZero();
  }
  if (data_.NumRows() < data_end_ + m.NumRows()) {
    // Resize discards the contents, so the old rows are saved and copied back. The 3% surplus
    // spares some later reallocations: 1000 rows holding 900 frames, given 300 more, grow to 1200
    // + 30.
    Matrix<BaseFloat> old(data_.Mat());
    int32 extra_rows = 0.03 * data_.NumRows();
    data_.Resize(data_end_ + m.NumRows() + extra_rows, data_.NumCols());
    data_.RowRange(0, old.NumRows()).CopyFromMat(old);
  }
  if (m.NumRows() > 0) data_.RowRange(data_end_, m.NumRows()).CopyFromMat(m);
  data_end_ += m.NumRows();
}

void MatrixRandomizer::Randomize(const std::vector<int32> &mask) {
  CheckMask(mask, data_begin_, data_end_);
  // The shuffle needs an unmodified source, since rows are written in a different order than they
  // are read.
  data_aux_ = data_;
  CuArray<int32> idx(mask);
  // Rows past the mask (the buffer's surplus) keep their values.
  cu::Randomize(data_aux_, idx, &data_);
}

const CuMatrixBase<BaseFloat> &MatrixRandomizer::Value() {
  // Callers test Done first; a final partial minibatch is not served but waits for the next
  // AddData.
  KALDI_ASSERT(data_end_ - data_begin_ >= conf_.minibatch_size);
  minibatch_.Resize(conf_.minibatch_size, data_.NumCols(), kUndefined);
  // Copies the frames without advancing, so repeated calls return the same minibatch until Next.
  minibatch_.CopyFromMat(data_.RowRange(data_begin_, conf_.minibatch_size));
  return minibatch_;
}

void VectorRandomizer::AddData(const Vector<BaseFloat> &v) {
  if (data_.Dim() == 0) data_.Resize(conf_.randomizer_size);
  if (data_begin_ > 0) {
    int32 leftover = Leftover(data_begin_, data_end_);
    if (leftover > 0)
      data_.Range(0, leftover).CopyFromVec(data_.Range(data_begin_, leftover));
    data_begin_ = 0;
    data_end_ = leftover;
    data_.Range(leftover, data_.Dim() - leftover).SetZero();
  }
  if (data_.Dim() < data_end_ + v.Dim()) {
    Vector<BaseFloat> old(data_);
    data_.Resize(data_end_ + v.Dim() + 1000);
    data_.Range(0, old.Dim()).CopyFromVec(old);
  }
  if (v.Dim() > 0) data_.Range(data_end_, v.Dim()).CopyFromVec(v);
  data_end_ += v.Dim();
}

void VectorRandomizer::Randomize(const std::vector<int32> &mask) {
  CheckMask(mask, data_begin_, data_end_);
  Vector<BaseFloat> old(data_);
  for (size_t i = 0; i < mask.size(); i++) data_(i) = old(mask[i]);
}

const Vector<BaseFloat> &VectorRandomizer::Value() {
  KALDI_ASSERT(data_end_ - data_begin_ >= conf_.minibatch_size);
  minibatch_.Resize(conf_.minibatch_size, kUndefined);
  minibatch_.CopyFromVec(data_.Range(data_begin_, conf_.minibatch_size));
  return minibatch_;
}

template <typename T>
void StdVectorRandomizer<T>::AddData(const std::vector<T> &v) {
  if (data_.empty()) data_.resize(conf_.randomizer_size);
  if (data_begin_ > 0) {
    int32 leftover = Leftover(data_begin_, data_end_);
    std::copy(data_.begin() + data_begin_, data_.begin() + data_end_,
              data_.begin());
    data_begin_ = 0;
    data_end_ = leftover;
  }
  // Growth adds a fixed 1000 spare elements, and resize keeps the existing ones, so no saved copy
  // is needed here.
  if (data_.size() < data_end_ + v.size())
    data_.resize(data_end_ + v.size() + 1000);
  std::copy(v.begin(), v.end(), data_.begin() + data_end_);
  data_end_ += v.size();
}

template <typename T>
void StdVectorRandomizer<T>::Randomize(const std::vector<int32> &mask) {
  CheckMask(mask, data_begin_, data_end_);
  std::vector<T> old(data_);
  for (size_t i = 0; i < mask.size(); i++) data_[i] = old[mask[i]];
}

template <typename T>
const std::vector<T> &StdVectorRandomizer<T>::Value() {
  KALDI_ASSERT(data_end_ - data_begin_ >= conf_.minibatch_size);
  minibatch_.assign(data_.begin() + data_begin_,
                    data_.begin() + data_begin_ + conf_.minibatch_size);
  return minibatch_;
}

// The template bodies live in this source file, so an element type is usable elsewhere only if it
// is instantiated here.
template class StdVectorRandomizer<int32>;
template class StdVectorRandomizer<std::vector<std::pair<int32, BaseFloat> > >;

}  // namespace nnet1
}  // namespace kaldi
