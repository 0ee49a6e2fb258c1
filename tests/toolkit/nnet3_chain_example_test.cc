// nnet3 chain examples: the first example of the toolkit's chain example
// archive read and written back byte for byte, binary and text; the frame
// layout check of chain outputs and the older byte-coded weights.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet3/nnet-chain-example.h"

namespace kaldi {
namespace nnet3 {
namespace {

// Checks that chain examples survive reading and writing unchanged, and that supervisions whose
// parts disagree are refused. ReadArchive turns an archive into pairs of key and example,
// WriteArchive sends such pairs to a temporary file and returns its bytes, and Slurp supplies the
// stored bytes to compare with. The first test takes one stored archive through both forms; the
// later ones build supervisions in memory or edit their serialised form. Data files are looked up
// below the directory given by the macro ZEMBA_TEST_DATA.
std::string DataPath(const std::string &name) {
  return std::string(ZEMBA_TEST_DATA) + "/nnet3/" + name;
}

// Binary mode keeps the bytes as stored, which the byte comparisons rely on. A file that cannot be
// opened gives an empty string, not an error.
std::string Slurp(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

// Each example is copied out of the reader, because Value() refers to storage that the reader
// gives up on Next().
std::vector<std::pair<std::string, NnetChainExample> > ReadArchive(
    const std::string &rspecifier) {
  std::vector<std::pair<std::string, NnetChainExample> > ans;
  SequentialNnetChainExampleReader reader(rspecifier);
  for (; !reader.Done(); reader.Next())
    ans.emplace_back(reader.Key(), reader.Value());
  return ans;
}

std::string WriteArchive(
    const std::vector<std::pair<std::string, NnetChainExample> > &egs,
    bool binary) {
  std::string path = ::testing::TempDir() + "/zemba_nnet3_chain_egs.ark";
  {
    // The writer has its own block so that its destructor closes the file before Slurp reads it;
    // otherwise buffered bytes could be absent. Each call reuses the same path and replaces the
    // previous archive.
    NnetChainExampleWriter writer(std::string(binary ? "ark:" : "ark,t:") +
                                  path);
    for (const auto &eg : egs) writer.Write(eg.first, eg.second);
  }
  return Slurp(path);
}

TEST(NnetChainExample, ToolkitArchiveWritesBackTheSameBytes) {
  auto egs = ReadArchive("ark:" + DataPath("chain_egs_head.ark"));
  ASSERT_EQ(egs.size(), 1u);
  EXPECT_EQ(egs[0].first, "spk01_0001-0");
  const NnetChainExample &eg = egs[0].second;
  ASSERT_EQ(eg.inputs.size(), 1u);
  EXPECT_EQ(eg.inputs[0].name, "input");
  EXPECT_EQ(eg.inputs[0].indexes.size(), 175u);
  EXPECT_EQ(eg.inputs[0].indexes[0], Index(0, -2));
  EXPECT_EQ(eg.inputs[0].features.NumCols(), 39);
  ASSERT_EQ(eg.outputs.size(), 1u);
  const NnetChainSupervision &out = eg.outputs[0];
  EXPECT_EQ(out.name, "output");
  EXPECT_EQ(out.indexes.size(), 171u);
  EXPECT_EQ(out.indexes[170], Index(0, 170));
  EXPECT_EQ(out.supervision.frames_per_sequence, 171);
  EXPECT_EQ(out.supervision.label_dim, 67);
  EXPECT_EQ(out.deriv_weights.Dim(), 171);
  EXPECT_EQ(out.deriv_weights.Sum(), 171.0);

  EXPECT_EQ(WriteArchive(egs, true), Slurp(DataPath("chain_egs_head.ark")));
  std::string text = Slurp(DataPath("chain_egs_head.txt"));
  EXPECT_EQ(WriteArchive(egs, false), text);
  // The same "ark:" specifier serves for text, since the reader detects the binary marker of each
  // object by itself.
  auto from_text = ReadArchive("ark:" + DataPath("chain_egs_head.txt"));
  ASSERT_EQ(from_text.size(), 1u);
  EXPECT_EQ(WriteArchive(from_text, false), text);
  EXPECT_TRUE(from_text[0].second == egs[0].second);

  // Compress changes the features in place, so it runs on a copy and `eg` keeps its original
  // matrix type.
  NnetChainExample copy(eg);
  copy.Compress();
  EXPECT_EQ(copy.inputs[0].features.Type(), kCompressedMatrix);
  NnetChainExample other;
  other.Swap(&copy);
  EXPECT_TRUE(copy.inputs.empty());
  EXPECT_EQ(other.outputs.size(), 1u);
}

TEST(NnetChainSupervision, IndexesFollowTheSequencesAndFrames) {
  chain::Supervision sup;
  sup.num_sequences = 2;
  sup.frames_per_sequence = 3;
  sup.label_dim = 4;
  Vector<BaseFloat> weights(6);
  weights.Set(0.5);
  // First frame 10 and step 3 give the times 10, 13 and 16. Sequences vary fastest, so both
  // sequences of one time stand side by side, and 2 x 3 = 6 indexes match the six weights.
  NnetChainSupervision s("output", sup, weights, 10, 3);
  std::vector<Index> expected = {Index(0, 10), Index(1, 10), Index(0, 13),
                                 Index(1, 13), Index(0, 16), Index(1, 16)};
  EXPECT_EQ(s.indexes, expected);
  s.CheckDim();
  NnetChainSupervision bad = s;
  // Entry 3 was (1, 13); with n = 0 it repeats entry 2, so the count still fits but the order does
  // not.
  bad.indexes[3].n = 0;
  EXPECT_THROW(bad.CheckDim(), KaldiFatalError);
  bad = s;
  bad.indexes.pop_back();
  EXPECT_THROW(bad.CheckDim(), KaldiFatalError);
  bad = s;
  bad.deriv_weights(2) = -1.0;
  EXPECT_THROW(bad.CheckDim(), KaldiFatalError);
  bad = s;
  bad.deriv_weights.Resize(5);
  EXPECT_THROW(bad.CheckDim(), KaldiFatalError);
  // A default supervision is consistent with itself; a single index without a supervision behind
  // it is not.
  NnetChainSupervision empty;
  empty.CheckDim();
  empty.indexes.push_back(Index());
  EXPECT_THROW(empty.CheckDim(), KaldiFatalError);
  // A supervision of one frame per sequence has no frame step.
  sup.frames_per_sequence = 1;
  EXPECT_THROW(NnetChainSupervision("o", sup, Vector<BaseFloat>(), 0, 1),
               KaldiFatalError);
}

TEST(NnetChainSupervision, ReadsByteCodedWeightsAndRefusesDamage) {
  auto egs = ReadArchive("ark:" + DataPath("chain_egs_head.ark"));
  NnetChainSupervision s = egs[0].second.outputs[0];
  std::ostringstream os;
  s.Write(os, true);
  std::string bytes = os.str();
  // The older form: "<DW>" and one byte per frame (value * 255).
  size_t dw = bytes.find("<DW2> ");
  ASSERT_NE(dw, std::string::npos);
  // After the tag come the element size, one byte, and then the count as four raw bytes.
  std::string old = bytes.substr(0, dw) + "<DW> " + std::string(1, '\x01');
  int32 n = 171;
  old.append(reinterpret_cast<const char *>(&n), 4);
  // The two extreme codes are used: 0 must read as 0.0 and 255 as 1.0.
  for (int32 i = 0; i < n; i++) old.push_back(i == 0 ? '\x00' : '\xff');
  old += "</NnetChainSup> ";
  std::istringstream is(old);
  NnetChainSupervision back;
  back.Read(is, true);
  EXPECT_EQ(back.deriv_weights(0), 0.0f);
  EXPECT_FLOAT_EQ(back.deriv_weights(1), 1.0f);
  // Indexes that do not fit the supervision are refused on reading.
  std::string text;
  {
    std::ostringstream ot;
    s.Write(ot, false);
    text = ot.str();
  }
  size_t at = text.find("<I1> 0 5 0");
  ASSERT_NE(at, std::string::npos);
  std::string damaged = text;
  // Both strings are ten characters long; only the time of one index changes, from 5 to 9, which
  // breaks the regular frame order.
  damaged.replace(at, 10, "<I1> 0 9 0");
  std::istringstream dis(damaged);
  EXPECT_THROW(back.Read(dis, false), KaldiFatalError);
  EXPECT_EQ(back.deriv_weights(0), 0.0f);  // unchanged by the failed read
  // The counts are zero, 1000001, and 999999 with just one input following.
  std::vector<std::string> bad_egs = {
      "<Nnet3ChainEg> <NumInputs> 0 ",
      "<Nnet3ChainEg> <NumInputs> 1000001 ",
      "<Nnet3ChainEg> <NumInputs> 999999 <NnetIo> a <I1V> 0 [ ]\n</NnetIo> ",
  };
  for (const std::string &b : bad_egs) {
    std::istringstream eis(b);
    NnetChainExample eg;
    EXPECT_THROW(eg.Read(eis, false), KaldiFatalError) << b;
  }
  // A small example in text reads and writes back the same text.
  std::string small =
      "<Nnet3ChainEg> <NumInputs> 1 \n<NnetIo> input <I1V> 2 <I1> 0 0 0 <I1> 0 "
      "1 0  [\n  1 2 \n  3 4 ]\n</NnetIo> \n<NumOutputs> 1 \n<NnetChainSup> "
      "output <I1V> 2 <I1> 0 0 0 <I1> 0 1 0 <Supervision> <Weight> 1 "
      "<NumSequences> 1 <FramesPerSeq> 2 <LabelDim> 3 <End2End> F "
      "\n0\t1\t1\t1\n1\t2\t3\t3\n2\n\n</Supervision> <DW2>  [ 1 1 "
      "]\n</NnetChainSup> \n</Nnet3ChainEg> ";
  // The supervision is a chain of two arcs, labels 1 and 3, ending in state 2: one arc for each of
  // the 2 frames, with labels within the label dimension 3.
  std::istringstream sis(small);
  NnetChainExample small_eg;
  small_eg.Read(sis, false);
  std::ostringstream sos;
  small_eg.Write(sos, false);
  EXPECT_EQ(sos.str(), small);
  NnetChainExample empty;
  std::ostringstream eos;
  EXPECT_THROW(empty.Write(eos, true), KaldiFatalError);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
