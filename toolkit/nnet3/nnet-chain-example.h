// Examples of chain training: NnetChainSupervision, the supervision of one
// network output with the Index of each of its frames and optional
// per-frame derivative weights, and NnetChainExample, the inputs (as
// NnetIo) and chain outputs of an example; with their archive tables.
#ifndef KALDI_NNET3_NNET_CHAIN_EXAMPLE_H_
#define KALDI_NNET3_NNET_CHAIN_EXAMPLE_H_

#include <iostream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "chain/chain-supervision.h"
#include "matrix/kaldi-vector.h"
#include "nnet3/nnet-common.h"
#include "nnet3/nnet-example.h"
#include "util/kaldi-holder.h"
#include "util/kaldi-table.h"

namespace kaldi {
namespace nnet3 {

struct NnetChainSupervision {
  // The name of the network output (normally "output").
  std::string name;

  // The Index of each frame, ordered by frame and then by sequence: n runs
  // fastest over the sequences, t climbs by a fixed step.
  std::vector<Index> indexes;

  chain::Supervision supervision;

  // Non-negative weights of the derivatives of each frame (in the order of
  // 'indexes'), or empty for weights of 1.
  Vector<BaseFloat> deriv_weights;

  NnetChainSupervision() {}

  // Indexes for the supervision's sequences from first_frame in steps of
  // frame_skip.
  NnetChainSupervision(const std::string &name,
                       const chain::Supervision &supervision,
                       const VectorBase<BaseFloat> &deriv_weights,
                       int32 first_frame, int32 frame_skip);

  NnetChainSupervision(const NnetChainSupervision &other);
  NnetChainSupervision &operator=(const NnetChainSupervision &other) = default;

  // "<NnetChainSup> name <I1V>... <Supervision>... <DW2> weights
  // </NnetChainSup>"; older files may have no weights or "<DW>" weights
  // stored as bytes (value / 255).
  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);

  void Swap(NnetChainSupervision *other);

  // Refuses indexes that do not match the supervision's sequences and
  // frames, and weights of another size or below zero. An object whose
  // supervision has no frame count must have no indexes.
  void CheckDim() const;

  bool operator==(const NnetChainSupervision &other) const;
};

struct NnetChainExample {
  // The inputs ("input", "ivector").
  std::vector<NnetIo> inputs;

  // The chain outputs.
  std::vector<NnetChainSupervision> outputs;

  NnetChainExample() {}
  NnetChainExample(const NnetChainExample &other) = default;
  NnetChainExample &operator=(const NnetChainExample &other) = default;

  // At least one input and one output.
  void Write(std::ostream &os, bool binary) const;
  // Replaces the contents; from 1 to 1000000 inputs and outputs.
  void Read(std::istream &is, bool binary);

  void Swap(NnetChainExample *other);

  // Compresses the input features that are full matrices.
  void Compress();

  bool operator==(const NnetChainExample &other) const {
    return inputs == other.inputs && outputs == other.outputs;
  }
};

typedef TableWriter<KaldiObjectHolder<NnetChainExample> >
    NnetChainExampleWriter;
typedef SequentialTableReader<KaldiObjectHolder<NnetChainExample> >
    SequentialNnetChainExampleReader;
typedef RandomAccessTableReader<KaldiObjectHolder<NnetChainExample> >
    RandomAccessNnetChainExampleReader;

}  // namespace nnet3

extern template class TableWriter<KaldiObjectHolder<nnet3::NnetChainExample> >;
extern template class SequentialTableReader<
    KaldiObjectHolder<nnet3::NnetChainExample> >;
extern template class RandomAccessTableReader<
    KaldiObjectHolder<nnet3::NnetChainExample> >;

}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_CHAIN_EXAMPLE_H_
