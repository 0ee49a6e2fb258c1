// nnet3 training examples: NnetIo, one named input or output of a network
// with the Index of each row and its features or labels, and NnetExample, a
// set of them; with the structure hashers that group examples into
// minibatches and the archive tables of examples.
#ifndef KALDI_NNET3_NNET_EXAMPLE_H_
#define KALDI_NNET3_NNET_EXAMPLE_H_

#include <iostream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "hmm/posterior.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sparse-matrix.h"
#include "nnet3/nnet-common.h"
#include "util/kaldi-holder.h"
#include "util/kaldi-table.h"

namespace kaldi {
namespace nnet3 {

struct NnetIo {
  // The name of the network's input or output ("input", "output" in simple
  // set-ups).
  std::string name;

  // The Index of each row of 'features' (as many as it has rows).
  std::vector<Index> indexes;

  // Features or labels: a full, compressed or sparse matrix (sparse suits
  // posteriors).
  GeneralMatrix features;

  NnetIo() {}

  // Rows t_begin, t_begin + t_stride, ... (n = x = 0) of 'feats', which has
  // at least one row.
  NnetIo(const std::string &name, int32 t_begin,
         const MatrixBase<BaseFloat> &feats, int32 t_stride = 1);

  NnetIo(const std::string &name, int32 t_begin, const GeneralMatrix &feats,
         int32 t_stride = 1);

  // Labels as a sparse matrix with 'dim' columns, a row per frame of
  // 'labels' (at least one).
  NnetIo(const std::string &name, int32 dim, int32 t_begin,
         const Posterior &labels, int32 t_stride = 1);

  void Swap(NnetIo *other);

  // "<NnetIo> name <I1V>... features </NnetIo>"; the features must have a
  // row per index.
  void Write(std::ostream &os, bool binary) const;

  // Refuses features whose row count differs from the number of indexes.
  void Read(std::istream &is, bool binary);

  // Same name and indexes, features equal to the toolkit's tolerance
  // (ApproxEqual) whatever their forms.  Not cheap.
  bool operator==(const NnetIo &other) const;
};

// Hashes the name, the indexes and the feature dimensions, not the values.
struct NnetIoStructureHasher {
  size_t operator()(const NnetIo &a) const noexcept;
};

// Compares the name, the indexes and the feature dimensions.
struct NnetIoStructureCompare {
  bool operator()(const NnetIo &a, const NnetIo &b) const;
};

struct NnetExample {
  // The inputs and outputs, told apart by their names; their order does not
  // matter.
  std::vector<NnetIo> io;

  void Swap(NnetExample *other) { io.swap(other->io); }

  // "<Nnet3Eg> <NumIo> size" the io "</Nnet3Eg>"; an example without io is
  // refused.
  void Write(std::ostream &os, bool binary) const;

  // Replaces the contents; at least one and at most 1000000 io.
  void Read(std::istream &is, bool binary);

  // Compresses the features that are full matrices (sparse and compressed
  // ones stay).
  void Compress();

  bool operator==(const NnetExample &other) const { return io == other.io; }
};

// Structure of all io, in order, as NnetIoStructureHasher.
struct NnetExampleStructureHasher {
  size_t operator()(const NnetExample &eg) const noexcept;
  size_t operator()(const NnetExample *eg) const noexcept {
    return (*this)(*eg);
  }
};

struct NnetExampleStructureCompare {
  bool operator()(const NnetExample &a, const NnetExample &b) const;
  bool operator()(const NnetExample *a, const NnetExample *b) const {
    return (*this)(*a, *b);
  }
};

typedef TableWriter<KaldiObjectHolder<NnetExample> > NnetExampleWriter;
typedef SequentialTableReader<KaldiObjectHolder<NnetExample> >
    SequentialNnetExampleReader;
typedef RandomAccessTableReader<KaldiObjectHolder<NnetExample> >
    RandomAccessNnetExampleReader;

}  // namespace nnet3

extern template class TableWriter<KaldiObjectHolder<nnet3::NnetExample> >;
extern template class SequentialTableReader<
    KaldiObjectHolder<nnet3::NnetExample> >;
extern template class RandomAccessTableReader<
    KaldiObjectHolder<nnet3::NnetExample> >;

}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_EXAMPLE_H_
