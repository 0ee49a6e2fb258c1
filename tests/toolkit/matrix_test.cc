// Dense vectors and matrices: storage, views, copies, I/O against archives
// written by the toolkit, and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace {

// An unreadable path records a failure but does not stop the caller, which then gets an empty
// string.
std::string ReadFileBytes(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  EXPECT_TRUE(is.good()) << path;
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

const std::string kDataDir = std::string(ZEMBA_TEST_DATA) + "/matrix/";

// Walks an archive: key token, then the object.
template <typename Real>
std::vector<std::pair<std::string, Matrix<Real> > > ReadArchive(
    const std::string &bytes, bool binary) {
  // Keeps one stream for the whole archive, because an object's length isn't stored: the next key
  // starts wherever Read stopped.
  std::istringstream is(bytes);
  std::vector<std::pair<std::string, Matrix<Real> > > ans;
  while (is.peek() != EOF) {
    std::string key;
    is >> key;  // The key is followed by one space.
    // Whitespace after the last object gets past the peek test but yields no key, so the walk ends
    // here instead of adding a bogus entry.
    if (key.empty()) break;
    // Takes exactly the one separating space. In binary mode the next byte must be the NUL of the
    // binary marker, which Read does not expect, so it is consumed here.
    is.get();
    if (binary) {
      EXPECT_EQ(is.get(), '\0');
      EXPECT_EQ(is.get(), 'B');
    }
    // The entry is added first and filled in place, so the matrix that was read needs no copy.
    ans.emplace_back(key, Matrix<Real>());
    ans.back().second.Read(is, binary);
  }
  return ans;
}

// 16 bytes hold 4 floats or 2 doubles. With 13 columns the float stride is 16 and the double
// stride 14; with 4 columns neither needs padding.
TEST(MatrixStorage, StrideIsRoundedTo16BytesAndRowsAligned) {
  for (int cols : {1, 3, 4, 5, 13, 16, 17}) {
    Matrix<float> mf(3, cols);
    EXPECT_EQ(mf.Stride() % 4, 0);
    EXPECT_GE(mf.Stride(), cols);
    // The strict bound rules out a whole extra block of padding, so 4 columns must give stride 4
    // and not 8.
    EXPECT_LT(mf.Stride(), cols + 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mf.Data()) % 16, 0u);
    Matrix<double> md(3, cols);
    EXPECT_EQ(md.Stride() % 2, 0);
    EXPECT_LT(md.Stride(), cols + 2);
    // This stride type gives up row alignment for contiguous rows, so 5 columns stay 5 apart.
    Matrix<float> packed(3, cols, kSetZero, kStrideEqualNumCols);
    EXPECT_EQ(packed.Stride(), cols);
  }
  Vector<double> v(7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.Data()) % 16, 0u);
}

TEST(MatrixStorage, ResizeKinds) {
  Matrix<float> m(2, 3);
  m.SetRandn();
  Matrix<float> orig(m);
  // One dimension grows while the other shrinks. The 2 x 2 overlap must keep its values, column 2
  // is dropped, and rows 2 and 3 come out as zeros even though the stride may have changed.
  m.Resize(4, 2, kCopyData);
  ASSERT_EQ(m.NumRows(), 4);
  ASSERT_EQ(m.NumCols(), 2);
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 2; c++) EXPECT_EQ(m(r, c), r < 2 ? orig(r, c) : 0.0f);
  // The size is unchanged here, so this also shows that the default resize clears the contents and
  // does not return early.
  m.Resize(4, 2);  // kSetZero
  EXPECT_TRUE(m.IsZero(0.0));
  // A matrix is either empty in both dimensions or in neither; 0 x 3 is an error.
  EXPECT_THROW(m.Resize(0, 3), KaldiFatalError);
  EXPECT_THROW(m.Resize(-1, 3), KaldiFatalError);
  // Sizes whose byte counts overflow or exceed any machine are refused
  // before allocation.
  Matrix<double> huge;
  // About 2^62 elements of 8 bytes is 2^65 bytes, more than a 64-bit size can hold, so a wrapped
  // product could look like a small request.
  EXPECT_THROW(huge.Resize(2147483647, 2147483647, kUndefined),
               KaldiFatalError);
  // Here the byte count fits in 64 bits, at about 51 GB, but rounding the column count up to an
  // even stride gives 2^31, one more than int32 holds.
  EXPECT_THROW(huge.Resize(3, 2147483647, kUndefined), KaldiFatalError);
  // A refused resize leaves the matrix in its empty state, not with dimensions that have no
  // storage behind them.
  EXPECT_EQ(huge.NumRows(), 0);
  Vector<double> v(3);
  v(0) = 1;
  v(2) = 3;
  v.Resize(5, kCopyData);
  EXPECT_EQ(v(0), 1);
  EXPECT_EQ(v(2), 3);
  EXPECT_EQ(v(4), 0);
}

