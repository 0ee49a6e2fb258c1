/*
 * Estimates affine feature transforms W = [A b] for a diagonal GMM from the statistics beta_
 * (count), K_ (linear term) and one G_ matrix per dimension (quadratic term). Single frames first
 * gather in single_frame_stats_ and reach those statistics through CommitSingleFrameStats when the
 * frame changes or Update runs; batches and full-covariance statistics are added directly. Update
 * then picks a full, diagonal or offset-only maximisation of the same auxiliary function, starting
 * from the caller's transform. The free functions below work on the committed statistics alone, so
 * a pending frame has to be committed before they are used. The last two functions rewrite
 * statistics as if features or model had been transformed beforehand.
 */
#include "transform/fmllr-diag-gmm.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kaldi {

namespace {

// Checks that stats are diagonal-model statistics of dimension dim > 0 and
// that xform is dim x (dim + 1).
void CheckTransformAndStats(const MatrixBase<BaseFloat> &xform,
                            const AffineXformStats &stats, const char *what) {
  // The number of G matrices sets the dimension that K and the transform are measured against.
  int32 dim = static_cast<int32>(stats.G_.size());
  if (dim == 0 || stats.K_.NumRows() != dim || stats.K_.NumCols() != dim + 1)
    KALDI_ERR << what << ": statistics with " << stats.G_.size()
              << " G matrices and K " << stats.K_.NumRows() << "x"
              << stats.K_.NumCols() << " are not of a diagonal model";
  // A row count is enough here because SpMatrix is symmetric and therefore square.
  for (int32 i = 0; i < dim; i++)
    if (stats.G_[i].NumRows() != dim + 1)
      KALDI_ERR << what << ": G matrix " << i << " has "
                << stats.G_[i].NumRows() << " rows, expected " << (dim + 1);
  if (xform.NumRows() != dim || xform.NumCols() != dim + 1)
    KALDI_ERR << what << ": transform is " << xform.NumRows() << "x"
              << xform.NumCols() << ", expected " << dim << "x" << (dim + 1);
}

// Update relies on this test because its own chain of cases has no final else: an unlisted type
// would pass through it and be reported as a zero change.
bool IsKnownUpdateType(const std::string &type) {
  return type == "full" || type == "diag" || type == "offset" || type == "none";
}

// Computes beta log|det A| + tr(W K^T) - 1/2 sum_i w_i G_i w_i^T, with w_i row i of W, in double
// whatever the input type. With one dimension, W = [2 1], beta = 4, K = [3 1] and G = diag(2, 4),
// this is 4 log 2 + 7 - 6, about 3.77.
template <typename Real>
double AuxFunction(const MatrixBase<Real> &xform_in,
                   const AffineXformStats &stats, const char *what) {
  int32 dim = static_cast<int32>(stats.G_.size());
  {
    if (xform_in.NumRows() != dim || xform_in.NumCols() != dim + 1 ||
        stats.K_.NumRows() != dim || stats.K_.NumCols() != dim + 1)
      KALDI_ERR << what << ": transform " << xform_in.NumRows() << "x"
                << xform_in.NumCols() << " and statistics of dimension " << dim
                << " (K " << stats.K_.NumRows() << "x" << stats.K_.NumCols()
                << ") do not fit";
    for (int32 i = 0; i < dim; i++)
      if (stats.G_[i].NumRows() != dim + 1)
        KALDI_ERR << what << ": G matrix " << i << " has "
                  << stats.G_[i].NumRows() << " rows, expected " << (dim + 1);
  }
  Matrix<double> xform(xform_in);
  // A is a view into xform, so the log-determinant leaves out the offset column without a copy.
  SubMatrix<double> A(xform, 0, dim, 0, dim);
  double objf = stats.beta_ * A.LogDet() + TraceMatMat(xform, stats.K_, kTrans);
  Vector<double> g_w(dim + 1);
  for (int32 i = 0; i < dim; i++) {
    // The final 0.0 discards the previous row's product, which lets one vector serve all rows.
    g_w.AddSpVec(1.0, stats.G_[i], xform.Row(i), 0.0);
    objf -= 0.5 * VecVec(g_w, xform.Row(i));
  }
  return objf;
}

}  // namespace

// Builds the statistics from sums gathered earlier, without the frames: the occupancies stay as
// they were accumulated, while the means and variances come from gmm. The frame buffer is
// bypassed, so nothing is left to commit afterwards.
FmllrDiagGmmAccs::FmllrDiagGmmAccs(const DiagGmm &gmm,
                                   const AccumFullGmm &fgmm_accs) {
  int32 dim = gmm.Dim(), num_gauss = gmm.NumGauss();
  if (fgmm_accs.NumGauss() != num_gauss || fgmm_accs.Dim() != dim)
    KALDI_ERR << "FmllrDiagGmmAccs: statistics of " << fgmm_accs.NumGauss()
              << " Gaussians of dimension " << fgmm_accs.Dim()
              << " for a GMM of " << num_gauss << " of dimension " << dim;
  // Both kinds are needed: the mean statistics supply the sums of x and the variance statistics
  // the sums of x x^T, which together fill the extended scatter.
  if ((fgmm_accs.Flags() & (kGmmMeans | kGmmVariances)) !=
          (kGmmMeans | kGmmVariances) ||
      static_cast<int32>(fgmm_accs.covariance_accumulator().size()) !=
          num_gauss ||
      fgmm_accs.mean_accumulator().NumRows() != num_gauss)
    KALDI_ERR << "FmllrDiagGmmAccs: the full-covariance statistics must hold "
              << "means and variances";
  Init(dim);
  // Per Gaussian: the sums of x+ = [x 1] (the mean statistics and the
  // count) and of x+ x+^T (the scatter bordered by them).
  Vector<double> sum_xplus(dim + 1);
  SpMatrix<double> scatter(dim + 1);
  for (int32 g = 0; g < num_gauss; g++) {
    double occ = fgmm_accs.occupancy()(g);
    // A Gaussian that saw no data adds nothing to any sum. Skipping it leaves old values in
    // scatter and sum_xplus, which is harmless since the next Gaussian used overwrites every
    // element of both.
    if (occ == 0.0) continue;
    sum_xplus.Range(0, dim).CopyFromVec(fgmm_accs.mean_accumulator().Row(g));
    sum_xplus(dim) = occ;
    const SpMatrix<double> &sum_xx = fgmm_accs.covariance_accumulator()[g];
    for (int32 r = 0; r < dim; r++)
      for (int32 c = 0; c <= r; c++) scatter(r, c) = sum_xx(r, c);
    // The last row is the sum of x+ times its own final 1, so it repeats sum_xplus and ends with
    // the occupancy at (dim, dim).
    for (int32 c = 0; c <= dim; c++) scatter(dim, c) = sum_xplus(c);
    beta_ += occ;
    K_.AddVecVec(1.0, Vector<double>(gmm.means_invvars().Row(g)), sum_xplus);
    // Inverse variances are diagonal, so each dimension weights the same scatter by one number;
    // this is why one G matrix per dimension suffices.
    for (int32 d = 0; d < dim; d++) G_[d].AddSp(gmm.inv_vars()(g, d), scatter);
  }
}

