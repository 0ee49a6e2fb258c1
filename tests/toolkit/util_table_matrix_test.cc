// Matrix and vector tables: the golden feature archive through every reader
// kind, script ranges, ReadKaldiObject with ranges.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/sparse-matrix.h"
#include "util/kaldi-io.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

// Namespace-scope strings are built in the order written, and kArchive is made from kData, so
// kData has to stay first.
const std::string kData = ZEMBA_TEST_DATA;
const std::string kArchive = kData + "/tables/feats_for_scp.ark";

// One scratch directory per test. Each test declares it before its readers and writers, so it is
// destroyed after them and the tree is removed only once their files are closed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zemba-mtable-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

// The golden script with its paths made absolute.
std::string AbsoluteScript(const TempDir &dir) {
  std::ifstream is(kData + "/tables/feats_for_scp.scp");
  std::ofstream os(dir.File("feats.scp"));
  // Each line is split into two whitespace-separated tokens, a key and a relative location, so
  // neither may contain a space.
  std::string key, rest;
  while (is >> key >> rest) os << key << ' ' << kData << '/' << rest << '\n';
  // The output stream is flushed and closed as the function returns, so a caller can open the
  // script at once.
  return dir.File("feats.scp");
}

// Exact comparison with no tolerance. The shapes are compared first, which keeps the indexing of b
// within its bounds.
bool Equal(const MatrixBase<BaseFloat> &a, const MatrixBase<BaseFloat> &b) {
  if (a.NumRows() != b.NumRows() || a.NumCols() != b.NumCols()) return false;
  for (MatrixIndexT r = 0; r < a.NumRows(); r++)
    for (MatrixIndexT c = 0; c < a.NumCols(); c++)
      if (a(r, c) != b(r, c)) return false;
  return true;
}

TEST(MatrixTables, EveryReaderKindAgrees) {
  TempDir dir;
  std::string script = AbsoluteScript(dir);
  std::vector<std::pair<std::string, Matrix<BaseFloat> > > entries;
  // The plain sequential read of the archive supplies the reference entries that the other reader
  // kinds are compared with.
  for (SequentialBaseFloatMatrixReader reader("ark:" + kArchive);
       !reader.Done(); reader.Next())
    entries.emplace_back(reader.Key(), reader.Value());
  // Fatal on mismatch, because the next lines index entries[0].
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].second.NumRows(), 171);
  EXPECT_EQ(entries[0].second.NumCols(), 13);
  for (const char *rspecifier : {"scp:", "scp,bg:", "scp,s:"}) {
    SequentialBaseFloatMatrixReader reader(rspecifier + script);
    for (const auto &e : entries) {
      // Stops the test before Key() or Value() is asked of a reader that ran out early.
      ASSERT_FALSE(reader.Done());
      EXPECT_EQ(reader.Key(), e.first);
      EXPECT_TRUE(Equal(reader.Value(), e.second));
      reader.Next();
    }
    EXPECT_TRUE(reader.Done());
    EXPECT_TRUE(reader.Close());
  }
  // The "s,cs" form promises sorted keys and sorted requests. The loop asks in archive order, so
  // this holds only while the golden archive itself is sorted by key.
  for (std::string rspecifier :
       {"scp:" + script, "ark:" + kArchive, "ark,s,cs:" + kArchive}) {
    RandomAccessBaseFloatMatrixReader reader(rspecifier);
    for (const auto &e : entries)
      EXPECT_TRUE(Equal(reader.Value(e.first), e.second)) << rspecifier;
  }
  // Writing back gives the same bytes, and the same script of offsets.
  std::string ark = dir.File("out.ark"), scp = dir.File("out.scp");
  {
    // The inner scope destroys the writer, which completes both files before they are read back
    // below.
    BaseFloatMatrixWriter writer("ark,scp:" + ark + "," + scp);
    for (const auto &e : entries) writer.Write(e.first, e.second);
  }
  EXPECT_EQ(ReadFile(ark), ReadFile(kArchive));
  std::string golden_script = ReadFile(kData + "/tables/feats_for_scp.scp");
  // 24 is the length of the searched path. Only the path is replaced, so the offsets behind it
  // still take part in the comparison, and the loop ends because the new path does not contain the
  // searched text.
  for (size_t pos; (pos = golden_script.find("tables/feats_for_scp.ark")) !=
                   std::string::npos;)
    golden_script.replace(pos, 24, ark);
  EXPECT_EQ(ReadFile(scp), golden_script);
}

