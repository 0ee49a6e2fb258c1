/*
 * Packs the statistics of a diagonal-model affine transform into a small form and unpacks them
 * again. Each G_i becomes one row of a matrix: PrepareOneG splits it into a scale and a normalised
 * Cholesky factor, and ExtractOneG multiplies them back together. The rows are then held as a
 * CompressedMatrix, while K and the count are held in single precision. Both directions must use
 * the same count, because the scale is stored relative to it.
 */
#include "transform/compressed-transform-stats.h"

#include <cmath>

#include "matrix/tp-matrix.h"

namespace kaldi {

namespace {

// Number of packed elements of a (dim + 1)-square lower triangle.
int32 PackedSizeFor(int32 dim) { return ((dim + 1) * (dim + 2)) / 2; }

}  // namespace

void CompressedAffineXformStats::CopyFromAffineXformStats(
    const AffineXformStats &input) {
  int32 dim = input.Dim();
  // A zero count is handled apart because PrepareOneG divides by it. CopyToAffineXformStats later
  // reads the dimension back from the rows of K_.
  if (input.beta_ == 0.0) {
    beta_ = 0.0;
    // No statistics: only the dimension is kept, in the shape of K.
    K_.Resize(dim, dim + 1);
    G_.CopyFromMat(Matrix<float>());
    return;
  }
  // The order of these tests matters: G_[0] is looked at only once the size is known to equal a
  // positive dim. The other G matrices are checked in the loop.
  if (static_cast<int32>(input.G_.size()) != dim || dim <= 0 ||
      input.K_.NumRows() != dim || input.K_.NumCols() != dim + 1 ||
      input.G_[0].NumRows() != dim + 1)
    KALDI_ERR << "CompressedAffineXformStats: statistics of dimension " << dim
              << " with " << input.G_.size() << " G matrices and K "
              << input.K_.NumRows() << "x" << input.K_.NumCols()
              << " are not diagonal-model statistics";
  // The count is stored in single precision; normalise with that value.
  float beta = input.beta_;
  // One column for the scale plus the packed triangle: for dim 2 the triangle of a 3 x 3 matrix
  // has 3 * 4 / 2 = 6 elements, so a row has 7.
  Matrix<double> linearized(dim, 1 + PackedSizeFor(dim));
  Matrix<double> corrected_k(input.K_);
  SpMatrix<double> reconstructed(dim + 1);
  Vector<double> old_row(dim + 1), new_row(dim + 1);
  for (int32 i = 0; i < dim; i++) {
    if (input.G_[i].NumRows() != dim + 1)
      KALDI_ERR << "CompressedAffineXformStats: G matrix " << i << " has "
                << input.G_[i].NumRows() << " rows, expected " << (dim + 1);
    SubVector<double> row(linearized, i);
    PrepareOneG(input.G_[i], beta, &row);
    ExtractOneG(row, beta, &reconstructed);
    // The gradient at the unit transform of row i is k_i - (row i of G_i):
    // keep it by moving the change of G_i's row i into k_i.
    old_row.CopyRowFromSp(input.G_[i], i);
    new_row.CopyRowFromSp(reconstructed, i);
    SubVector<double> k_i(corrected_k, i);
    k_i.AddVec(-1.0, old_row);
    k_i.AddVec(1.0, new_row);
  }
  // Nothing changes until every G_i has been compressed.
  beta_ = beta;
  K_.Resize(dim, dim + 1, kUndefined);
  K_.CopyFromMat(corrected_k);
  G_.CopyFromMat(linearized);
}

// The dimension comes from K_, since G_ is empty when the count is zero. An output that already
// has the right shape keeps its storage and has its count, K and G matrices overwritten; otherwise
// Init rebuilds it first.
void CompressedAffineXformStats::CopyToAffineXformStats(
    AffineXformStats *output) const {
  KALDI_ASSERT(output != NULL);
  int32 dim = K_.NumRows();
  if (dim == 0) {
    output->Init(0, 0);
    return;
  }
  if (output->Dim() != dim || static_cast<int32>(output->G_.size()) != dim ||
      output->K_.NumRows() != dim || output->K_.NumCols() != dim + 1 ||
      output->G_[0].NumRows() != dim + 1 || beta_ == 0.0)
    output->Init(dim, dim);
  // Init has just run in this case, so the output has the right dimension and there is nothing to
  // decompress.
  if (beta_ == 0.0) return;
  for (int32 i = 0; i < dim; i++)
    if (output->G_[i].NumRows() != dim + 1) output->G_[i].Resize(dim + 1);
  output->beta_ = beta_;
  output->K_.CopyFromMat(K_);
  Matrix<double> linearized(G_.NumRows(), G_.NumCols(), kUndefined);
  G_.CopyToMat(&linearized);
  for (int32 i = 0; i < dim; i++) {
    SubVector<double> row(linearized, i);
    ExtractOneG(row, beta_, &(output->G_[i]));
  }
}

void CompressedAffineXformStats::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<CompressedAffineXformStats>");
  WriteBasicType(os, binary, beta_);
  K_.Write(os, binary);
  G_.Write(os, binary);
  WriteToken(os, binary, "</CompressedAffineXformStats>");
}