// The zero count marks the buffer as empty, so the first commit does nothing. x starts at zero, so
// a first frame that is itself all zero counts as unchanged, and its sums still start from zero
// with the right x.
void FmllrDiagGmmAccs::SingleFrameStats::Init(int32 dim) {
  x.Resize(dim);
  a.Resize(dim);
  b.Resize(dim);
  count = 0.0;
}

void FmllrDiagGmmAccs::CheckDims(const DiagGmm &gmm,
                                 const VectorBase<BaseFloat> &data,
                                 const char *what) const {
  if (data.Dim() != Dim() || gmm.Dim() != Dim())
    KALDI_ERR << what << ": data of dimension " << data.Dim()
              << " and a GMM of dimension " << gmm.Dim()
              << " for statistics of dimension " << Dim();
  // Statistics can have a dimension while the frame buffer has none; accumulating then would
  // compare and copy vectors of different sizes.
  if (single_frame_stats_.x.Dim() != Dim())
    KALDI_ERR << what << ": statistics of dimension " << Dim()
              << " were not initialized for accumulation (call Init)";
}

// Tolerance 0.0 asks for exact equality. A looser test would merge nearly equal frames and credit
// the later one's posteriors to the earlier one's x.
bool FmllrDiagGmmAccs::DataHasChanged(const VectorBase<BaseFloat> &data) const {
  return !data.ApproxEqual(single_frame_stats_.x, 0.0);
}

// Drops whatever the buffer holds, so callers run CommitSingleFrameStats first.
void FmllrDiagGmmAccs::InitSingleFrameStats(const VectorBase<BaseFloat> &data) {
  SingleFrameStats &s = single_frame_stats_;
  s.x.CopyFromVec(data);
  s.count = 0.0;
  s.a.SetZero();
  s.b.SetZero();
}

// Turns the buffered sums into one update: K gains a x+^T and each G_i gains b(i) x+ x+^T, where a
// and b are the posterior-weighted sums of means times inverse variances and of inverse variances.
// x is kept while the sums are cleared, so further posteriors for the same frame can follow a
// commit and be added once more without counting the earlier ones twice.
void FmllrDiagGmmAccs::CommitSingleFrameStats() {
  SingleFrameStats &s = single_frame_stats_;
  // An empty buffer returns at once, which makes repeated commits harmless.
  if (s.count == 0.0) return;
  int32 dim = Dim();
  KALDI_ASSERT(s.x.Dim() == dim && static_cast<int32>(G_.size()) == dim);
  Vector<double> xplus(dim + 1);
  xplus.Range(0, dim).CopyFromVec(s.x);
  xplus(dim) = 1.0;
  beta_ += s.count;
  K_.AddVecVec(1.0, Vector<double>(s.a), xplus);
  // The type tested is the one chosen for accumulation, not the one later given to Update; it
  // decides which elements of G exist for the estimation.
  if (opts_.update_type == "full") {
    SpMatrix<double> scatter(dim + 1);
    scatter.AddVec2(1.0, xplus);
    for (int32 i = 0; i < dim; i++) G_[i].AddSp(s.b(i), scatter);
  } else {
    // The other updates read only these three elements of each G_i.
    for (int32 i = 0; i < dim; i++) {
      BaseFloat scale = s.b(i), x_i = xplus(i);
      G_[i](i, i) += scale * x_i * x_i;
      G_[i](dim, i) += scale * 1.0 * x_i;
      G_[i](dim, dim) += scale * 1.0 * 1.0;
    }
  }
  s.count = 0.0;
  s.a.SetZero();
  s.b.SetZero();
}

// Adds posteriors of one frame to the buffer. Calls in a row with identical data, for instance for
// several GMMs, share a single commit: posterior sums of 0.7 and 0.3 give count 1.0 and one outer
// product per G_i instead of two. That matters because the commit costs on the order of dim^3 for
// "full", while this step is linear in dim per Gaussian.
void FmllrDiagGmmAccs::AccumulateFromPosteriors(
    const DiagGmm &gmm, const VectorBase<BaseFloat> &data,
    const VectorBase<BaseFloat> &posteriors) {
  CheckDims(gmm, data, "FmllrDiagGmmAccs::AccumulateFromPosteriors");
  if (posteriors.Dim() != gmm.NumGauss())
    KALDI_ERR << "FmllrDiagGmmAccs::AccumulateFromPosteriors: "
              << posteriors.Dim() << " posteriors for a GMM of "
              << gmm.NumGauss() << " Gaussians";
  // The commit has to come before the reset, or the previous frame's sums would be lost.
  if (DataHasChanged(data)) {
    CommitSingleFrameStats();
    InitSingleFrameStats(data);
  }
  SingleFrameStats &s = single_frame_stats_;
  s.count += posteriors.Sum();
  // Rows of means_invvars are Gaussians, so the transposed product sums over them and leaves one
  // value per dimension.
  s.a.AddMatVec(1.0, gmm.means_invvars(), kTrans, posteriors, 1.0);
  s.b.AddMatVec(1.0, gmm.inv_vars(), kTrans, posteriors, 1.0);
}