TEST(MatrixViews, RowRangeColRangeAliasStorage) {
  Matrix<double> m(5, 6);
  m.SetRandn();
  // The arguments are row offset, row count, column offset, column count: rows 1 to 3 and columns
  // 2 to 5. Element (0, 0) of the view is therefore (1, 2) of the matrix.
  SubMatrix<double> sub = m.Range(1, 3, 2, 4);
  sub(0, 0) = 42.0;
  EXPECT_EQ(m(1, 2), 42.0);
  // The view skips over columns it doesn't cover, so it needs the parent's stride and not its own
  // width of 4.
  EXPECT_EQ(sub.Stride(), m.Stride());
  EXPECT_EQ(m.RowRange(2, 2)(1, 5), m(3, 5));
  EXPECT_EQ(m.ColRange(4, 2)(4, 1), m(4, 5));
  SubVector<double> row = m.Row(4);
  row(5) = -1.0;
  EXPECT_EQ(m(4, 5), -1.0);
  Vector<double> v(10);
  v.Range(3, 4).Set(2.0);
  EXPECT_EQ(v.Sum(), 8.0);
  // Offset plus count is what must stay in range: 4 + 2 is 6 rows of 5, and 8 + 3 below is 11
  // elements of 10.
  EXPECT_THROW(m.Range(4, 2, 0, 1), KaldiFatalError);
  EXPECT_THROW(m.Row(5), KaldiFatalError);
  EXPECT_THROW(v.Range(8, 3), KaldiFatalError);
  // Indexing one past the end must throw as well, so the check covers element access and not just
  // the making of views.
  EXPECT_THROW(v(10), KaldiFatalError);
  EXPECT_THROW(m(0, 6), KaldiFatalError);
}

TEST(MatrixViews, RawMemoryAndEmptyViews) {
  std::vector<float> storage(3 * 5);
  for (size_t i = 0; i < storage.size(); i++) storage[i] = i;
  // Each element holds its own index in storage, so view(2, 3) is 2 * 5 + 3 = 13. Using the width
  // as stride would give 11.
  SubMatrix<float> view(&storage[0], 3, 4, 5);  // Stride 5, width 4.
  EXPECT_EQ(view(2, 3), 13);
  // A width of 6 over a stride of 5 would make neighbouring rows overlap.
  EXPECT_THROW(SubMatrix<float>(&storage[0], 3, 6, 5), KaldiFatalError);
  EXPECT_THROW(SubMatrix<float>(NULL, 3, 4, 5), KaldiFatalError);
  // A null pointer is accepted when there is nothing to point at, unlike the 3 x 4 case above.
  SubMatrix<float> none(NULL, 0, 0, 0);
  EXPECT_EQ(none.NumRows(), 0);
  Matrix<float> m(4, 3);
  // An offset equal to the row count is valid with a count of zero. The result is 0 x 0 and not 0
  // x 3, in keeping with the rule that both dimensions are zero or neither is.
  SubMatrix<float> empty = m.RowRange(4, 0);
  EXPECT_EQ(empty.NumRows(), 0);
  EXPECT_EQ(empty.NumCols(), 0);
  SubVector<float> raw(&storage[2], 3);
  EXPECT_EQ(raw.Sum(), 2 + 3 + 4);
  Vector<float> v(5);
  v.Range(0, 5).Set(1.0);
  v.RemoveElement(1);
  EXPECT_EQ(v.Dim(), 4);
  m.Row(2).Set(7.0);
  // Rows after the removed one move up, so the row of sevens goes from index 2 to index 1.
  m.RemoveRow(1);
  EXPECT_EQ(m.NumRows(), 3);
  EXPECT_EQ(m(1, 0), 7.0);
  Matrix<float> a(2, 2), b(3, 1);
  a.Set(1.0);
  // Swap exchanges dimensions along with storage, which is why matrices of different shapes are
  // allowed and b(1, 1) exists afterwards.
  a.Swap(&b);
  EXPECT_EQ(a.NumRows(), 3);
  EXPECT_EQ(b(1, 1), 1.0);
}

