// Checks on sizes read from a stream, made before anything is allocated.
#ifndef KALDI_MATRIX_MATRIX_IO_LIMITS_H_
#define KALDI_MATRIX_MATRIX_IO_LIMITS_H_

#include <cstdint>
#include <istream>

#include "base/kaldi-error.h"

namespace kaldi {

// The number of bytes between the read position and the end of the stream,
// or -1 if the stream cannot tell (a pipe, say).  The position is kept.
inline int64_t BytesLeftInStream(std::istream &is) {
  // At the end already (a text number that ran to the end of the stream
  // sets eofbit): nothing is left, though tellg() would not say so.
  if (is.rdstate() == std::ios::eofbit) return 0;
  std::streampos here = is.tellg();
  if (here == std::streampos(-1)) return -1;
  is.seekg(0, std::ios::end);
  std::streampos end = is.tellg();
  is.clear();
  is.seekg(here);
  if (end == std::streampos(-1) || !is.good()) {
    is.clear();
    is.seekg(here);
    return -1;
  }
  return static_cast<int64_t>(end - here);
}

// The largest object the readers will allocate (bytes).
static const int64_t kMaxReadObjectBytes = static_cast<int64_t>(1) << 34;

// Objects up to this size (bytes) are not measured against the stream: so
// small an allocation is harmless, a short stream fails the read itself,
// and asking the stream for its length (a seek to the end and back) costs
// more than reading a small object.
static const int64_t kUncheckedReadObjectBytes = static_cast<int64_t>(1) << 20;

// Raises KaldiFatalError if a binary object of rows x cols elements of
// elem_size bytes, announced by the stream, cannot be genuine: a negative
// dimension, more than kUncheckedReadObjectBytes and more bytes than the
// stream has left (when it can tell), or more than kMaxReadObjectBytes.
inline void CheckReadSize(std::istream &is, int64_t rows, int64_t cols,
                          size_t elem_size, const char *what) {
  if (rows < 0 || cols < 0)
    KALDI_ERR << "Failed to read " << what << " from stream: invalid size "
              << rows << " x " << cols;
  // Divided, not multiplied: two dimensions read from a stream can overflow
  // any product.
  int64_t elem = static_cast<int64_t>(elem_size);
  if (cols != 0 && rows > kMaxReadObjectBytes / elem / cols)
    KALDI_ERR << "Failed to read " << what << " from stream: size " << rows
              << " x " << cols << " exceeds the limit of "
              << kMaxReadObjectBytes << " bytes";
  int64_t bytes = rows * cols * elem;
  if (bytes <= kUncheckedReadObjectBytes) return;
  int64_t left = BytesLeftInStream(is);
  if (left < 0) return;  // Not seekable: cannot tell.
  if (bytes > left)
    KALDI_ERR << "Failed to read " << what << " from stream: size " << rows
              << " x " << cols << " needs " << bytes << " bytes but only "
              << left << " remain (truncated stream?)";
}

}  // namespace kaldi

#endif  // KALDI_MATRIX_MATRIX_IO_LIMITS_H_