// Adds many frames whose per-frame sums are already formed: row t of a and b holds what the
// buffer's a and b would hold for frame t, and counts(t) its posterior sum. The result matches
// committing the frames one by one up to rounding. The counts enter beta_ alone, so a and b must
// already include the posteriors and any weight.
void FmllrDiagGmmAccs::AccumulateFrames(const MatrixBase<BaseFloat> &data,
                                        const MatrixBase<BaseFloat> &a,
                                        const MatrixBase<BaseFloat> &b,
                                        const VectorBase<double> &counts) {
  int32 dim = Dim(), frames = data.NumRows();
  if (data.NumCols() != dim || a.NumCols() != dim || b.NumCols() != dim ||
      a.NumRows() != frames || b.NumRows() != frames || counts.Dim() != frames)
    KALDI_ERR << "FmllrDiagGmmAccs::AccumulateFrames: " << frames
              << " frames of dimension " << data.NumCols() << " with sums of "
              << a.NumRows() << "x" << a.NumCols() << ", " << b.NumRows() << "x"
              << b.NumCols() << " and " << counts.Dim()
              << " counts for statistics of dimension " << dim;
  if (single_frame_stats_.x.Dim() != dim)
    KALDI_ERR << "FmllrDiagGmmAccs::AccumulateFrames: statistics of dimension "
              << dim << " were not initialized for accumulation (call Init)";
  // Done before the empty-batch return, so a call with no frames still leaves nothing pending.
  CommitSingleFrameStats();
  if (frames == 0) return;
  bool full = opts_.update_type == "full";
  // Per part of frames: xplus = [x 1] per row; K += a^T xplus and, for
  // "full", G_i += sum_t b(t, i) xplus_t xplus_t^T as one product of b^T
  // with the frames' packed outer products.
  const int32 kPart = 256, packed = (dim + 1) * (dim + 2) / 2;
  Matrix<double> xplus, a_part, b_part, outer, g_sum;
  for (int32 begin = 0; begin < frames; begin += kPart) {
    // The last part may be shorter: 600 frames give parts of 256, 256 and 88. Working in parts
    // bounds the outer-product matrix, which for dimension 39 has 40 * 41 / 2 = 820 columns.
    int32 n = std::min(kPart, frames - begin);
    // kUndefined leaves the contents unset, which is fine because the loop below writes every
    // element of the n rows.
    xplus.Resize(n, dim + 1, kUndefined);
    a_part.Resize(n, dim, kUndefined);
    b_part.Resize(n, dim, kUndefined);
    for (int32 t = 0; t < n; t++) {
      beta_ += counts(begin + t);
      const BaseFloat *x = data.RowData(begin + t);
      double *row = xplus.RowData(t);
      for (int32 d = 0; d < dim; d++) row[d] = x[d];
      row[dim] = 1.0;
      a_part.Row(t).CopyFromVec(a.Row(begin + t));
      b_part.Row(t).CopyFromVec(b.Row(begin + t));
    }
    K_.AddMatMat(1.0, a_part, kTrans, xplus, kNoTrans, 1.0);
    if (full) {
      outer.Resize(n, packed, kUndefined);
      for (int32 t = 0; t < n; t++) {
        const double *x = xplus.RowData(t);
        double *out = outer.RowData(t);
        // Lower triangle row by row, the order in which SpMatrix stores its elements. For x+ = [2
        // 3 1] this writes 4, 6, 9, 2, 3, 1. Another order would put the sums into the wrong
        // elements of G_i further down.
        for (int32 i = 0; i <= dim; i++)
          for (int32 j = 0; j <= i; j++) *out++ = x[i] * x[j];
      }
      g_sum.Resize(dim, packed, kUndefined);
      // Row i of the product is the packed increment of G_i. The factor 0.0 means the unset
      // contents of g_sum are not used.
      g_sum.AddMatMat(1.0, b_part, kTrans, outer, kNoTrans, 0.0);
      for (int32 i = 0; i < dim; i++) {
        double *g = G_[i].Data();
        const double *sum = g_sum.RowData(i);
        for (int32 k = 0; k < packed; k++) g[k] += sum[k];
      }
    } else {
      // The other updates read only three elements of each G_i (formed as
      // CommitSingleFrameStats forms them).
      for (int32 t = 0; t < n; t++) {
        const BaseFloat *x = data.RowData(begin + t),
                        *b_t = b.RowData(begin + t);
        for (int32 i = 0; i < dim; i++) {
          BaseFloat scale = b_t[i], x_i = x[i];
          G_[i](i, i) += scale * x_i * x_i;
          G_[i](dim, i) += scale * 1.0 * x_i;
          G_[i](dim, dim) += scale * 1.0 * 1.0;
        }
      }
    }
  }
}

