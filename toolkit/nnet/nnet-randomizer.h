// Frame-level shuffling of nnet1 training: a permutation generator and
// buffers of per-frame data (feature rows, weights, int32 targets,
// posteriors) that are filled, reordered by one shared permutation and cut
// into minibatches.
#ifndef KALDI_NNET_NNET_RANDOMIZER_H_
#define KALDI_NNET_NNET_RANDOMIZER_H_

#include <random>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "cudamatrix/cu-matrix.h"
#include "itf/options-itf.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace nnet1 {

struct NnetDataRandomizerOptions {
  int32 randomizer_size;  // frames held before the buffer counts as full
  int32 randomizer_seed;
  int32 minibatch_size;

  NnetDataRandomizerOptions()
      : randomizer_size(32768), randomizer_seed(777), minibatch_size(256) {}

  void Register(OptionsItf *opts) {
    opts->Register("randomizer-size", &randomizer_size,
                   "Capacity of randomizer, length of concatenated "
                   "utterances which are used for frame-level shuffling (in "
                   "frames, affects memory consumption, max 8000000).");
    opts->Register("randomizer-seed", &randomizer_seed,
                   "Seed value for srand, sets fixed order of frame-level "
                   "shuffling");
    opts->Register("minibatch-size", &minibatch_size, "Size of a minibatch.");
  }
};

// Refuses options with which a randomizer cannot work.
void CheckRandomizerOptions(const NnetDataRandomizerOptions &conf);

// Random permutations of 0 .. n-1.  Init seeds the C library's generator
// and the mask's own generator with randomizer_seed, so that the same seed
// gives the same sequence of permutations.
class RandomizerMask {
 public:
  RandomizerMask() {}
  explicit RandomizerMask(const NnetDataRandomizerOptions &conf) { Init(conf); }
  void Init(const NnetDataRandomizerOptions &conf);
  const std::vector<int32> &Generate(int32 mask_size);

 private:
  std::vector<int32> mask_;
  std::mt19937 engine_;
};

class MatrixRandomizer {
 public:
  MatrixRandomizer() : data_begin_(0), data_end_(0) {}
  explicit MatrixRandomizer(const NnetDataRandomizerOptions &conf)
      : data_begin_(0), data_end_(0) {
    Init(conf);
  }
  void Init(const NnetDataRandomizerOptions &conf) {
    CheckRandomizerOptions(conf);
    conf_ = conf;
  }
  void AddData(const CuMatrixBase<BaseFloat> &m);
  bool IsFull() {
    return data_begin_ == 0 && data_end_ > conf_.randomizer_size;
  }
  int32 NumFrames() { return data_end_; }
  // Row i of the held frames becomes the former row mask[i].
  void Randomize(const std::vector<int32> &mask);
  bool Done() { return data_end_ - data_begin_ < conf_.minibatch_size; }
  void Next() { data_begin_ += conf_.minibatch_size; }
  const CuMatrixBase<BaseFloat> &Value();

 private:
  CuMatrix<BaseFloat> data_;  // may be longer than randomizer_size
  CuMatrix<BaseFloat> data_aux_;
  CuMatrix<BaseFloat> minibatch_;
  int32 data_begin_;
  int32 data_end_;
  NnetDataRandomizerOptions conf_;
};

class VectorRandomizer {
 public:
  VectorRandomizer() : data_begin_(0), data_end_(0) {}
  explicit VectorRandomizer(const NnetDataRandomizerOptions &conf)
      : data_begin_(0), data_end_(0) {
    Init(conf);
  }
  void Init(const NnetDataRandomizerOptions &conf) {
    CheckRandomizerOptions(conf);
    conf_ = conf;
  }
  void AddData(const Vector<BaseFloat> &v);
  bool IsFull() {
    return data_begin_ == 0 && data_end_ > conf_.randomizer_size;
  }
  int32 NumFrames() { return data_end_; }
  void Randomize(const std::vector<int32> &mask);
  bool Done() { return data_end_ - data_begin_ < conf_.minibatch_size; }
  void Next() { data_begin_ += conf_.minibatch_size; }
  const Vector<BaseFloat> &Value();

 private:
  Vector<BaseFloat> data_;
  Vector<BaseFloat> minibatch_;
  int32 data_begin_;
  int32 data_end_;
  NnetDataRandomizerOptions conf_;
};

template <typename T>
class StdVectorRandomizer {
 public:
  StdVectorRandomizer() : data_begin_(0), data_end_(0) {}
  explicit StdVectorRandomizer(const NnetDataRandomizerOptions &conf)
      : data_begin_(0), data_end_(0) {
    Init(conf);
  }
  void Init(const NnetDataRandomizerOptions &conf) {
    CheckRandomizerOptions(conf);
    conf_ = conf;
  }
  void AddData(const std::vector<T> &v);
  bool IsFull() {
    return data_begin_ == 0 && data_end_ > conf_.randomizer_size;
  }
  int32 NumFrames() { return data_end_; }
  void Randomize(const std::vector<int32> &mask);
  bool Done() { return data_end_ - data_begin_ < conf_.minibatch_size; }
  void Next() { data_begin_ += conf_.minibatch_size; }
  const std::vector<T> &Value();

 private:
  std::vector<T> data_;
  std::vector<T> minibatch_;
  int32 data_begin_;
  int32 data_end_;
  NnetDataRandomizerOptions conf_;
};

typedef StdVectorRandomizer<int32> Int32VectorRandomizer;
typedef StdVectorRandomizer<std::vector<std::pair<int32, BaseFloat> > >
    PosteriorRandomizer;

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_RANDOMIZER_H_