// Everything is read into locals and checked before the members are touched, so a failure at any
// point leaves the object as it was.
void CompressedAffineXformStats::Read(std::istream &is, bool binary) {
  float beta;
  Matrix<float> k;
  CompressedMatrix g;
  ExpectToken(is, binary, "<CompressedAffineXformStats>");
  ReadBasicType(is, binary, &beta);
  k.Read(is, binary);
  g.Read(is, binary);
  ExpectToken(is, binary, "</CompressedAffineXformStats>");
  int32 dim = k.NumRows();
  if (dim > 0 && k.NumCols() != dim + 1)
    KALDI_ERR << "CompressedAffineXformStats::Read: K is " << dim << "x"
              << k.NumCols() << ", expected " << dim << "x" << (dim + 1);
  // The shape of G matters only with a nonzero count, as statistics without a count are written
  // with an empty G.
  if (dim > 0 && beta != 0.0 &&
      (g.NumRows() != dim || g.NumCols() != 1 + PackedSizeFor(dim)))
    KALDI_ERR << "CompressedAffineXformStats::Read: G is " << g.NumRows() << "x"
              << g.NumCols() << ", expected " << dim << "x"
              << (1 + PackedSizeFor(dim)) << " for dimension " << dim;
  // A NaN or infinite count would otherwise spread into each G_i through the scale in ExtractOneG.
  if (!std::isfinite(beta))
    KALDI_ERR << "CompressedAffineXformStats::Read: bad count " << beta;
  beta_ = beta;
  K_.Swap(&k);
  G_.Swap(&g);
}

// Writes the scale and the factor straight into the caller's row. For dim 2, count 3 and trace 12
// the scale is 12 / (3 * 2) = 2, and the factor is multiplied by sqrt(2 / 12), so that its product
// with its transpose has trace 2.
void CompressedAffineXformStats::PrepareOneG(const SpMatrix<double> &Gi,
                                             double beta,
                                             SubVector<double> *linearized) {
  KALDI_ASSERT(beta != 0.0);
  int32 dim = Gi.NumRows() - 1;
  double raw_trace = Gi.Trace();
  (*linearized)(0) = raw_trace / (beta * dim);  // about 1.
  TpMatrix<double> cholesky(dim + 1);
  // The factorisation needs a positive definite Gi, which also makes the trace positive for the
  // division and square root below.
  cholesky.Cholesky(Gi);
  // Scaling the factor by sqrt(dim / trace) scales Gi to trace dim.
  cholesky.Scale(std::sqrt(dim / raw_trace));
  SubVector<double> packed(*linearized, 1, PackedSizeFor(dim));
  packed.CopyFromPacked(cholesky);
}

// Undoes the example of PrepareOneG: 2 * 3 * 2 gives back the trace 12, and 12 / 2 = 6 times the
// product of trace 2 restores it.
void CompressedAffineXformStats::ExtractOneG(
    const SubVector<double> &linearized, double beta, SpMatrix<double> *Gi) {
  int32 dim = Gi->NumRows() - 1;
  KALDI_ASSERT(dim > 0 && linearized.Dim() == 1 + PackedSizeFor(dim));
  double raw_trace = linearized(0) * beta * dim;
  TpMatrix<double> cholesky(dim + 1);
  cholesky.CopyFromVec(linearized.Range(1, PackedSizeFor(dim)));
  // The final 0.0 discards the old contents of Gi, so the caller need not clear it.
  Gi->AddTp2(raw_trace / dim, cholesky, kNoTrans, 0.0);
}

}  // namespace kaldi