// posteriors(i) belongs to Gaussian gselect[i], not to Gaussian i; unlisted Gaussians contribute
// nothing and one listed twice is added twice. All indices are checked before the buffer is
// touched, so a rejected call changes no statistics.
void FmllrDiagGmmAccs::AccumulateFromPosteriorsPreselect(
    const DiagGmm &gmm, const std::vector<int32> &gselect,
    const VectorBase<BaseFloat> &data,
    const VectorBase<BaseFloat> &posteriors) {
  CheckDims(gmm, data, "FmllrDiagGmmAccs::AccumulateFromPosteriorsPreselect");
  if (static_cast<int32>(gselect.size()) != posteriors.Dim())
    KALDI_ERR << "FmllrDiagGmmAccs::AccumulateFromPosteriorsPreselect: "
              << posteriors.Dim() << " posteriors for " << gselect.size()
              << " selected Gaussians";
  for (size_t i = 0; i < gselect.size(); i++)
    if (gselect[i] < 0 || gselect[i] >= gmm.NumGauss())
      KALDI_ERR << "FmllrDiagGmmAccs::AccumulateFromPosteriorsPreselect: "
                << "Gaussian index " << gselect[i] << " out of range [0, "
                << gmm.NumGauss() << ")";
  // The buffer is shared with AccumulateFromPosteriors, so both kinds of call can be mixed on one
  // frame and still end in one commit.
  if (DataHasChanged(data)) {
    CommitSingleFrameStats();
    InitSingleFrameStats(data);
  }
  SingleFrameStats &s = single_frame_stats_;
  s.count += posteriors.Sum();
  for (size_t i = 0; i < gselect.size(); i++) {
    s.a.AddVec(posteriors(i), gmm.means_invvars().Row(gselect[i]));
    s.b.AddVec(posteriors(i), gmm.inv_vars().Row(gselect[i]));
  }
}

BaseFloat FmllrDiagGmmAccs::AccumulateForGmm(const DiagGmm &gmm,
                                             const VectorBase<BaseFloat> &data,
                                             BaseFloat weight) {
  CheckDims(gmm, data, "FmllrDiagGmmAccs::AccumulateForGmm");
  Vector<BaseFloat> posteriors(gmm.NumGauss());
  BaseFloat loglike = gmm.ComponentPosteriors(data, &posteriors);
  posteriors.Scale(weight);
  AccumulateFromPosteriors(gmm, data, posteriors);
  return loglike;
}

BaseFloat FmllrDiagGmmAccs::AccumulateForGmmPreselect(
    const DiagGmm &gmm, const std::vector<int32> &gselect,
    const VectorBase<BaseFloat> &data, BaseFloat weight) {
  CheckDims(gmm, data, "FmllrDiagGmmAccs::AccumulateForGmmPreselect");
  // With nothing selected there is no distribution to normalise, so this is an error and not a
  // frame of zero weight.
  if (gselect.empty())
    KALDI_ERR << "FmllrDiagGmmAccs::AccumulateForGmmPreselect: empty "
              << "Gaussian selection";
  Vector<BaseFloat> loglikes;
  gmm.LogLikelihoodsPreselect(data, gselect, &loglikes);
  // The softmax normalises over the selection, so the posteriors sum to one even if likely
  // Gaussians were left out. Its return value is the log of the summed likelihoods of the selected
  // Gaussians alone.
  BaseFloat loglike = loglikes.ApplySoftMax();  // now posteriors
  loglikes.Scale(weight);
  AccumulateFromPosteriorsPreselect(gmm, gselect, data, loglikes);
  return loglike;
}

// fmllr_mat is both starting point and result, and its linear part must be invertible because the
// objective takes its log-determinant. The reported improvement is a total over the count, not a
// per-frame value. Type "none" leaves the matrix as it came in, unlike ComputeFmllrMatrixDiagGmm,
// which sets it to unit.
void FmllrDiagGmmAccs::Update(const FmllrOptions &opts,
                              MatrixBase<BaseFloat> *fmllr_mat,
                              BaseFloat *objf_impr, BaseFloat *count) {
  KALDI_ASSERT(fmllr_mat != NULL);
  if (!IsKnownUpdateType(opts.update_type))
    KALDI_ERR << "Unknown fMLLR update type " << opts.update_type
              << ", fmllr-update-type must be one of "
              << "\"full\"|\"diag\"|\"offset\"|\"none\"";
  if (fmllr_mat->IsZero())
    KALDI_ERR << "You must initialize the fMLLR matrix to a non-singular value "
                 "(so we can report objective function changes); e.g. call "
                 "SetUnit()";
  if (fmllr_mat->NumRows() != Dim() || fmllr_mat->NumCols() != Dim() + 1)
    KALDI_ERR << "FmllrDiagGmmAccs::Update: transform is "
              << fmllr_mat->NumRows() << "x" << fmllr_mat->NumCols()
              << ", expected " << Dim() << "x" << (Dim() + 1);
  // A full update inverts whole G matrices, whereas limited accumulation fills three elements of
  // each. The reverse is allowed: full statistics contain all that "diag" and "offset" read.
  if (opts.update_type == "full" && opts_.update_type != "full")
    KALDI_ERR << "You are requesting a full-fMLLR update but you accumulated "
              << "stats for more limited update type.";
  // Without this the last frame would be missing from the statistics and from the count tested
  // next.
  CommitSingleFrameStats();
  // The comparison is strict, so a count equal to min_count leaves the transform unchanged.
  if (beta_ > opts.min_count) {
    // new_xform starts as a copy because the full update returns without writing its output when
    // the objective falls; copying it back then restores the caller's transform.
    Matrix<BaseFloat> old_xform(*fmllr_mat), new_xform(*fmllr_mat);
    BaseFloat objf_change = 0.0;
    if (opts.update_type == "full")
      objf_change = ComputeFmllrMatrixDiagGmmFull(old_xform, *this,
                                                  opts.num_iters, &new_xform);
    else if (opts.update_type == "diag")
      objf_change =
          ComputeFmllrMatrixDiagGmmDiagonal(old_xform, *this, &new_xform);
    else if (opts.update_type == "offset")
      objf_change =
          ComputeFmllrMatrixDiagGmmOffset(old_xform, *this, &new_xform);
    fmllr_mat->CopyFromMat(new_xform);
    if (objf_impr) *objf_impr = objf_change;
    if (count) *count = beta_;
  } else {
    KALDI_WARN << "Not updating fMLLR since below min-count: count is "
               << beta_;
    if (objf_impr) *objf_impr = 0.0;
    if (count) *count = beta_;
  }
}

