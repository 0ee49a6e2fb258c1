/*
 * Learns a basis for fMLLR transforms over all speakers, then estimates each speaker's transform
 * as a starting matrix plus a weighted sum of the leading bases. AccuGradientScatter, called on an
 * accumulator sized by ResizeAccus, collects every speaker's gradient at the unit transform; Read
 * with add merges accumulators. EstimateFmllrBasis combines that scatter with a preconditioner
 * computed from the model and stores the bases by descending eigenvalue. ComputeTransform then
 * climbs the auxiliary function within those bases, taking more of them the more data the speaker
 * has. Matrices of dim x (dim + 1) are stacked row by row into vectors throughout.
 */
#include "transform/basis-fmllr-diag-gmm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/io-funcs.h"
#include "matrix/kaldi-blas.h"
#include "transform/fmllr-diag-gmm.h"

namespace kaldi {

namespace {

// The feature dimension d of a scatter of (d + 1) d rows; -1 if none.
int32 DimOfScatter(MatrixIndexT rows) {
  // If rows is d (d + 1), it lies between d^2 and (d + 1)^2, so the floored root is d and the
  // loops only correct rounding. For 20 rows the root 4.47 gives 4, and 4 * 5 = 20 matches. For 10
  // rows it gives 3, lowered to 2 as 3 * 4 > 10, and 2 * 3 is not 10, hence -1. Zero rows give 0,
  // which Read never passes on.
  int32 d =
      static_cast<int32>(std::floor(std::sqrt(static_cast<double>(rows))));
  while (d > 0 && static_cast<int64>(d) * (d + 1) > rows) d--;
  while (static_cast<int64>(d + 1) * (d + 2) <= rows) d++;
  return static_cast<int64>(d) * (d + 1) == rows ? d : -1;
}

// Checks that stats holds statistics of dimension dim for a diagonal
// model: K of dim x (dim + 1) and dim G matrices of dim + 1.
void CheckSpeakerStats(const AffineXformStats &stats, int32 dim,
                       const char *what) {
  if (stats.dim_ != dim)
    KALDI_ERR << what << ": speaker statistics of dimension " << stats.dim_
              << ", expected dimension " << dim;
  bool ok = stats.K_.NumRows() == dim && stats.K_.NumCols() == dim + 1 &&
            stats.G_.size() == static_cast<size_t>(dim);
  // The loop condition includes ok, so the G matrices are looked at only if their number is right,
  // and the first wrong size ends the check.
  for (size_t i = 0; ok && i < stats.G_.size(); i++)
    ok = stats.G_[i].NumRows() == dim + 1;
  if (!ok)
    KALDI_ERR << what << ": speaker statistics of dimension " << dim
              << " do not hold a " << dim << " x " << (dim + 1) << " K and "
              << dim << " G matrices of size " << (dim + 1);
}

// The dense preconditioner of the model for feature dimension dim into *H
// (n x n, n = (dim + 1) dim, row i (dim + 1) + j for element (i, j) of W).
void DensePrecond(const AmDiagGmm &am_gmm, int32 dim, Matrix<double> *H) {
  if (am_gmm.NumPdfs() == 0 || am_gmm.Dim() != dim || dim <= 0)
    KALDI_ERR << "BasisFmllrEstimate: a model of dimension " << am_gmm.Dim()
              << " with " << am_gmm.NumPdfs() << " pdfs for a basis of "
              << "dimension " << dim;
  int32 num_pdfs = am_gmm.NumPdfs(), total = 0;
  // Gaussians of all pdfs are pooled into one list, so that each block of H below becomes a single
  // matrix product instead of a sum over pdfs.
  for (int32 j = 0; j < num_pdfs; j++) total += am_gmm.GetPdf(j).NumGauss();
  // Every Gaussian's extended mean [mu 1] and variance [sigma^2 0], and its
  // weight in the model (uniform over pdfs).
  Matrix<double> ext_means(total, dim + 1), ext_vars(total, dim + 1);
  Vector<double> gauss_weight(total);
  // The index g is not reset between pdfs: it is the row of the Gaussian in the pooled matrices,
  // while m counts within one pdf.
  for (int32 j = 0, g = 0; j < num_pdfs; j++) {
    const DiagGmm &gmm = am_gmm.GetPdf(j);
    Matrix<double> means, vars;
    gmm.GetMeans(&means);
    gmm.GetVars(&vars);
    for (int32 m = 0; m < gmm.NumGauss(); m++, g++) {
      ext_means.Row(g).Range(0, dim).CopyFromVec(means.Row(m));
      // The last column belongs to the offset term, whose input is the constant 1. It has no
      // variance, so the last column of ext_vars keeps the zero it was created with.
      ext_means(g, dim) = 1.0;
      ext_vars.Row(g).Range(0, dim).CopyFromVec(vars.Row(m));
      // With 100 pdfs a component weight of 0.3 counts as 0.003. The pooled weights of a
      // normalised model therefore sum to one, which makes H a per-frame quantity.
      gauss_weight(g) = gmm.weights()(m) / static_cast<double>(num_pdfs);
    }
  }
  // For dim = 2, n is 6 and element (1, 2) of W, the offset of the second row, has index 1 * 3 + 2
  // = 5.
  int32 n = (dim + 1) * dim;
  H->Resize(n, n, kSetZero);
  // Block r: the expected G of row r, sum_g a_gr ([mu 1][mu 1]^T +
  // diag([sigma^2 0])) with a_gr = weight_g / sigma^2_gr.
  Matrix<double> scaled(total, dim + 1);
  Vector<double> alpha(total);
  for (int32 r = 0; r < dim; r++) {
    for (int32 g = 0; g < total; g++)
      alpha(g) = gauss_weight(g) / ext_vars(g, r);
    scaled.CopyFromMat(ext_means);
    scaled.MulRowsVec(alpha);
    // This is a view into H, so the product and the diagonal written to it land directly in H.
    // Different rows of W share no G term, which is why only diagonal blocks are filled here.
    SubMatrix<double> block(*H, r * (dim + 1), dim + 1, r * (dim + 1), dim + 1);
    block.AddMatMat(1.0, scaled, kTrans, ext_means, kNoTrans, 0.0);
    Vector<double> diag(dim + 1);
    diag.AddMatVec(1.0, ext_vars, kTrans, alpha, 0.0);
    for (int32 c = 0; c <= dim; c++) block(c, c) += diag(c);
  }
  // The log-determinant's part: d^2/dW^2 of log|A| at A = I pairs element
  // (i, j) with (j, i).
  for (int32 i = 0; i < dim; i++)
    for (int32 j = 0; j < dim; j++)
      (*H)(i * (dim + 1) + j, j * (dim + 1) + i) += 1.0;
}

// The step size k along delta maximising, by Newton's method with halving,
//   beta log|A + k delta_A| + k b - k^2 c / 2,
// the auxiliary function along W + k delta, where A is W's square part,
// b = tr(delta (K - S)^T) and c = sum_r delta_r G_r delta_r^T (S_r = G_r
// w_r); inv_A is the inverse of A. A zero direction has no curvature and
// gives step 0.
BaseFloat BasisStepSize(const AffineXformStats &spk_stats,
                        const Matrix<BaseFloat> &K,
                        const std::vector<Matrix<BaseFloat> > &G,
                        const Matrix<BaseFloat> &delta,
                        const Matrix<BaseFloat> &A,
                        const Matrix<BaseFloat> &inv_A,
                        const Matrix<BaseFloat> &S, int32 max_iters) {
  int32 dim = spk_stats.dim_;
  double beta = spk_stats.beta_;
  // Only the square part of delta changes log|A|; the offset column enters the objective through b
  // and c alone.
  SubMatrix<BaseFloat> delta_A(delta, 0, dim, 0, dim);
  BaseFloat b = TraceMatMat(delta, K, kTrans) - TraceMatMat(delta, S, kTrans);
  // The loop sums the quadratic form of each row of delta with its own G, giving the curvature of
  // the objective's quadratic part along delta. It does not depend on the step, so it is computed
  // once.
  BaseFloat c = 0.0;
  Vector<BaseFloat> g_delta(dim + 1);
  for (int32 r = 0; r < dim; r++) {
    g_delta.AddMatVec(1.0, G[r], kNoTrans, delta.Row(r), 0.0);
    c += VecVec(g_delta, delta.Row(r));
  }
  BaseFloat step = 0.0, objf = beta * A.LogDet();
  Matrix<BaseFloat> moved(dim, dim), N(dim, dim);
  for (int32 iter = 0; iter < max_iters; iter++) {
    // N = (A + k delta_A)^-1 delta_A gives the derivatives in k:
    //   first  beta tr(N) + b - k c,   second  -beta tr(N N) - c.
    if (iter == 0) {
      // At step 0 the moved matrix is A, whose inverse is given.
      N.AddMatMat(1.0, inv_A, kNoTrans, delta_A, kNoTrans, 0.0);
    } else {
      moved.CopyFromMat(A);
      moved.AddMat(step, delta_A);
      moved.InvertDouble();
      N.AddMatMat(1.0, moved, kNoTrans, delta_A, kNoTrans, 0.0);
    }
    BaseFloat d1 = beta * N.Trace() + b - step * c;
    BaseFloat d2 = -c - beta * TraceMatMat(N, N, kNoTrans);
    // The trace of N N can be negative, which could bring the second derivative close to zero or
    // above it. Capping it at -c / 10 keeps the Newton step pointing uphill and no longer than 10
    // |d1| / c. With c = 20 and beta tr(N N) = -19, d2 would be -1 and becomes -2.
    d2 = std::min(static_cast<double>(d2), -c / 10.0);
    // Written as a negation so that a NaN also ends the search, leaving the step found so far.
    if (!(d2 < 0.0)) break;  // No curvature: delta is zero.
    BaseFloat change = -d1 / d2;
    step += change;
    BaseFloat new_objf;
    // A loss of up to 1e-4 per frame is accepted as rounding noise. Beyond that the change is
    // halved and half of it taken back: a change of 0.8 from step k tries k + 0.8, then k + 0.4,
    // then k + 0.2.
    while (true) {
      moved.CopyFromMat(A);
      moved.AddMat(step, delta_A);
      new_objf = beta * moved.LogDet() + step * b - 0.5 * step * step * c;
      if (!(new_objf - objf < -1.0e-04 * beta)) break;
      KALDI_WARN << "Objective function decreased (" << objf << "->" << new_objf
                 << "). Halving step size change ( step size " << step << " -> "
                 << (step - change / 2) << ")";
      change /= 2;
      step -= change;
      if (!(change > 1.0e-05)) break;
    }
    objf = new_objf;
  }
  return step;
}

// FmllrAuxFuncDiagGmm(W, stats), with the G_i given unpacked (G).
BaseFloat AuxFunctionFull(const Matrix<BaseFloat> &W,
                          const AffineXformStats &stats,
                          const std::vector<Matrix<double> > &G) {
  int32 dim = W.NumRows();
  // The objective is summed in double precision, since callers subtract two large totals to get a
  // small improvement.
  Matrix<double> xform(W);
  SubMatrix<double> A(xform, 0, dim, 0, dim);
  double objf = stats.beta_ * A.LogDet() + TraceMatMat(xform, stats.K_, kTrans);
  Vector<double> g_w(dim + 1);
  for (int32 i = 0; i < dim; i++) {
    g_w.AddMatVec(1.0, G[i], kNoTrans, xform.Row(i), 0.0);
    objf -= 0.5 * VecVec(g_w, xform.Row(i));
  }
  return static_cast<BaseFloat>(objf);
}

}  // namespace

void BasisFmllrAccus::ResizeAccus(int32 dim) {
  if (dim <= 0) KALDI_ERR << "Invalid feature dimension " << dim;
  // The scatter has a row for each element of a transform, so its size grows with the fourth power
  // of dim: dim = 39 gives 1560 rows and 1217580 packed elements.
  grad_scatter_.Resize((dim + 1) * dim, kSetZero);
  dim_ = dim;
}

void BasisFmllrAccus::Write(std::ostream &out, bool binary) const {
  WriteToken(out, binary, "<BASISFMLLRACCUS>");
  WriteToken(out, binary, "<BETA>");
  WriteBasicType(out, binary, beta_);
  if (!binary) out << '\n';
  // The dimension is not written; Read recovers it from the number of rows. An accumulator without
  // a scatter writes only its count.
  if (grad_scatter_.NumCols() != 0) {
    WriteToken(out, binary, "<GRADSCATTER>");
    grad_scatter_.Write(out, binary);
  }
  WriteToken(out, binary, "</BASISFMLLRACCUS>");
}

void BasisFmllrAccus::Read(std::istream &in, bool binary, bool add) {
  ExpectToken(in, binary, "<BASISFMLLRACCUS>");
  ExpectToken(in, binary, "<BETA>");
  double beta = 0.0;
  ReadBasicType(in, binary, &beta);
  // Everything is read into locals and checked before a member changes, so an error raised on the
  // way leaves the accumulator as it was.
  SpMatrix<BaseFloat> scatter;
  std::string token;
  ReadToken(in, binary, &token);
  if (token == "<GRADSCATTER>") {
    scatter.Read(in, binary, false);
    ExpectToken(in, binary, "</BASISFMLLRACCUS>");
  } else if (token != "</BASISFMLLRACCUS>") {
    KALDI_ERR << "BasisFmllrAccus::Read: expected <GRADSCATTER> or "
              << "</BASISFMLLRACCUS>, got " << token;
  }
  int32 dim = 0;
  if (scatter.NumRows() != 0) {
    dim = DimOfScatter(scatter.NumRows());
    if (dim <= 0)
      KALDI_ERR << "BasisFmllrAccus::Read: a gradient scatter of "
                << scatter.NumRows() << " rows is not of (d + 1) d rows";
  }
  // Scatters are summed only if both sides have one. Adding to an accumulator without a scatter
  // takes over the one just read, and adding a stream without a scatter leaves the present one
  // alone. Without add the contents are replaced, even by an empty scatter of dimension 0.
  if (add && dim != 0 && grad_scatter_.NumRows() != 0) {
    if (dim != dim_)
      KALDI_ERR << "BasisFmllrAccus::Read: adding statistics of dimension "
                << dim << " to statistics of dimension " << dim_;
    grad_scatter_.AddSp(1.0, scatter);
  } else if (!add || dim != 0) {
    grad_scatter_.Swap(&scatter);
    dim_ = dim;
  }
  beta_ = add ? beta_ + beta : beta;
}

void BasisFmllrAccus::AccuGradientScatter(const AffineXformStats &spk_stats) {
  if (dim_ <= 0 || grad_scatter_.NumRows() != (dim_ + 1) * dim_)
    KALDI_ERR << "BasisFmllrAccus::AccuGradientScatter: the accumulator has "
              << "dimension " << dim_ << " (size it with ResizeAccus), the "
              << "speaker statistics dimension " << spk_stats.dim_;
  if (spk_stats.dim_ != dim_)
    KALDI_ERR << "BasisFmllrAccus::AccuGradientScatter: speaker statistics "
              << "of dimension " << spk_stats.dim_ << " for an accumulator "
              << "of dimension " << dim_;
  CheckSpeakerStats(spk_stats, dim_, "BasisFmllrAccus::AccuGradientScatter");
  // The scatter is divided by the count below, so a speaker without frames has to be left out
  // here.
  if (!(spk_stats.beta_ > 0.0)) return;  // E.g. all silence.
  // The gradient at W = [I 0]: beta [I 0] + K - S with S_r = G_r e_r.
  Matrix<double> grad(spk_stats.K_);
  for (int32 r = 0; r < dim_; r++) {
    grad(r, r) += spk_stats.beta_;
    for (int32 c = 0; c <= dim_; c++) grad(r, c) -= spk_stats.G_[r](r, c);
  }
  Vector<BaseFloat> stacked((dim_ + 1) * dim_);
  stacked.CopyRowsFromMat(grad);
  beta_ += spk_stats.beta_;
  // The gradient grows with the number of frames, so its outer product grows with the square;
  // dividing by the count makes a speaker weigh in proportion to their data. Twice the same data
  // gives four times the outer product but only twice the contribution.
  grad_scatter_.AddVec2(static_cast<BaseFloat>(1.0 / spk_stats.beta_), stacked);
}

void BasisFmllrEstimate::Write(std::ostream &out, bool binary) const {
  WriteToken(out, binary, "<BASISFMLLRPARAM>");
  WriteToken(out, binary, "<NUMBASIS>");
  WriteBasicType(out, binary, static_cast<uint32>(basis_size_));
  // Each stacked row is written as a dim x (dim + 1) matrix of its own, from whose shape Read
  // takes the dimension.
  if (fmllr_basis_.NumRows() != 0) {
    WriteToken(out, binary, "<BASIS>");
    Matrix<BaseFloat> basis(dim_, dim_ + 1, kUndefined);
    for (int32 k = 0; k < fmllr_basis_.NumRows(); k++) {
      basis.CopyRowsFromVec(fmllr_basis_.Row(k));
      basis.Write(out, binary);
    }
  }
  WriteToken(out, binary, "</BASISFMLLRPARAM>");
}

void BasisFmllrEstimate::Read(std::istream &in, bool binary) {
  ExpectToken(in, binary, "<BASISFMLLRPARAM>");
  ExpectToken(in, binary, "<NUMBASIS>");
  uint32 count = 0;
  ReadBasicType(in, binary, &count);
  // The count is kept in an int32 member, so a larger value could not be represented.
  if (count > static_cast<uint32>(std::numeric_limits<int32>::max()))
    KALDI_ERR << "BasisFmllrEstimate::Read: bad number of bases " << count;
  std::vector<Matrix<BaseFloat> > bases;
  int32 dim = 0;
  std::string token;
  ReadToken(in, binary, &token);
  if (token == "<BASIS>") {
    if (count == 0)
      KALDI_ERR << "BasisFmllrEstimate::Read: bases follow a count of 0";
    // One at a time: a count beyond the stream ends with the stream.
    for (uint32 n = 0; n < count; n++) {
      Matrix<BaseFloat> basis;
      basis.Read(in, binary);
      // The first basis sets the dimension that all later ones must match.
      if (n == 0) dim = basis.NumRows();
      if (dim <= 0 || basis.NumRows() != dim || basis.NumCols() != dim + 1)
        KALDI_ERR << "BasisFmllrEstimate::Read: basis " << n << " is "
                  << basis.NumRows() << " x " << basis.NumCols()
                  << ", expected " << dim << " x " << (dim + 1);
      bases.push_back(std::move(basis));
    }
    ExpectToken(in, binary, "</BASISFMLLRPARAM>");
  } else if (token != "</BASISFMLLRPARAM>" || count != 0) {
    KALDI_ERR << "BasisFmllrEstimate::Read: expected <BASIS>, got " << token;
  }
  Matrix<BaseFloat> flat(static_cast<int32>(bases.size()), dim * (dim + 1),
                         kUndefined);
  for (size_t k = 0; k < bases.size(); k++)
    flat.Row(k).CopyRowsFromMat(bases[k]);
  // Members are replaced only after the closing token and every shape have been checked. A stream
  // with a count of 0 gives an empty estimator of dimension 0.
  fmllr_basis_.Swap(&flat);
  dim_ = dim;
  basis_size_ = static_cast<int32>(count);
}

void BasisFmllrEstimate::ComputeAmDiagPrecond(
    const AmDiagGmm &am_gmm, SpMatrix<double> *pre_cond) const {
  int32 dim = dim_ != 0 ? dim_ : am_gmm.Dim();
  Matrix<double> H;
  DensePrecond(am_gmm, dim, &H);
  pre_cond->Resize(H.NumRows(), kUndefined);
  // Only the lower triangle is taken, so tiny rounding differences between the two halves of H do
  // not matter.
  pre_cond->CopyFromMat(H, kTakeLower);
}

void BasisFmllrEstimate::EstimateFmllrBasis(
    const AmDiagGmm &am_gmm, const BasisFmllrAccus &basis_accus) {
  // An estimator without a dimension takes the model's. Once it has bases, its dimension is
  // binding and a model of another dimension is refused.
  int32 dim = dim_ != 0 ? dim_ : am_gmm.Dim();
  if (am_gmm.Dim() != dim)
    KALDI_ERR << "BasisFmllrEstimate::EstimateFmllrBasis: a model of "
              << "dimension " << am_gmm.Dim() << " for an estimator of "
              << "dimension " << dim;
  if (basis_accus.dim_ != dim ||
      basis_accus.grad_scatter_.NumRows() != (dim + 1) * dim)
    KALDI_ERR << "BasisFmllrEstimate::EstimateFmllrBasis: statistics of "
              << "dimension " << basis_accus.dim_ << " (a scatter of "
              << basis_accus.grad_scatter_.NumRows() << " rows) for a model "
              << "of dimension " << dim;
  int32 n = (dim + 1) * dim;
  // H = L L^T (L in the lower triangle of H).
  Matrix<double> L;
  DensePrecond(am_gmm, dim, &L);
  // LAPACK overwrites only the lower triangle; the upper one still holds elements of H. The
  // triangular solves below are told to use the lower part and never read the rest.
  lapack_int info =
      LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', n, L.Data(), L.Stride());
  if (info != 0)
    KALDI_ERR << "BasisFmllrEstimate::EstimateFmllrBasis: the preconditioner "
              << "is not positive definite (Cholesky failed at row " << info
              << ")";
  // M = L^-1 scatter L^-T, whose eigenvectors u give the bases L^-T u.
  Matrix<double> M(n, n, kUndefined);
  {
    SpMatrix<double> scatter(basis_accus.grad_scatter_);
    M.CopyFromSp(scatter);
  }
  cblas_dtrsm(CblasRowMajor, CblasLeft, CblasLower, CblasNoTrans, CblasNonUnit,
              n, n, 1.0, L.Data(), L.Stride(), M.Data(), M.Stride());
  cblas_dtrsm(CblasRowMajor, CblasRight, CblasLower, CblasTrans, CblasNonUnit,
              n, n, 1.0, L.Data(), L.Stride(), M.Data(), M.Stride());
  // A NaN or infinity in the statistics spreads through the two solves and would make the
  // eigenvalues meaningless, so it is caught before the decomposition.
  for (int32 i = 0; i < n; i++)
    for (int32 j = 0; j < n; j++)
      if (!std::isfinite(M(i, j)))
        KALDI_ERR << "BasisFmllrEstimate::EstimateFmllrBasis: the "
                  << "preconditioned scatter has non-finite elements";
  Vector<double> eigs(n);
  // On return the columns of M are the eigenvectors and eigs is in ascending order, which is why
  // the largest value is read from the end.
  info = LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'L', n, M.Data(), M.Stride(),
                        eigs.Data());
  if (info != 0)
    KALDI_ERR << "BasisFmllrEstimate::EstimateFmllrBasis: the "
              << "eigendecomposition failed (LAPACK code " << info << ")";
  double max = eigs(n - 1), min = eigs(0);
  // Rounding can push zero eigenvalues slightly below zero, so a negative one is tolerated up to a
  // thousandth of the largest: with a maximum of 5, a minimum of -0.004 passes and -0.006 raises.
  if (!(-min <= 0.001 * max))
    KALDI_ERR << "BasisFmllrEstimate::EstimateFmllrBasis: the scatter is not "
              << "positive semidefinite: eigenvalues range from " << min
              << " to " << max;
  // Solving with L^T turns each eigenvector u into L^-T u. The results are orthonormal with
  // respect to H, because b^T H b = u^T u, and this is what preconditions the ascent in
  // ComputeTransform.
  cblas_dtrsm(CblasRowMajor, CblasLeft, CblasLower, CblasTrans, CblasNonUnit, n,
              n, 1.0, L.Data(), L.Stride(), M.Data(), M.Stride());
  // Column n - 1 - k of M is now basis k (eigenvalues descending).
  Matrix<BaseFloat> bases(n, n, kUndefined);
  Vector<double> column(n);
  // The order is reversed because ComputeTransform uses the first rows only, which must be the
  // directions with the largest eigenvalues. For n = 6, row 0 comes from column 5.
  for (int32 k = 0; k < n; k++) {
    column.CopyColFromMat(M, n - 1 - k);
    bases.Row(k).CopyFromVec(column);
  }
  fmllr_basis_.Swap(&bases);
  dim_ = dim;
  basis_size_ = n;
  if (basis_accus.beta_ > 0.0) {
    // Slightly negative eigenvalues are rounding noise and must not lower the sum. A quadratic
    // model with gradient g and curvature beta H gains g^T H^-1 g / (2 beta), and summed over
    // speakers this is half the eigenvalue sum. A sum of 300 over 1000 frames is thus logged as
    // 0.15.
    eigs.ApplyFloor(0.0);
    KALDI_LOG << "Sum of the [per-frame] eigenvalues, that is the "
              << "log-likelihood improvement, is "
              << eigs.Sum() / (2.0 * basis_accus.beta_);
  }
}

