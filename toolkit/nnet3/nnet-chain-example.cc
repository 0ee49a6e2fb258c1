/*
 * Holds training examples for chain models: input features paired with supervisions whose frames
 * are labelled by (sequence, time) indexes. CheckDim defines the one index layout accepted, and
 * the constructors, Read and Write of a supervision all run it, so a malformed one is stopped
 * where it enters or leaves. Both Read methods fill a temporary and swap it in at the end, leaving
 * the object as it was if reading fails. The table templates are instantiated at the end for
 * storing whole examples.
 */
#include "nnet3/nnet-chain-example.h"

#include <algorithm>
#include <cstdint>

namespace kaldi {
namespace nnet3 {

namespace {

// Weights stored as a vector of bytes, each value / 255 (an older format).
void ReadVectorAsChar(std::istream &is, bool binary, Vector<BaseFloat> *vec) {
  // Only the binary form uses bytes; text holds an ordinary vector. A byte of 255 becomes 1.0 and
  // 51 becomes 0.2.
  if (!binary) {
    vec->Read(is, binary);
    return;
  }
  std::vector<unsigned char> chars;
  ReadIntegerVector(is, binary, &chars);
  vec->Resize(static_cast<MatrixIndexT>(chars.size()), kUndefined);
  for (size_t i = 0; i < chars.size(); i++)
    (*vec)(i) = chars[i] * static_cast<BaseFloat>(1.0 / 255.0);
}

// Reads a count of inputs or outputs.
int32 ReadCount(std::istream &is, bool binary) {
  int32 size;
  ReadBasicType(is, binary, &size);
  // Zero is refused because an example is never written with an empty list; the upper bound stops
  // a corrupt count early.
  if (size < 1 || size > 1000000) KALDI_ERR << "Invalid size " << size;
  return size;
}

}  // namespace

// Builds the indexes with the sequence varying fastest. For 2 sequences of 3 frames, first_frame 0
// and frame_skip 3, the (n, t) pairs are (0,0), (1,0), (0,3), (1,3), (0,6), (1,6).
NnetChainSupervision::NnetChainSupervision(
    const std::string &name, const chain::Supervision &supervision,
    const VectorBase<BaseFloat> &deriv_weights, int32 first_frame,
    int32 frame_skip)
    : name(name), supervision(supervision), deriv_weights(deriv_weights) {
  int32 num_sequences = supervision.num_sequences,
        frames_per_sequence = supervision.frames_per_sequence;
  KALDI_ASSERT(num_sequences > 0 && frames_per_sequence > 0);
  indexes.resize(static_cast<size_t>(num_sequences) * frames_per_sequence);
  size_t k = 0;
  for (int32 i = 0; i < frames_per_sequence; i++)
    for (int32 j = 0; j < num_sequences; j++, k++)
      indexes[k] = Index(j, first_frame + i * frame_skip);
  CheckDim();
}

// Every copy runs the full check, which costs a pass over all indexes.
NnetChainSupervision::NnetChainSupervision(const NnetChainSupervision &other)
    : name(other.name),
      indexes(other.indexes),
      supervision(other.supervision),
      deriv_weights(other.deriv_weights) {
  CheckDim();
}

// Raises an error unless the object is either not set up, with no indexes, or has one index per
// sequence and frame in the constructor's order, with x equal to 0 and evenly spaced times.
void NnetChainSupervision::CheckDim() const {
  const chain::Supervision &sup = supervision;
  if (sup.frames_per_sequence == -1) {
    // Not set up yet.
    if (!indexes.empty())
      KALDI_ERR << "NnetChainSupervision '" << name
                << "': indexes without a supervision";
    return;
  }
  int64_t expected =
      static_cast<int64_t>(sup.num_sequences) * sup.frames_per_sequence;
  // At least two frames are needed because the spacing is measured between the first two. The size
  // must be confirmed here, before indexes are read below.
  if (sup.num_sequences <= 0 || sup.frames_per_sequence <= 1 ||
      static_cast<int64_t>(indexes.size()) != expected)
    KALDI_ERR << "NnetChainSupervision '" << name << "': " << indexes.size()
              << " indexes for " << sup.num_sequences << " sequences of "
              << sup.frames_per_sequence << " frames";
  // Entry num_sequences is the first sequence at the second frame, so the difference is the frame
  // skip: with 2 sequences at times 0, 3 and 6, indexes[2].t - indexes[0].t is 3.
  int32 first_frame = indexes[0].t,
        frame_skip = indexes[sup.num_sequences].t - first_frame;
  size_t k = 0;
  for (int32 i = 0; i < sup.frames_per_sequence; i++) {
    for (int32 j = 0; j < sup.num_sequences; j++, k++) {
      int64_t t = static_cast<int64_t>(first_frame) +
                  static_cast<int64_t>(i) * frame_skip;
      const Index &index = indexes[k];
      if (index.n != j || index.t != t || index.x != 0)
        KALDI_ERR << "NnetChainSupervision '" << name << "': index " << k
                  << " is " << index << ", expected (" << j << " " << t
                  << " 0)";
    }
  }
  // An empty vector means no weights were given; otherwise there is one non-negative weight per
  // index, in the same order.
  if (deriv_weights.Dim() != 0) {
    if (static_cast<size_t>(deriv_weights.Dim()) != indexes.size())
      KALDI_ERR << "NnetChainSupervision '" << name
                << "': " << deriv_weights.Dim() << " derivative weights for "
                << indexes.size() << " frames";
    if (!(deriv_weights.Min() >= 0.0))
      KALDI_ERR << "NnetChainSupervision '" << name
                << "': negative derivative weights";
  }
}

// Checks first, so that an inconsistent supervision writes nothing. Weights go out under <DW2>, in
// full precision rather than as bytes.
void NnetChainSupervision::Write(std::ostream &os, bool binary) const {
  CheckDim();
  WriteToken(os, binary, "<NnetChainSup>");
  WriteToken(os, binary, name);
  WriteIndexVector(os, binary, indexes);
  supervision.Write(os, binary);
  WriteToken(os, binary, "<DW2>");
  deriv_weights.Write(os, binary);
  WriteToken(os, binary, "</NnetChainSup>");
}

// Accepts three endings: the closing token at once, which leaves the weights empty, byte weights
// after <DW>, or a plain vector after <DW2>.
void NnetChainSupervision::Read(std::istream &is, bool binary) {
  NnetChainSupervision ans;
  ExpectToken(is, binary, "<NnetChainSup>");
  ReadToken(is, binary, &ans.name);
  ReadIndexVector(is, binary, &ans.indexes);
  ans.supervision.Read(is, binary);
  std::string token;
  ReadToken(is, binary, &token);
  if (token != "</NnetChainSup>") {
    if (token == "<DW>")
      ReadVectorAsChar(is, binary, &ans.deriv_weights);
    else if (token == "<DW2>")
      ans.deriv_weights.Read(is, binary);
    else
      KALDI_ERR << "Expected token <DW2> or </NnetChainSup>, got " << token;
    ExpectToken(is, binary, "</NnetChainSup>");
  }
  // Checked before the swap, so bad data never reaches this object.
  ans.CheckDim();
  Swap(&ans);
}

void NnetChainSupervision::Swap(NnetChainSupervision *other) {
  name.swap(other->name);
  indexes.swap(other->indexes);
  supervision.Swap(&other->supervision);
  deriv_weights.Swap(&other->deriv_weights);
  // The toolkit checks one swap in six, drawing from the shared generator;
  // the draw is kept so that later draws stay the toolkit's.
  if (RandInt(0, 5) == 0) CheckDim();
}

// Weights are compared approximately, the other members with their own operator==. The dimensions
// come first so that ApproxEqual only sees vectors of equal length.
bool NnetChainSupervision::operator==(const NnetChainSupervision &other) const {
  return name == other.name && indexes == other.indexes &&
         supervision == other.supervision &&
         deriv_weights.Dim() == other.deriv_weights.Dim() &&
         deriv_weights.ApproxEqual(other.deriv_weights);
}

// Both lists must be non-empty, since ReadCount refuses a count of 0. Line breaks are added in
// text mode only.
void NnetChainExample::Write(std::ostream &os, bool binary) const {
  if (inputs.empty())
    KALDI_ERR << "Attempting to write NnetChainExample with no inputs";
  if (outputs.empty())
    KALDI_ERR << "Attempting to write NnetChainExample with no outputs";
  WriteToken(os, binary, "<Nnet3ChainEg>");
  WriteToken(os, binary, "<NumInputs>");
  WriteBasicType(os, binary, static_cast<int32>(inputs.size()));
  if (!binary) os << '\n';
  for (const NnetIo &io : inputs) {
    io.Write(os, binary);
    if (!binary) os << '\n';
  }
  WriteToken(os, binary, "<NumOutputs>");
  WriteBasicType(os, binary, static_cast<int32>(outputs.size()));
  if (!binary) os << '\n';
  for (const NnetChainSupervision &sup : outputs) {
    sup.Write(os, binary);
    if (!binary) os << '\n';
  }
  WriteToken(os, binary, "</Nnet3ChainEg>");
}

// The reverse of Write: each list is preceded by its count, and inputs come before outputs.
void NnetChainExample::Read(std::istream &is, bool binary) {
  NnetChainExample ans;
  ExpectToken(is, binary, "<Nnet3ChainEg>");
  ExpectToken(is, binary, "<NumInputs>");
  // Lists grow with what is read: the counts alone allocate nothing.
  int32 size = ReadCount(is, binary);
  for (int32 i = 0; i < size; i++) {
    ans.inputs.emplace_back();
    ans.inputs.back().Read(is, binary);
  }
  ExpectToken(is, binary, "<NumOutputs>");
  size = ReadCount(is, binary);
  for (int32 i = 0; i < size; i++) {
    ans.outputs.emplace_back();
    ans.outputs.back().Read(is, binary);
  }
  ExpectToken(is, binary, "</Nnet3ChainEg>");
  Swap(&ans);
}

void NnetChainExample::Swap(NnetChainExample *other) {
  inputs.swap(other->inputs);
  outputs.swap(other->outputs);
}

// Affects the input features only; the supervisions stay as they are.
void NnetChainExample::Compress() {
  for (NnetIo &io : inputs) io.features.Compress();
}

}  // namespace nnet3

// Explicit instantiations emit the table code for this example type here, so other sources can
// link to it. They stand outside nnet3 because the templates belong to the enclosing kaldi
// namespace.
template class TableWriter<KaldiObjectHolder<nnet3::NnetChainExample> >;
template class SequentialTableReader<
    KaldiObjectHolder<nnet3::NnetChainExample> >;
template class RandomAccessTableReader<
    KaldiObjectHolder<nnet3::NnetChainExample> >;

}  // namespace kaldi