// Gives log|det A|, the term added to the log-likelihood of a transformed frame. The offset column
// has no influence; a linear part diag(2, 0.5) gives 0 because its determinant is 1.
BaseFloat ComputeFmllrLogDet(const Matrix<BaseFloat> &fmllr_mat) {
  int32 dim = fmllr_mat.NumRows();
  if (dim == 0 || fmllr_mat.NumCols() != dim + 1)
    KALDI_ERR << "ComputeFmllrLogDet: transform is " << fmllr_mat.NumRows()
              << "x" << fmllr_mat.NumCols() << ", expected d x (d + 1)";
  SubMatrix<BaseFloat> square(fmllr_mat, 0, dim, 0, dim);
  return square.LogDet();
}

// Maximises the auxiliary function over one row with the other rows held fixed. A is inverted
// afresh on each call because the cofactors depend on the other rows, which earlier calls may have
// changed. inv_G and k are only read, despite being non-const.
void FmllrInnerUpdate(SpMatrix<double> &inv_G, VectorBase<double> &k,
                      double beta, int32 row, MatrixBase<double> *transform) {
  KALDI_ASSERT(transform != NULL);
  int32 dim = transform->NumRows();
  if (transform->NumCols() != dim + 1 || dim == 0)
    KALDI_ERR << "FmllrInnerUpdate: transform is " << transform->NumRows()
              << "x" << transform->NumCols() << ", expected d x (d + 1)";
  if (row < 0 || row >= dim)
    KALDI_ERR << "FmllrInnerUpdate: row " << row << " out of range [0, " << dim
              << ")";
  if (inv_G.NumRows() != dim + 1 || k.Dim() != dim + 1)
    KALDI_ERR << "FmllrInnerUpdate: inverse G of " << inv_G.NumRows()
              << " rows and k of dimension " << k.Dim() << " for a transform "
              << "of dimension " << dim << " (expected " << (dim + 1) << ")";
  // Row `row` of the cofactor matrix, up to a scale that does not matter:
  // row `row` of A^-T.
  Matrix<double> cofactors(dim, dim);
  cofactors.CopyFromMat(transform->Range(0, dim, 0, dim), kTrans);
  double logdet;
  cofactors.Invert(&logdet);
  // Scaling c by a factor s divides both roots by s and adds beta log|s| to both auxiliary values,
  // so neither the choice nor the product alpha c changes. That is why the determinant can be left
  // out.
  Vector<double> c(dim + 1);
  c.Range(0, dim).CopyRowFromMat(cofactors, row);
  // The offset does not enter the determinant, so its cofactor is zero.
  c(dim) = 0.0;
  Vector<double> c_invg(dim + 1);
  c_invg.AddSpVec(1.0, inv_G, c, 0.0);
  // The row is (alpha c + k) G^-1, alpha a root of
  //   e1 alpha^2 + e2 alpha - beta = 0;
  // take the root with the larger auxiliary function.
  double e1 = VecVec(c_invg, c), e2 = VecVec(c_invg, k);
  // For positive definite inv_G, e1 is positive, so with beta > 0 the root is real and the two
  // alphas differ in sign. With e1 = 2, e2 = 1 and beta = 3 the square root is 5 and the alphas
  // are 1 and -1.5; their auxiliary values are about 2.30 and -0.17, so alpha = 1 is taken.
  double discriminant = std::sqrt(e2 * e2 + 4 * e1 * beta);
  double alpha1 = (-e2 + discriminant) / (2 * e1),
         alpha2 = (-e2 - discriminant) / (2 * e1);
  double auxf1 = beta * Log(std::abs(alpha1 * e1 + e2)) -
                 0.5 * alpha1 * alpha1 * e1,
         auxf2 = beta * Log(std::abs(alpha2 * e1 + e2)) -
                 0.5 * alpha2 * alpha2 * e1;
  double alpha = (auxf1 > auxf2) ? alpha1 : alpha2;
  // From here c holds alpha c + k and no longer the cofactors; the product with inv_G then
  // replaces the whole row, offset included.
  c.Scale(alpha);
  c.AddVec(1.0, k);
  transform->Row(row).AddSpVec(1.0, inv_G, c, 0.0);
}

