/*
 * Estimates linear feature transforms of the LDA kind from accumulated class statistics. The
 * within-class covariance is whitened, the directions are ordered by their between-class variance,
 * and the rows may then be rescaled, limited in singular value and given an offset column. The
 * multi version does this separately for each list of feature dimensions, by cutting the
 * statistics down to the list, and stacks the results. Statistics must have been accumulated
 * before either Estimate is called.
 */
#include "nnet2/get-feature-transform.h"

#include <algorithm>
#include <cmath>

namespace kaldi {

void FeatureTransformEstimate::Estimate(
    const FeatureTransformEstimateOptions &opts, Matrix<BaseFloat> *M,
    TpMatrix<BaseFloat> *C) const {
  if (Dim() == 0 || NumClasses() == 0)
    KALDI_ERR << "FeatureTransformEstimate: no statistics (call Init and "
              << "Accumulate first)";
  if (!(TotCount() > 0.0))
    KALDI_ERR << "FeatureTransformEstimate: no data accumulated";
  double count;
  Vector<double> total_mean;
  SpMatrix<double> total_covar, between_covar;
  GetStats(&total_covar, &between_covar, &total_mean, &count);
  EstimateInternal(opts, total_covar, between_covar, total_mean, M, C);
}

// static
void FeatureTransformEstimate::EstimateInternal(
    const FeatureTransformEstimateOptions &opts,
    const SpMatrix<double> &total_covar, const SpMatrix<double> &between_covar,
    const Vector<double> &total_mean, Matrix<BaseFloat> *M,
    TpMatrix<BaseFloat> *C) {
  int32 target_dim = opts.dim, dim = total_covar.NumRows();
  // A dim of zero or less keeps the full feature dimension.
  if (target_dim <= 0) target_dim = dim;
  if (target_dim > dim)
    KALDI_ERR << "FeatureTransformEstimate: dim " << target_dim
              << " is above the feature dimension " << dim;
  SpMatrix<double> wc_covar(total_covar);
  wc_covar.AddSp(-1.0, between_covar);
  TpMatrix<double> wc_covar_sqrt(dim);
  try {
    wc_covar_sqrt.Cholesky(wc_covar);
  } catch (...) {
    // The amount added is a thousandth of the mean diagonal entry: trace 200 in 40 dimensions
    // gives 0.005. If the second Cholesky fails as well, its error goes to the caller.
    BaseFloat smooth = 1.0e-03 * wc_covar.Trace() / wc_covar.NumRows();
    KALDI_LOG << "Cholesky failed (possibly not +ve definite), so adding "
              << smooth << " to diagonal and trying again.";
    for (int32 i = 0; i < wc_covar.NumRows(); i++) wc_covar(i, i) += smooth;
    wc_covar_sqrt.Cholesky(wc_covar);
  }
  // Also after smoothing: the factor of the covariance the transform uses.
  if (C != NULL) {
    C->Resize(dim);
    C->CopyFromTp(wc_covar_sqrt);
  }
  Matrix<double> wc_covar_sqrt_mat(wc_covar_sqrt);
  wc_covar_sqrt_mat.Invert();

  SpMatrix<double> tmp_sp(dim);
  // With L the Cholesky factor of the within-class covariance, this is L^-1 B L^-T, the
  // between-class covariance B after whitening. It is symmetric and non-negative, so its singular
  // vectors serve as eigenvectors.
  tmp_sp.AddMat2Sp(1.0, wc_covar_sqrt_mat, kNoTrans, between_covar, 0.0);
  Matrix<double> tmp_mat(tmp_sp);
  Matrix<double> svd_u(dim, dim), svd_vt(dim, dim);
  Vector<double> svd_d(dim);
  tmp_mat.Svd(&svd_d, &svd_u, &svd_vt);
  // Sorting by decreasing singular value has to come before the first target_dim rows are cut out
  // below, as those are the ones kept.
  SortSvd(&svd_d, &svd_u);

  Matrix<double> lda_mat(dim, dim);
  lda_mat.AddMatMat(1.0, svd_u, kTrans, wc_covar_sqrt_mat, kNoTrans, 0.0);
  M->Resize(target_dim, dim);
  M->CopyFromMat(lda_mat.Range(0, target_dim, 0, dim));

  if (opts.within_class_factor != 1.0) {
    for (int32 i = 0; i < svd_d.Dim() && i < M->NumRows(); i++) {
      // In the new space a row has within-class variance 1 and between-class variance d, and the
      // scaling makes the total what it would be with the factor in place of 1. For d = 3 and
      // factor 0.5 the row is multiplied by sqrt(3.5 / 4), about 0.935.
      BaseFloat old_var = 1.0 + svd_d(i),
                new_var = opts.within_class_factor + svd_d(i);
      M->Row(i).Scale(std::sqrt(new_var / old_var));
    }
  }
  if (opts.max_singular_value > 0.0) {
    int32 rows = M->NumRows(), cols = M->NumCols(),
          min_dim = std::min(rows, cols);
    Matrix<BaseFloat> U(rows, min_dim), Vt(min_dim, cols);
    Vector<BaseFloat> s(min_dim);
    M->Svd(&s, &U, &Vt);
    int32 n;
    s.ApplyCeiling(opts.max_singular_value, &n);
    // M is rebuilt from its factors only if a singular value was lowered; otherwise it keeps its
    // exact values.
    if (n > 0) {
      Vt.MulRowsVec(s);
      M->AddMatMat(1.0, U, kNoTrans, Vt, kNoTrans, 0.0);
    }
  }
  // Comes last because the offset must fit the final rows, and its column must not enter the SVD
  // above.
  if (opts.remove_offset) AddMeanOffset(total_mean, M);
}

void FeatureTransformEstimateMulti::EstimateTransformPart(
    const FeatureTransformEstimateOptions &opts,
    const std::vector<int32> &indexes, const SpMatrix<double> &total_covar,
    const SpMatrix<double> &between_covar, const Vector<double> &mean,
    Matrix<BaseFloat> *M) const {
  int32 full_dim = Dim(), proj_dim = indexes.size();
  Matrix<double> transform(proj_dim, full_dim);
  // Each row picks one feature: the list 2, 0 out of 3 features gives the rows 0 0 1 and 1 0 0.
  // Multiplying from both sides then cuts the matching block out of a covariance.
  for (int32 i = 0; i < proj_dim; i++) transform(i, indexes[i]) = 1.0;
  SpMatrix<double> total_covar_proj(proj_dim), between_covar_proj(proj_dim);
  Vector<double> mean_proj(proj_dim);
  total_covar_proj.AddMat2Sp(1.0, transform, kNoTrans, total_covar, 0.0);
  between_covar_proj.AddMat2Sp(1.0, transform, kNoTrans, between_covar, 0.0);
  mean_proj.AddMatVec(1.0, transform, kNoTrans, mean, 0.0);
  Matrix<BaseFloat> M_proj;
  FeatureTransformEstimateOptions opts_tmp(opts);
  // Each part keeps all its dimensions, whatever opts.dim says.
  opts_tmp.dim = proj_dim;
  EstimateInternal(opts_tmp, total_covar_proj, between_covar_proj, mean_proj,
                   &M_proj, NULL);
  if (M_proj.NumCols() == proj_dim + 1) {  // the column of the offset
    // The added corner entry carries the offset into the last column. For the list 2, 0 out of 3
    // features, columns 0, 1 and 2 of M_proj land in columns 2, 0 and 3 of M.
    transform.Resize(proj_dim + 1, full_dim + 1, kCopyData);
    transform(proj_dim, full_dim) = 1.0;
  }
  M->Resize(proj_dim, transform.NumCols());
  M->AddMatMat(1.0, M_proj, kNoTrans, Matrix<BaseFloat>(transform), kNoTrans,
               0.0);
}

void FeatureTransformEstimateMulti::Estimate(
    const FeatureTransformEstimateOptions &opts,
    const std::vector<std::vector<int32> > &indexes,
    Matrix<BaseFloat> *M) const {
  int32 input_dim = Dim(), output_dim = 0;
  if (input_dim == 0 || !(TotCount() > 0.0))
    KALDI_ERR << "FeatureTransformEstimateMulti: no data accumulated";
  for (size_t i = 0; i < indexes.size(); i++) {
    // The check sorts a copy, as the order of the list decides which column belongs to which
    // feature. A repeated index would make the cut-out covariance singular; separate lists may
    // share an index.
    std::vector<int32> sorted(indexes[i]);
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty() ||
        std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
        sorted.front() < 0 || sorted.back() >= input_dim)
      KALDI_ERR << "FeatureTransformEstimateMulti: index list " << i
                << " must be non-empty, without repeats and within the "
                << "feature dimension " << input_dim;
    output_dim += sorted.size();
  }
  Matrix<BaseFloat> ans(output_dim,
                        opts.remove_offset ? input_dim + 1 : input_dim);
  double count;
  Vector<double> total_mean;
  SpMatrix<double> total_covar, between_covar;
  GetStats(&total_covar, &between_covar, &total_mean, &count);
  int32 row = 0;
  for (size_t i = 0; i < indexes.size(); i++) {
    Matrix<BaseFloat> part;
    EstimateTransformPart(opts, indexes[i], total_covar, between_covar,
                          total_mean, &part);
    ans.RowRange(row, part.NumRows()).CopyFromMat(part);
    row += part.NumRows();
  }
  // The caller's matrix is replaced at the very end, so an error in one of the parts leaves it as
  // it was.
  M->Swap(&ans);
}

}  // namespace kaldi