double BasisFmllrEstimate::ComputeTransform(const AffineXformStats &spk_stats,
                                            Matrix<BaseFloat> *out_xform,
                                            Vector<BaseFloat> *coefficients,
                                            BasisFmllrOptions options) const {
  Vector<BaseFloat> unused;
  if (coefficients == NULL) coefficients = &unused;
  KALDI_ASSERT(out_xform != NULL);
  if (spk_stats.dim_ != dim_)
    KALDI_ERR << "BasisFmllrEstimate::ComputeTransform: speaker statistics of "
              << "dimension " << spk_stats.dim_ << " for a basis of dimension "
              << dim_;
  CheckSpeakerStats(spk_stats, dim_, "BasisFmllrEstimate::ComputeTransform");
  // Too little data is not an error: out_xform is left untouched, the coefficients become empty
  // and the improvement is 0.
  if (spk_stats.beta_ < options.min_count) {
    KALDI_WARN << "Not updating fMLLR since count is below min-count: "
               << spk_stats.beta_;
    coefficients->Resize(0);
    return 0.0;
  }
  if (dim_ <= 0 || fmllr_basis_.NumRows() != basis_size_)
    KALDI_ERR << "BasisFmllrEstimate::ComputeTransform: the estimator holds "
              << fmllr_basis_.NumRows() << " of its " << basis_size_
              << " bases (estimate or read them first)";
  int32 dim = dim_;
  if (out_xform->NumRows() != dim || out_xform->NumCols() != dim + 1)
    out_xform->Resize(dim, dim + 1, kSetZero);
  Matrix<BaseFloat> W(dim, dim + 1);
  // A nonzero out_xform of the right shape is the starting point and is refined; a zero or resized
  // one means starting from [I 0].
  if (out_xform->IsZero())
    W.SetUnit();
  else
    W.CopyFromMat(*out_xform);
  // The statistics once in single precision, as the steps use them, and
  // the G_i unpacked in both precisions (symmetric matrix-vector products
  // on the packed form are slow at this size).
  Matrix<BaseFloat> K(spk_stats.K_);
  std::vector<Matrix<BaseFloat> > G(dim);
  std::vector<Matrix<double> > G_double(dim);
  for (int32 r = 0; r < dim; r++) {
    G[r].Resize(dim + 1, dim + 1, kUndefined);
    G[r].CopyFromSp(SpMatrix<BaseFloat>(spk_stats.G_[r]));
    G_double[r].Resize(dim + 1, dim + 1, kUndefined);
    G_double[r].CopyFromSp(spk_stats.G_[r]);
  }
  // The number of bases grows with the count and is rounded down: a size_scale of 0.5 with 301
  // frames gives 150, unless fewer bases exist. The minimum is taken in double precision, before
  // the cast, so a huge count cannot overflow the int32.
  int32 num_bases = static_cast<int32>(
      std::min(static_cast<double>(basis_size_),
               static_cast<double>(options.size_scale) * spk_stats.beta_));
  num_bases = std::max(num_bases, 0);
  coefficients->Resize(num_bases, kSetZero);
  double impr = 0.0;
  Matrix<BaseFloat> S(dim, dim + 1), A(dim, dim), inv_A(dim, dim),
      P(dim, dim + 1), delta_W(dim, dim + 1);
  Vector<BaseFloat> delta_c(num_bases), flat(dim * (dim + 1));
  SubMatrix<BaseFloat> bases(fmllr_basis_, 0, num_bases, 0, dim * (dim + 1));
  // Each step's final objective is the next one's starting objective.
  BaseFloat start_objf = AuxFunctionFull(W, spk_stats, G_double);
  for (int32 iter = 0; iter < options.num_iters; iter++) {
    for (int32 r = 0; r < dim; r++)
      S.Row(r).AddMatVec(1.0, G[r], kNoTrans, W.Row(r), 0.0);
    // The gradient P = beta [A^-T 0] + K - S, projected on the bases:
    // delta_c(k) = tr(basis_k^T P), delta_W = sum_k delta_c(k) basis_k.
    A.CopyFromMat(W.Range(0, dim, 0, dim));
    // The inverse serves twice, for the log-determinant's gradient here and for the first Newton
    // iteration in BasisStepSize.
    inv_A.CopyFromMat(A);
    inv_A.InvertDouble();
    P.SetZero();
    P.Range(0, dim, 0, dim).AddMat(spk_stats.beta_, inv_A, kTrans);
    P.AddMat(1.0, K);
    P.AddMat(-1.0, S);
    if (num_bases > 0) {
      flat.CopyRowsFromMat(P);
      // The derivative of the objective with respect to coefficient k is the inner product of
      // basis k with P, so this is steepest ascent in the coefficients. As the bases are
      // orthonormal under H, it comes close to a Newton direction near [I 0].
      delta_c.AddMatVec(1.0, bases, kNoTrans, flat, 0.0);
      flat.AddMatVec(1.0, bases, kTrans, delta_c, 0.0);
      delta_W.CopyRowsFromVec(flat);
    } else {
      delta_W.SetZero();
    }
    BaseFloat step = BasisStepSize(spk_stats, K, G, delta_W, A, inv_A, S,
                                   options.step_size_iters);
    W.AddMat(step, delta_W);
    // Coefficients move by the same step as W, so at the end W equals its starting value plus the
    // sum of coefficient k times basis k. They describe the change from the start, not W itself.
    coefficients->AddVec(step, delta_c);
    BaseFloat end_objf = AuxFunctionFull(W, spk_stats, G_double);
    KALDI_VLOG(4) << "Objective function (iter=" << (iter + 1)
                  << "): " << start_objf / spk_stats.beta_ << " -> "
                  << end_objf / spk_stats.beta_ << " over " << spk_stats.beta_
                  << " frames";
    // The sum is over all frames of the speaker; unlike the logged values it is not divided by the
    // count.
    impr += end_objf - start_objf;
    start_objf = end_objf;
  }
  out_xform->CopyFromMat(W);
  return impr;
}

}  // namespace kaldi