// Sweeps over the rows num_iters times, each row seeing those already updated in the same sweep.
// Since the rows are coupled through the determinant, one sweep need not reach the optimum. Zero
// iterations return the input transform with no improvement. in_xform and out_xform may be the
// same matrix, as the output is written last.
BaseFloat ComputeFmllrMatrixDiagGmmFull(const MatrixBase<BaseFloat> &in_xform,
                                        const AffineXformStats &stats,
                                        int32 num_iters,
                                        MatrixBase<BaseFloat> *out_xform) {
  KALDI_ASSERT(out_xform != NULL);
  CheckTransformAndStats(in_xform, stats, "ComputeFmllrMatrixDiagGmmFull");
  CheckTransformAndStats(*out_xform, stats, "ComputeFmllrMatrixDiagGmmFull");
  if (num_iters < 0)
    KALDI_ERR << "ComputeFmllrMatrixDiagGmmFull: negative number of "
              << "iterations " << num_iters;
  int32 dim = static_cast<int32>(stats.G_.size());
  std::vector<SpMatrix<double> > inv_g(dim);
  // G does not change during the iterations, so one inversion per row serves all sweeps. Each G_i
  // must be invertible, which takes at least dim + 1 linearly independent extended frames: 40 for
  // dimension 39.
  for (int32 i = 0; i < dim; i++) {
    inv_g[i] = stats.G_[i];
    inv_g[i].Invert();
  }
  Matrix<double> old_xform(in_xform), new_xform(in_xform);
  BaseFloat old_objf = FmllrAuxFuncDiagGmm(old_xform, stats);
  for (int32 iter = 0; iter < num_iters; iter++) {
    for (int32 i = 0; i < dim; i++) {
      // A view of row i of K, not a copy; the const statistics stay intact because
      // FmllrInnerUpdate does not write to k.
      SubVector<double> k_i(stats.K_, i);
      FmllrInnerUpdate(inv_g[i], k_i, stats.beta_, i, &new_xform);
    }
  }
  BaseFloat new_objf = FmllrAuxFuncDiagGmm(new_xform, stats),
            objf_improvement = new_objf - old_objf;
  // The small constant keeps the division defined when the count is zero.
  KALDI_LOG << "fMLLR objf improvement is "
            << (objf_improvement / (stats.beta_ + 1.0e-10))
            << " per frame over " << stats.beta_ << " frames.";
  // A drop within the relative tolerance of ApproxEqual is taken as rounding, and the new
  // transform is kept. With the library's default of 0.001, going from -1000 to -1000.5 is
  // accepted and returns -0.5, while going to -1010 is refused and leaves out_xform untouched.
  if (objf_improvement < 0.0 && !ApproxEqual(new_objf, old_objf)) {
    KALDI_WARN << "No applying fMLLR transform change because objective "
               << "function did not increase.";
    return 0.0;
  }
  out_xform->CopyFromMat(new_xform, kNoTrans);
  return objf_improvement;
}

// Solves each dimension on its own in closed form, so no iterations are needed. It uses two
// elements of K's row i and three of G_i, and so also works on statistics accumulated for a
// limited update.
BaseFloat ComputeFmllrMatrixDiagGmmDiagonal(
    const MatrixBase<BaseFloat> &in_xform, const AffineXformStats &stats,
    MatrixBase<BaseFloat> *out_xform) {
  KALDI_ASSERT(out_xform != NULL);
  CheckTransformAndStats(in_xform, stats, "ComputeFmllrMatrixDiagGmmDiagonal");
  CheckTransformAndStats(*out_xform, stats,
                         "ComputeFmllrMatrixDiagGmmDiagonal");
  int32 dim = static_cast<int32>(stats.G_.size());
  double beta = stats.beta_;
  // With a diagonal start, the objective multiplies G_i only by elements i and dim of row i, so
  // the elements that limited accumulation leaves out carry no weight in the reported change.
  if (!SubMatrix<BaseFloat>(in_xform, 0, dim, 0, dim).IsDiagonal())
    KALDI_ERR << "ComputeFmllrMatrixDiagGmmDiagonal: the starting transform "
              << "must be diagonal";
  // Copied before the count is tested, so that without data the caller gets the starting transform
  // back.
  out_xform->CopyFromMat(in_xform);
  if (beta == 0.0) {
    KALDI_WARN << "Computing diagonal fMLLR matrix: no stats [using original "
                  "transform]";
    return 0.0;
  }
  BaseFloat old_objf = FmllrAuxFuncDiagGmm(*out_xform, stats);
  // Row i has scale s and offset o; with the offset at its optimum for s,
  //   o = (k_id - s g_idi) / g_idd,
  // the auxiliary function in s is a/2 s^2 + b s + beta log s, maximised by
  // the positive root of a s^2 + b s + beta (a < 0).
  for (int32 i = 0; i < dim; i++) {
    double k_ii = stats.K_(i, i), k_id = stats.K_(i, dim),
           g_iii = stats.G_[i](i, i), g_idd = stats.G_[i](dim, dim),
           g_idi = stats.G_[i](dim, i);
    // Example: g_iii = 5, g_idi = 2, g_idd = 4, k_ii = 6, k_id = 4 and beta = 3 give a = -4 and b
    // = 4. The square root is 8, so s = (-4 - 8) / -8 = 1.5 and the offset is (4 - 1.5 * 2) / 4 =
    // 0.25. Since a is negative, subtracting the square root is what yields the positive root.
    double a = g_idi * g_idi / g_idd - g_iii, b = k_ii - g_idi * k_id / g_idd,
           c = beta;
    double s = (-b - std::sqrt(b * b - 4 * a * c)) / (2 * a);
    // Written as a negation so that NaN, which a zero g_idd can produce, is rejected too.
    if (!(s > 0.0))
      KALDI_ERR << "ComputeFmllrMatrixDiagGmmDiagonal: no positive scale for "
                << "dimension " << i << " (got " << s << ")";
    double o = (k_id - s * g_idi) / g_idd;
    (*out_xform)(i, i) = s;
    (*out_xform)(i, dim) = o;
  }
  BaseFloat new_objf = FmllrAuxFuncDiagGmm(*out_xform, stats);
  return new_objf - old_objf;
}