TEST(MatrixCopy, TransposeAndPrecision) {
  // 37 columns is not a multiple of 4, so the rows carry padding that the copies to and from
  // packed vectors must step over.
  Matrix<float> a(7, 37);
  a.SetRandn();
  Matrix<double> b(37, 7);
  // Widening float to double is exact, so the comparison needs no tolerance; narrowing the same
  // values back below is exact too.
  b.CopyFromMat(a, kTrans);
  for (int r = 0; r < 7; r++)
    for (int c = 0; c < 37; c++) EXPECT_EQ(b(c, r), a(r, c));
  Matrix<float> c(b, kTrans);
  EXPECT_TRUE(c.Equal(a));
  Matrix<float> wrong(7, 36);
  EXPECT_THROW(wrong.CopyFromMat(a), KaldiFatalError);
  Vector<float> rows(7 * 37);
  rows.CopyRowsFromMat(a);
  Matrix<float> back(7, 37);
  back.CopyRowsFromVec(rows);
  EXPECT_TRUE(back.Equal(a));
  Vector<float> cols(7 * 37);
  cols.CopyColsFromMat(a);
  // Clears the result of the row-wise copy, which would otherwise let a column copy that does
  // nothing pass.
  back.SetZero();
  back.CopyColsFromVec(cols);
  EXPECT_TRUE(back.Equal(a));
  Matrix<float> t(a);
  // The matrix is not square, so transposing in place also has to change its dimensions.
  t.Transpose();
  EXPECT_EQ(t.NumRows(), 37);
  EXPECT_EQ(t(5, 3), a(3, 5));
}

TEST(MatrixRandom, SetRandnIsReproducibleFromTheSeed) {
  srand(7);
  Matrix<float> a(3, 5);
  a.SetRandn();
  // The generator is global state, so restarting it with the same seed must repeat the same draws.
  srand(7);
  Matrix<float> b(3, 5);
  b.SetRandn();
  EXPECT_TRUE(a.Equal(b));
  Vector<double> u(1000);
  u.SetRandUniform();
  EXPECT_GT(u.Min(), 0.0);
  EXPECT_LT(u.Max(), 1.0);
  // The mean of 1000 uniform draws has a standard deviation of about 0.009, which puts the
  // tolerance at more than five of them.
  EXPECT_NEAR(u.Sum() / 1000, 0.5, 0.05);
}

