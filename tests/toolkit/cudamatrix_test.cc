/*
 * Runs the cu-matrix library in a build without a GPU and holds it to the host matrix library.
 * Most tests fill host objects with random values, copy them into Cu objects, do the same work on
 * both sides and compare. Where no host counterpart is used, the expected value is worked out by
 * formula, or by finite differences for derivatives. Files written by the two sides are compared
 * byte for byte, and indexes or shapes out of range have to end in KaldiFatalError. The small
 * helpers at the top supply the random data and the comparisons.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "cudamatrix/cu-elementwise.h"
#include "cudamatrix/cu-matrix-lib.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/sparse-matrix.h"

namespace kaldi {
namespace {

// Runs f and returns the text of the fatal error it raises. If nothing is thrown, a failure is
// recorded and the empty string returned, so the caller goes on to its own comparison. Exceptions
// of other types pass through.
std::string FatalMessage(const std::function<void()> &f) {
  try {
    f();
  } catch (const KaldiFatalError &e) {
    return e.KaldiMessage();
  }
  ADD_FAILURE() << "no KaldiFatalError";
  return "";
}

// No seed is set, so the values depend on what drew from the process generator before, and running
// a single test can give other numbers. Tolerances have to hold for any ordinary draw.
Matrix<float> RandMat(int32 rows, int32 cols) {
  Matrix<float> m(rows, cols);
  m.SetRandn();
  return m;
}

Vector<float> RandVec(int32 dim) {
  Vector<float> v(dim);
  v.SetRandn();
  return v;
}

// With the default tolerance of 0 the elements must be equal, and a NaN fails. The sizes are
// asserted first so that the loop can't read outside b. A failed assertion leaves this helper but
// not the test that called it.
void ExpectEqual(const CuMatrixBase<float> &a, const MatrixBase<float> &b,
                 float tol = 0.0) {
  ASSERT_EQ(a.NumRows(), b.NumRows());
  ASSERT_EQ(a.NumCols(), b.NumCols());
  for (int32 r = 0; r < b.NumRows(); r++)
    for (int32 c = 0; c < b.NumCols(); c++)
      ASSERT_NEAR(a(r, c), b(r, c), tol) << r << ", " << c;
}

void ExpectEqual(const CuVectorBase<float> &a, const VectorBase<float> &b,
                 float tol = 0.0) {
  ASSERT_EQ(a.Dim(), b.Dim());
  for (int32 i = 0; i < b.Dim(); i++) ASSERT_NEAR(a(i), b(i), tol) << i;
}

TEST(CuDevice, BuiltWithoutGpu) {
  EXPECT_FALSE(CudaCompiled());
  // Instantiate hands out one shared device, which is why the address is compared below.
  CuDevice &device = CuDevice::Instantiate();
  EXPECT_FALSE(device.Enabled());
  EXPECT_EQ(&device, &CuDevice::Instantiate());
  // Choices that can do without a GPU are accepted silently, while "yes" has to fail. The last
  // call shows that an unknown word is refused with the list of valid ones.
  device.SelectGpuId("no");
  device.SelectGpuId("optional");
  EXPECT_EQ(FatalMessage([&] { device.SelectGpuId("yes"); }),
            "No CUDA GPU detected!");
  EXPECT_EQ(FatalMessage([&] { device.SelectGpuId("maybe"); }),
            "Please choose : --use-gpu=yes|no|optional|wait, passed 'maybe'");
  device.AllowMultithreading();
  EXPECT_FALSE(device.Enabled());
  // Has to be callable with no GPU present, so that shared code needs no test of its own around
  // it.
  SynchronizeGpu();
}

// Each case applies the same operation to a GPU-library matrix and to a
// host matrix with the same contents; the results must be identical.
struct MatOpCase {
  const char *name;
  std::function<void(CuMatrixBase<float> *)> cu_op;
  std::function<void(MatrixBase<float> *)> cpu_op;
};

TEST(CuMatrix, OperationsEqualTheHostMatrix) {
  // C is divisible by 3 because MulRowsGroupMat needs it: G has 12 / 3 = 4 columns, and a column
  // of G scales 3 neighbouring columns of the matrix.
  const int32 R = 7, C = 12;
  Matrix<float> A = RandMat(R, C), B = RandMat(R, C), Sq = RandMat(C, C);
  // Bpos is |B| + 0.5, so no element is below 0.5. Log, the power of 1.5 and the divisions need
  // this; with B itself they would give NaN or huge values.
  Matrix<float> Bpos(B);
  Bpos.ApplyPowAbs(1.0);
  Bpos.Add(0.5);
  Vector<float> vr = RandVec(R), vc = RandVec(C);
  CuMatrix<float> cA(A), cB(B), cBpos(Bpos), cSq(Sq);
  CuVector<float> cvr(vr), cvc(vc);
  Matrix<float> G = RandMat(R, C / 3);
  CuMatrix<float> cG(G);
  std::vector<MatOpCase> cases = {
      {"SetZero", [](CuMatrixBase<float> *m) { m->SetZero(); },
       [](MatrixBase<float> *m) { m->SetZero(); }},
      {"Set", [](CuMatrixBase<float> *m) { m->Set(1.5); },
       [](MatrixBase<float> *m) { m->Set(1.5); }},
      {"Add", [](CuMatrixBase<float> *m) { m->Add(-0.25); },
       [](MatrixBase<float> *m) { m->Add(-0.25); }},
      {"Scale", [](CuMatrixBase<float> *m) { m->Scale(3.0); },
       [](MatrixBase<float> *m) { m->Scale(3.0); }},
      {"ApplyExp", [](CuMatrixBase<float> *m) { m->ApplyExp(); },
       [](MatrixBase<float> *m) { m->ApplyExp(); }},
      {"Sigmoid", [&](CuMatrixBase<float> *m) { m->Sigmoid(cB); },
       [&](MatrixBase<float> *m) { m->Sigmoid(B); }},
      {"Tanh", [&](CuMatrixBase<float> *m) { m->Tanh(cB); },
       [&](MatrixBase<float> *m) { m->Tanh(B); }},
      {"SoftHinge", [&](CuMatrixBase<float> *m) { m->SoftHinge(cB); },
       [&](MatrixBase<float> *m) { m->SoftHinge(B); }},
      {"Heaviside", [&](CuMatrixBase<float> *m) { m->Heaviside(cB); },
       [&](MatrixBase<float> *m) { m->Heaviside(B); }},
      {"Log", [&](CuMatrixBase<float> *m) { m->Log(cBpos); },
       [&](MatrixBase<float> *m) { m->Log(Bpos); }},
      {"Pow", [&](CuMatrixBase<float> *m) { m->Pow(cBpos, 1.5); },
       [&](MatrixBase<float> *m) { m->Pow(Bpos, 1.5); }},
      {"PowAbs", [&](CuMatrixBase<float> *m) { m->PowAbs(cB, 2.0, true); },
       [&](MatrixBase<float> *m) { m->PowAbs(B, 2.0, true); }},
      {"Floor", [&](CuMatrixBase<float> *m) { m->Floor(cB, 0.1); },
       [&](MatrixBase<float> *m) { m->Floor(B, 0.1); }},
      {"Ceiling", [&](CuMatrixBase<float> *m) { m->Ceiling(cB, 0.1); },
       [&](MatrixBase<float> *m) { m->Ceiling(B, 0.1); }},
      {"ExpLimited",
       [&](CuMatrixBase<float> *m) { m->ExpLimited(cB, -0.5, 0.5); },
       [&](MatrixBase<float> *m) { m->ExpLimited(B, -0.5, 0.5); }},
      {"ExpSpecial", [&](CuMatrixBase<float> *m) { m->ExpSpecial(cB); },
       [&](MatrixBase<float> *m) { m->ExpSpecial(B); }},
      {"MulElements", [&](CuMatrixBase<float> *m) { m->MulElements(cB); },
       [&](MatrixBase<float> *m) { m->MulElements(B); }},
      {"DivElements", [&](CuMatrixBase<float> *m) { m->DivElements(cBpos); },
       [&](MatrixBase<float> *m) { m->DivElements(Bpos); }},
      {"Max", [&](CuMatrixBase<float> *m) { m->Max(cB); },
       [&](MatrixBase<float> *m) { m->Max(B); }},
      {"Min", [&](CuMatrixBase<float> *m) { m->Min(cB); },
       [&](MatrixBase<float> *m) { m->Min(B); }},
      {"MulColsVec", [&](CuMatrixBase<float> *m) { m->MulColsVec(cvc); },
       [&](MatrixBase<float> *m) { m->MulColsVec(vc); }},
      {"MulRowsVec", [&](CuMatrixBase<float> *m) { m->MulRowsVec(cvr); },
       [&](MatrixBase<float> *m) { m->MulRowsVec(vr); }},
      {"MulRowsGroupMat",
       [&](CuMatrixBase<float> *m) { m->MulRowsGroupMat(cG); },
       [&](MatrixBase<float> *m) { m->MulRowsGroupMat(G); }},
      {"InvertElements", [&](CuMatrixBase<float> *m) { m->InvertElements(); },
       [&](MatrixBase<float> *m) { m->InvertElements(); }},
      {"AddMat", [&](CuMatrixBase<float> *m) { m->AddMat(0.5, cB); },
       [&](MatrixBase<float> *m) { m->AddMat(0.5, B); }},
      {"AddVecToRows",
       [&](CuMatrixBase<float> *m) { m->AddVecToRows(2.0, cvc, 0.5); },
       [&](MatrixBase<float> *m) {
         // The host function has no factor for the old contents, so scaling first reproduces the
         // third argument of the Cu call: m = 0.5 * m + 2.0 * v in each row.
         m->Scale(0.5);
         m->AddVecToRows(2.0, vc);
       }},
      {"AddVecToCols",
       [&](CuMatrixBase<float> *m) { m->AddVecToCols(2.0, cvr); },
       [&](MatrixBase<float> *m) { m->AddVecToCols(2.0, vr); }},
      {"AddVecVec",
       [&](CuMatrixBase<float> *m) { m->AddVecVec(0.3, cvr, cvc); },
       [&](MatrixBase<float> *m) { m->AddVecVec(0.3f, vr, vc); }},
      {"AddMatMat",
       [&](CuMatrixBase<float> *m) {
         // A 7 by 12 matrix times the transposed 12 by 12 one, which keeps the 7 by 12 shape of
         // the target. The factor 0.2 shows that old contents are scaled and kept.
         m->AddMatMat(0.7, cB, kNoTrans, cSq, kTrans, 0.2);
       },
       [&](MatrixBase<float> *m) {
         m->AddMatMat(0.7, B, kNoTrans, Sq, kTrans, 0.2);
       }},
      {"AddDiagVecMat",
       [&](CuMatrixBase<float> *m) {
         m->AddDiagVecMat(0.5, cvr, cB, kNoTrans, 2.0);
       },
       [&](MatrixBase<float> *m) {
         m->AddDiagVecMat(0.5, vr, B, kNoTrans, 2.0);
       }},
      {"AddMatDiagVec",
       [&](CuMatrixBase<float> *m) {
         m->AddMatDiagVec(0.5, cB, kNoTrans, cvc, 2.0);
       },
       [&](MatrixBase<float> *m) {
         m->AddMatDiagVec(0.5, B, kNoTrans, vc, 2.0);
       }},
      {"AddMatMatElements",
       [&](CuMatrixBase<float> *m) {
         m->AddMatMatElements(1.5, cB, cBpos, 0.5);
       },
       [&](MatrixBase<float> *m) { m->AddMatMatElements(1.5, B, Bpos, 0.5); }},
      {"SetMatMatDivMat",
       [&](CuMatrixBase<float> *m) { m->SetMatMatDivMat(cB, cB, cBpos); },
       [&](MatrixBase<float> *m) { m->SetMatMatDivMat(B, B, Bpos); }},
  };
  for (const MatOpCase &k : cases) {
    SCOPED_TRACE(k.name);
    // Both sides start from a fresh copy of A, so a case doesn't depend on the ones before it and
    // can be added or moved freely.
    CuMatrix<float> cu(A);
    Matrix<float> cpu(A);
    k.cu_op(&cu);
    k.cpu_op(&cpu);
    ExpectEqual(cu, cpu);
  }
  // Reductions have to agree exactly as well. The Frobenius norm alone is given a few units of
  // float rounding.
  EXPECT_EQ(cA.Sum(), A.Sum());
  EXPECT_EQ(cA.Max(), A.Max());
  EXPECT_EQ(cA.Min(), A.Min());
  EXPECT_EQ(cSq.Trace(), Sq.Trace());
  EXPECT_EQ(TraceMatMat(cA, cB, kTrans), TraceMatMat(A, B, kTrans));
  EXPECT_FLOAT_EQ(cA.FrobeniusNorm(), A.FrobeniusNorm());
}

TEST(CuMatrix, ConstructionResizeCopyAndViews) {
  Matrix<float> A = RandMat(3, 5);
  CuMatrix<float> empty;
  EXPECT_EQ(empty.NumRows(), 0);
  EXPECT_EQ(empty.Data(), nullptr);
  CuMatrix<float> z(2, 3);
  EXPECT_EQ(z.NumRows(), 2);
  // Rows may be padded, so the stride is at least the number of columns and must be used in any
  // pointer arithmetic between rows.
  EXPECT_GE(z.Stride(), 3);
  EXPECT_EQ(z.Sum(), 0.0);
  CuMatrix<float> t(A, kTrans);
  EXPECT_EQ(t.NumRows(), 5);
  EXPECT_EQ(t(4, 2), A(2, 4));
  // Every float has an exact double, so going to double and back has to return the same bits.
  CuMatrix<double> d(A);
  EXPECT_EQ(d(1, 1), static_cast<double>(A(1, 1)));
  CuMatrix<float> back(d);
  ExpectEqual(back, A);
  Matrix<float> host(t, kTrans);
  ExpectEqual(CuMatrix<float>(host), A);

  CuMatrix<float> m(A);
  // The arguments are first row, row count, first column, column count. This view covers rows 1 to
  // 2 and columns 1 to 3, so its last element is m(2, 3) and m(0, 0) lies outside.
  CuSubMatrix<float> sub = m.Range(1, 2, 1, 3);
  sub.Set(9.0);
  EXPECT_EQ(m(2, 3), 9.0);
  EXPECT_EQ(m(0, 0), A(0, 0));
  // Range, Row and Mat give views of the same storage. Writes through one are seen in m at once,
  // and a view must not outlive its matrix.
  CuSubVector<float> row = m.Row(2);
  row(4) = -1.0;
  EXPECT_EQ(m(2, 4), -1.0);
  m(0, 1) = 5.0;
  EXPECT_EQ(m.Mat()(0, 1), 5.0);
  EXPECT_EQ(m.RowRange(1, 2).NumRows(), 2);
  EXPECT_EQ(m.ColRange(1, 2).NumCols(), 2);
  // Two rows from row 2 would need row 3, which a matrix of 3 rows doesn't have.
  EXPECT_THROW(m.Range(2, 2, 0, 1), KaldiFatalError);
  EXPECT_THROW(m.Row(3), KaldiFatalError);
  // Rows and columns have to be zero together; an empty matrix with 3 columns is not allowed.
  EXPECT_THROW(CuMatrix<float>(0, 3), KaldiFatalError);
  // Resizing with kCopyData is refused even when the size stays the same.
  EXPECT_THROW(z.Resize(2, 3, kCopyData), KaldiFatalError);

  CuMatrix<float> copy(m);
  copy.Transpose();
  EXPECT_EQ(copy.NumRows(), 5);
  EXPECT_EQ(copy(3, 2), m(2, 3));
  Matrix<float> swapped(4, 4);
  // Swapping with a host matrix exchanges the contents whole, so the sizes need not match: 5 by 3
  // goes one way and 4 by 4 the other. The swap from the host side then puts them back.
  copy.Swap(&swapped);
  EXPECT_EQ(copy.NumRows(), 4);
  EXPECT_EQ(swapped.NumRows(), 5);
  swapped.Swap(&copy);
  EXPECT_EQ(copy.NumRows(), 5);
  CuMatrix<float> moved(std::move(copy));
  EXPECT_EQ(moved.NumRows(), 5);
  // A matrix that has been moved from is left empty, not in an unknown state.
  EXPECT_EQ(copy.NumRows(), 0);
  CuMatrix<float> assigned;
  assigned = m;
  ExpectEqual(assigned, m.Mat());
  CuMatrix<double> dd;
  // A swap between double and float has to convert both ways. The empty side makes the float
  // matrix empty.
  dd.Swap(&assigned);
  EXPECT_EQ(dd.NumRows(), 3);
  EXPECT_EQ(assigned.NumRows(), 0);
}

TEST(CuMatrix, IoIsTheHostMatrixForm) {
  Matrix<float> A = RandMat(4, 6);
  CuMatrix<float> cA(A);
  for (bool binary : {true, false}) {
    std::ostringstream cu_os, cpu_os;
    cA.Write(cu_os, binary);
    A.Write(cpu_os, binary);
    // Equal bytes mean that either library can read what the other wrote.
    EXPECT_TRUE(cu_os.str() == cpu_os.str());
    std::istringstream is(cu_os.str());
    CuMatrix<float> back;
    back.Read(is, binary);
    // Binary keeps all the bits, while the text form prints a limited number of digits and is
    // compared with a tolerance.
    ExpectEqual(back, A, binary ? 0 : 1e-5);
  }
  Vector<float> v = RandVec(5);
  CuVector<float> cv(v);
  std::ostringstream a, b;
  cv.Write(a, true);
  v.Write(b, true);
  EXPECT_TRUE(a.str() == b.str());
  std::istringstream is(a.str());
  CuVector<float> vback;
  vback.Read(is, true);
  ExpectEqual(vback, v);
  // Double matrices keep their "DM" form.
  CuMatrix<double> dA(A);
  std::ostringstream dos;
  dA.Write(dos, true);
  EXPECT_EQ(dos.str().substr(0, 3), "DM ");
}

TEST(CuMatrix, RowAndColumnSelection) {
  Matrix<float> src = RandMat(5, 4);
  CuMatrix<float> csrc(src);
  // An index of -1 stands for no source row or column, and its effect depends on the operation: a
  // copy writes zeros, an addition adds nothing and a multiplication leaves the row as it was.
  std::vector<int32> rows = {4, -1, 0, 2}, cols = {3, 0, -1};
  CuArray<int32> crows(rows), ccols(cols);

  CuMatrix<float> out(4, 4);
  out.CopyRows(csrc, crows);
  for (int32 c = 0; c < 4; c++) {
    EXPECT_EQ(out(0, c), src(4, c));
    EXPECT_EQ(out(1, c), 0.0);
  }
  CuMatrix<float> added(4, 4);
  added.Set(1.0);
  added.AddRows(2.0, csrc, crows);
  // Row 3 of the index list names source row 2, so the result is the old 1.0 plus twice that row.
  EXPECT_FLOAT_EQ(added(3, 1), 1.0 + 2.0 * src(2, 1));
  EXPECT_EQ(added(1, 1), 1.0);
  CuMatrix<float> mul(4, 4);
  mul.Set(2.0);
  mul.MulRows(csrc, crows);
  EXPECT_FLOAT_EQ(mul(2, 3), 2.0 * src(0, 3));
  EXPECT_EQ(mul(1, 3), 2.0);

  CuMatrix<float> dst(5, 4);
  CuMatrix<float> small(4, 4);
  small.Set(1.0);
  // The other direction: row r of small is added to row crows[r] of dst. Row 0 goes to row 4, and
  // row 1 of dst is named by no index and stays 0.
  small.AddToRows(3.0, crows, &dst);
  EXPECT_EQ(dst(4, 0), 3.0);
  EXPECT_EQ(dst(1, 0), 0.0);

  CuMatrix<float> picked(5, 3);
  picked.CopyCols(csrc, ccols);
  EXPECT_EQ(picked(2, 0), src(2, 3));
  EXPECT_EQ(picked(2, 2), 0.0);
  // Adds the same columns to the copy made just before, so the expected value is twice the source.
  picked.AddCols(csrc, ccols);
  EXPECT_FLOAT_EQ(picked(2, 1), 2 * src(2, 0));

  // Rows can also be given by address, with a null pointer for a row of zeros. The addresses point
  // into csrc, which must not be resized or destroyed while they are in use.
  std::vector<const float *> ptrs = {csrc.RowData(3), nullptr};
  CuArray<const float *> cptrs(ptrs);
  CuMatrix<float> byptr(2, 4);
  byptr.Set(7.0);
  byptr.CopyRows(cptrs);
  EXPECT_EQ(byptr(0, 2), src(3, 2));
  EXPECT_EQ(byptr(1, 2), 0.0);

  // The end of a range is not part of it. For columns {0, 2} means 0 and 1, for rows {1, 4} means
  // 1 to 3, and {3, 3} is empty and sums to 0.
  std::vector<Int32Pair> ranges = {{0, 2}, {1, 4}, {3, 3}};
  CuArray<Int32Pair> cranges(ranges);
  CuMatrix<float> sums(5, 3);
  sums.SumColumnRanges(csrc, cranges);
  EXPECT_FLOAT_EQ(sums(1, 0), src(1, 0) + src(1, 1));
  EXPECT_EQ(sums(1, 2), 0.0);
  CuMatrix<float> rsums(3, 4);
  rsums.AddRowRanges(csrc, cranges);
  EXPECT_FLOAT_EQ(rsums(1, 3), src(1, 3) + src(2, 3) + src(3, 3));

  // The source has rows 0 to 4, so 5 is the first index past the end; for its 4 columns the first
  // bad one is 4.
  std::vector<int32> bad = {0, 5, 1, 2};
  CuArray<int32> cbad(bad);
  EXPECT_THROW(out.CopyRows(csrc, cbad), KaldiFatalError);
  std::vector<int32> bad_cols = {0, 1, 4};
  EXPECT_THROW(picked.CopyCols(csrc, CuArray<int32>(bad_cols)),
               KaldiFatalError);

  CuArray<int32> ids;
  csrc.FindRowMaxId(&ids);
  std::vector<int32> id_vec;
  ids.CopyToVec(&id_vec);
  for (int32 r = 0; r < 5; r++) {
    // The strict comparison settles a tie in favour of the first column.
    int32 best = 0;
    for (int32 c = 1; c < 4; c++)
      if (src(r, c) > src(r, best)) best = c;
    EXPECT_EQ(id_vec[r], best);
  }
  std::vector<Int32Pair> where = {{0, 1}, {4, 3}};
  float looked[2];
  // Lookup writes one value per pair into a plain array, so the caller has to provide room for as
  // many floats as there are pairs.
  csrc.Lookup(where, looked);
  EXPECT_EQ(looked[1], src(4, 3));
  EXPECT_THROW(csrc.Lookup(std::vector<Int32Pair>{{5, 0}}, looked),
               KaldiFatalError);
}

TEST(CuMatrix, SoftmaxAndCrossEntropy) {
  Matrix<float> A = RandMat(4, 6);
  CuMatrix<float> cA(A), sm(4, 6), lsm(4, 6);
  sm.SoftMaxPerRow(cA);
  lsm.LogSoftMaxPerRow(cA);
  for (int32 r = 0; r < 4; r++) {
    // Dividing by a plain sum of exponentials is good enough as a reference, because normally
    // distributed inputs are far from overflow.
    double sum = 0;
    for (int32 c = 0; c < 6; c++) sum += std::exp(A(r, c));
    for (int32 c = 0; c < 6; c++) {
      EXPECT_NEAR(sm(r, c), std::exp(A(r, c)) / sum, 1e-6);
      EXPECT_NEAR(lsm(r, c), A(r, c) - std::log(sum), 1e-5);
    }
  }
  // Backprop through softmax: d = p .* (e - p.e).
  Matrix<float> E = RandMat(4, 6);
  CuMatrix<float> cE(E), d(4, 6), dl(4, 6);
  d.DiffSoftmaxPerRow(sm, cE);
  // This one takes the log-softmax output, not the probabilities. Its derivative is e - p * sum(e)
  // per row, with p the exponential of that output.
  dl.DiffLogSoftmaxPerRow(lsm, cE);
  for (int32 r = 0; r < 4; r++) {
    double pe = 0, esum = 0;
    for (int32 c = 0; c < 6; c++) {
      pe += sm(r, c) * E(r, c);
      esum += E(r, c);
    }
    for (int32 c = 0; c < 6; c++) {
      EXPECT_NEAR(d(r, c), sm(r, c) * (E(r, c) - pe), 1e-5);
      EXPECT_NEAR(dl(r, c), E(r, c) - sm(r, c) * esum, 1e-5);
    }
  }
  std::vector<int32> tgt = {0, 5, 2, 2};
  // DiffXent works in place, so it gets a copy and sm stays available for the expected values. At
  // the target it subtracts 1 from the probability: row 1 has target 5 and becomes p(1, 5) - 1.
  // The log value reported is that of the probability before the subtraction.
  CuMatrix<float> post(sm);
  CuVector<float> log_post;
  post.DiffXent(CuArray<int32>(tgt), &log_post);
  EXPECT_NEAR(log_post(1), std::log(sm(1, 5)), 1e-6);
  EXPECT_NEAR(post(1, 5), sm(1, 5) - 1.0, 1e-6);
}

TEST(CuMatrix, GroupAndParametricNonlinearities) {
  Matrix<float> A = RandMat(3, 8);
  // The group size follows from the shapes: 8 input columns for 2 output columns make groups of 4.
  // The loop below works through the second group, columns 4 to 7.
  CuMatrix<float> cA(A), pn(3, 2), gm(3, 2);
  pn.GroupPnorm(cA, 2.0);
  gm.GroupMax(cA);
  for (int32 r = 0; r < 3; r++) {
    double s = 0, mx = -1e30;
    for (int32 c = 4; c < 8; c++) {
      s += A(r, c) * A(r, c);
      mx = std::max<double>(mx, A(r, c));
    }
    EXPECT_NEAR(pn(r, 1), std::sqrt(s), 1e-5);
    // A maximum picks one of the inputs unchanged, so it is compared exactly, whereas the norm
    // goes through a root and isn't.
    EXPECT_EQ(gm(r, 1), static_cast<float>(mx));
  }
  Vector<float> alpha = RandVec(8), beta = RandVec(8);
  CuVector<float> ca(alpha), cb(beta);
  CuMatrix<float> pr(3, 8), dpr(3, 8);
  pr.ParametricRelu(cA, ca, cb);
  // The input is passed as the output derivative too. Forward and backward both multiply by the
  // slope, alpha at or above zero and beta below it, so one expected value serves for both.
  dpr.DiffParametricRelu(cA, cA, ca, cb);
  for (int32 c = 0; c < 8; c++) {
    float expected = A(1, c) * (A(1, c) >= 0 ? alpha(c) : beta(c));
    EXPECT_EQ(pr(1, c), expected);
    EXPECT_EQ(dpr(1, c), expected);
  }
  // DiffGroupPnorm = GroupPnormDeriv times the output derivative per group.
  Matrix<float> out_deriv = RandMat(3, 2);
  CuMatrix<float> cod(out_deriv), dg(3, 8);
  dg.DiffGroupPnorm(cA, pn, cod, 2.0);
  for (int32 c = 0; c < 8; c++)
    EXPECT_NEAR(dg(2, c), A(2, c) / pn(2, c / 4) * out_deriv(2, c / 4), 1e-5);
  // A group whose norm is zero passes no derivative (and no NaN); the
  // one-pass 2-norm agrees with the general path of p = 2.000001.
  CuMatrix<float> zero_in(1, 4), zero_out(1, 1), zero_deriv(1, 1), zg(1, 4);
  zero_deriv.Set(3.0);
  zg.DiffGroupPnorm(zero_in, zero_out, zero_deriv, 2.0);
  for (int32 c = 0; c < 4; c++) EXPECT_EQ(zg(0, c), 0.0f);
  CuMatrix<float> near(3, 8);
  // The exponent is far enough from 2.0f to be another float, so a test for exactly 2 fails and
  // the general path is taken.
  near.DiffGroupPnorm(cA, pn, cod, 2.000001f);
  for (int32 r = 0; r < 3; r++)
    for (int32 c = 0; c < 8; c++) EXPECT_NEAR(near(r, c), dg(r, c), 1e-4);
}

TEST(CuMatrix, BlocksSymmetricAndCholesky) {
  Matrix<float> big = RandMat(4, 6);
  CuMatrix<float> cbig(big), blocks(2, 3);
  // A larger source is cut into blocks of the target's shape, which are added up. Here 4 by 6
  // makes four blocks of 2 by 3, so element (1, 2) collects (1, 2), (1, 5), (3, 2) and (3, 5).
  blocks.AddMatBlocks(1.0, cbig);
  EXPECT_NEAR(blocks(1, 2), big(1, 2) + big(1, 5) + big(3, 2) + big(3, 5),
              1e-5);
  CuMatrix<float> rep(4, 6);
  // With a smaller source the same call repeats it over the target: (3, 5) comes from (1, 2).
  rep.AddMatBlocks(2.0, blocks);
  EXPECT_FLOAT_EQ(rep(3, 5), 2.0 * blocks(1, 2));

  Matrix<float> M = RandMat(5, 5);
  CuMatrix<float> cM(M), spd(5, 5);
  // SymAddMat2 fills the lower triangle, so the upper one has to be copied from it before spd is
  // used as a full matrix. Adding 1 to the diagonal keeps the eigenvalues at 1 or more, which
  // makes the Cholesky factor exist and the inverse accurate.
  spd.SymAddMat2(1.0, cM, kNoTrans, 0.0);
  spd.AddToDiag(1.0);
  spd.CopyLowerToUpper();
  CuMatrix<float> L(spd), inv(5, 5);
  // Replaces L by its lower factor and puts the inverse of that factor into inv. The product below
  // uses L as a full matrix, so the part above the diagonal has to be zero.
  L.Cholesky(&inv);
  CuMatrix<float> recon(5, 5), prod(5, 5);
  recon.AddMatMat(1.0, L, kNoTrans, L, kTrans, 0.0);
  EXPECT_TRUE(recon.ApproxEqual(spd, 1e-4));
  prod.AddMatMat(1.0, inv, kNoTrans, L, kNoTrans, 0.0);
  EXPECT_TRUE(prod.IsUnit(1e-4));
  CuMatrix<float> spd_inv(spd);
  spd_inv.SymInvertPosDef();
  prod.AddMatMat(1.0, spd_inv, kNoTrans, spd, kNoTrans, 0.0);
  EXPECT_TRUE(prod.IsUnit(1e-4));
  CuMatrix<float> upper(M);
  upper.SetZeroAboveDiag();
  EXPECT_EQ(upper(1, 3), 0.0);
  EXPECT_EQ(upper(3, 1), M(3, 1));

  // Packed storage holds one triangle. The packed factor and inverse below are expanded to full
  // matrices so that they can be compared with the full versions.
  CuSpMatrix<float> sp(spd, kTakeLower);
  CuTpMatrix<float> tp;
  tp.Cholesky(sp);
  CuMatrix<float> tp_full(tp);
  EXPECT_TRUE(tp_full.ApproxEqual(L, 1e-4));
  SpMatrix<float> host_sp(sp);
  EXPECT_FLOAT_EQ(host_sp(3, 1), spd(3, 1));
  CuSpMatrix<float> sp2(5);
  CuVector<float> v(RandVec(5));
  sp2.AddVec2(1.0, v);
  // Element (1, 3) lies above the diagonal and has to be served from its mirror image at (3, 1).
  EXPECT_FLOAT_EQ(sp2(1, 3), v(1) * v(3));
  CuSpMatrix<float> sp3(sp);
  sp3.Invert();
  CuMatrix<float> sp3_full(sp3);
  prod.AddMatMat(1.0, sp3_full, kNoTrans, spd, kNoTrans, 0.0);
  EXPECT_TRUE(prod.IsUnit(1e-3));
  CuVector<float> y(5);
  // The packed product is compared with an ordinary one over spd, which would differ if the
  // mirrored elements were left out or counted twice.
  y.AddSpVec(1.0, sp, v, 0.0);
  CuVector<float> y2(5);
  y2.AddMatVec(1.0, spd, kNoTrans, v, 0.0);
  EXPECT_TRUE(y.ApproxEqual(y2, 1e-5));
}

TEST(CuVector, OperationsEqualTheHostVector) {
  Vector<float> a = RandVec(9), b = RandVec(9);
  Matrix<float> M = RandMat(9, 4);
  CuVector<float> ca(a), cb(b);
  CuMatrix<float> cM(M);
  Vector<float> ha(a);
  // Gives 0.5 * ca + 2.0 * cb. The host call has no factor for the old contents, so it is scaled
  // beforehand.
  ca.AddVec(2.0, cb, 0.5);
  ha.Scale(0.5);
  ha.AddVec(2.0, b);
  ExpectEqual(ca, ha);
  EXPECT_EQ(VecVec(ca, cb), VecVec(ha, b));
  CuVector<float> col_sum(9), row_sum(4);
  // The sum of the columns has one element per row, 9 here, and the sum of the rows has 4. Mixing
  // up the two would fail on the dimension.
  col_sum.AddColSumMat(1.0, cM, 0.0);
  row_sum.AddRowSumMat(1.0, cM, 0.0);
  Vector<float> hcol(9), hrow(4);
  hcol.AddColSumMat(1.0, M, 0.0);
  hrow.AddRowSumMat(1.0, M, 0.0);
  ExpectEqual(col_sum, hcol);
  ExpectEqual(row_sum, hrow);
  CuVector<float> mv(9);
  Vector<float> x = RandVec(4), hmv(9);
  mv.AddMatVec(1.0, cM, kNoTrans, CuVector<float>(x), 0.0);
  hmv.AddMatVec(1.0, M, kNoTrans, x, 0.0);
  ExpectEqual(mv, hmv);
  CuVector<float> diag(9);
  Vector<float> hdiag(9);
  // Adds the diagonal of M * M', the squared length of each row, without forming the 9 by 9
  // product.
  diag.AddDiagMat2(1.0, cM, kNoTrans, 0.0);
  hdiag.AddDiagMat2(1.0, M, kNoTrans, 0.0);
  ExpectEqual(diag, hdiag);
  // b' * M * x equals the dot product of b with M * x, which hmv already holds. The order of
  // summation differs, hence the tolerance.
  EXPECT_NEAR(VecMatVec(cb, cM, CuVector<float>(x)), VecVec(b, hmv), 1e-4);

  CuVector<float> sm(a);
  sm.ApplySoftMax();
  Vector<float> hsm(a);
  hsm.ApplySoftMax();
  ExpectEqual(sm, hsm);
  CuVector<float> fl(a);
  MatrixIndexT floored = 0;
  // The floor also counts the elements it raised, and that count has to agree with the host's.
  fl.ApplyFloor(0.0, &floored);
  Vector<float> hfl(a);
  MatrixIndexT hfloored = 0;
  hfl.ApplyFloor(0.0, &hfloored);
  ExpectEqual(fl, hfl);
  EXPECT_EQ(floored, hfloored);
  EXPECT_EQ(ca.Max(), ha.Max());
  EXPECT_EQ(ca.Sum(), ha.Sum());

  // Offset 2 and length 3 cover elements 2 to 4. The 4.0 written here is what the copies to double
  // and to the host vector are tested for below, so this has to run first.
  CuSubVector<float> range = ca.Range(2, 3);
  range.Set(4.0);
  EXPECT_EQ(ca(3), 4.0);
  // Elements 8 and 9 are asked for, but the last one is 8.
  EXPECT_THROW(ca.Range(8, 2), KaldiFatalError);
  std::vector<int32> elems = {1, 0, 3, 2, 2, 1, 0, 3, 1};
  CuVector<float> picked(9);
  // Takes one element per row, at the column the list gives: row 2 has index 3.
  picked.CopyElements(cM, kNoTrans, CuArray<int32>(elems));
  EXPECT_EQ(picked(2), M(2, 3));
  CuVector<double> dv(ca);
  EXPECT_EQ(dv(3), 4.0);
  Vector<float> host(ca);
  EXPECT_EQ(host(3), 4.0);
  CuVector<float> moved(std::move(ca));
  EXPECT_EQ(moved.Dim(), 9);
  EXPECT_EQ(ca.Dim(), 0);
}

TEST(CuArray, HoldsAndCopies) {
  CuArray<int32> a(4);
  EXPECT_EQ(a.Dim(), 4);
  // Fills in 3, 4, 5, 6; adding 1 afterwards gives 4 to 7.
  a.Sequence(3);
  EXPECT_EQ(a.Min(), 3);
  EXPECT_EQ(a.Max(), 6);
  a.Add(1);
  std::vector<int32> v;
  a.CopyToVec(&v);
  EXPECT_EQ(v, (std::vector<int32>{4, 5, 6, 7}));
  // A sub-array shares the memory of a, so setting its two elements changes elements 1 and 2 of a.
  CuSubArray<int32> sub(a, 1, 2);
  sub.Set(0);
  a.CopyToVec(&v);
  EXPECT_EQ(v, (std::vector<int32>{4, 0, 0, 7}));
  std::ostringstream os;
  a.Write(os, true);
  std::istringstream is(os.str());
  CuArray<int32> b;
  b.Read(is, true);
  b.CopyToVec(&v);
  EXPECT_EQ(v, (std::vector<int32>{4, 0, 0, 7}));
  // Offset 3 with length 2 would reach element 4 of an array of 4.
  EXPECT_THROW(CuSubArray<int32>(a, 3, 2), KaldiFatalError);
}

TEST(CuMath, SpliceCopyRandomizeAndL1) {
  Matrix<float> src = RandMat(5, 3);
  CuMatrix<float> csrc(src);
  std::vector<int32> offsets = {-2, 0, 1};
  CuMatrix<float> spliced(5, 9);
  // Puts the rows at the given offsets side by side, 3 offsets of 3 columns making 9. Rows beyond
  // the ends are replaced by the nearest one: row 0 with offset -2 uses row 0, and row 4 with
  // offset 1 uses row 4.
  cu::Splice(csrc, CuArray<int32>(offsets), &spliced);
  for (int32 r = 0; r < 5; r++)
    for (int32 k = 0; k < 3; k++) {
      int32 sr = std::min(std::max(r + offsets[k], 0), 4);
      for (int32 c = 0; c < 3; c++)
        ASSERT_EQ(spliced(r, 3 * k + c), src(sr, c));
    }
  std::vector<int32> cols = {2, 2, 0};
  CuMatrix<float> copied(5, 3);
  // The list names a source column for each target column and may repeat one, as column 2 is here.
  cu::Copy(csrc, CuArray<int32>(cols), &copied);
  EXPECT_EQ(copied(4, 1), src(4, 2));
  std::vector<int32> order = {3, 1, 0, 4, 2};
  CuMatrix<float> shuffled(5, 3);
  // The list names a source row for each target row, so target row 0 is source row 3.
  cu::Randomize(csrc, CuArray<int32>(order), &shuffled);
  EXPECT_EQ(shuffled(0, 2), src(3, 2));

  CuMatrix<float> w(2, 2), g(2, 2);
  w(0, 0) = 1.0;
  w(0, 1) = -1.0;
  w(1, 0) = 0.05;
  g(1, 0) = 10.0;
  // Moves weights towards zero by 0.1, whatever their sign: 1.0 becomes 0.9 and -1.0 becomes -0.9.
  // The weight 0.05 would change sign, so it is set to 0 and its gradient is cleared too, or the
  // next update would move it away again.
  cu::RegularizeL1(&w, &g, 0.1f, 1.0f);
  EXPECT_FLOAT_EQ(w(0, 0), 0.9);
  EXPECT_FLOAT_EQ(w(0, 1), -0.9);
  EXPECT_EQ(w(1, 0), 0.0);  // crossed zero
  EXPECT_EQ(g(1, 0), 0.0);

  CuMatrix<float> nz(1, 3);
  nz(0, 0) = 1e-9;
  nz(0, 1) = -1e-9;
  nz(0, 2) = 2.0;
  // Input and output are the same matrix, so the function has to work in place. Small values are
  // pushed out to 1e-3 with their sign kept, and 2.0 is left alone.
  cu::EnsureNonzero(nz, 1e-3f, &nz);
  EXPECT_FLOAT_EQ(nz(0, 0), 1e-3);
  EXPECT_FLOAT_EQ(nz(0, 1), -1e-3);
  EXPECT_EQ(nz(0, 2), 2.0);
}

TEST(CuMath, NormalizePerRowAndItsDerivative) {
  const int32 R = 3, D = 4;
  const float target = 0.5;
  Matrix<float> in = RandMat(R, D);
  for (bool add_log : {false, true}) {
    // With add_log the output has one more column, for the log of the row's root mean square, so
    // its width has to follow the flag.
    CuMatrix<float> cin(in), out(R, D + (add_log ? 1 : 0));
    cu::NormalizePerRow(cin, target, add_log, &out);
    for (int32 r = 0; r < R; r++) {
      double ss = 0;
      for (int32 c = 0; c < D; c++) ss += in(r, c) * in(r, c);
      double rms = std::sqrt(ss / D);
      // A row is scaled so that its root mean square becomes the target, 0.5. This divides by the
      // mean over D elements, not by the plain length of the row.
      for (int32 c = 0; c < D; c++)
        EXPECT_NEAR(out(r, c), in(r, c) * target / rms, 1e-5);
      if (add_log) {
        EXPECT_NEAR(out(r, D), std::log(rms), 1e-5);
      }
    }
    // The derivative against finite differences of F = sum(out .* W).
    Matrix<float> W = RandMat(R, D + (add_log ? 1 : 0));
    CuMatrix<float> cW(W), in_deriv(R, D);
    cu::DiffNormalizePerRow(cin, cW, target, add_log, &in_deriv);
    // W is the derivative of this sum with respect to the output, which is why it is passed above
    // as the output derivative. Moving one input element and taking the difference then gives the
    // matching element of in_deriv.
    auto objf = [&](const Matrix<float> &x) {
      CuMatrix<float> cx(x), o(R, D + (add_log ? 1 : 0));
      cu::NormalizePerRow(cx, target, add_log, &o);
      return TraceMatMat(o.Mat(), W, kTrans);
    };
    // Fairly large on purpose: the objective is a float, and a smaller step would let its rounding
    // dominate the quotient. The tolerance grows with the slope but has a fixed part for slopes
    // near zero.
    const float delta = 1e-2;
    for (int32 r = 0; r < R; r++)
      for (int32 c = 0; c < D; c++) {
        Matrix<float> plus(in), minus(in);
        plus(r, c) += delta;
        minus(r, c) -= delta;
        float numeric = (objf(plus) - objf(minus)) / (2 * delta);
        EXPECT_NEAR(in_deriv(r, c), numeric, 2e-2 * (1 + std::fabs(numeric)));
      }
  }
}

TEST(CuMath, LstmNonlinearityForwardAndBackward) {
  const int32 N = 3, C = 2;
  // The input holds five blocks of C columns: the terms for i_t, f_t, c_t and o_t, then the
  // previous cell value at 4 * C. The rows of params weight the cell value inside i_t, f_t and
  // o_t.
  Matrix<float> input = RandMat(N, 5 * C), params = RandMat(3, C);
  CuMatrix<float> cin(input), cparams(params), out(N, 2 * C);
  cu::ComputeLstmNonlinearity(cin, cparams, &out);
  auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  for (int32 r = 0; r < N; r++)
    for (int32 c = 0; c < C; c++) {
      double c_prev = input(r, c + 4 * C);
      double i_t = sigmoid(input(r, c) + params(0, c) * c_prev);
      double f_t = sigmoid(input(r, c + C) + params(1, c) * c_prev);
      double c_t = f_t * c_prev + i_t * std::tanh(input(r, c + 2 * C));
      // This one uses the new cell value c_t where the other two use c_prev, so c_t has to be
      // worked out first.
      double o_t = sigmoid(input(r, c + 3 * C) + params(2, c) * c_t);
      // The output has two blocks of C columns, the new cell value and then the output value.
      EXPECT_NEAR(out(r, c), c_t, 1e-5);
      EXPECT_NEAR(out(r, c + C), o_t * std::tanh(c_t), 1e-5);
    }
  // Without self-repair the input derivative is the true gradient.
  Matrix<float> W = RandMat(N, 2 * C);
  CuMatrix<float> cW(W), in_deriv(N, 5 * C), params_deriv(3, C),
      repair_sum(5, C);
  CuMatrix<double> deriv_sum_in(5, C), value_sum(5, C), deriv_sum(5, C);
  CuVector<float> config(10);  // thresholds 0: self-repair never active
  cu::BackpropLstmNonlinearity(cin, cparams, cW, deriv_sum_in, config, 0.0,
                               &in_deriv, &params_deriv, &value_sum, &deriv_sum,
                               &repair_sum);
  // Takes the parameters as an argument as well, so the same function serves both finite
  // difference loops, with either the input or the parameters held fixed.
  auto objf = [&](const Matrix<float> &x, const Matrix<float> &p) {
    CuMatrix<float> cx(x), cp(p), o(N, 2 * C);
    cu::ComputeLstmNonlinearity(cx, cp, &o);
    return static_cast<double>(TraceMatMat(o.Mat(), W, kTrans));
  };
  const float delta = 1e-2;
  for (int32 r = 0; r < N; r++)
    for (int32 c = 0; c < 5 * C; c++) {
      Matrix<float> plus(input), minus(input);
      plus(r, c) += delta;
      minus(r, c) -= delta;
      double numeric = (objf(plus, params) - objf(minus, params)) / (2 * delta);
      EXPECT_NEAR(in_deriv(r, c), numeric, 1e-2 * (1 + std::fabs(numeric)));
    }
  // The parameters are shared by all the rows, so their derivative is a sum over the N rows; the
  // objective is summed in the same way.
  for (int32 i = 0; i < 3; i++)
    for (int32 c = 0; c < C; c++) {
      Matrix<float> plus(params), minus(params);
      plus(i, c) += delta;
      minus(i, c) -= delta;
      double numeric = (objf(input, plus) - objf(input, minus)) / (2 * delta);
      EXPECT_NEAR(params_deriv(i, c), numeric, 1e-2 * (1 + std::fabs(numeric)));
    }
  EXPECT_GT(value_sum.Sum(), 0.0);
  // Confirms that no self-repair took place, which the comparison of the derivatives above depends
  // on.
  EXPECT_EQ(repair_sum.Sum(), 0.0);
  // Input and parameter derivatives may be left out.
  cu::BackpropLstmNonlinearity<float>(cin, cparams, cW, deriv_sum_in, config,
                                      0.0, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

TEST(CuSparseMatrix, AgreesWithTheHostSparseMatrix) {
  Matrix<float> dense(4, 6);
  dense(0, 1) = 2.0;
  dense(2, 5) = -1.0;
  dense(3, 0) = 0.5;
  SparseMatrix<float> smat(dense);
  CuSparseMatrix<float> csmat(smat);
  EXPECT_EQ(csmat.NumRows(), 4);
  EXPECT_EQ(csmat.NumCols(), 6);
  EXPECT_EQ(csmat.NumElements(), 3);
  CuMatrix<float> full(4, 6), full_t(6, 4);
  // The old 5.0 has to disappear everywhere, so the copy must write the zeros too and not just the
  // stored elements.
  full.Set(5.0);
  csmat.CopyToMat(&full);
  // Rows and columns change places: element (2, 5) arrives at (5, 2).
  csmat.CopyToMat(&full_t, kTrans);
  ExpectEqual(full, dense);
  EXPECT_EQ(full_t(5, 2), -1.0);
  Matrix<float> A = RandMat(6, 4);
  CuMatrix<float> cA(A);
  // The trace of A times the sparse matrix needs opposite shapes, 6 by 4 with 4 by 6. The dense
  // product gives the reference.
  EXPECT_FLOAT_EQ(TraceMatSmat(cA, csmat), TraceMatMat(A, dense));
  CuMatrix<float> acc(4, 6);
  acc.AddSmat(2.0, csmat);
  EXPECT_EQ(acc(0, 1), 4.0);
  Matrix<float> B = RandMat(6, 3);
  CuMatrix<float> cB(B), prod(4, 3);
  prod.AddSmatMat(1.0, csmat, kNoTrans, cB, 0.0);
  Matrix<float> hprod(4, 3);
  hprod.AddMatMat(1.0, dense, kNoTrans, B, kNoTrans, 0.0);
  ExpectEqual(prod, hprod, 1e-6);

  // Makes a row with a single one at the given column. The -1 gives an empty row, so 3 rows hold 2
  // elements.
  std::vector<int32> idx = {3, -1, 0};
  CuSparseMatrix<float> onehot(CuArray<int32>(idx), 5);
  EXPECT_EQ(onehot.NumRows(), 3);
  EXPECT_EQ(onehot.NumElements(), 2);
  std::ostringstream a, b;
  csmat.Write(a, true);
  smat.Write(b, true);
  EXPECT_TRUE(a.str() == b.str());
  std::istringstream is(a.str());
  CuSparseMatrix<float> back;
  back.Read(is, true);
  EXPECT_EQ(back.Sum(), smat.Sum());

  GeneralMatrix g(smat);
  CuMatrix<float> from_general(4, 6);
  from_general.CopyFromGeneralMat(g);
  ExpectEqual(from_general, dense);
  // The matrix already equals the dense form, so adding it once more doubles it: 2.0 becomes 4.0.
  g.AddToMat(1.0, &from_general);
  EXPECT_EQ(from_general(0, 1), 4.0);
  CuMatrix<double> dgen(4, 6);
  dgen.CopyFromGeneralMat(g);
  EXPECT_EQ(dgen(2, 5), -1.0);
}

}  // namespace
}  // namespace kaldi

namespace kaldi {
namespace {

TEST(CuCompressedMatrix, RoundsToTheIntegerGrid) {
  CuMatrix<float> m(2, 3);
  m(0, 0) = 0.5;
  m(0, 1) = -0.26;
  m(0, 2) = 3.0;  // beyond the range: saturates
  m(1, 0) = 0.011;
  struct Case {
    CuCompressedMatrixType type;
    float range;
  } cases[] = {{kCompressedMatrixInt8, 1.0},
               {kCompressedMatrixInt16, 1.0},
               {kCompressedMatrixUint16, 1.0}};
  for (const Case &k : cases) {
    std::unique_ptr<CuCompressedMatrixBase> c(
        NewCuCompressedMatrix(k.type, k.range));
    // A value is divided by range over the largest integer, rounded, and clipped to the type. For
    // int8 and range 1.0, 0.5 falls at 63.5 and comes back as 63 / 127 or 64 / 127, about 0.004
    // off. One full step is therefore a sufficient tolerance.
    c->CopyFromMat(m);
    EXPECT_EQ(c->NumRows(), 2);
    CuMatrix<float> back(2, 3);
    c->CopyToMat(&back);
    float step = k.type == kCompressedMatrixInt8 ? 1.0 / 127 : 1.0 / 32767;
    if (k.type == kCompressedMatrixUint16) step = 1.0 / 65535;
    EXPECT_NEAR(back(0, 0), 0.5, step);
    EXPECT_NEAR(back(0, 2), 1.0, step);
    EXPECT_NEAR(back(1, 0), 0.011, step);
    if (k.type == kCompressedMatrixUint16) {
      // The unsigned type has no negative values, so -0.26 is clipped to exactly 0.
      EXPECT_EQ(back(0, 1), 0.0);
    } else {
      EXPECT_NEAR(back(0, 1), -0.26, step);
    }
  }
  // With uint8 and range 0 just the sign is kept: positive values come back as 1.0, others as 0.
  // The int16 type has no such meaning for a range of 0 and refuses it.
  std::unique_ptr<CuCompressedMatrixBase> sign(
      NewCuCompressedMatrix(kCompressedMatrixUint8, 0.0));
  sign->CopyFromMat(m);
  CuMatrix<float> back(2, 3);
  sign->CopyToMat(&back);
  EXPECT_EQ(back(0, 0), 1.0);
  EXPECT_EQ(back(0, 1), 0.0);
  EXPECT_THROW(NewCuCompressedMatrix(kCompressedMatrixInt16, 0.0),
               KaldiFatalError);
}

}  // namespace
}  // namespace kaldi

namespace kaldi {
namespace {

TEST(CuMatrix, ElementListsBatchesAndClampedRanges) {
  Matrix<float> A = RandMat(4, 3);
  CuMatrix<float> cA(A);
  CuMatrix<float> clamped(6, 3);
  // Asks for rows -1 to 4 and pulls each row number into 0 to 3, so the six target rows are source
  // rows 0, 0, 1, 2, 3, 3.
  clamped.CopyRangeFromMatClamped(cA, -1, 5, 0, 3);
  for (int32 c = 0; c < 3; c++) {
    EXPECT_EQ(clamped(0, c), A(0, c));
    EXPECT_EQ(clamped(2, c), A(1, c));
    EXPECT_EQ(clamped(5, c), A(3, c));
  }
  CuMatrix<float> m(cA);
  std::vector<MatrixElement<float>> elems = {{0, 1, 2.0}, {3, 2, -1.0}};
  // The factor multiplies the listed values: 0.5 * 2.0 adds 1.0 and 0.5 * -1.0 takes off 0.5.
  m.AddElements(0.5, elems);
  EXPECT_FLOAT_EQ(m(0, 1), A(0, 1) + 1.0);
  EXPECT_FLOAT_EQ(m(3, 2), A(3, 2) - 0.5);
  std::vector<MatrixElement<float>> bad = {{4, 0, 1.0}};
  EXPECT_THROW(m.AddElements(1.0, bad), KaldiFatalError);
  std::vector<int32> cols = {2, -1, 0, 1};
  m.CopyFromMat(cA);
  // Changes at most one element per row, in the column listed for it; row 1 has -1 and is left
  // alone.
  m.AddToElements(3.0, CuArray<int32>(cols));
  EXPECT_FLOAT_EQ(m(0, 2), A(0, 2) + 3.0);
  EXPECT_EQ(m(1, 0), A(1, 0));
  CuMatrix<float> mask;
  m.EqualElementMask(cA, &mask);
  // The mask has a 1 where the two matrices agree. Three of the 12 elements were changed just
  // before, so 9 remain.
  EXPECT_EQ(mask.Sum(), 12.0 - 3.0);

  // A posterior-like output and its objective derivative.
  CuMatrix<float> out(2, 3), deriv(2, 3);
  out.Set(0.25);
  std::vector<MatrixElement<float>> labels = {{0, 1, 1.0}, {1, 2, 2.0}};
  float objf, weight;
  // The objective is the sum of weight times log output, (1 + 2) * log(0.25). The derivative is
  // weight over output at the labels, so 2.0 / 0.25 = 8 at (1, 2).
  deriv.CompObjfAndDeriv(labels, out, &objf, &weight);
  EXPECT_FLOAT_EQ(objf, 3.0 * std::log(0.25));
  EXPECT_EQ(weight, 3.0);
  EXPECT_EQ(deriv(1, 2), 8.0);

  Matrix<float> a1 = RandMat(2, 3), a2 = RandMat(2, 3), b1 = RandMat(3, 4),
                b2 = RandMat(3, 4);
  CuMatrix<float> ca(4, 3), cb(6, 4), cc(4, 4);
  ca.RowRange(0, 2).CopyFromMat(a1);
  ca.RowRange(2, 2).CopyFromMat(a2);
  cb.RowRange(0, 3).CopyFromMat(b1);
  cb.RowRange(3, 3).CopyFromMat(b2);
  // The batch works on views into ca, cb and cc, stacked as rows, so these matrices must stay in
  // place until the call is done. Checking the second product shows that the views' offsets are
  // respected.
  CuSubMatrix<float> A1 = ca.RowRange(0, 2), A2 = ca.RowRange(2, 2),
                     B1 = cb.RowRange(0, 3), B2 = cb.RowRange(3, 3),
                     C1 = cc.RowRange(0, 2), C2 = cc.RowRange(2, 2);
  std::vector<CuSubMatrix<float> *> As = {&A1, &A2}, Bs = {&B1, &B2},
                                    Cs = {&C1, &C2};
  AddMatMatBatched(1.0f, Cs, As, kNoTrans, Bs, kNoTrans, 0.0f);
  Matrix<float> expected(2, 4);
  expected.AddMatMat(1.0, a2, kNoTrans, b2, kNoTrans, 0.0);
  ExpectEqual(C2, expected, 1e-6);
}

TEST(CuPackedMatrix, HostFormsAndProducts) {
  Matrix<float> M = RandMat(4, 4);
  CuMatrix<float> cM(M), spd(4, 4);
  spd.SymAddMat2(1.0, cM, kNoTrans, 0.0);
  // The upper triangle is filled in before the packed copy is made, since spd is also used below
  // as the full reference.
  spd.CopyLowerToUpper();
  spd.AddToDiag(1.0);
  CuSpMatrix<float> sp(spd);
  std::ostringstream os, host_os;
  sp.Write(os, true);
  SpMatrix<float>(sp).Write(host_os, true);
  EXPECT_TRUE(os.str() == host_os.str());
  std::istringstream is(os.str());
  CuSpMatrix<float> back;
  back.Read(is, true);
  EXPECT_TRUE(back.ApproxEqual(sp, 1e-6));
  // The trace of the product counts an element off the diagonal twice, once for each of its two
  // places, although it is stored once.
  EXPECT_NEAR(TraceSpSp(sp, sp), TraceMatMat(spd, spd, kTrans), 1e-3);
  CuSpMatrix<float> unit(4);
  unit.SetUnit();
  EXPECT_TRUE(unit.IsUnit());
  EXPECT_FALSE(sp.IsUnit());

  CuTpMatrix<float> tp(cM);  // the lower triangle of M
  CuMatrix<float> tp_full(tp), prod(4, 3), expected(4, 3);
  EXPECT_EQ(tp_full(0, 3), 0.0);
  EXPECT_EQ(tp_full(3, 0), M(3, 0));
  Matrix<float> B = RandMat(4, 3);
  CuMatrix<float> cB(B);
  prod.AddTpMat(1.0, tp, kNoTrans, cB, kNoTrans, 0.0);
  // The reference is an ordinary product with the expanded matrix, where the triangle's zeros are
  // really present.
  expected.AddMatMat(1.0, tp_full, kNoTrans, cB, kNoTrans, 0.0);
  EXPECT_TRUE(prod.ApproxEqual(expected, 1e-5));
  CuMatrix<float> prod2(4, 3), expected2(4, 3);
  prod2.AddSpMat(1.0, sp, cB, kNoTrans, 0.0);
  expected2.AddMatMat(1.0, spd, kNoTrans, cB, kNoTrans, 0.0);
  EXPECT_TRUE(prod2.ApproxEqual(expected2, 1e-5));
  CuVector<float> diag(4);
  diag.CopyDiagFromPacked(sp);
  EXPECT_EQ(diag(2), spd(2, 2));
  TpMatrix<float> host_tp(tp);
  EXPECT_EQ(host_tp(3, 1), M(3, 1));
}

TEST(CuRand, FillsFromTheProcessGenerator) {
  CuRand<float> rand;
  CuMatrix<float> u(50, 40), g(50, 40);
  rand.RandUniform(&u);
  rand.RandGaussian(&g);
  EXPECT_GE(u.Min(), 0.0);
  EXPECT_LE(u.Max(), 1.0);
  // The mean of 2000 uniform draws strays by about 0.0065 and that of the normal ones by about
  // 0.022. The bounds are several times that, since no seed is set here.
  EXPECT_NEAR(u.Sum() / 2000, 0.5, 0.05);
  EXPECT_NEAR(g.Sum() / 2000, 0.0, 0.1);
  CuMatrix<float> probs(50, 40), states(50, 40);
  probs.Set(1.0);
  // Probabilities of exactly 0 and 1 leave nothing to chance: row 0 gives zeros and the other 49
  // rows give ones, 1960 in all.
  probs.Row(0).SetZero();
  rand.BinarizeProbs(probs, &states);
  EXPECT_EQ(states.Sum(), 49 * 40);
  CuVector<float> v(100);
  v.SetRandn();
  EXPECT_NE(v.Sum(), 0.0);
}

}  // namespace
}  // namespace kaldi

namespace kaldi {
namespace {

// The row kernels give the host matrix's sigmoid, tanh, softmax and exp to
// float rounding, over the whole range and at the special values.
TEST(CuElementwise, RowKernelsMatchTheHostMatrix) {
  // A width of 37 is no multiple of 4, 8 or 16, so a kernel that works in blocks also has to deal
  // with a remainder.
  Matrix<float> x(41, 37);
  x.SetRandn();
  // Spreads the values over roughly -40 to 40, so that sigmoid and tanh are tested where they
  // level off as well as near zero.
  x.Scale(12.0);
  const float specials[] = {0.0f,   -0.0f,  1e-30f,  -1e-30f, 87.0f,
                            -87.0f, 100.0f, -100.0f, 200.0f,  -200.0f};
  for (int i = 0; i < 10; i++) x(0, i) = specials[i];
  Matrix<float> host(x.NumRows(), x.NumCols()), out(x.NumRows(), x.NumCols());
  auto rows = [&](void (*kernel)(const float *, float *, MatrixIndexT)) {
    for (int32 r = 0; r < x.NumRows(); r++)
      kernel(x.RowData(r), out.RowData(r), x.NumCols());
  };
  // The allowed error is relative to the host's value plus an absolute part. The 1e-37 used for
  // sigmoid and softmax lets results in the denormal range, such as the sigmoid of -100, come out
  // as 0.
  auto expect_near = [&](double rel, double abs, const char *what) {
    for (int32 r = 0; r < x.NumRows(); r++)
      for (int32 c = 0; c < x.NumCols(); c++)
        ASSERT_NEAR(out(r, c), host(r, c), rel * std::abs(host(r, c)) + abs)
            << what << " of " << x(r, c);
  };
  host.Sigmoid(x);
  rows(cu_elementwise::SigmoidRow);
  expect_near(5e-7, 1e-37, "sigmoid");
  host.Tanh(x);
  rows(cu_elementwise::TanhRow);
  // Tanh is held to an absolute error alone, so a tiny input like 1e-30 need not keep its relative
  // precision.
  expect_near(0, 4e-7, "tanh");
  host.CopyFromMat(x);
  for (int32 r = 0; r < x.NumRows(); r++) host.Row(r).ApplySoftMax();
  rows(cu_elementwise::SoftmaxRow);
  expect_near(1e-6, 1e-37, "softmax");
  Matrix<float> small(x);
  // Brings the special value 200 down to 20, whose exponential is finite; an infinity on both
  // sides would make the difference NaN and fail.
  small.Scale(0.1);
  host.Exp(small);
  for (int32 r = 0; r < x.NumRows(); r++)
    cu_elementwise::ExpRow(small.RowData(r), out.RowData(r), x.NumCols());
  expect_near(3e-7, 0, "exp");
  // In place, and the limits.
  Matrix<float> same(x);
  for (int32 r = 0; r < x.NumRows(); r++)
    cu_elementwise::SigmoidRow(same.RowData(r), same.RowData(r), x.NumCols());
  host.Sigmoid(x);
  EXPECT_TRUE(same.ApproxEqual(host, 1e-6));
  float lim[4] = {-200.0f, 200.0f, std::numeric_limits<float>::quiet_NaN(),
                  0.0f},
        e[4];
  // The ends are exact: far below the range gives 0, far above gives infinity, NaN is passed on
  // instead of being clipped to a number, and 0 gives exactly 1.
  cu_elementwise::ExpRow(lim, e, 4);
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_TRUE(std::isinf(e[1]));
  EXPECT_TRUE(std::isnan(e[2]));
  EXPECT_EQ(e[3], 1.0f);
}

}  // namespace
}  // namespace kaldi
