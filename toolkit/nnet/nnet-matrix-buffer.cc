/*
 * Buffers matrices from a sequential table in lists keyed by row count, so that a caller can draw
 * utterances of similar length together. Init() attaches the reader and fills the buffer. Next()
 * then drops the previously selected pair, refills when the buffer runs low, and points current_
 * at a pair that is still stored in buffer_. Key() and Value() return copies from that pair, so
 * they need a successful Next() first.
 */
#include "nnet/nnet-matrix-buffer.h"

#include <cstdlib>
#include <vector>

namespace kaldi {
namespace nnet1 {

void MatrixBuffer::Init(SequentialBaseFloatMatrixReader *reader,
                        MatrixBufferOptions opts) {
  KALDI_ASSERT(reader != NULL);
  KALDI_ASSERT(NumPairs() == 0);
  reader_ = reader;
  opts_ = opts;
  Read();
}

bool MatrixBuffer::Done() {
  if (reader_ == NULL) KALDI_ERR << "MatrixBuffer::Done() before Init().";
  // The selected pair stays in buffer_ until the following Next(), so it is not counted as
  // pending.
  size_t pending = NumPairs() - (current_ != NULL ? 1 : 0);
  return reader_->Done() && pending == 0;
}

std::string MatrixBuffer::Key() {
  if (current_ == NULL)
    KALDI_ERR << "MatrixBuffer::Key() with no current pair (call Next()).";
  return current_->first;
}

Matrix<BaseFloat> MatrixBuffer::Value() {
  if (current_ == NULL)
    KALDI_ERR << "MatrixBuffer::Value() with no current pair (call Next()).";
  return current_->second;
}

void MatrixBuffer::Next() {
  if (reader_ == NULL) KALDI_ERR << "MatrixBuffer::Next() before Init().";
  DisposeValue();
  // Disposal comes first so that the freed pair counts as space. With the default 3072 MB, reading
  // resumes below 1536 MB.
  if (SizeInMegaBytes() < 0.5 * opts_.matrix_buffer_size) Read();
  if (buffer_.empty())
    KALDI_ERR << "MatrixBuffer::Next(): no pair left to select.";
  if (preferred_length_ == 0) {
    size_t longest = (--buffer_.end())->first;
    std::vector<size_t> keys;  // each length once per 'longest' frames
    // Bins round up, so each non-empty length gets an entry. Four matrices of 100 rows and one of
    // 200 give the keys 100, 100, 200, so 100 is drawn two times in three.
    for (BufferType::iterator it = buffer_.begin(); it != buffer_.end(); ++it) {
      size_t frames_in_bin = it->second.size() * it->first;
      for (size_t i = 0; i < frames_in_bin; i += longest)
        keys.push_back(it->first);
    }
    // With only empty matrices there is nothing to weigh: take them in
    // order.
    if (!keys.empty()) preferred_length_ = keys[rand() % keys.size()];
  }
  // Takes the nearest length at or above the preferred one, else the longest: with 100 and 200
  // held, 150 and 300 both select 200.
  BufferType::iterator it = buffer_.lower_bound(preferred_length_);
  if (it == buffer_.end()) --it;
  current_ = &(it->second.front());
}

size_t MatrixBuffer::SizeInBytes() const {
  size_t ans = 0;
  for (BufferType::const_iterator it = buffer_.begin(); it != buffer_.end();
       ++it)
    for (ListType::const_iterator p = it->second.begin(); p != it->second.end();
         ++p)
      ans += static_cast<size_t>(p->second.NumRows()) * p->second.NumCols() *
             sizeof(BaseFloat);
  return ans;
}

size_t MatrixBuffer::SizeInMegaBytes() const {
  return SizeInBytes() / (1024 * 1024);
}

size_t MatrixBuffer::NumPairs() const {
  size_t ans = 0;
  for (BufferType::const_iterator it = buffer_.begin(); it != buffer_.end();
       ++it)
    ans += it->second.size();
  return ans;
}

void MatrixBuffer::Read() {
  if (!reader_->Done())
    KALDI_LOG << "Read() started... Buffer size in MB: " << SizeInMegaBytes()
              << ", max " << opts_.matrix_buffer_size << ", having "
              << NumPairs() << " utterances.";
  for (; !reader_->Done(); reader_->Next()) {
    // As the toolkit compares: a negative limit reads the whole table.
    if (SizeInMegaBytes() > static_cast<size_t>(opts_.matrix_buffer_size)) {
      KALDI_LOG << "Read() finished... Buffer size in MB: " << SizeInMegaBytes()
                << ", max " << opts_.matrix_buffer_size << ", having "
                << NumPairs() << " utterances.";
      break;
    }
    const Matrix<BaseFloat> &mat = reader_->Value();
    buffer_[mat.NumRows()].push_back(PairType(reader_->Key(), mat));
  }
}

void MatrixBuffer::DisposeValue() {
  if (current_ == NULL) return;
  size_t r = current_->second.NumRows();
  KALDI_ASSERT(current_ == &(buffer_[r].front()));
  buffer_[r].pop_front();
  // Next() calls front() on whichever list it finds, so no empty list may stay in the map.
  if (buffer_[r].empty()) buffer_.erase(r);
  current_ = NULL;
}

}  // namespace nnet1
}  // namespace kaldi