TEST(MatrixIo, BinaryArchiveRoundTripsByteForByte) {
  std::string bytes = ReadFileBytes(kDataDir + "float_binary.ark");
  auto mats = ReadArchive<float>(bytes, true);
  // With two or more matrices the walk has to find the boundary between objects, which a single
  // one would not test.
  ASSERT_GE(mats.size(), 2u);
  std::ostringstream os;
  for (auto &kv : mats) {
    // Repeats the framing that ReadArchive strips: key, one space, NUL and 'B', then the object.
    os << kv.first << ' ';
    os.put('\0');
    os.put('B');
    kv.second.Write(os, true);
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing the raw bytes of both archives.
  EXPECT_TRUE(os.str() == bytes);
}

TEST(MatrixIo, TextArchiveIsReproducedFromBinary) {
  auto bin =
      ReadArchive<float>(ReadFileBytes(kDataDir + "float_binary.ark"), true);
  std::ostringstream os;
  // The number of digits comes from the stream, so it has to match what the stored text was
  // written with.
  os.precision(7);
  for (auto &kv : bin) {
    os << kv.first << ' ';
    kv.second.Write(os, false);
  }
  EXPECT_TRUE(os.str() == ReadFileBytes(kDataDir + "float_text.ark"));
}

TEST(MatrixIo, TextArchiveAgreesWithBinary) {
  auto bin =
      ReadArchive<float>(ReadFileBytes(kDataDir + "float_binary.ark"), true);
  auto txt =
      ReadArchive<float>(ReadFileBytes(kDataDir + "float_text.ark"), false);
  // A hard stop, because the loop below indexes both lists with the same i.
  ASSERT_EQ(bin.size(), txt.size());
  for (size_t i = 0; i < bin.size(); i++) {
    EXPECT_EQ(bin[i].first, txt[i].first);
    ASSERT_EQ(bin[i].second.NumRows(), txt[i].second.NumRows());
    ASSERT_EQ(bin[i].second.NumCols(), txt[i].second.NumCols());
    // Text holds 7 significant digits.
    for (int r = 0; r < bin[i].second.NumRows(); r++)
      for (int c = 0; c < bin[i].second.NumCols(); c++)
        EXPECT_NEAR(bin[i].second(r, c), txt[i].second(r, c),
                    1e-5 * std::max(1.0f, std::abs(bin[i].second(r, c))));
  }
}

TEST(MatrixIo, TextWriterLayout) {
  // Elements left unassigned are zero from construction, and the second row relies on that for its
  // last two values.
  Matrix<float> m(2, 3);
  m(0, 0) = 1.5;
  m(0, 1) = -2;
  m(0, 2) = 0.1234567;
  m(1, 0) = 1e-10;
  std::ostringstream os;
  m.Write(os, false);  // The stream's precision (6 by default).
  EXPECT_EQ(os.str(), " [\n  1.5 -2 0.123457 \n  1e-10 0 0 ]\n");
  std::ostringstream os7;
  os7.precision(7);  // What InitKaldiOutputStream sets.
  m.Write(os7, false);
  EXPECT_EQ(os7.str(), " [\n  1.5 -2 0.1234567 \n  1e-10 0 0 ]\n");
  Vector<double> v(2);
  v(0) = 3;
  v(1) = -0.5;
  std::ostringstream vs;
  v.Write(vs, false);
  EXPECT_EQ(vs.str(), " [ 3 -0.5 ]\n");
  // An empty matrix is written on one line, without the newline that otherwise follows the opening
  // bracket.
  Matrix<float> empty;
  std::ostringstream es;
  empty.Write(es, false);
  EXPECT_EQ(es.str(), " [ ]\n");
}

TEST(MatrixIo, DoubleArchiveIntoFloatAndBack) {
  std::string bytes = ReadFileBytes(kDataDir + "double_binary.ark");
  auto dmats = ReadArchive<double>(bytes, true);
  // The same double data is read into float matrices, so the reader has to convert from the stored
  // element type.
  auto fmats = ReadArchive<float>(bytes, true);
  ASSERT_EQ(dmats.size(), fmats.size());
  ASSERT_GT(dmats.size(), 0u);
  for (size_t i = 0; i < dmats.size(); i++) {
    // Narrowing while reading must give the same floats as reading doubles and narrowing
    // afterwards.
    Matrix<float> expect(dmats[i].second);
    EXPECT_TRUE(expect.Equal(fmats[i].second));
  }
  // Double written back reproduces the archive.
  std::ostringstream os;
  for (auto &kv : dmats) {
    os << kv.first << ' ';
    os.put('\0');
    os.put('B');
    kv.second.Write(os, true);
  }
  EXPECT_TRUE(os.str() == bytes);
  // A float vector read as double.
  Vector<float> fv(3);
  fv.SetRandn();
  std::ostringstream vs;
  fv.Write(vs, true);
  std::istringstream vis(vs.str());
  Vector<double> dv;
  dv.Read(vis, true);
  ASSERT_EQ(dv.Dim(), 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(dv(i), fv(i));
}

TEST(MatrixIo, DenseReaderAcceptsCompressedForm) {
  Matrix<float> m(5, 7);
  m.SetRandn();
  CompressedMatrix cm(m);
  std::ostringstream os;
  cm.Write(os, true);
  // Compression loses precision, so the reference is what the compressed matrix expands to and not
  // m itself.
  Matrix<float> expect(5, 7);
  cm.CopyToMat(&expect);
  // The first pass reads into float, the second into double and narrows back; each needs a fresh
  // stream because Read consumes it.
  for (int i = 0; i < 2; i++) {
    std::istringstream is(os.str());
    if (i == 0) {
      Matrix<float> back;
      back.Read(is, true);
      EXPECT_TRUE(back.Equal(expect));
    } else {
      Matrix<double> back;
      back.Read(is, true);
      EXPECT_TRUE(Matrix<float>(back).Equal(expect));
    }
  }
}

TEST(MatrixIo, ReadAddAndFixedSize) {
  Matrix<double> a(2, 2);
  a.SetRandn();
  std::ostringstream os;
  a.Write(os, true);
  Matrix<double> b(a);
  std::istringstream is(os.str());
  // The last argument asks Read to add to the contents. Since b starts as a copy of a, the sum is
  // twice a.
  b.Read(is, true, true);
  Matrix<double> twice(a);
  twice.Scale(2.0);
  EXPECT_TRUE(b.ApproxEqual(twice, 1e-12));
  Matrix<double> c(3, 3);
  // A view cannot be resized to fit the input, so reading 2 x 2 data into it has to fail, where a
  // Matrix would take the new size.
  SubMatrix<double> view = c.Range(0, 3, 0, 3);
  std::istringstream is2(os.str());
  try {
    view.Read(is2, true);
    // Reached if Read returns normally; FAIL leaves the test at once.
    FAIL() << "expected a size mismatch";
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(
        std::string(e.KaldiMessage())
            .find("MatrixBase<Real>::Read, size mismatch 3 x 3 versus 2 x 2"),
        std::string::npos)
        << e.KaldiMessage();
  }
  Vector<float> v(3);
  std::istringstream vis(" [ 1 2 ]\n");
  SubVector<float> vv(v, 0, 3);
  try {
    vv.Read(vis, false);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage())
                  .find("VectorBase<Real>::Read, size mismatch 3 vs. 2"),
              std::string::npos)
        << e.KaldiMessage();
  }
}