// Moves only the offsets. The log-determinant is then constant, so the improvement is summed from
// the per-dimension terms that depend on the offset, without calling the full auxiliary function.
BaseFloat ComputeFmllrMatrixDiagGmmOffset(const MatrixBase<BaseFloat> &in_xform,
                                          const AffineXformStats &stats,
                                          MatrixBase<BaseFloat> *out_xform) {
  KALDI_ASSERT(out_xform != NULL);
  CheckTransformAndStats(in_xform, stats, "ComputeFmllrMatrixDiagGmmOffset");
  CheckTransformAndStats(*out_xform, stats, "ComputeFmllrMatrixDiagGmmOffset");
  int32 dim = static_cast<int32>(stats.G_.size());
  // The formulas below assume a scale of exactly 1 in each dimension; another linear part would
  // make both the offset and the reported change wrong.
  if (!SubMatrix<BaseFloat>(in_xform, 0, dim, 0, dim).IsUnit())
    KALDI_ERR << "ComputeFmllrMatrixDiagGmmOffset: the starting transform "
              << "must have a unit linear part";
  BaseFloat objf_impr = 0.0;
  out_xform->CopyFromMat(in_xform);
  for (int32 i = 0; i < dim; i++) {
    // The auxiliary function of offset b_i is
    //   -1/2 b_i^2 G_i(d, d) - b_i G_i(i, d) + b_i K(i, d).
    BaseFloat b_i = (*out_xform)(i, dim);
    BaseFloat objf_before = -0.5 * b_i * b_i * stats.G_[i](dim, dim) -
                            b_i * stats.G_[i](dim, i) + b_i * stats.K_(i, dim);
    // The quadratic's maximum. With K(i, d) = 4, G_i(d, i) = 2 and G_i(d, d) = 4 the offset is
    // 0.5, and starting from 0 the objective rises by 0.5.
    b_i = (stats.K_(i, dim) - stats.G_[i](dim, i)) / stats.G_[i](dim, dim);
    (*out_xform)(i, dim) = b_i;
    BaseFloat objf_after = -0.5 * b_i * b_i * stats.G_[i](dim, dim) -
                           b_i * stats.G_[i](dim, i) + b_i * stats.K_(i, dim);
    // A decrease is only reported: the new offset stays and the negative difference enters the
    // sum.
    if (objf_after < objf_before)
      KALDI_WARN << "Objf decrease in offset estimation:" << objf_after << " < "
                 << objf_before;
    objf_impr += objf_after - objf_before;
  }
  return objf_impr;
}

// Selects the estimation by name; num_iters matters to "full" alone.
BaseFloat ComputeFmllrMatrixDiagGmm(const MatrixBase<BaseFloat> &in_xform,
                                    const AffineXformStats &stats,
                                    std::string fmllr_type, int32 num_iters,
                                    MatrixBase<BaseFloat> *out_xform) {
  if (fmllr_type == "full")
    return ComputeFmllrMatrixDiagGmmFull(in_xform, stats, num_iters, out_xform);
  if (fmllr_type == "diag")
    return ComputeFmllrMatrixDiagGmmDiagonal(in_xform, stats, out_xform);
  if (fmllr_type == "offset")
    return ComputeFmllrMatrixDiagGmmOffset(in_xform, stats, out_xform);
  if (fmllr_type == "none") {
    KALDI_ASSERT(out_xform != NULL);
    // The unit matrix replaces any starting transform, and the returned 0.0 does not account for
    // that replacement, hence the warning.
    if (!in_xform.IsUnit())
      KALDI_WARN << "You set fMLLR type to \"none\" but your starting "
                    "transform is not unit [this is strange, and diagnostics "
                    "will be wrong].";
    out_xform->SetUnit();
    return 0.0;
  }
  KALDI_ERR << "Unknown fMLLR update type " << fmllr_type
            << ", must be one of \"full\"|\"diag\"|\"offset\"|\"none\"";
  // Not reached, since KALDI_ERR throws.
  return 0.0;
}

// The sum is formed in double and narrowed only on return, so large terms that nearly cancel lose
// less precision.
float FmllrAuxFuncDiagGmm(const MatrixBase<float> &xform,
                          const AffineXformStats &stats) {
  return AuxFunction(xform, stats, "FmllrAuxFuncDiagGmm");
}

double FmllrAuxFuncDiagGmm(const MatrixBase<double> &xform,
                           const AffineXformStats &stats) {
  return AuxFunction(xform, stats, "FmllrAuxFuncDiagGmm");
}

// Returns the same value as FmllrAuxFuncDiagGmm and also overwrites grad_out with its derivative
// for each element of the transform. The linear part must be invertible.
BaseFloat FmllrAuxfGradient(const MatrixBase<BaseFloat> &xform,
                            const AffineXformStats &stats,
                            MatrixBase<BaseFloat> *grad_out) {
  KALDI_ASSERT(grad_out != NULL);
  CheckTransformAndStats(xform, stats, "FmllrAuxfGradient");
  CheckTransformAndStats(*grad_out, stats, "FmllrAuxfGradient");
  int32 dim = static_cast<int32>(stats.G_.size());
  Matrix<double> xform_d(xform);
  SubMatrix<double> A(xform_d, 0, dim, 0, dim);
  double objf =
      stats.beta_ * A.LogDet() + TraceMatMat(xform_d, stats.K_, kTrans);
  Matrix<double> S(dim, dim + 1);
  Vector<double> g_w(dim + 1);
  for (int32 i = 0; i < dim; i++) {
    g_w.AddSpVec(1.0, stats.G_[i], xform_d.Row(i), 0.0);
    objf -= 0.5 * VecVec(g_w, xform_d.Row(i));
    // Because G_i is symmetric, w_i G_i is the exact derivative of the quadratic term for row i,
    // so the product used for the value is kept.
    S.CopyRowFromVec(g_w, i);
  }
  // Gradient: beta [A^-T 0] + K - S.
  Matrix<double> grad(dim, dim + 1);
  // The offset column of grad stays zero at this stage, since the log-determinant does not depend
  // on the offsets.
  grad.Range(0, dim, 0, dim).CopyFromMat(A);
  grad.Range(0, dim, 0, dim).Invert();
  grad.Range(0, dim, 0, dim).Transpose();
  // Scaling comes before S and K are added because beta multiplies only the log-determinant's
  // derivative.
  grad.Scale(stats.beta_);
  grad.AddMat(-1.0, S, kNoTrans);
  grad.AddMat(1.0, stats.K_, kNoTrans);
  grad_out->CopyFromMat(grad, kNoTrans);
  return objf;
}

