/*
 * Collects weighted per-class counts, per-class sums and one summed outer product over all the
 * data, and turns them into a linear discriminant projection. Init sets the sizes, Accumulate adds
 * one vector at a time, and Estimate derives the projection from the covariances that GetStats
 * computes. The statistics are held in double precision. Write and Read use a form with the class
 * means' part taken out of the second-order sum, so the two must stay exact inverses of each
 * other.
 */
#include "transform/lda-estimate.h"

#include <cmath>
#include <exception>
#include <string>

#include "matrix/tp-matrix.h"

namespace kaldi {

// Resizing also zeroes the contents, so calling this on filled statistics discards them. Zero
// sizes are accepted and give the empty state that Read recognises.
void LdaEstimate::Init(int32 num_classes, int32 dimension) {
  if (num_classes < 0 || dimension < 0)
    KALDI_ERR << "LdaEstimate::Init: negative number of classes " << num_classes
              << " or dimension " << dimension;
  zero_acc_.Resize(num_classes);
  first_acc_.Resize(num_classes, dimension);
  total_second_acc_.Resize(dimension);
}

// Keeps the sizes, so accumulation can start again without another Init.
void LdaEstimate::ZeroAccumulators() {
  zero_acc_.SetZero();
  first_acc_.SetZero();
  total_second_acc_.SetZero();
}

// All three sums take the same factor, so for a nonzero factor the means and covariances stay as
// they are and only the total count changes.
void LdaEstimate::Scale(BaseFloat f) {
  double d = static_cast<double>(f);
  zero_acc_.Scale(d);
  first_acc_.Scale(d);
  total_second_acc_.Scale(d);
}

// Both checks come before the first addition, so a rejected vector leaves the statistics
// unchanged.
void LdaEstimate::Accumulate(const VectorBase<BaseFloat> &data, int32 class_id,
                             BaseFloat weight) {
  if (class_id < 0 || class_id >= NumClasses())
    KALDI_ERR << "LdaEstimate::Accumulate: class " << class_id
              << " out of range [0, " << NumClasses() << ")";
  if (data.Dim() != Dim())
    KALDI_ERR << "LdaEstimate::Accumulate: data of dimension " << data.Dim()
              << " for statistics of dimension " << Dim();
  // Widened to double first, so the outer product is formed in the precision of the sums.
  Vector<double> data_d(data);
  zero_acc_(class_id) += weight;
  first_acc_.Row(class_id).AddVec(weight, data_d);
  total_second_acc_.AddVec2(weight, data_d);
}

// Both covariances are normalised by the total count, which makes total minus between the
// within-class covariance. The caller must ensure that the count is not zero, since everything is
// divided by it; Estimate checks this before calling.
void LdaEstimate::GetStats(SpMatrix<double> *total_covar,
                           SpMatrix<double> *between_covar,
                           Vector<double> *total_mean,
                           double *tot_count) const {
  int32 num_classes = NumClasses(), dim = Dim();
  double sum = zero_acc_.Sum();
  *tot_count = sum;
  total_covar->Resize(dim);
  total_covar->CopyFromSp(total_second_acc_);
  total_mean->Resize(dim);
  total_mean->AddRowSumMat(1.0, first_acc_);
  total_mean->Scale(1.0 / sum);
  total_covar->Scale(1.0 / sum);
  // Covariance as the mean of x x^T minus the outer product of the mean, so total_mean must
  // already be divided by the count here.
  total_covar->AddVec2(-1.0, *total_mean);
  between_covar->Resize(dim);
  Vector<double> class_mean(dim);
  for (int32 c = 0; c < num_classes; c++) {
    // A class without data has no mean, and skipping it avoids a division by zero.
    if (zero_acc_(c) != 0.0) {
      class_mean.CopyRowFromMat(first_acc_, c);
      class_mean.Scale(1.0 / zero_acc_(c));
      between_covar->AddVec2(zero_acc_(c) / sum, class_mean);
    }
  }
  // Example in one dimension: counts 1 and 3 with class means 4 and 0 give a total mean of 1, the
  // loop sums 1/4 * 16 = 4, and this step leaves 4 - 1 = 3.
  between_covar->AddVec2(-1.0, *total_mean);
}

void LdaEstimate::Estimate(const LdaEstimateOptions &opts, Matrix<BaseFloat> *m,
                           Matrix<BaseFloat> *mfull) const {
  KALDI_ASSERT(m != NULL);
  int32 target_dim = opts.dim, dim = Dim();
  if (target_dim <= 0 || target_dim > dim)
    KALDI_ERR << "LdaEstimate::Estimate: dimension " << target_dim
              << " must be in [1, " << dim << "] (the feature dimension)";
  // The between-class covariance has rank at most NumClasses() - 1.
  if (target_dim >= NumClasses() && !opts.allow_large_dim)
    KALDI_ERR << "LdaEstimate::Estimate: dimension " << target_dim
              << " is not below the number of classes " << NumClasses()
              << " (set allow_large_dim to allow it)";
  double count;
  SpMatrix<double> total_covar, between_covar;
  Vector<double> total_mean;
  // Written as a negated comparison so that a NaN count is rejected too.
  if (!(zero_acc_.Sum() > 0.0))
    KALDI_ERR << "LdaEstimate::Estimate: no data (total count "
              << zero_acc_.Sum() << ")";
  GetStats(&total_covar, &between_covar, &total_mean, &count);

  SpMatrix<double> within_covar(total_covar);
  within_covar.AddSp(-1.0, between_covar);
  TpMatrix<double> within_sqrt(dim);
  try {
    within_sqrt.Cholesky(within_covar);
  } catch (const std::exception &) {
    // A thousandth of the average diagonal element, so it follows the scale of the features:
    // diagonal 2 and 4 gives 0.003.
    BaseFloat smooth = 1.0e-03 * within_covar.Trace() / within_covar.NumRows();
    KALDI_LOG << "Cholesky failed (possibly not +ve definite), so adding "
              << smooth << " to diagonal and trying again.\n";
    for (int32 i = 0; i < within_covar.NumRows(); i++)
      within_covar(i, i) += smooth;
    // A second failure is not caught and leaves the method before m or mfull is touched.
    within_sqrt.Cholesky(within_covar);
  }
  // With W = L L^T, L^-1 B L^-T = U diag(s) U^T; the projection is U^T L^-1.
  Matrix<double> within_sqrt_inv(within_sqrt);
  within_sqrt_inv.Invert();
  SpMatrix<double> whitened_between(dim);
  whitened_between.AddMat2Sp(1.0, within_sqrt_inv, kNoTrans, between_covar,
                             0.0);
  Matrix<double> whitened(whitened_between);
  Matrix<double> svd_u(dim, dim), svd_vt(dim, dim);
  Vector<double> svd_d(dim);
  // The matrix is symmetric and, up to rounding, positive semidefinite, so its singular vectors
  // serve as eigenvectors and its singular values as ratios of between-class to within-class
  // variance.
  whitened.Svd(&svd_d, &svd_u, &svd_vt);
  // Sorts the values in decreasing order and moves the columns of U with them; taking the first
  // target_dim rows below relies on this order.
  SortSvd(&svd_d, &svd_u);
  KALDI_LOG << "Data count is " << count;
  KALDI_LOG << "LDA singular values are " << svd_d;

  Matrix<double> lda_mat(dim, dim);
  lda_mat.AddMatMat(1.0, svd_u, kTrans, within_sqrt_inv, kNoTrans, 0.0);
  m->Resize(target_dim, dim);
  m->CopyFromMat(lda_mat.Range(0, target_dim, 0, dim));
  if (mfull != NULL) {
    mfull->Resize(dim, dim);
    mfull->CopyFromMat(lda_mat);
  }
  // After the projection, row i has within-class variance 1 and between-class variance svd_d(i).
  // The scale changes the total from 1 + s to factor + s: with factor 0.01, s = 3 gives sqrt(3.01
  // / 4), about 0.87, while s = 0 gives 0.1, so weakly discriminating rows shrink most.
  if (opts.within_class_factor != 1.0) {
    for (int32 i = 0; i < svd_d.Dim(); i++) {
      BaseFloat old_var = 1.0 + svd_d(i),
                new_var = opts.within_class_factor + svd_d(i),
                scale = std::sqrt(new_var / old_var);
      // The loop covers the full dimension for mfull, while m may have fewer rows.
      if (i < m->NumRows()) m->Row(i).Scale(scale);
      if (mfull != NULL) mfull->Row(i).Scale(scale);
    }
  }
  // Each output gains one column here, so it then expects features with a 1 appended.
  if (opts.remove_offset) {
    AddMeanOffset(total_mean, m);
    if (mfull != NULL) AddMeanOffset(total_mean, mfull);
  }
}

void LdaEstimate::AddMeanOffset(const VectorBase<double> &mean_dbl,
                                Matrix<BaseFloat> *projection) {
  Vector<BaseFloat> mean(mean_dbl);
  Vector<BaseFloat> neg_projected_mean(projection->NumRows());
  // The offset is minus the projected mean, so the mean of the accumulated data maps to zero.
  neg_projected_mean.AddMatVec(-1.0, *projection, kNoTrans, mean, 0.0);
  // kCopyData keeps the existing columns while the matrix widens; the new last column is filled
  // next.
  projection->Resize(projection->NumRows(), projection->NumCols() + 1,
                     kCopyData);
  projection->CopyColFromVec(neg_projected_mean, projection->NumCols() - 1);
}

// Loads statistics, or adds them to the present ones when add is set. Without add, the old sizes
// don't matter. The parts may come in any order before the closing token, and a repeated part
// replaces the earlier one.
void LdaEstimate::Read(std::istream &in_stream, bool binary, bool add) {
  int32 num_classes, dim;
  ExpectToken(in_stream, binary, "<LDAACCS>");
  ExpectToken(in_stream, binary, "<VECSIZE>");
  ReadBasicType(in_stream, binary, &dim);
  ExpectToken(in_stream, binary, "<NUMCLASSES>");
  ReadBasicType(in_stream, binary, &num_classes);
  if (dim < 0 || num_classes < 0)
    KALDI_ERR << "LdaEstimate::Read: bad dimension " << dim
              << " or number of classes " << num_classes;
  // Empty statistics have no sizes to match, so adding to them simply takes over what was read.
  bool empty = NumClasses() == 0 && Dim() == 0;
  if (add && !empty && (num_classes != NumClasses() || dim != Dim()))
    KALDI_ERR << "LdaEstimate::Read, dimension or classes count mismatch, "
              << NumClasses() << ", " << Dim() << ", "
              << " vs. " << num_classes << ", " << dim;
  // Everything is read and checked before the statistics change; nothing
  // is sized by the header before the parts that hold the data are read.
  Vector<double> zero_acc;
  Matrix<double> first_acc;
  SpMatrix<double> second_acc;
  bool have_zero = false, have_first = false, have_second = false;
  std::string token;
  ReadToken(in_stream, binary, &token);
  while (token != "</LDAACCS>") {
    if (token == "<ZERO_ACCS>") {
      Vector<double> v;
      v.Read(in_stream, binary);
      if (v.Dim() != num_classes)
        KALDI_ERR << "LdaEstimate::Read: " << v.Dim() << " class counts for "
                  << num_classes << " classes";
      zero_acc.Swap(&v);
      have_zero = true;
    } else if (token == "<FIRST_ACCS>") {
      Matrix<double> mat;
      mat.Read(in_stream, binary);
      if (mat.NumRows() != num_classes || mat.NumCols() != dim)
        KALDI_ERR << "LdaEstimate::Read: first-order statistics are "
                  << mat.NumRows() << "x" << mat.NumCols() << ", expected "
                  << num_classes << "x" << dim;
      first_acc.Swap(&mat);
      have_first = true;
    } else if (token == "<SECOND_ACCS>") {
      SpMatrix<double> sp;
      sp.Read(in_stream, binary);
      if (sp.NumRows() != dim)
        KALDI_ERR << "LdaEstimate::Read: second-order statistics of "
                  << sp.NumRows() << " rows for dimension " << dim;
      second_acc.Swap(&sp);
      have_second = true;
    } else {
      KALDI_ERR << "Unexpected token '" << token << "' in file ";
    }
    ReadToken(in_stream, binary, &token);
  }
  // The toolkit writes every part; a file without one is damaged, and its
  // header alone could name any size.
  if (!have_zero || !have_first || !have_second)
    KALDI_ERR << "LdaEstimate::Read: statistics without their "
              << (!have_zero
                      ? "<ZERO_ACCS>"
                      : (!have_first ? "<FIRST_ACCS>" : "<SECOND_ACCS>"));
  // The file holds the scatter around the class means: add the class means'
  // part back.
  if (have_second) {
    // Undoes the subtraction in Write: a class with count 2, sum 4 and stored scatter 2 gets 4 * 4
    // / 2 = 8 back, giving 10. It uses the counts and sums just read, before they are merged with
    // the present ones.
    for (int32 c = 0; c < num_classes; c++)
      if (zero_acc(c) != 0)
        second_acc.AddVec2(1.0 / zero_acc(c), first_acc.Row(c));
  }
  if (add && !empty) {
    zero_acc_.AddVec(1.0, zero_acc);
    first_acc_.AddMat(1.0, first_acc);
    total_second_acc_.AddSp(1.0, second_acc);
  } else {
    // Swapping hands over the contents without a copy, and the old statistics are released with
    // the locals.
    zero_acc_.Swap(&zero_acc);
    first_acc_.Swap(&first_acc);
    total_second_acc_.Swap(&second_acc);
  }
}

// Stores the statistics as BaseFloat, converting copies so the members keep their double values.
// Read checks each part against the sizes in this header.
void LdaEstimate::Write(std::ostream &out_stream, bool binary) const {
  WriteToken(out_stream, binary, "<LDAACCS>");
  WriteToken(out_stream, binary, "<VECSIZE>");
  WriteBasicType(out_stream, binary, static_cast<int32>(Dim()));
  WriteToken(out_stream, binary, "<NUMCLASSES>");
  WriteBasicType(out_stream, binary, static_cast<int32>(NumClasses()));
  WriteToken(out_stream, binary, "<ZERO_ACCS>");
  Vector<BaseFloat> zero_single(zero_acc_);
  zero_single.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<FIRST_ACCS>");
  Matrix<BaseFloat> first_single(first_acc_);
  first_single.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<SECOND_ACCS>");
  // Written as the scatter around the class means, which keeps its
  // precision in single-precision files.
  SpMatrix<double> scatter(total_second_acc_);
  // Example in one dimension: values 1 and 3 in a class give sum 4 and second-order sum 10, stored
  // as 10 - 16 / 2 = 2. Classes with zero count are skipped here and in Read alike.
  for (int32 c = 0; c < NumClasses(); c++)
    if (zero_acc_(c) != 0)
      scatter.AddVec2(-1.0 / zero_acc_(c), first_acc_.Row(c));
  SpMatrix<BaseFloat> scatter_single(scatter);
  scatter_single.Write(out_stream, binary);
  WriteToken(out_stream, binary, "</LDAACCS>");
}

}  // namespace kaldi
