/*
 * Checks sparse vectors, sparse matrices and the GeneralMatrix holder against dense matrices built
 * from the same numbers. A typical test draws a dense matrix with many zeros, converts it, runs
 * the same operation on both forms and compares the results element by element. Written forms go
 * through a string stream and back, and hand-built bad streams must throw. The holder's main test
 * runs one body for full, compressed and sparse contents, with a looser tolerance for compression.
 * No test sets a seed, so the assertions have to hold for whatever values are drawn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/io-funcs.h"
#include "base/kaldi-common.h"
#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sparse-matrix.h"

namespace kaldi {
namespace {

// A dense matrix with about a third of its elements nonzero.
Matrix<float> RandomSparseDense(int32 rows, int32 cols) {
  // The constructor zeroes the matrix, so elements the loop skips are exactly zero and the sparse
  // forms do not store them.
  Matrix<float> m(rows, cols);
  for (int32 r = 0; r < rows; r++)
    for (int32 c = 0; c < cols; c++)
      if (RandInt(0, 2) == 0) m(r, c) = RandGauss();
  return m;
}

void ExpectMatrixNear(const MatrixBase<float> &a, const MatrixBase<float> &b,
                      float tol) {
  // The shape checks come first so that the loop cannot index outside b. A failed ASSERT returns
  // from this helper only; the calling test goes on. A tolerance of 0 demands equal values.
  ASSERT_EQ(a.NumRows(), b.NumRows());
  ASSERT_EQ(a.NumCols(), b.NumCols());
  for (int32 r = 0; r < a.NumRows(); r++)
    for (int32 c = 0; c < a.NumCols(); c++)
      ASSERT_NEAR(a(r, c), b(r, c), tol) << r << " " << c;
}

TEST(SparseVector, PairsAreSortedMergedAndZerosDropped) {
  // The two entries at 5 add up to 1.5, those at 3 cancel to zero, and the explicit zero at 0 is
  // dropped. That leaves (1, 2.0) and (5, 1.5), with sum 3.5.
  std::vector<std::pair<MatrixIndexT, float>> pairs = {
      {5, 1.0}, {1, 2.0}, {5, 0.5}, {3, 1.0}, {3, -1.0}, {0, 0.0}};
  SparseVector<float> v(8, pairs);
  ASSERT_EQ(v.NumElements(), 2);
  EXPECT_EQ(v.GetElement(0), std::make_pair(1, 2.0f));
  EXPECT_EQ(v.GetElement(1), std::make_pair(5, 1.5f));
  EXPECT_FLOAT_EQ(v.Sum(), 3.5);
  Vector<double> dense(8);
  v.CopyElementsToVec(&dense);
  EXPECT_EQ(dense(5), 1.5);
  v.AddToVec(2.0f, &dense);
  // The copy put 2.0 here, and adding twice the sparse value gives 2 + 2 * 2 = 6.
  EXPECT_EQ(dense(1), 6.0);
  Vector<float> fdense(8);
  v.CopyElementsToVec(&fdense);
  EXPECT_FLOAT_EQ(VecSvec(fdense, v), 4.0 + 2.25);
  EXPECT_THROW(SparseVector<float>(4, pairs), KaldiFatalError);
}

TEST(SparseVector, MaxAndImplicitZeros) {
  // Absent elements count as zeros. When all stored values are negative and one is absent, the
  // maximum is 0 at the first absent index, as in the second case: 0, 1 and 3 are stored, so 2 is
  // the answer. The third case stores every element, so its maximum stays negative. With nothing
  // stored, the answer is index 0.
  struct Case {
    int32 dim;
    std::vector<std::pair<MatrixIndexT, float>> pairs;
    float max;
    int32 index;
  } cases[] = {
      {4, {{1, 2.0}, {3, 5.0}}, 5.0, 3},
      {4, {{0, -2.0}, {1, -1.0}, {3, -3.0}}, 0.0, 2},
      {3, {{0, -2.0}, {1, -1.0}, {2, -3.0}}, -1.0, 1},
      {3, {}, 0.0, 0},
      {4, {{0, -1.0}, {1, -1.0}}, 0.0, 2},
  };
  for (const Case &k : cases) {
    SparseVector<float> v(k.dim, k.pairs);
    // No valid index is -1, so a call that failed to set it would be caught.
    int32 index = -1;
    EXPECT_EQ(v.Max(&index), k.max);
    EXPECT_EQ(index, k.index);
  }
}

TEST(SparseVector, BinaryAndTextForms) {
  SparseVector<float> v(6, {{1, 0.5}, {4, -2.0}});
  std::ostringstream os;
  v.Write(os, true);
  std::string expected("SV ");
  // In binary form each number is a size byte of 4 followed by its raw bytes, in the byte order of
  // the machine running the test.
  auto put_int = [&](int32 i) {
    expected += '\4';
    expected.append(reinterpret_cast<char *>(&i), 4);
  };
  auto put_float = [&](float f) {
    expected += '\4';
    expected.append(reinterpret_cast<char *>(&f), 4);
  };
  // The order is dimension, element count, then an index and a value for each element.
  put_int(6);
  put_int(2);
  put_int(1);
  put_float(0.5);
  put_int(4);
  put_float(-2.0);
  EXPECT_TRUE(os.str() == expected);

  std::ostringstream text;
  v.Write(text, false);
  EXPECT_EQ(text.str(), "dim=6 [ 1 0.5 4 -2 ] ");
  for (bool binary : {true, false}) {
    std::ostringstream o;
    v.Write(o, binary);
    std::istringstream is(o.str());
    // Reading into double from a float stream checks the conversion; -2.0 is exact in both types,
    // so plain equality works.
    SparseVector<double> back;
    back.Read(is, binary);
    EXPECT_EQ(back.Dim(), 6);
    ASSERT_EQ(back.NumElements(), 2);
    EXPECT_EQ(back.GetElement(1).second, -2.0);
  }
}

TEST(SparseVector, RefusesBadBinaryData) {
  // The declared count n is written independently of how many pairs follow, so a stream can claim
  // more elements than it holds.
  auto make = [](int32 dim, int32 n, std::vector<int32> idx) {
    std::ostringstream os;
    WriteToken(os, true, "SV");
    WriteBasicType(os, true, dim);
    WriteBasicType(os, true, n);
    for (int32 i : idx) {
      WriteBasicType(os, true, i);
      WriteBasicType(os, true, 1.0f);
    }
    return os.str();
  };
  const std::string bad[] = {
      make(5, 2, {1, 5}),                 // index out of range
      make(5, 2, {3, 2}),                 // out of order
      make(5, 6, {}),                     // more elements than the dimension
      make(2000000000, 1500000000, {0}),  // count beyond the data
      make(-1, 0, {}),
  };
  for (const std::string &s : bad) {
    std::istringstream is(s);
    SparseVector<float> v;
    EXPECT_THROW(v.Read(is, true), KaldiFatalError);
  }
}

TEST(SparseMatrix, AgreesWithDenseOperations) {
  Matrix<float> dense = RandomSparseDense(7, 5);
  SparseMatrix<float> smat(dense);
  EXPECT_EQ(smat.NumRows(), 7);
  EXPECT_EQ(smat.NumCols(), 5);
  Matrix<float> back(7, 5), back_t(5, 7);
  smat.CopyToMat(&back);
  // CopyToMat does not choose the shape here: the destination is already 5x7 for the transposed
  // copy.
  smat.CopyToMat(&back_t, kTrans);
  ExpectMatrixNear(back, dense, 0);
  Matrix<float> dense_t(dense, kTrans);
  ExpectMatrixNear(back_t, dense_t, 0);
  EXPECT_NEAR(smat.Sum(), dense.Sum(), 1e-4);
  EXPECT_NEAR(smat.FrobeniusNorm(), dense.FrobeniusNorm(), 1e-4);

  Vector<float> elements(smat.NumElements());
  smat.CopyElementsToVec(&elements);
  EXPECT_NEAR(elements.Sum(), dense.Sum(), 1e-4);

  Matrix<float> acc(5, 7);
  // Starting from ones shows that AddToMat accumulates rather than overwrites.
  acc.Set(1.0);
  smat.AddToMat(2.0, &acc, kTrans);
  Matrix<float> expected(5, 7);
  expected.Set(1.0);
  expected.AddMat(2.0, dense, kTrans);
  ExpectMatrixNear(acc, expected, 1e-5);

  // The trace of a product needs a 5x7 partner for the 7x5 sparse matrix, or a 7x5 one when the
  // sparse matrix is transposed.
  Matrix<float> a(5, 7);
  a.SetRandn();
  EXPECT_NEAR(TraceMatSmat(a, smat, kNoTrans), TraceMatMat(a, dense, kNoTrans),
              1e-3);
  Matrix<float> b(7, 5);
  b.SetRandn();
  EXPECT_NEAR(TraceMatSmat(b, smat, kTrans), TraceMatMat(b, dense, kTrans),
              1e-3);

  SparseMatrix<float> smat_t(smat, kTrans);
  Matrix<float> t(5, 7);
  smat_t.CopyToMat(&t);
  ExpectMatrixNear(t, dense_t, 0);
  SparseMatrix<double> dsmat;
  dsmat.CopyFromSmat(smat);
  EXPECT_NEAR(dsmat.Sum(), smat.Sum(), 1e-5);
}

TEST(SparseMatrix, DenseProductsWithSparseOperands) {
  Matrix<float> dense = RandomSparseDense(6, 4);
  SparseMatrix<float> smat(dense);
  Matrix<float> B(4, 3), Bt(6, 3), A(5, 6), At(5, 4);
  B.SetRandn();
  Bt.SetRandn();
  A.SetRandn();
  At.SetRandn();
  struct Case {
    const char *name;
    Matrix<float> got, expected;
  };
  std::vector<Case> cases;
  {
    // The results start at nonzero values so that the factor 2.0 on the old contents has an
    // effect; each 1 contributes 2 to the sum.
    Matrix<float> got(6, 3), expected(6, 3);
    got.Set(1.0);
    expected.Set(1.0);
    got.AddSmatMat(0.5, smat, kNoTrans, B, 2.0);
    expected.AddMatMat(0.5, dense, kNoTrans, B, kNoTrans, 2.0);
    ExpectMatrixNear(got, expected, 1e-5);
  }
  {
    // Transposing makes the sparse operand 4x6, which is why it pairs with the six-row Bt instead
    // of B.
    Matrix<float> got(4, 3), expected(4, 3);
    got.AddSmatMat(1.5, smat, kTrans, Bt, 0.0);
    expected.AddMatMat(1.5, dense, kTrans, Bt, kNoTrans, 0.0);
    ExpectMatrixNear(got, expected, 1e-5);
  }
  {
    Matrix<float> got(5, 4), expected(5, 4);
    got.Set(-1.0);
    expected.Set(-1.0);
    got.AddMatSmat(0.7, A, smat, kNoTrans, 0.5);
    expected.AddMatMat(0.7, A, kNoTrans, dense, kNoTrans, 0.5);
    ExpectMatrixNear(got, expected, 1e-5);
  }
  {
    Matrix<float> got(5, 6), expected(5, 6);
    got.AddMatSmat(1.0, At, smat, kTrans, 0.0);
    expected.AddMatMat(1.0, At, kNoTrans, dense, kTrans, 0.0);
    ExpectMatrixNear(got, expected, 1e-5);
  }
  {
    Matrix<float> got(4, 6), expected(4, 6);
    got.AddSmat(3.0, smat, kTrans);
    expected.AddMat(3.0, dense, kTrans);
    ExpectMatrixNear(got, expected, 1e-5);
  }
}

TEST(SparseMatrix, ConstructorsResizeAndRows) {
  // An index of -1 leaves its row empty. The others put a one at (0, 2) and (2, 0).
  std::vector<int32> idx = {2, -1, 0};
  SparseMatrix<float> onehot(idx, 4);
  Matrix<float> m(3, 4);
  onehot.CopyToMat(&m);
  EXPECT_EQ(m(0, 2), 1.0);
  EXPECT_EQ(m.Row(1).Sum(), 0.0);
  Vector<float> w(3);
  w(0) = 2;
  w(2) = 3;
  // With kTrans the indices name rows instead of columns, so the weight 2 of entry 0 lands at row
  // 2, column 0.
  SparseMatrix<float> weighted(idx, w, 4, kTrans);
  EXPECT_EQ(weighted.NumRows(), 4);
  EXPECT_EQ(weighted.NumCols(), 3);
  EXPECT_EQ(weighted.Row(2).GetElement(0), std::make_pair(0, 2.0f));

  SparseMatrix<float> empty(3, 4);
  EXPECT_EQ(empty.NumElements(), 0);
  EXPECT_EQ(empty.NumCols(), 4);
  SparseMatrix<float> sel;
  // Rows may be repeated and come in the order asked for: new row 0 is old row 2, whose element is
  // in column 0.
  sel.SelectRows({2, 0, 2}, onehot);
  EXPECT_EQ(sel.NumRows(), 3);
  EXPECT_EQ(sel.Row(0).GetElement(0).first, 0);
  // Two rows remain, so row 2 goes with its element. Column 2 of row 0 still fits in three
  // columns, which leaves one element.
  onehot.Resize(2, 3, kCopyData);  // drops the element at column 3+
  EXPECT_EQ(onehot.NumRows(), 2);
  EXPECT_EQ(onehot.NumCols(), 3);
  EXPECT_EQ(onehot.NumElements(), 1);

  std::vector<SparseMatrix<float>> parts(2, SparseMatrix<float>(2, 4));
  parts[1].SetRow(1, SparseVector<float>(4, {{3, 1.0}}));
  SparseMatrix<float> appended;
  // Appending consumes its input: the vector of parts is empty afterwards, so a caller must not
  // count on reusing it.
  appended.AppendSparseMatrixRows(&parts);
  EXPECT_EQ(appended.NumRows(), 4);
  EXPECT_EQ(appended.NumElements(), 1);
  EXPECT_TRUE(parts.empty());
  EXPECT_THROW(appended.SetRow(0, SparseVector<float>(3)), KaldiFatalError);
}

TEST(SparseMatrix, ReadWriteAndBadInput) {
  SparseMatrix<float> smat(RandomSparseDense(4, 6));
  for (bool binary : {true, false}) {
    std::ostringstream os;
    smat.Write(os, binary);
    if (!binary) {
      EXPECT_EQ(os.str().substr(0, 7), "rows=4 ");
    }
    std::istringstream is(os.str());
    SparseMatrix<float> back;
    back.Read(is, binary);
    Matrix<float> a(4, 6), b(4, 6);
    smat.CopyToMat(&a);
    back.CopyToMat(&b);
    // Binary form keeps the exact floats, while text is written at the stream's default of six
    // significant digits.
    ExpectMatrixNear(a, b, binary ? 0 : 1e-5);
  }
  std::ostringstream os;
  WriteToken(os, true, "SM");
  // The header promises nine million rows but a single one follows, so reading must fail.
  WriteBasicType(os, true, int32(9000000));
  SparseVector<float>(3).Write(os, true);
  std::istringstream is(os.str());
  SparseMatrix<float> bad;
  EXPECT_THROW(bad.Read(is, true), KaldiFatalError);
  // Rows of different dimensions.
  std::ostringstream os2;
  WriteToken(os2, true, "SM");
  WriteBasicType(os2, true, int32(2));
  SparseVector<float>(3).Write(os2, true);
  SparseVector<float>(5).Write(os2, true);
  std::istringstream is2(os2.str());
  EXPECT_THROW(bad.Read(is2, true), KaldiFatalError);
}

GeneralMatrix MakeGeneral(GeneralMatrixType type, const Matrix<float> &m) {
  switch (type) {
    case kFullMatrix:
      return GeneralMatrix(m);
    case kCompressedMatrix:
      // Two bytes per element give about 65000 levels over the range of the data, so values
      // spanning 6 are stored in steps near 1e-4. That fits the 1e-3 tolerance used for this form.
      return GeneralMatrix(CompressedMatrix(m, kTwoByteAuto));
    default:
      return GeneralMatrix(SparseMatrix<float>(m));
  }
}

class GeneralMatrixTest : public ::testing::TestWithParam<GeneralMatrixType> {};

TEST_P(GeneralMatrixTest, HoldsReadsAndWritesEachForm) {
  Matrix<float> m = RandomSparseDense(10, 3);
  GeneralMatrix g = MakeGeneral(GetParam(), m);
  EXPECT_EQ(g.Type(), GetParam());
  EXPECT_EQ(g.NumRows(), 10);
  EXPECT_EQ(g.NumCols(), 3);
  float tol = GetParam() == kCompressedMatrix ? 1e-3 : 0;
  Matrix<float> out(5, 5);
  // GetMatrix resizes its output, so the 5x5 shape does not matter. CopyToMat below gets a matrix
  // of the right shape.
  g.GetMatrix(&out);
  ExpectMatrixNear(out, m, tol);
  Matrix<float> trans(3, 10);
  g.CopyToMat(&trans, kTrans);
  Matrix<float> m_t(m, kTrans);
  ExpectMatrixNear(trans, m_t, tol);
  Matrix<float> acc(10, 3);
  g.AddToMat(2.0, &acc);
  Matrix<float> twice(m);
  twice.Scale(2.0);
  // Doubling the values doubles the compression error too, and 1e-6 is left for rounding.
  ExpectMatrixNear(acc, twice, 2 * tol + 1e-6);

  for (bool binary : {true, false}) {
    std::ostringstream os;
    g.Write(os, binary);
    std::istringstream is(os.str());
    GeneralMatrix back;
    back.Read(is, binary);
    // Text holds no compressed form: it comes back full.
    GeneralMatrixType expected =
        (!binary && GetParam() == kCompressedMatrix) ? kFullMatrix : GetParam();
    EXPECT_EQ(back.Type(), expected);
    Matrix<float> b;
    back.GetMatrix(&b);
    ExpectMatrixNear(b, m, tol + (binary ? 0 : 1e-4));
  }

  GeneralMatrix padded;
  // Rows -2 to 11 are requested from a matrix with rows 0 to 9, and those outside repeat the
  // nearest edge. Output row 0 gives max(-2, 0) = 0 and output row 13 gives min(11, 9) = 9.
  ExtractRowRangeWithPadding(g, -2, 14, &padded);
  EXPECT_EQ(padded.Type(), GetParam());
  Matrix<float> p;
  padded.GetMatrix(&p);
  ASSERT_EQ(p.NumRows(), 14);
  for (int32 r = 0; r < 14; r++) {
    int32 src = std::min(std::max(r - 2, 0), 9);
    for (int32 c = 0; c < 3; c++) ASSERT_NEAR(p(r, c), m(src, c), tol);
  }

  std::vector<bool> keep(10, false);
  keep[1] = keep[4] = keep[9] = true;
  GeneralMatrix filtered;
  FilterGeneralMatrixRows(g, keep, &filtered);
  EXPECT_EQ(filtered.Type(),
            GetParam() == kCompressedMatrix ? kFullMatrix : GetParam());
  Matrix<float> f;
  filtered.GetMatrix(&f);
  ASSERT_EQ(f.NumRows(), 3);
  // Kept rows close up in their original order, so row 9, the third one kept, becomes row 2.
  for (int32 c = 0; c < 3; c++) EXPECT_NEAR(f(2, c), m(9, c), tol);
  EXPECT_THROW(
      FilterGeneralMatrixRows(g, std::vector<bool>(10, false), &filtered),
      KaldiFatalError);

  GeneralMatrix appended;
  // Sparse inputs stay sparse when appended, while compressed ones come out full.
  AppendGeneralMatrixRows({&g, &g}, &appended);
  EXPECT_EQ(appended.NumRows(), 20);
  EXPECT_EQ(appended.Type(),
            GetParam() == kSparseMatrix ? kSparseMatrix : kFullMatrix);
}

INSTANTIATE_TEST_SUITE_P(Forms, GeneralMatrixTest,
                         ::testing::Values(kFullMatrix, kCompressedMatrix,
                                           kSparseMatrix));

TEST(GeneralMatrix, CompressUncompressAndWrongTypeAccess) {
  Matrix<float> m = RandomSparseDense(12, 4);
  GeneralMatrix g(m);
  g.Compress();
  EXPECT_EQ(g.Type(), kCompressedMatrix);
  // The typed accessors do not convert: asking for a form other than the one held throws.
  // GetMatrix is the call that converts.
  EXPECT_THROW(g.GetFullMatrix(), KaldiFatalError);
  EXPECT_THROW(g.GetSparseMatrix(), KaldiFatalError);
  g.Uncompress();
  EXPECT_EQ(g.Type(), kFullMatrix);
  g.Scale(0.0);
  Matrix<float> z;
  g.GetMatrix(&z);
  EXPECT_EQ(z.FrobeniusNorm(), 0.0);
  GeneralMatrix empty;
  EXPECT_EQ(empty.Type(), kFullMatrix);
  EXPECT_EQ(empty.NumRows(), 0);
  Matrix<float> e(2, 2);
  empty.GetMatrix(&e);
  EXPECT_EQ(e.NumRows(), 0);
  // Swap exchanges the contents, so the 12 rows move to the other object and g is left with none.
  g.Swap(&empty);
  EXPECT_EQ(g.NumRows(), 0);
  EXPECT_EQ(empty.NumRows(), 12);
}

}  // namespace
}  // namespace kaldi