// Makes the statistics what they would be had each frame x+ first been mapped to T x+: each G_i
// becomes T G_i T^T, K becomes K T^T and the count stays. For a frame x = 3 and T = [2 1], the row
// [3 1] in K turns into [7 1]. A transform that mixes dimensions draws on all elements of G_i, so
// it needs statistics accumulated for "full".
void ApplyFeatureTransformToStats(const MatrixBase<BaseFloat> &xform,
                                  AffineXformStats *stats) {
  KALDI_ASSERT(stats != NULL);
  int32 dim = stats->Dim();
  if (dim == 0 || static_cast<int32>(stats->G_.size()) != dim ||
      stats->K_.NumRows() != dim || stats->K_.NumCols() != dim + 1)
    KALDI_ERR << "ApplyFeatureTransformToStats: statistics of dimension " << dim
              << " with " << stats->G_.size()
              << " G matrices are not of a diagonal model";
  for (int32 i = 0; i < dim; i++)
    if (stats->G_[i].NumRows() != dim + 1)
      KALDI_ERR << "ApplyFeatureTransformToStats: G matrix " << i << " has "
                << stats->G_[i].NumRows() << " rows, expected " << (dim + 1);
  // Three shapes are accepted: linear alone (offset taken as zero), with an offset column, or
  // already extended by the row [0 ... 0 1].
  bool linear = xform.NumRows() == dim && xform.NumCols() == dim,
       affine = xform.NumRows() == dim && xform.NumCols() == dim + 1,
       extended = xform.NumRows() == dim + 1 && xform.NumCols() == dim + 1;
  if (!linear && !affine && !extended)
    KALDI_ERR << "ApplyFeatureTransformToStats: transform is "
              << xform.NumRows() << "x" << xform.NumCols() << ", expected "
              << dim << "x" << dim << ", " << dim << "x" << (dim + 1) << " or "
              << (dim + 1) << "x" << (dim + 1);
  if (extended) {
    for (int32 i = 0; i < dim; i++)
      if (xform(dim, i) != 0.0)
        KALDI_ERR << "ApplyFeatureTransformToStats: the last row of the "
                  << "transform must be [0 ... 0 1]";
    if (xform(dim, dim) != 1.0)
      KALDI_ERR << "ApplyFeatureTransformToStats: the last row of the "
                << "transform must be [0 ... 0 1]";
  }
  // The transform as (dim + 1) x (dim + 1) with last row [0 ... 0 1].
  Matrix<double> full(dim + 1, dim + 1);
  full.Range(0, dim, 0, dim)
      .CopyFromMat(SubMatrix<BaseFloat>(xform, 0, dim, 0, dim));
  if (xform.NumCols() == dim + 1)
    for (int32 i = 0; i < dim; i++) full(i, dim) = xform(i, dim);
  full(dim, dim) = 1.0;
  // The product cannot be formed in place, as each new element needs several old ones; the
  // temporary is overwritten for each dimension.
  SpMatrix<double> g_new(dim + 1);
  for (int32 i = 0; i < dim; i++) {
    g_new.AddMat2Sp(1.0, full, kNoTrans, stats->G_[i], 0.0);
    stats->G_[i].CopyFromSp(g_new);
  }
  Matrix<double> k_new(dim, dim + 1);
  k_new.AddMatMat(1.0, stats->K_, kNoTrans, full, kTrans, 0.0);
  stats->K_.CopyFromMat(k_new);
}

// Makes the statistics what they would be had the model, not the features, been changed before
// accumulation. Means and inverse variances enter K and G linearly, so the sums can be rescaled
// without the frames; the count stays.
void ApplyModelTransformToStats(const MatrixBase<BaseFloat> &xform,
                                AffineXformStats *stats) {
  KALDI_ASSERT(stats != NULL);
  int32 dim = stats->Dim();
  if (dim == 0 || static_cast<int32>(stats->G_.size()) != dim ||
      stats->K_.NumRows() != dim || stats->K_.NumCols() != dim + 1)
    KALDI_ERR << "ApplyModelTransformToStats: statistics of dimension " << dim
              << " with " << stats->G_.size()
              << " G matrices are not of a diagonal model";
  for (int32 i = 0; i < dim; i++)
    if (stats->G_[i].NumRows() != dim + 1)
      KALDI_ERR << "ApplyModelTransformToStats: G matrix " << i << " has "
                << stats->G_[i].NumRows() << " rows, expected " << (dim + 1);
  if (xform.NumRows() != dim || xform.NumCols() != dim + 1)
    KALDI_ERR << "ApplyModelTransformToStats: transform is " << xform.NumRows()
              << "x" << xform.NumCols() << ", expected " << dim << "x"
              << (dim + 1);
  // A transform mixing dimensions would give the model non-diagonal covariances, which one G
  // matrix per dimension cannot represent.
  if (!SubMatrix<BaseFloat>(xform, 0, dim, 0, dim).IsDiagonal())
    KALDI_ERR << "ApplyModelTransformToStats: only diagonal transforms can "
              << "be applied to the statistics";
  // With the model moved by x_i -> (x_i - b_i) / d_i, row i of K becomes
  // d_i k_i - d_i b_i (row d of G_i), and G_i becomes d_i^2 G_i.
  for (int32 i = 0; i < dim; i++) {
    // K is finished before any G is scaled, because it needs the old G_i. With d_i = 2, b_i = 1,
    // K(i, j) = 5 and G_i(d, j) = 3 the result is 10 - 6 = 4; with G_i already scaled to 12 it
    // would be -14.
    BaseFloat d_i = xform(i, i), b_i = xform(i, dim);
    for (int32 j = 0; j <= dim; j++)
      stats->K_(i, j) =
          d_i * stats->K_(i, j) - d_i * b_i * stats->G_[i](dim, j);
  }
  for (int32 i = 0; i < dim; i++) {
    BaseFloat d_i = xform(i, i);
    stats->G_[i].Scale(d_i * d_i);
  }
}

}  // namespace kaldi