TEST(MatrixTables, Ranges) {
  TempDir dir;
  Matrix<BaseFloat> m(6, 4);
  // Each value spells its own position, for example row 3, column 2 holds 32, so a wrongly placed
  // range shows up in the values.
  for (int r = 0; r < 6; r++)
    for (int c = 0; c < 4; c++) m(r, c) = 10 * r + c;
  Matrix<BaseFloat> out;
  EXPECT_TRUE(ExtractObjectRange(m, "1:2", &out));
  // Ranges include both ends while SubMatrix takes an offset and a count, so "1:2" corresponds to
  // offset 1 with 2 rows.
  EXPECT_TRUE(Equal(out, SubMatrix<BaseFloat>(m, 1, 2, 0, 4)));
  EXPECT_TRUE(ExtractObjectRange(m, "1:2,2:3", &out));
  EXPECT_TRUE(Equal(out, SubMatrix<BaseFloat>(m, 1, 2, 2, 2)));
  EXPECT_TRUE(ExtractObjectRange(m, ":,3:3", &out));
  EXPECT_TRUE(Equal(out, SubMatrix<BaseFloat>(m, 0, 6, 3, 1)));
  EXPECT_TRUE(ExtractObjectRange(m, "4:7", &out));  // cut at the end
  EXPECT_TRUE(Equal(out, SubMatrix<BaseFloat>(m, 4, 2, 0, 4)));
  // Bad ranges throw instead of returning false. "4:9" overshoots the last row, 5, by four, while
  // the "4:7" above overshoots by two and is cut. "0:1,0:4" asks for column 4 when the last is 3,
  // "2:1" runs backwards, and "1" and "0:1,2" have a part without a colon.
  for (const char *bad : {"", "4:9", "2:1", "0:1,0:4", "a:b", "1", "0:1,2"})
    EXPECT_THROW(ExtractObjectRange(m, bad, &out), KaldiFatalError) << bad;
  CompressedMatrix cm(m, kTwoByteAuto);
  Matrix<BaseFloat> from_cm;
  EXPECT_TRUE(ExtractObjectRange(cm, "2:3,1:2", &from_cm));
  EXPECT_EQ(from_cm.NumRows(), 2);
  // Row 1 of the result is source row 3 and column 1 is source column 2, hence 32. The tolerance
  // allows for the lossy compression.
  EXPECT_NEAR(from_cm(1, 1), 32, 0.01);
  GeneralMatrix general(cm), general_out;
  // With no column part in the range, all four columns are kept.
  EXPECT_TRUE(ExtractObjectRange(general, "0:0", &general_out));
  EXPECT_EQ(general_out.GetFullMatrix().NumCols(), 4);
  Vector<BaseFloat> v(5), part;
  v.Set(2.0);
  EXPECT_TRUE(ExtractObjectRange(v, "1:3", &part));
  EXPECT_EQ(part.Dim(), 3);
  // A vector has one dimension, so a second range is an error.
  EXPECT_THROW(ExtractObjectRange(v, "1:3,0:1", &part), KaldiFatalError);

  std::string ark = dir.File("m.ark"), scp = dir.File("m.scp");
  {
    BaseFloatMatrixWriter writer("ark,scp:" + ark + "," + scp);
    writer.Write("m", m);
  }
  // The script holds one line, "m <archive>:<offset>". Skipping two characters drops the key and
  // its space, and pop_back drops the newline, leaving a location that can take a range suffix.
  std::string entry = ReadFile(scp).substr(2);
  entry.pop_back();
  Matrix<BaseFloat> read;
  ReadKaldiObject(entry + "[2:3]", &read);
  EXPECT_TRUE(Equal(read, SubMatrix<BaseFloat>(m, 2, 2, 0, 4)));
  ReadKaldiObject(entry, &read);
  EXPECT_TRUE(Equal(read, m));
  EXPECT_THROW(ReadKaldiObject(entry + "[2:3", &read), KaldiFatalError);
  // The temporary stream is closed at the end of the statement, before the reader opens the
  // script. All three keys point to the same stored matrix with different ranges, so a range
  // carried over from the previous entry would give a wrong result for b or c.
  std::ofstream(scp) << "a " << entry << "[0:1]\nb " << entry << "[2:3,0:1]\n"
                     << "c " << entry << "[0:1]\n";
  SequentialBaseFloatMatrixReader reader("scp:" + scp);
  EXPECT_TRUE(Equal(reader.Value(), SubMatrix<BaseFloat>(m, 0, 2, 0, 4)));
  reader.Next();
  EXPECT_TRUE(Equal(reader.Value(), SubMatrix<BaseFloat>(m, 2, 2, 0, 2)));
  reader.Next();
  EXPECT_TRUE(Equal(reader.Value(), SubMatrix<BaseFloat>(m, 0, 2, 0, 4)));
  // Ranges of a type without them fail to load.
  std::ofstream(scp) << "a " << entry << "[0:1]\n";
  // Opening succeeds here and the error appears when the value is asked for. With "p" the
  // unreadable entry is passed over, and as it is the only one the walk is over at once.
  SequentialInt32VectorReader ints("scp:" + scp);
  EXPECT_THROW(ints.Value(), KaldiFatalError);
  SequentialInt32VectorReader permissive("scp,p:" + scp);
  EXPECT_TRUE(permissive.Done());
}