TEST(MatrixIo, HtkRoundTripIsBigEndian) {
  Matrix<float> m(3, 2);
  m.SetRandn();
  HtkHeader h = {3, 100000, 8, 6};  // MFCC.
  std::ostringstream os;
  ASSERT_TRUE(WriteHtk(os, m, h));
  std::string bytes = os.str();
  // The header is 4 + 4 + 2 + 2 = 12 bytes, followed by 3 frames of 2 four-byte floats, 36 in
  // total.
  ASSERT_EQ(bytes.size(), 12u + 3 * 2 * 4);
  // The explicit length is needed because the literal starts with NULs. The low byte comes last,
  // which is what shows the byte order.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\3", 4));
  EXPECT_EQ(bytes.substr(8, 2), std::string("\0\x08", 2));
  std::istringstream is(bytes);
  Matrix<double> back;
  HtkHeader h2;
  ASSERT_TRUE(ReadHtk(is, &back, &h2));
  EXPECT_EQ(h2.mNSamples, 3);
  EXPECT_EQ(h2.mSamplePeriod, 100000);
  EXPECT_EQ(h2.mSampleKind, 6);
  EXPECT_TRUE(Matrix<float>(back).Equal(m));
  // A header promising more frames than the file holds is refused.
  std::istringstream truncated(bytes.substr(0, bytes.size() - 4));
  EXPECT_FALSE(ReadHtk(truncated, &back, &h2));
}

// Terms far below the maximum underflow to exact zeros, as the exponential
// gives them; a NaN still spreads.
TEST(VectorSoftMax, UnderflowAndNaN) {
  // The smallest positive float is about 1.4e-45. exp(-103) is about 1.8e-45 and survives as a
  // denormal; exp(-104.5) is about 4e-46 and rounds to zero.
  Vector<float> f(4);
  f(0) = 0.0f;
  f(1) = -103.0f;
  f(2) = -104.5f;
  f(3) = -2000.0f;
  Vector<float> expected(4);
  // Must run before ApplySoftMax, which overwrites f with the normalised values.
  for (int32 i = 0; i < 4; i++) expected(i) = std::exp(f(i));
  float log_sum = f.ApplySoftMax();
  EXPECT_FLOAT_EQ(log_sum, std::log(expected.Sum()));
  for (int32 i = 0; i < 4; i++)
    EXPECT_FLOAT_EQ(f(i), expected(i) / expected.Sum()) << i;
  EXPECT_GT(f(1), 0.0f);
  EXPECT_EQ(f(2), 0.0f);
  Vector<double> d(3);
  d(0) = 1.0;
  d(1) = -740.0;
  d(2) = -800.0;
  // The return value is the log of the summed exponentials. With the maximum of 1 taken out, the
  // second term is exp(-741), still a double denormal, while exp(-801) is zero.
  EXPECT_DOUBLE_EQ(d.ApplySoftMax(), 1.0 + std::log1p(std::exp(-741.0)));
  EXPECT_GT(d(1), 0.0);
  EXPECT_EQ(d(2), 0.0);
  // Element 0 stays zero, so the NaN sits beside an ordinary value and could be lost in a search
  // for the maximum.
  Vector<float> nan(2);
  nan(1) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(nan.ApplySoftMax()));
}

