// Chain supervision: the toolkit's supervision files (text from
// chain-get-supervision, binary from an example archive) read and written
// back byte for byte, end-to-end supervision, the frame count check and the
// refusal of damaged compact FSTs.
#include <fst/equal.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "chain/chain-supervision.h"
#include "hmm/transition-model.h"
#include "util/kaldi-io.h"
#include "util/kaldi-table.h"

namespace kaldi {
namespace chain {
namespace {

typedef SequentialTableReader<KaldiObjectHolder<Supervision> >
    SequentialSupervisionReader;
typedef TableWriter<KaldiObjectHolder<Supervision> > SupervisionWriter;

std::string DataPath(const std::string &name) {
  return std::string(ZEMBA_TEST_DATA) + "/" + name;
}

// Binary mode keeps the bytes free of newline translation. A file that can't be opened gives an
// empty string rather than an error, so a missing reference file shows up later, in whatever uses
// the bytes.
std::string Slurp(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

TransitionModel MonoModel() {
  bool binary;
  // Input finds out from the start of the file whether it is binary and sets the flag, which Read
  // then needs, so the order of these lines matters.
  Input ki(DataPath("gmm/mono_final.mdl"), &binary);
  TransitionModel trans;
  trans.Read(ki.Stream(), binary);
  return trans;
}

std::string Written(const Supervision &s, bool binary) {
  std::ostringstream os;
  s.Write(os, binary);
  return os.str();
}

// The string carries no marker of its form, so binary has to be the value it was written with.
// What Read throws passes on to the caller, as the refusal tests need.
Supervision ReadFrom(const std::string &bytes, bool binary) {
  std::istringstream is(bytes);
  Supervision s;
  s.Read(is, binary);
  return s;
}

// A linear acceptor of the given labels, final at the end.
fst::StdVectorFst Linear(const std::vector<int32> &labels) {
  fst::StdVectorFst f;
  f.AddState();
  f.SetStart(0);
  // State i + 1 is added before the arc that leads to it. Three labels give states 0 to 3 and a
  // path cost of 3 * 0.5 + 0.25 = 1.75; an empty list gives one state that is both start and
  // final.
  for (size_t i = 0; i < labels.size(); i++) {
    f.AddState();
    f.AddArc(i, fst::StdArc(labels[i], labels[i], 0.5, i + 1));
  }
  f.SetFinal(labels.size(), 0.25);
  return f;
}

TEST(Supervision, ToolkitTextArchiveWritesBackTheSameBytes) {
  std::string path = DataPath("chain/supervision_utt1.txt");
  SequentialSupervisionReader reader("ark:" + path);
  ASSERT_FALSE(reader.Done());
  EXPECT_EQ(reader.Key(), "spk01_0001");
  Supervision s = reader.Value();
  EXPECT_EQ(s.weight, 1.0f);
  EXPECT_EQ(s.num_sequences, 1);
  EXPECT_EQ(s.frames_per_sequence, 171);
  EXPECT_EQ(s.label_dim, 67);
  EXPECT_TRUE(s.e2e_fsts.empty());
  EXPECT_TRUE(s.alignment_pdfs.empty());
  EXPECT_GT(s.fst.NumStates(), 1000);
  // Check returns nothing and reports a mismatch by throwing, so a bare call is a test in itself.
  s.Check(MonoModel());
  std::string out = ::testing::TempDir() + "/zemba_chain_sup.txt";
  {
    // The inner scope destroys the writer, which closes the file; without it the comparison below
    // could read a file not yet flushed.
    SupervisionWriter writer("ark,t:" + out);
    writer.Write("spk01_0001", s);
  }
  EXPECT_EQ(Slurp(out), Slurp(path));
  // Binary and back.
  Supervision again = ReadFrom(Written(s, true), true);
  EXPECT_TRUE(again == s);
  // Comparing the text forms as well keeps the round trip from resting on operator== alone.
  EXPECT_EQ(Written(again, false), Written(s, false));
}

TEST(Supervision, ToolkitBinaryFormWritesBackTheSameBytes) {
  std::string bytes = Slurp(DataPath("chain/supervision_eg1.bin"));
  Supervision s = ReadFrom(bytes, true);
  EXPECT_EQ(s.frames_per_sequence, 171);
  EXPECT_EQ(s.label_dim, 67);
  EXPECT_EQ(s.fst.NumStates(), 915);
  s.Check(MonoModel());
  // The whole file has to come back, so it holds one bare object with nothing before or after it.
  EXPECT_EQ(Written(s, true), bytes);
  Supervision from_text = ReadFrom(Written(s, false), false);
  EXPECT_TRUE(from_text == s);
}

TEST(Supervision, EndToEndAndAlignmentRoundTrip) {
  Supervision s;
  s.weight = 0.5;
  s.num_sequences = 2;
  s.frames_per_sequence = 3;
  s.label_dim = 10;
  s.e2e_fsts = {Linear({1, 2, 3}), Linear({4, 4})};
  // Six entries, for 2 sequences of 3 frames. The second FST above has a path of only 2 arcs, so
  // this round trip also shows that Write does not compare FST lengths with the frame count.
  s.alignment_pdfs = {0, 1, 2, 3, 3, 3};
  for (bool binary : {true, false}) {
    Supervision back = ReadFrom(Written(s, binary), binary);
    EXPECT_EQ(back.weight, 0.5f);
    // An assertion, because the loop below indexes both FSTs.
    ASSERT_EQ(back.e2e_fsts.size(), 2u);
    for (size_t i = 0; i < 2; i++)
      EXPECT_TRUE(fst::Equal(back.e2e_fsts[i], s.e2e_fsts[i]));
    EXPECT_EQ(back.alignment_pdfs, s.alignment_pdfs);
    EXPECT_EQ(Written(back, binary), Written(s, binary));
  }
  Supervision other;
  other.Swap(&s);
  EXPECT_EQ(other.num_sequences, 2);
  EXPECT_EQ(other.e2e_fsts.size(), 2u);
  // Swapping with a fresh object leaves s with the default values, a sequence count of 1 and no
  // FSTs.
  EXPECT_EQ(s.num_sequences, 1);
  EXPECT_TRUE(s.e2e_fsts.empty());
}

TEST(Supervision, WriteRefusesIncompleteSupervision) {
  Supervision s;
  s.fst = Linear({1, 2});
  std::ostringstream os;
  EXPECT_THROW(s.Write(os, true), KaldiFatalError);  // no frame count
  // The refusal has to come before the first byte goes out, or a caller would be left with half an
  // object in its stream.
  EXPECT_TRUE(os.str().empty());
  // Frame count and label_dim are filled in so that the earlier refusal can't stand in for the one
  // tested next.
  s.frames_per_sequence = 2;
  s.label_dim = 5;
  s.e2e_fsts = {Linear({1})};
  s.num_sequences = 2;
  EXPECT_THROW(s.Write(os, true), KaldiFatalError);  // one FST for two
  s.e2e_fsts.clear();
  s.num_sequences = 1;
  s.fst.AddArc(0, fst::StdArc(1, 2, 0.0, 1));  // no longer an acceptor
  EXPECT_THROW(s.Write(os, true), KaldiFatalError);
}

TEST(Supervision, StateTimesAndCheck) {
  std::vector<int32> times;
  EXPECT_EQ(ComputeFstStateTimes(Linear({1, 2, 3}), &times), 3);
  // A state's time is its number of arcs from the start, and the return value is the common length
  // of all paths.
  EXPECT_EQ(times, (std::vector<int32>{0, 1, 2, 3}));
  fst::StdVectorFst empty;
  EXPECT_THROW(ComputeFstStateTimes(empty, &times), KaldiFatalError);
  fst::StdVectorFst two_lengths = Linear({1, 2});
  // State 1 becomes final too, so paths of length 1 and 2 exist and there is no single frame
  // count.
  two_lengths.SetFinal(1, 0.0);
  EXPECT_THROW(ComputeFstStateTimes(two_lengths, &times), KaldiFatalError);
  // Label 0 is epsilon, which would make an arc that takes up no frame.
  fst::StdVectorFst epsilon = Linear({1, 0});
  EXPECT_THROW(ComputeFstStateTimes(epsilon, &times), KaldiFatalError);
  fst::StdVectorFst outside = Linear({1});
  // AddArc accepts a target that doesn't exist. The FST has states 0 and 1, so state 7 must be
  // caught before it is used as an index into times.
  outside.AddArc(0, fst::StdArc(1, 1, 0.0, 7));
  EXPECT_THROW(ComputeFstStateTimes(outside, &times), KaldiFatalError);

  TransitionModel trans = MonoModel();
  Supervision s;
  s.fst = Linear({1, 2, 3});
  s.frames_per_sequence = 3;
  // Two label dimensions are accepted, the number of pdfs and the number of transition-ids; the 5
  // tried afterwards is neither. From there on the previous fault is undone before the next is
  // made, so one thing is wrong at a time.
  s.label_dim = trans.NumPdfs();
  s.Check(trans);
  s.label_dim = trans.NumTransitionIds();
  s.Check(trans);
  s.label_dim = 5;
  EXPECT_THROW(s.Check(trans), KaldiFatalError);
  s.label_dim = trans.NumPdfs();
  s.frames_per_sequence = 4;
  EXPECT_THROW(s.Check(trans), KaldiFatalError);
  s.frames_per_sequence = 3;
  s.weight = 0.0;
  EXPECT_THROW(s.Check(trans), KaldiFatalError);
}

// Offset of the compact FST header's magic number in a binary supervision.
size_t FstStart(const std::string &bytes) {
  return bytes.find("\xd6\xfd\xb2\x7e");
}

TEST(Supervision, RefusesDamagedCompactFsts) {
  Supervision s;
  s.fst = Linear({1, 2, 3});
  s.frames_per_sequence = 3;
  s.label_dim = 5;
  std::string good = Written(s, true);
  size_t fst_at = FstStart(good);
  // The patch positions are computed from fst_at, so going on without a match would write outside
  // the string.
  ASSERT_NE(fst_at, std::string::npos);
  // Header: magic, two strings, version, flags, properties, start, states,
  // arcs; then 5 offsets and 7 elements of 12 bytes.
  size_t header = 4 + 4 + 16 + 4 + 8 + 4 + 4 + 8 + 8 + 8 + 8;
  size_t offsets_at = fst_at + header, elements_at = offsets_at + 5 * 4;
  ASSERT_EQ(ReadFrom(good, true) == s, true);
  // Copies the good bytes and overwrites a field in little-endian order, so a damaged string
  // differs from the good one in that field alone. The value -5 over 8 bytes becomes fb followed
  // by seven ff.
  auto patched = [&](size_t at, int64_t value, int bytes) {
    std::string b = good;
    for (int i = 0; i < bytes; i++) b[at + i] = (value >> (8 * i)) & 0xff;
    return b;
  };
  std::vector<std::string> bad = {
      good.substr(0, elements_at + 20),           // truncated elements
      good.substr(0, offsets_at + 6),             // truncated offsets
      patched(fst_at + header - 16, 1 << 30, 8),  // two billion states
      patched(fst_at + header - 16, -5, 8),       // negative state count
      patched(fst_at + header - 24, 9, 8),        // start outside
      patched(offsets_at, 1, 4),                  // first offset not 0
      patched(offsets_at + 8, 0, 4),              // offsets decreasing
      patched(offsets_at + 16, 1 << 30, 4),       // elements past the end
      patched(elements_at + 8, 99, 4),            // arc to state 99
      patched(elements_at + 8, -3, 4),            // arc to state -3
      patched(fst_at + 8, 'x', 1),                // not compact_acceptor
  };
  for (size_t i = 0; i < bad.size(); i++)
    EXPECT_THROW(ReadFrom(bad[i], true), KaldiFatalError) << "case " << i;
  // A refused read leaves the supervision as it was.
  Supervision kept = s;
  // The data breaks off inside the elements, after the header and offsets have been read, so Read
  // can't fill the object as it goes along.
  std::istringstream is(bad[0]);
  EXPECT_THROW(kept.Read(is, true), KaldiFatalError);
  EXPECT_TRUE(kept == s);
  // End-to-end supervision with a huge sequence count and nothing behind it.
  std::string e2e =
      "<Supervision> <Weight> 1 <NumSequences> 2000000000 <FramesPerSeq> 1 "
      "<LabelDim> 1 <End2End> T <Fsts> ";
  // The expected type matters: a reader that first reserved room for the stated count could end in
  // an allocation error instead of KaldiFatalError.
  EXPECT_THROW(ReadFrom(e2e, false), KaldiFatalError);
}

}  // namespace
}  // namespace chain
}  // namespace kaldi