TEST(MatrixTables, CompressedArchiveReadAsMatrices) {
  SequentialBaseFloatMatrixReader compressed("ark:" + kData +
                                             "/matrix/compressed_method2.ark");
  SequentialBaseFloatMatrixReader decoded(
      "ark:" + kData + "/matrix/compressed_method2_decoded.txt");
  int n = 0;
  // Both readers advance together, so the two files must list the same keys in the same order.
  for (; !compressed.Done(); compressed.Next(), decoded.Next(), n++) {
    ASSERT_FALSE(decoded.Done());
    EXPECT_EQ(compressed.Key(), decoded.Key());
    const Matrix<BaseFloat> &a = compressed.Value(), &b = decoded.Value();
    ASSERT_EQ(a.NumRows(), b.NumRows());
    // The allowed difference has a fixed and a relative part: for a decoded value of 100 it is
    // 1e-4 + 1e-4 = 2e-4.
    for (MatrixIndexT r = 0; r < a.NumRows(); r++)
      for (MatrixIndexT c = 0; c < a.NumCols(); c++)
        EXPECT_NEAR(a(r, c), b(r, c), 1e-4 + 1e-6 * std::abs(b(r, c)));
  }
  // Guards against a walk that stops early, which the loop alone would let pass.
  EXPECT_EQ(n, 6);
}

TEST(MatrixTables, VectorBaseWriter) {
  TempDir dir;
  Vector<BaseFloat> v(3);
  v(1) = 1.5;
  {
    // The holder is instantiated on the base class, which is enough for writing. Reading back
    // below goes through the ordinary vector reader.
    TableWriter<KaldiObjectHolder<VectorBase<BaseFloat> > > writer(
        "ark,t:" + dir.File("v.ark"));
    writer.Write("v", v);
  }
  // Of the two spaces after the key, the first is the table's separator and the second begins the
  // vector's own text form. The zeros come from the constructor, as only element 1 was set.
  EXPECT_EQ(ReadFile(dir.File("v.ark")), "v  [ 0 1.5 0 ]\n");
  RandomAccessBaseFloatVectorReader reader("ark:" + dir.File("v.ark"));
  EXPECT_EQ(reader.Value("v")(1), 1.5);
}

}  // namespace
}  // namespace kaldi
