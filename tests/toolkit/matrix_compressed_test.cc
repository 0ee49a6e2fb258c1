/*
 * Compares CompressedMatrix with stored archives, one for each compression method from 1 to 7, in
 * both directions: the archived bytes must decode to the stored values, and the source matrices
 * must compress to those same bytes. SourceMatrices and GoldenCompressed load the archives through
 * ForEachArchiveEntry, and Decoded expands a compressed matrix so that accessors, block copies and
 * scaling can be checked against the full values. The remaining tests cover text form, empty
 * matrices, clamping and refused input.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/io-funcs.h"
#include "base/kaldi-common.h"
#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace {

const std::string kDataDir = std::string(ZEMBA_TEST_DATA) + "/matrix/";

std::string ReadFileBytes(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  // A non-fatal check, since ASSERT macros need a function returning void. After a failed open the
  // caller gets an empty string and its own comparison fails as well.
  EXPECT_TRUE(is.good()) << path;
  std::ostringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

// Calls f(key, stream) for every entry of a binary archive, positioned just
// after the binary-mode header of the entry.
void ForEachArchiveEntry(
    const std::string &path,
    const std::function<void(const std::string &, std::istream &)> &f) {
  // A failing ASSERT leaves just this function, so the caller carries on with the entries gathered
  // so far and has to check their number.
  std::ifstream is(path, std::ios::binary);
  ASSERT_TRUE(is.good()) << path;
  std::string key;
  // The next key is looked for wherever f stopped, so f must consume its entry exactly; a byte too
  // few or too many corrupts the keys that follow.
  while (is >> key) {
    ASSERT_EQ(is.get(), ' ');
    bool binary = false;
    // Consumes the zero byte and 'B' that mark binary data, leaving the stream at the matrix
    // token.
    ASSERT_TRUE(InitKaldiInputStream(is, &binary));
    ASSERT_TRUE(binary);
    f(key, is);
  }
}

// A dense "FM" matrix read with the basic I/O routines only.
void ReadFloatMatrix(std::istream &is, Matrix<float> *m) {
  ExpectToken(is, true, "FM");
  int32 rows, cols;
  ReadBasicType(is, true, &rows);
  ReadBasicType(is, true, &cols);
  m->Resize(rows, cols);
  // Rows are read one at a time because the stride in memory may be larger than the number of
  // columns, while the file has no padding.
  for (int32 r = 0; r < rows; r++)
    is.read(reinterpret_cast<char *>(m->RowData(r)), sizeof(float) * cols);
  ASSERT_FALSE(is.fail());
}

// The text archive of decoded matrices: key, then the values as printed.
struct TextMatrix {
  std::string key;
  std::vector<std::string> values;
};
// Line breaks count as plain white space, so the row structure is lost and users can check only
// the total number of values and their order.
std::vector<TextMatrix> ReadTextArchive(const std::string &path) {
  std::ifstream is(path);
  EXPECT_TRUE(is.good()) << path;
  std::vector<TextMatrix> ans;
  std::string tok;
  while (is >> tok) {
    TextMatrix m;
    m.key = tok;
    is >> tok;
    EXPECT_EQ(tok, "[");
    while (is >> tok && tok != "]") m.values.push_back(tok);
    ans.push_back(m);
  }
  return ans;
}

// Seven significant digits, to match the text archive; 1/3 becomes "0.3333333". Comparing strings
// avoids choosing a tolerance.
std::string Printed(float f) {
  std::ostringstream ss;
  ss.precision(7);
  ss << f;
  return ss.str();
}

std::vector<std::pair<std::string, Matrix<float>>> SourceMatrices() {
  std::vector<std::pair<std::string, Matrix<float>>> ans;
  ForEachArchiveEntry(kDataDir + "compressed_source_float_binary.ark",
                      [&](const std::string &key, std::istream &is) {
                        // The entry is added first and filled in place, which avoids copying the
                        // matrix. The order of the archive is kept, since later tests depend on
                        // it.
                        ans.emplace_back(key, Matrix<float>());
                        ReadFloatMatrix(is, &ans.back().second);
                      });
  return ans;
}

// The method number selects the archive; reading goes through CompressedMatrix itself, so the
// stored form is kept as it is in the file.
std::vector<std::pair<std::string, CompressedMatrix>> GoldenCompressed(
    int method) {
  std::vector<std::pair<std::string, CompressedMatrix>> ans;
  ForEachArchiveEntry(
      kDataDir + "compressed_method" + std::to_string(method) + ".ark",
      [&](const std::string &key, std::istream &is) {
        ans.emplace_back(key, CompressedMatrix());
        ans.back().second.Read(is, true);
      });
  return ans;
}

Matrix<float> Decoded(const CompressedMatrix &cm) {
  // CopyToMat does not resize its target and refuses other dimensions, so the result is sized
  // first.
  Matrix<float> m(cm.NumRows(), cm.NumCols());
  cm.CopyToMat(&m);
  return m;
}

// The parameter is the method number, used both in file names and, through a cast, as a
// CompressionMethod.
class CompressedGolden : public ::testing::TestWithParam<int> {};

TEST_P(CompressedGolden, DecodesToTheToolkitsValues) {
  int method = GetParam();
  auto golden = GoldenCompressed(method);
  auto text = ReadTextArchive(kDataDir + "compressed_method" +
                              std::to_string(method) + "_decoded.txt");
  // Fatal, because the loop indexes both lists with the same i.
  ASSERT_EQ(golden.size(), text.size());
  ASSERT_EQ(golden.size(), 6u);
  for (size_t i = 0; i < golden.size(); i++) {
    EXPECT_EQ(golden[i].first, text[i].key);
    Matrix<float> m = Decoded(golden[i].second);
    ASSERT_EQ(static_cast<size_t>(m.NumRows()) * m.NumCols(),
              text[i].values.size());
    // Counting the mismatches gives one failure per matrix instead of one per element.
    size_t k = 0, mismatches = 0;
    for (int32 r = 0; r < m.NumRows(); r++)
      for (int32 c = 0; c < m.NumCols(); c++, k++)
        if (Printed(m(r, c)) != text[i].values[k]) mismatches++;
    EXPECT_EQ(mismatches, 0u) << golden[i].first;
  }
}

TEST_P(CompressedGolden, CompressesToTheToolkitsBytes) {
  int method = GetParam();
  std::ostringstream os;
  for (const auto &entry : SourceMatrices()) {
    // Rebuilds the archive framing by hand: key, space, zero byte, 'B', then the matrix. The
    // comparison below covers the whole file, so the entries must come in the same order.
    os << entry.first << ' ';
    os.put('\0');
    os.put('B');
    CompressedMatrix cm(entry.second, static_cast<CompressionMethod>(method));
    cm.Write(os, true);
  }
  std::string expected = ReadFileBytes(kDataDir + "compressed_method" +
                                       std::to_string(method) + ".ark");
  ASSERT_EQ(os.str().size(), expected.size());
  // A plain boolean check keeps a large binary string out of the failure message.
  EXPECT_TRUE(os.str() == expected);
}

TEST_P(CompressedGolden, DoubleInputCompressesLikeFloat) {
  int method = GetParam();
  for (const auto &entry : SourceMatrices()) {
    Matrix<double> d(entry.second.NumRows(), entry.second.NumCols());
    // Widening a float to double is exact, so both inputs hold the same numbers and the compressed
    // bytes must be identical.
    for (int32 r = 0; r < d.NumRows(); r++)
      for (int32 c = 0; c < d.NumCols(); c++) d(r, c) = entry.second(r, c);
    CompressionMethod m = static_cast<CompressionMethod>(method);
    std::ostringstream a, b;
    CompressedMatrix(entry.second, m).Write(a, true);
    CompressedMatrix(d, m).Write(b, true);
    EXPECT_TRUE(a.str() == b.str()) << entry.first;
  }
}

TEST_P(CompressedGolden, AccessorsAgreeWithFullDecoding) {
  auto golden = GoldenCompressed(GetParam());
  const CompressedMatrix &cm = golden[0].second;
  Matrix<float> full = Decoded(cm);
  int32 rows = cm.NumRows(), cols = cm.NumCols();

  Matrix<double> trans(cols, rows);
  cm.CopyToMat(&trans, kTrans);
  Vector<float> row(cols);
  // Double targets for columns and the transpose, and float ones for rows and blocks, exercise
  // both element types. Equality is exact because a decoded float converts to double without loss.
  Vector<double> col(rows);
  for (int32 r = 0; r < rows; r += 7) {
    cm.CopyRowToVec(r, &row);
    for (int32 c = 0; c < cols; c++) ASSERT_EQ(row(c), full(r, c));
  }
  for (int32 c = 0; c < cols; c++) {
    cm.CopyColToVec(c, &col);
    for (int32 r = 0; r < rows; r++) {
      ASSERT_EQ(col(r), full(r, c));
      ASSERT_EQ(trans(c, r), full(r, c));
    }
  }
  Matrix<float> block(5, 4);
  // Row offset 3 and column offset 2, so block(0, 0) is full(3, 2); the size comes from the target
  // matrix.
  cm.CopyToMat(3, 2, &block);
  for (int32 r = 0; r < 5; r++)
    for (int32 c = 0; c < 4; c++) ASSERT_EQ(block(r, c), full(r + 3, c + 2));
}

TEST_P(CompressedGolden, RangeConstructorCopiesTheBlock) {
  auto golden = GoldenCompressed(GetParam());
  const CompressedMatrix &cm = golden[0].second;
  Matrix<float> full = Decoded(cm);
  int32 rows = cm.NumRows();
  // (row_offset, num_rows, col_offset, num_cols, allow_padding)
  struct Case {
    int32 ro, nr, co, nc;
    bool pad;
  } cases[] = {{0, rows, 0, 13, false},
               {10, 20, 3, 5, false},
               {-3, 12, 1, 4, true},
               {rows - 6, 15, 0, 13, true}};
  for (const Case &k : cases) {
    CompressedMatrix sub(cm, k.ro, k.nr, k.co, k.nc, k.pad);
    ASSERT_EQ(sub.NumRows(), k.nr);
    ASSERT_EQ(sub.NumCols(), k.nc);
    Matrix<float> m = Decoded(sub);
    for (int32 r = 0; r < k.nr; r++) {
      // Padding repeats the edge row. With offset -3, rows 0 to 3 of the result all come from
      // source row 0 and row 4 from source row 1; the last case repeats the final row nine times
      // beyond its own place.
      int32 src = std::min(std::max(r + k.ro, 0), rows - 1);
      for (int32 c = 0; c < k.nc; c++)
        ASSERT_EQ(m(r, c), full(src, c + k.co)) << r << " " << c;
    }
  }
  // Fewer than 8 rows of the column-header form are re-stored as two bytes
  // per element: nearly, not exactly, the same values.
  CompressedMatrix small(cm, 5, 4, 0, 13);
  Matrix<float> m = Decoded(small);
  for (int32 r = 0; r < 4; r++)
    for (int32 c = 0; c < 13; c++)
      EXPECT_NEAR(m(r, c), full(r + 5, c), 2e-3 * (1 + std::fabs(full(r, c))));
}

TEST_P(CompressedGolden, BinaryRoundTripIsExact) {
  for (const auto &entry : GoldenCompressed(GetParam())) {
    std::ostringstream os;
    entry.second.Write(os, true);
    std::istringstream is(os.str());
    CompressedMatrix back;
    back.Read(is, true);
    std::ostringstream os2;
    back.Write(os2, true);
    EXPECT_TRUE(os.str() == os2.str());
    // Read must stop exactly at the end of its data, neither short of it nor beyond, because
    // archives place the next key directly after it.
    EXPECT_EQ(is.peek(), EOF);
  }
}

INSTANTIATE_TEST_SUITE_P(AllMethods, CompressedGolden,
                         ::testing::Values(1, 2, 3, 4, 5, 6, 7));

TEST(CompressedMatrix, LongColumnsDecodeLikeSingleRows) {
  // Whole-matrix decoding of long columns goes through per-column tables;
  // single rows are decoded directly.  Both must give the same bits.
  Matrix<float> m(700, 5);
  m.SetRandn();
  for (CompressionMethod method :
       {kSpeechFeature, kTwoByteAuto, kOneByteAuto}) {
    CompressedMatrix cm(m, method);
    Matrix<float> full = Decoded(cm), trans(5, 700);
    cm.CopyToMat(&trans, kTrans);
    Vector<float> row(5);
    for (int32 r = 0; r < 700; r++) {
      cm.CopyRowToVec(r, &row);
      for (int32 c = 0; c < 5; c++) {
        ASSERT_EQ(row(c), full(r, c));
        ASSERT_EQ(trans(c, r), full(r, c));
        // Compression is lossy, so the comparison with the source has a tolerance. Normal samples
        // span roughly 8 units, and one byte over that range gives steps of about 0.03.
        ASSERT_NEAR(full(r, c), m(r, c), 0.1);
      }
    }
  }
}

TEST(CompressedMatrix, TextFormIsTheDenseMatrix) {
  auto golden = GoldenCompressed(3);
  const CompressedMatrix &cm = golden[1].second;
  std::ostringstream text, dense;
  // Text mode writes the decoded values, so the output must equal that of an ordinary matrix.
  cm.Write(text, false);
  Decoded(cm).Write(dense, false);
  EXPECT_EQ(text.str(), dense.str());
  // Reading the text form back compresses again (automatic method).
  std::istringstream is(text.str());
  CompressedMatrix back;
  back.Read(is, false);
  // Only the dimensions are compared, since compressing a second time need not give the same
  // values.
  EXPECT_EQ(back.NumRows(), cm.NumRows());
  EXPECT_EQ(back.NumCols(), cm.NumCols());
}

TEST(CompressedMatrix, ReadsADenseMatrixInBinary) {
  auto sources = SourceMatrices();
  std::ostringstream os;
  sources[0].second.Write(os, true);
  std::istringstream is(os.str());
  CompressedMatrix cm;
  cm.Read(is, true);
  // Built with the default method, which Read must also use when it meets an uncompressed matrix.
  CompressedMatrix expected(sources[0].second);
  std::ostringstream a, b;
  cm.Write(a, true);
  expected.Write(b, true);
  EXPECT_TRUE(a.str() == b.str());
}

TEST(CompressedMatrix, EmptyMatrix) {
  CompressedMatrix empty;
  EXPECT_EQ(empty.NumRows(), 0);
  EXPECT_EQ(empty.NumCols(), 0);
  EXPECT_EQ(empty.Data(), nullptr);
  std::ostringstream os;
  empty.Write(os, true);
  EXPECT_EQ(os.str(), std::string("CM ") + std::string(16, '\0'));
  // The trailing word shows where reading stopped; a wrong length would swallow part of it or
  // leave zero bytes in front.
  std::istringstream is(os.str() + "next");
  // Starts out filled, so the test also shows that reading an empty matrix discards the old
  // contents.
  CompressedMatrix back(SourceMatrices()[0].second);
  back.Read(is, true);
  EXPECT_EQ(back.NumRows(), 0);
  std::string rest;
  is >> rest;
  EXPECT_EQ(rest, "next");
  // The toolkit's own empty form has four more zero bytes.
  std::istringstream is2(std::string("CM ") + std::string(20, '\0') + "next");
  back.Read(is2, true);
  is2 >> rest;
  EXPECT_EQ(rest, "next");

  Matrix<float> none;
  // An empty source into an empty target is allowed, and compressing that target gives no data
  // block.
  empty.CopyToMat(&none);
  CompressedMatrix from_empty(none);
  EXPECT_EQ(from_empty.Data(), nullptr);
}

TEST(CompressedMatrix, ConstantAndIntegerRanges) {
  Matrix<float> m(3, 4);
  // All values are equal, so the range is zero and a step derived from it would be zero too;
  // decoding must still come back close to 2.5.
  m.Set(2.5);
  for (CompressionMethod method :
       {kAutomaticMethod, kSpeechFeature, kTwoByteAuto, kOneByteAuto}) {
    Matrix<float> back = Decoded(CompressedMatrix(m, method));
    for (int32 r = 0; r < 3; r++)
      for (int32 c = 0; c < 4; c++) EXPECT_NEAR(back(r, c), 2.5, 0.05);
  }
  Matrix<float> ints(2, 3);
  // Includes both ends of the signed 16-bit range. Whole numbers inside it must return exactly,
  // unlike the automatic ranges above.
  float vals[] = {-32768, -1, 0, 1, 100, 32767};
  for (int i = 0; i < 6; i++) ints(i / 3, i % 3) = vals[i];
  Matrix<float> back = Decoded(CompressedMatrix(ints, kTwoByteSignedInteger));
  for (int i = 0; i < 6; i++) EXPECT_EQ(back(i / 3, i % 3), vals[i]);
  Matrix<float> bytes(1, 3);
  bytes(0, 0) = 0;
  bytes(0, 1) = 17;
  bytes(0, 2) = 300;  // clamped to the range
  back = Decoded(CompressedMatrix(bytes, kOneByteUnsignedInteger));
  EXPECT_EQ(back(0, 0), 0);
  EXPECT_EQ(back(0, 1), 17);
  EXPECT_EQ(back(0, 2), 255);
}

TEST(CompressedMatrix, ScaleSwapClearAndCopies) {
  auto golden = GoldenCompressed(2);
  CompressedMatrix a = golden[0].second, b = golden[1].second;
  Matrix<float> fa = Decoded(a), fb = Decoded(b);
  a.Swap(&b);
  // A tolerance of 0 demands equal values: a now holds what b held and the other way round, so the
  // scaling of b below is compared with fa.
  EXPECT_TRUE(Decoded(a).ApproxEqual(fb, 0.0));
  EXPECT_TRUE(Decoded(b).ApproxEqual(fa, 0.0));
  b.Scale(-2.0);
  Matrix<float> scaled = Decoded(b);
  for (int32 r = 0; r < fa.NumRows(); r++)
    for (int32 c = 0; c < fa.NumCols(); c++)
      EXPECT_NEAR(scaled(r, c), -2.0 * fa(r, c),
                  1e-4 * (1 + std::fabs(fa(r, c))));
  // Copied before a is cleared, which shows that the copy has its own data. After the swap its
  // contents are those of fb.
  CompressedMatrix c(a);
  a.Clear();
  EXPECT_EQ(a.NumRows(), 0);
  EXPECT_EQ(c.NumRows(), fb.NumRows());
  Matrix<float> from_cm(c);
  EXPECT_TRUE(from_cm.ApproxEqual(fb, 0.0));
}

TEST(CompressedMatrix, RefusesBadInput) {
  // The explicit lengths are needed because a string built from a literal alone would end at the
  // first zero byte.
  const std::string bad[] = {
      std::string("CM4 ", 4),      // unknown token
      std::string("CM2 \0\0", 6),  // truncated header
  };
  for (const std::string &s : bad) {
    std::istringstream is(s);
    CompressedMatrix cm;
    EXPECT_THROW(cm.Read(is, true), KaldiFatalError) << s;
  }
  // A header announcing far more data than the stream holds.
  std::string header("CM2 ");
  // The fields are appended raw, 4 bytes each, with no size byte. The dimensions promise a
  // thousand million elements, but three bytes follow.
  float min_value = 0, range = 1;
  int32 rows = 100000, cols = 10000;
  header.append(reinterpret_cast<char *>(&min_value), 4);
  header.append(reinterpret_cast<char *>(&range), 4);
  header.append(reinterpret_cast<char *>(&rows), 4);
  header.append(reinterpret_cast<char *>(&cols), 4);
  std::istringstream is(header + "abc");
  CompressedMatrix cm;
  EXPECT_THROW(cm.Read(is, true), KaldiFatalError);
  // A failed read has to leave the matrix empty, not with the announced dimensions.
  EXPECT_EQ(cm.NumRows(), 0);
  rows = -5;
  // Keeps the 4-byte token and the two floats, 12 bytes in all, and then puts a negative row count
  // in place of the valid one.
  std::string neg = header.substr(0, 12);
  neg.append(reinterpret_cast<char *>(&rows), 4);
  neg.append(reinterpret_cast<char *>(&cols), 4);
  std::istringstream is2(neg);
  EXPECT_THROW(cm.Read(is2, true), KaldiFatalError);

  Matrix<float> nan(2, 2);
  // A single NaN among zeros is enough for the constructor to refuse the matrix.
  nan(1, 1) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(CompressedMatrix(nan, kTwoByteAuto), KaldiFatalError);
  Matrix<float> wrong(2, 2);
  EXPECT_THROW(GoldenCompressed(3)[0].second.CopyToMat(&wrong),
               KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
