// nnet3 indexes and examples: the compact binary encodings of index vectors,
// the example archives the toolkit writes (read and written back byte for
// byte), and the refusal of malformed input.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet3/nnet-common.h"
#include "nnet3/nnet-example.h"

namespace kaldi {
namespace nnet3 {
namespace {

std::string DataPath(const std::string &name) {
  return std::string(ZEMBA_TEST_DATA) + "/nnet3/" + name;
}

// Binary mode keeps the bytes as they are, which the byte for byte comparisons depend on. A file
// that cannot be opened gives an empty string.
std::string Slurp(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

// Kaldi's binary form of a 32-bit integer: one byte with the size, 4, and then the four bytes in
// the machine's own order.
std::string Int32Bytes(int32 v) {
  std::string s(1, '\x04');
  s.append(reinterpret_cast<const char *>(&v), 4);
  return s;
}

// The long form of an index: the marker 0x7f, which is 127 and so outside the range of one-byte
// steps, followed by all three integers. It takes 1 + 3 * 5 = 16 bytes.
std::string FullIndexBytes(int32 n, int32 t, int32 x) {
  return std::string(1, '\x7f') + Int32Bytes(n) + Int32Bytes(t) + Int32Bytes(x);
}

std::string WriteIndexes(const std::vector<Index> &v, bool binary) {
  std::ostringstream os;
  WriteIndexVector(os, binary, v);
  return os.str();
}

std::vector<Index> ReadIndexes(const std::string &bytes, bool binary) {
  std::istringstream is(bytes);
  std::vector<Index> v;
  ReadIndexVector(is, binary, &v);
  return v;
}

// Frames compare first, so an index at frame 1 does not come before one at frame 0 whatever its
// other fields hold. On equal t the x values decide, and then n. IndexLessNxt instead starts with
// n.
TEST(Index, OrderIsFrameThenExtraThenMember) {
  EXPECT_FALSE(Index(0, 1, 0) < Index(5, 0, 9));
  EXPECT_TRUE(Index(9, 1, 0) < Index(0, 1, 1));
  EXPECT_TRUE(Index(1, 1, 1) < Index(2, 1, 1));
  EXPECT_FALSE(Index(2, 3, 4) < Index(2, 3, 4));
  EXPECT_TRUE(IndexLessNxt()(Index(0, 9, 9), Index(1, 0, 0)));
  // Adding 1 to the largest n wraps round to the smallest value. The smallest is spelled as
  // -2147483647 - 1 because 2147483648 does not fit an int literal.
  Index a(2147483647, 0);
  a += Index(1, -1, 2);
  EXPECT_EQ(a, Index(-2147483647 - 1, -1, 2));
  EXPECT_EQ(Index(1, 2, 3) + Index(10, 20, 30), Index(11, 22, 33));
}

TEST(Index, WritesTokenAndThreeIntegers) {
  std::ostringstream os;
  Index(1, -2, 3).Write(os, false);
  EXPECT_EQ(os.str(), "<I1> 1 -2 3 ");
  std::ostringstream ob;
  Index(1, -2, 3).Write(ob, true);
  EXPECT_EQ(ob.str(), "<I1> " + Int32Bytes(1) + Int32Bytes(-2) + Int32Bytes(3));
  std::istringstream is(ob.str());
  Index back;
  back.Read(is, true);
  EXPECT_EQ(back, Index(1, -2, 3));
}

// One vector with its exact encoding, checked in both directions.
struct IndexVectorCase {
  std::vector<Index> indexes;
  std::string body;  // the binary bytes after "<I1V> " and the size
};

// An index whose n and x equal those of the index before it is stored as one signed byte holding
// the step in t, if the step lies within -124 to 124; otherwise the long form is used. The first
// index is measured from 0, 0, 0.
TEST(IndexVector, BinaryEncodingIsDeltaCoded) {
  const int32 kMin = -2147483647 - 1, kMax = 2147483647;
  // Frames 10, 134 and 10 with the same n and x show both limits: the first takes the long form
  // because n is 3, then +124 is 0x7c and -124 is 0x84. A zero step is built with std::string(1,
  // '\0'), since a literal with a zero byte would convert to an empty string.
  std::vector<IndexVectorCase> cases = {
      {{}, ""},
      {{Index(0, 0, 0)}, std::string(1, '\0')},
      {{Index(0, 124)}, "\x7c"},
      {{Index(0, -124)}, "\x84"},
      {{Index(0, 125)}, FullIndexBytes(0, 125, 0)},
      {{Index(0, -125)}, FullIndexBytes(0, -125, 0)},
      {{Index(1, 0)}, FullIndexBytes(1, 0, 0)},
      {{Index(0, 0, 1)}, FullIndexBytes(0, 0, 1)},
      {{Index(0, -2), Index(0, -1), Index(0, 0), Index(0, 1), Index(0, 2)},
       "\xfe\x01\x01\x01\x01"},
      {{Index(3, 10, 2), Index(3, 134, 2), Index(3, 10, 2)},
       FullIndexBytes(3, 10, 2) + "\x7c\x84"},
      {{Index(0, 0), Index(0, 125), Index(1, 125)},
       std::string(1, '\0') + FullIndexBytes(0, 125, 0) +
           FullIndexBytes(1, 125, 0)},
      // Differences that overflow 32 bits take the long form.
      {{Index(0, kMax), Index(0, kMin)},
       FullIndexBytes(0, kMax, 0) + FullIndexBytes(0, kMin, 0)},
  };
  // Writing is checked against the bytes and reading against the indexes, so an error made alike
  // in both directions would still show.
  for (const IndexVectorCase &c : cases) {
    std::string expected =
        "<I1V> " + Int32Bytes(static_cast<int32>(c.indexes.size())) + c.body;
    EXPECT_EQ(WriteIndexes(c.indexes, true), expected);
    EXPECT_EQ(ReadIndexes(expected, true), c.indexes);
    std::string text = WriteIndexes(c.indexes, false);
    EXPECT_EQ(ReadIndexes(text, false), c.indexes);
  }
  EXPECT_EQ(WriteIndexes({Index(0, -2), Index(1, 3, 4)}, false),
            "<I1V> 2 <I1> 0 -2 0 <I1> 1 3 4 ");
}

TEST(IndexVector, ReadsTheToolkitsWrappedDeltas) {
  // One byte of +1 after the largest frame wraps to the smallest.
  std::string bytes =
      "<I1V> " + Int32Bytes(2) + FullIndexBytes(0, 2147483647, 0) + "\x01";
  // The writer uses the long form for such a pair, as the case above with the largest and smallest
  // frames shows, but the reader must still take the one-byte step and wrap as 32-bit addition
  // does.
  std::vector<Index> v = ReadIndexes(bytes, true);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].t, -2147483647 - 1);
}

TEST(IndexVector, RefusesMalformedInput) {
  // A negative count, data that ends too soon, bytes that are neither a step nor the long-form
  // marker, and a wrong token. Steps end at 124 either way, so 125 and -128 stand for nothing
  // here.
  std::vector<std::string> bad = {
      "<I1V> " + Int32Bytes(-1),
      "<I1V> " + Int32Bytes(2) + "\x01",                  // ends early
      "<I1V> " + Int32Bytes(1) + "\x7d",                  // 125
      "<I1V> " + Int32Bytes(1) + "\x80",                  // -128
      "<I1V> " + Int32Bytes(1) + "\x7f" + Int32Bytes(0),  // short Index
      "<I1X> " + Int32Bytes(0),
      // A huge count with nothing behind it fails at the end of the data,
      // having allocated little.
      "<I1V> " + Int32Bytes(2147483647) + "\x01\x01",
  };
  // The length identifies a failing case, as the bytes themselves are not printable.
  for (const std::string &b : bad)
    EXPECT_THROW(ReadIndexes(b, true), KaldiFatalError) << b.size();
  // The text form has the same two risks: an index with its third integer missing, and a count far
  // larger than the data behind it.
  EXPECT_THROW(ReadIndexes("<I1V> 1 <I1> 0 0 ", false), KaldiFatalError);
  EXPECT_THROW(ReadIndexes("<I1V> 2147483647 <I1> 0 0 0", false),
               KaldiFatalError);
}

TEST(CindexVector, BinaryAndTextForms) {
  std::vector<Cindex> v = {{0, Index(0, 0, 0)},
                           {0, Index(1, 0, 0)},
                           {0, Index(1, 5, 0)},
                           {2, Index(0, 0, 0)},
                           {2, Index(0, 0, 1)}};
  // The node number is written once per run of equal nodes, after a bar. Within node 0 the byte
  // 0x7e takes member 0 to member 1 at the same frame, and 0x05 moves on five frames. Node 2 opens
  // with index 0, 0, 0 in the long form, although the same index takes one zero byte at the start
  // of the vector, because the step is taken from the last index of node 0.
  std::string binary = "<I1V> " + Int32Bytes(5) + "|" + Int32Bytes(0) +
                       std::string(1, '\0') + "\x7e\x05" + "|" + Int32Bytes(2) +
                       FullIndexBytes(0, 0, 0) + FullIndexBytes(0, 0, 1);
  std::ostringstream ob;
  WriteCindexVector(ob, true, v);
  EXPECT_EQ(ob.str(), binary);
  std::string text =
      "<I1V> 5 [0 :<I1> 0 0 0 <I1> 1 0 0 <I1> 1 5 0 ][2 :<I1> 0 0 0 "
      "<I1> 0 0 1 ]";
  std::ostringstream ot;
  WriteCindexVector(ot, false, v);
  EXPECT_EQ(ot.str(), text);
  // Both forms must read back to the same elements, including the node numbers that are stored
  // once for a whole run.
  for (bool b : {true, false}) {
    std::istringstream is(b ? binary : text);
    std::vector<Cindex> back;
    ReadCindexVector(is, b, &back);
    EXPECT_EQ(back, v);
  }
  // A first element of member 1 at frame 0 takes one byte.
  std::ostringstream o1;
  WriteCindexVector(o1, true, {{7, Index(1, 0, 0)}});
  EXPECT_EQ(o1.str(), "<I1V> " + Int32Bytes(1) + "|" + Int32Bytes(7) + "\x7e");
}

TEST(CindexVector, RefusesMalformedInput) {
  // The byte 0x7c is also the bar character. In a plain index vector it means a step of 124, but
  // here it announces a new node, so the second case fails for want of a node number. The text
  // cases lack the opening bracket, the colon and the closing bracket in turn.
  std::vector<std::pair<std::string, bool> > bad = {
      {"<I1V> " + Int32Bytes(1) + std::string(1, '\0'), true},  // no node
      {"<I1V> " + Int32Bytes(2) + "|" + Int32Bytes(0) + std::string(1, '\0') +
           "\x7c",
       true},  // '|' without a node behind it
      {"<I1V> " + Int32Bytes(1) + "|" + Int32Bytes(0) + "\x80", true},
      {"<I1V> " + Int32Bytes(1) + "|" + Int32Bytes(0), true},
      {"<I1V> 1 0 :<I1> 0 0 0 ]", false},
      {"<I1V> 1 [0 <I1> 0 0 0 ]", false},
      {"<I1V> 1 [0 :<I1> 0 0 0 ", false},
  };
  for (const auto &b : bad) {
    std::istringstream is(b.first);
    std::vector<Cindex> v;
    EXPECT_THROW(ReadCindexVector(is, b.second, &v), KaldiFatalError)
        << b.first;
  }
}

TEST(Hashers, FollowTheToolkitsFormulas) {
  // The weights are 1 for n, 1619 for t and 15649 for x, which gives 1 + 3238 + 46947 = 50186.
  EXPECT_EQ(IndexHasher()(Index(1, 2, 3)), 1u + 1619u * 2 + 15649u * 3);
  EXPECT_EQ(CindexHasher()(Cindex(4, Index(1, 2, 3))),
            4u + 1619u + 15649u * 2 + 89809u * 3);
  std::vector<Cindex> cv = {{1, Index()}, {2, Index()}};
  // The running hash is multiplied by 23539 before the next element is added, so the order counts.
  // The zero indexes add nothing, which leaves the node numbers 1 and 2.
  EXPECT_EQ(CindexVectorHasher()(cv), 2u + 23539u * 1u);
  // Of 40 indexes with t = i, the first 15 count and then every tenth.
  std::vector<Index> iv;
  // The length enters the hash separately, so vectors that differ in indexes that are skipped can
  // still differ by their size. The loop adds i = 0 to 14 and then 15, 25 and 35, 18 of the 40.
  size_t expected = 1433 + 34949 * 40;
  for (int32 i = 0; i < 40; i++) {
    iv.push_back(Index(0, i));
    if (i < 15 || (i - 15) % 10 == 0) expected += 15649 * i;
  }
  EXPECT_EQ(IndexVectorHasher()(iv), expected);
  std::unordered_set<Index, IndexHasher> set = {Index(0, 1), Index(0, 1)};
  EXPECT_EQ(set.size(), 1u);
}

TEST(Printing, CompactRanges) {
  std::ostringstream a;
  // Consecutive frames with equal n and x collapse into a range, and x is printed when it is not
  // zero.
  PrintIndexes(a, {Index(0, 0), Index(0, 1), Index(0, 2), Index(1, 5, 2)});
  EXPECT_EQ(a.str(), "[(0,0:2), (1,5,2)]");
  std::ostringstream b;
  // Three equal values become 3x3 and a rising run becomes 1:4, while the pair 7, 8 is too short
  // to be shortened.
  PrintIntegerVector(b, {3, 3, 3, 1, 2, 3, 4, 9, 7, 8});
  EXPECT_EQ(b.str(), "[3x3, 1:4, 9, 7, 8]");
  std::ostringstream c;
  PrintCindexes(c, {{0, Index(0, 1)}, {1, Index(0, 4)}}, {"input", "out"});
  EXPECT_EQ(c.str(), "input[(0,1)]out[(0,4)]");
  std::ostringstream d;
  PrintCindex(d, Cindex(1, Index(2, 3, 4)), {"a", "b"});
  EXPECT_EQ(d.str(), "b(2,3,4)");
  std::ostringstream e;
  PrintIntegerVector(e, {});
  EXPECT_EQ(e.str(), "[ ]");
  // The node number is an index into the names, so node 2 with two names is out of range and is
  // refused.
  EXPECT_THROW(PrintCindex(d, Cindex(2, Index()), {"a", "b"}), KaldiFatalError);
  std::vector<Index> many;
  for (int32 i = 0; i < 100; i++) many.push_back(Index(i, 0));
  std::ostringstream f;
  PrintIndexes(f, many);
  // A long listing is cut in the middle: 200 characters of it remain around the five of the dots
  // and their spaces.
  EXPECT_EQ(f.str().size(), 205u);
  EXPECT_NE(f.str().find(" ... "), std::string::npos);
}

// Returns pairs in a vector and not a map, because keys may repeat: the first two examples of the
// toolkit's archive share one.
std::vector<std::pair<std::string, NnetExample> > ReadArchive(
    const std::string &rspecifier) {
  std::vector<std::pair<std::string, NnetExample> > ans;
  SequentialNnetExampleReader reader(rspecifier);
  for (; !reader.Done(); reader.Next())
    ans.emplace_back(reader.Key(), reader.Value());
  return ans;
}

// Writes to a temporary file and returns its bytes. The inner block destroys the writer, which
// closes the file, before it is read; otherwise buffered data could be missing. Each call
// overwrites the same path.
std::string WriteArchive(
    const std::vector<std::pair<std::string, NnetExample> > &egs, bool binary) {
  std::string path = ::testing::TempDir() + "/zemba_nnet3_egs.ark";
  {
    NnetExampleWriter writer(std::string(binary ? "ark:" : "ark,t:") + path);
    for (const auto &eg : egs) writer.Write(eg.first, eg.second);
  }
  return Slurp(path);
}

TEST(NnetExample, ToolkitArchiveReadsAndWritesBackTheSameBytes) {
  auto egs = ReadArchive("ark:" + DataPath("egs_head.ark"));
  ASSERT_EQ(egs.size(), 3u);
  EXPECT_EQ(egs[0].first, "spk01_0001-0");
  EXPECT_EQ(egs[1].first, "spk01_0001-0");
  EXPECT_EQ(egs[2].first, "spk01_0001-1");
  const NnetExample &eg = egs[0].second;
  ASSERT_EQ(eg.io.size(), 2u);
  EXPECT_EQ(eg.io[0].name, "input");
  std::vector<Index> frames;
  // The input covers frames -2 to 2 around the single output frame 0, which matches its five
  // feature rows.
  for (int32 t = -2; t <= 2; t++) frames.push_back(Index(0, t));
  EXPECT_EQ(eg.io[0].indexes, frames);
  EXPECT_EQ(eg.io[0].features.Type(), kCompressedMatrix);
  EXPECT_EQ(eg.io[0].features.NumRows(), 5);
  EXPECT_EQ(eg.io[0].features.NumCols(), 39);
  EXPECT_EQ(eg.io[1].name, "output");
  EXPECT_EQ(eg.io[1].indexes, std::vector<Index>{Index(0, 0)});
  EXPECT_EQ(eg.io[1].features.Type(), kSparseMatrix);
  EXPECT_EQ(eg.io[1].features.NumCols(), 67);
  Matrix<BaseFloat> labels;
  eg.io[1].features.GetMatrix(&labels);
  // The one stored label has weight 0.5, and the equal sum shows that the other 66 columns are
  // zero.
  EXPECT_FLOAT_EQ(labels(0, 0), 0.5);
  EXPECT_FLOAT_EQ(labels.Sum(), 0.5);

  // Identical bytes require that the compressed features are kept as read, without being expanded
  // and compressed again.
  EXPECT_EQ(WriteArchive(egs, true), Slurp(DataPath("egs_head.ark")));
  // The text form (compressed features as full matrices) is the toolkit's.
  std::string text = Slurp(DataPath("egs_head.txt"));
  EXPECT_EQ(WriteArchive(egs, false), text);
  // The reader finds out by itself that the archive is text, so the specifier carries no text
  // option.
  auto from_text = ReadArchive("ark:" + DataPath("egs_head.txt"));
  EXPECT_EQ(WriteArchive(from_text, false), text);
  ASSERT_EQ(from_text.size(), 3u);
  // Equality goes by values: one side was read from compressed features and the other from the
  // full matrices in the text.
  EXPECT_TRUE(from_text[2].second == egs[2].second);
  EXPECT_FALSE(from_text[1].second == egs[2].second);
}

TEST(NnetExample, StructureHashersIgnoreValues) {
  auto egs = ReadArchive("ark:" + DataPath("egs_head.ark"));
  NnetExample a = egs[0].second, b = egs[2].second;
  EXPECT_TRUE(NnetExampleStructureCompare()(a, b));
  // The hasher takes an example or a pointer to one and gives equal results for equal structure;
  // the comparison below is used both ways too.
  EXPECT_EQ(NnetExampleStructureHasher()(a), NnetExampleStructureHasher()(&b));
  // Moving a single frame index changes the structure, though no feature value has changed.
  b.io[0].indexes[0].t = 7;
  EXPECT_FALSE(NnetExampleStructureCompare()(&a, &b));
  b.io.pop_back();
  EXPECT_FALSE(NnetExampleStructureCompare()(a, b));
}

TEST(NnetExample, CompressKeepsSparseFeatures) {
  Matrix<BaseFloat> m(3, 4);
  m.SetRandn();
  NnetExample eg;
  // The number is the frame of the first row, and the indexes count up from it, so three rows
  // starting at -1 cover -1, 0 and 1.
  eg.io.push_back(NnetIo("input", -1, m));
  // Here the numbers are the column count 5 and the first frame 0. The middle frame has no labels
  // but still counts as a row.
  eg.io.push_back(
      NnetIo("output", 5, 0, Posterior{{{2, 1.0}}, {}, {{4, 0.5}}}));
  EXPECT_EQ(eg.io[0].indexes,
            (std::vector<Index>{Index(0, -1), Index(0, 0), Index(0, 1)}));
  eg.Compress();
  EXPECT_EQ(eg.io[0].features.Type(), kCompressedMatrix);
  EXPECT_EQ(eg.io[1].features.Type(), kSparseMatrix);
  EXPECT_EQ(eg.io[1].features.NumRows(), 3);
  // Swapping with an empty object moves the contents out and leaves the original with an empty
  // name and no rows.
  NnetIo swapped;
  swapped.Swap(&eg.io[0]);
  EXPECT_EQ(swapped.name, "input");
  EXPECT_TRUE(eg.io[0].name.empty());
  EXPECT_EQ(eg.io[0].features.NumRows(), 0);
}

// Sparse features compare without a dense copy: two billion columns with
// two stored elements are compared in an instant; sparse against full
// features of the same values are equal.
TEST(NnetExample, SparseFeaturesCompareWithoutDenseCopies) {
  // Dense copies of two such rows would take 2 * 2000000000 * 4 bytes, or 16 GB.
  const int32 wide = 2000000000;
  NnetIo a("output", wide, 0, Posterior{{{5, 1.0}, {wide - 1, 0.5}}, {}}), b(a);
  EXPECT_TRUE(a == b);
  // The difference sits in the very last column, so a comparison that stopped early would miss it.
  NnetIo c("output", wide, 0, Posterior{{{5, 1.0}, {wide - 1, 0.75}}, {}});
  EXPECT_FALSE(a == c);
  // Repeated columns of a row count as their sum.
  NnetIo d("output", wide, 0,
           Posterior{{{5, 0.5}, {wide - 1, 0.5}, {5, 0.5}}, {}});
  EXPECT_TRUE(a == d);
  NnetIo sparse("output", 4, 0, Posterior{{{2, 1.0}}, {{0, -2.0}}});
  Matrix<BaseFloat> m(2, 4);
  m(0, 2) = 1.0;
  m(1, 0) = -2.0;
  NnetIo full("output", 0, m);
  EXPECT_TRUE(sparse == full);
  EXPECT_TRUE(full == sparse);
  // The full matrix now has a value where the sparse one stores nothing, so checking the stored
  // elements alone would not be enough to tell them apart.
  m(1, 3) = 1.0;
  NnetIo other("output", 0, m);
  EXPECT_FALSE(sparse == other);
}

TEST(NnetExample, RefusesInconsistentExamples) {
  // Rows that do not match the indexes are refused on writing and reading.
  NnetIo io("input", 0, Matrix<BaseFloat>(2, 3));
  // The constructor made one index per row, so removing one leaves a single index for two rows.
  io.indexes.pop_back();
  std::ostringstream os;
  EXPECT_THROW(io.Write(os, true), KaldiFatalError);
  NnetExample empty;
  EXPECT_THROW(empty.Write(os, true), KaldiFatalError);
  std::string text =
      "<NnetIo> input <I1V> 1 <I1> 0 0 0 [\n 1 2\n 3 4 ]\n</NnetIo> ";
  std::istringstream is(text);
  NnetIo back;
  EXPECT_THROW(back.Read(is, false), KaldiFatalError);
  // An example without any io is refused, as is a count of 1000001. The count 999999 fails because
  // the data ends after one io, and the last text has another io where the closing token should
  // be.
  std::vector<std::string> bad_egs = {
      "<Nnet3Eg> <NumIo> 0 </Nnet3Eg> ",
      "<Nnet3Eg> <NumIo> 1000001 ",
      "<Nnet3Eg> <NumIo> 999999 <NnetIo> a <I1V> 0 [ ]\n</NnetIo> ",
      "<Nnet3Eg> <NumIo> 1 <NnetIo> a <I1V> 0 [ ]\n</NnetIo> <NnetIo> ",
  };
  for (const std::string &b : bad_egs) {
    std::istringstream eg_is(b);
    NnetExample eg;
    EXPECT_THROW(eg.Read(eg_is, false), KaldiFatalError) << b;
  }
  // An io with no indexes and an empty matrix is consistent and is accepted, so the refusals above
  // are not due to the empty io they contain.
  std::istringstream good(
      "<Nnet3Eg> <NumIo> 1 <NnetIo> a <I1V> 0 [ ]\n"
      "</NnetIo> </Nnet3Eg> ");
  NnetExample eg;
  eg.Read(good, false);
  ASSERT_EQ(eg.io.size(), 1u);
  EXPECT_EQ(eg.io[0].name, "a");
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
