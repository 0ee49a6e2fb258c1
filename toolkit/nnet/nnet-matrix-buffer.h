// A read-ahead buffer of (key, feature matrix) pairs from a table, grouped
// by number of rows, that hands out pairs of similar length one at a time.
#ifndef KALDI_NNET_NNET_MATRIX_BUFFER_H_
#define KALDI_NNET_NNET_MATRIX_BUFFER_H_

#include <list>
#include <map>
#include <string>
#include <utility>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-matrix.h"
#include "util/table-types.h"

namespace kaldi {
namespace nnet1 {

struct MatrixBufferOptions {
  int32 matrix_buffer_size;  // megabytes

  MatrixBufferOptions() : matrix_buffer_size(3 * 1024) {}

  void Register(OptionsItf *opts) {
    opts->Register("matrix-buffer-size", &matrix_buffer_size,
                   "Capacity of buffer for feature matrices, in MB.");
  }
};

// Reads up to matrix_buffer_size megabytes ahead and refills once less than
// half of that is held.  Next() picks a length (at random, weighted by the
// frames of each length) and keeps handing out pairs of about that length
// until ResetLength().
class MatrixBuffer {
 public:
  MatrixBuffer() : reader_(NULL), current_(NULL), preferred_length_(0) {}
  ~MatrixBuffer() {}

  // Only an empty buffer takes a reader.
  void Init(SequentialBaseFloatMatrixReader *reader,
            MatrixBufferOptions opts = MatrixBufferOptions());
  // True once the reader is at its end and every buffered pair has been
  // selected by Next().
  bool Done();
  void Next();
  void ResetLength() { preferred_length_ = 0; }
  std::string Key();
  Matrix<BaseFloat> Value();

  // Rows times columns times four, summed over the buffered matrices.
  size_t SizeInBytes() const;
  size_t SizeInMegaBytes() const;
  size_t NumPairs() const;

 private:
  void Read();
  void DisposeValue();

  SequentialBaseFloatMatrixReader *reader_;
  typedef std::pair<std::string, Matrix<BaseFloat> > PairType;
  typedef std::list<PairType> ListType;
  typedef std::map<size_t, ListType> BufferType;
  BufferType buffer_;  // by NumRows()
  PairType *current_;
  MatrixBufferOptions opts_;
  size_t preferred_length_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_MATRIX_BUFFER_H_