TEST(VectorIo, ReadAddAndResizeSemantics) {
  Vector<double> v(3);
  v.SetRandn();
  std::ostringstream os;
  v.Write(os, true);
  Vector<double> empty;
  std::istringstream is1(os.str());
  empty.Read(is1, true, true);  // Adding into an empty vector resizes it.
  EXPECT_TRUE(empty.ApproxEqual(v, 1e-12));
  std::istringstream is2(os.str());
  // The dimensions now agree, so this read adds to the first one and gives twice v.
  empty.Read(is2, true, true);
  Vector<double> twice(v);
  twice.Scale(2.0);
  EXPECT_TRUE(empty.ApproxEqual(twice, 1e-12));
  Vector<double> wrong(4);
  std::istringstream is3(os.str());
  try {
    wrong.Read(is3, true, true);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage())
                  .find("Vector<Real>::Read, adding but dimensions mismatch "
                        "4 vs. 3"),
              std::string::npos);
  }
  // Text and binary forms both come back; "[]" is an empty vector.
  std::ostringstream ts;
  // 17 significant digits are enough to restore a double from text.
  ts.precision(17);
  v.Write(ts, false);
  std::istringstream tis(ts.str());
  Vector<double> back;
  back.Read(tis, false);
  EXPECT_TRUE(back.ApproxEqual(v, 1e-15));
  std::istringstream eis(" [] ");
  // back still has 3 elements from the previous read, so this also shows that reading can shrink a
  // vector to nothing.
  back.Read(eis, false);
  EXPECT_EQ(back.Dim(), 0);
}

// Builds the start of a binary matrix, the token and two sizes, with no data after it, so a case
// can claim sizes that its bytes don't back up.
std::string BinaryMatrixHeader(const char *token, int32 rows, int32 cols) {
  std::ostringstream os;
  WriteToken(os, true, token);
  WriteBasicType(os, true, rows);
  WriteBasicType(os, true, cols);
  return os.str();
}

TEST(MatrixIo, BadInputIsRefused) {
  Matrix<float> good(3, 4);
  good.SetRandn();
  std::ostringstream os;
  good.Write(os, true);
  std::string full = os.str();
  // Six bytes end inside the row count: three for the token and its space, one for the integer's
  // width, two of its four bytes. The 48 bytes after the wrong token are the right amount for 3 x
  // 4 floats, leaving the token as the fault.
  struct Case {
    std::string name, bytes;
    bool binary;
  } cases[] = {
      {"truncated data", full.substr(0, full.size() - 5), true},
      {"truncated header", full.substr(0, 6), true},
      {"wrong token", BinaryMatrixHeader("FV", 3, 4) + std::string(48, 'x'),
       true},
      {"negative size", BinaryMatrixHeader("FM", -3, 4), true},
      {"huge size", BinaryMatrixHeader("FM", 1 << 30, 1 << 30), true},
      {"size beyond the stream", BinaryMatrixHeader("FM", 1000, 1000), true},
      {"zero by nonzero", BinaryMatrixHeader("FM", 0, 4), true},
      {"text without bracket", "1 2 3\n", false},
      {"text unterminated", " [ 1 2\n 3 4\n", false},
      {"text ragged", " [ 1 2\n 3 ]\n", false},
      {"text garbage", " [ 1 x2 ]\n", false},
  };
  for (const Case &c : cases) {
    std::istringstream is(c.bytes);
    Matrix<float> m;
    EXPECT_THROW(m.Read(is, c.binary), KaldiFatalError) << c.name;
  }
  // The first input stops just before the dimension's value; the second claims 2^31 - 1 elements
  // and supplies none.
  std::string vec_cases[] = {
      BinaryMatrixHeader("FV", 0, 0).substr(0, 4),
      std::string("\0BFV \4", 6) + std::string("\xff\xff\xff\x7f", 4)};
  for (const std::string &bytes : vec_cases) {
    // Drops the two-byte binary marker where present, since Read starts at the token.
    std::istringstream is(bytes.substr(bytes[0] == '\0' ? 2 : 0));
    Vector<float> v;
    EXPECT_THROW(v.Read(is, true), KaldiFatalError);
  }
  // A vector must stay on one line; a line break between the brackets belongs to the matrix form.
  std::istringstream nl(" [ 1 2\n 3 ]\n");
  Vector<float> v;
  EXPECT_THROW(v.Read(nl, false), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
