/*
 * Trains, adapts, stores and applies a Gaussian model of i-vectors that separates within-class
 * from between-class variation. PldaStats reduces each group of samples to a class mean plus a
 * shared scatter; PldaEstimator alternates expectation and maximisation over these and writes
 * mean, transform and psi into a Plda. Scoring expects vectors already moved by TransformIvector,
 * and goes pair by pair or through PldaRatioScorer, which caches terms per enrolment count.
 * PldaUnsupervisedAdaptor instead reshapes an existing model from the mean and variance of
 * unlabelled vectors. Each path that changes mean_ or transform_ ends in ComputeDerivedVars,
 * because offset_ is derived from both.
 */
#include "ivector/plda.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/io-funcs.h"

namespace kaldi {

namespace {

// Sets *proj to the inverse of the Cholesky factor of `covar`, the
// transform that makes `covar` unit.
void ComputeNormalizingTransform(const SpMatrix<double> &covar,
                                 MatrixBase<double> *proj) {
  // With covar = C C^T, the product C^-1 covar C^-T is the identity. The factorisation needs a
  // positive definite covar, so a singular one fails here.
  TpMatrix<double> c(covar.NumRows());
  c.Cholesky(covar);
  c.Invert();
  proj->CopyFromTp(c, kNoTrans);
}

// Sets transform and psi from a within-class covariance and a between-class
// one, both of dimension dim: the transform makes the first unit and the
// second diagonal with decreasing psi.
void DiagonalizeCovariances(const SpMatrix<double> &within_var,
                            const SpMatrix<double> &between_var,
                            Matrix<double> *transform, Vector<double> *psi) {
  int32 dim = within_var.NumRows();
  Matrix<double> transform1(dim, dim);
  ComputeNormalizingTransform(within_var, &transform1);
  SpMatrix<double> between_var_proj(dim);
  // Once the within-class covariance is unit, a further rotation leaves it unit. That is why the
  // eigenvectors of the projected between-class covariance can diagonalise it without undoing the
  // first step.
  between_var_proj.AddMat2Sp(1.0, transform1, kNoTrans, between_var, 0.0);
  Matrix<double> u(dim, dim);
  Vector<double> s(dim);
  between_var_proj.Eig(&s, &u);
  KALDI_ASSERT(s.Min() >= 0.0);
  int32 floored;
  s.ApplyFloor(0.0, &floored);
  if (floored > 0)
    KALDI_WARN << "Floored " << floored << " eigenvalues of between-class "
               << "variance to zero.";
  // The columns of u move together with s, so row i of the final transform keeps matching psi(i).
  SortSvd(&s, &u);
  transform->Resize(dim, dim);
  transform->AddMatMat(1.0, u, kTrans, transform1, kNoTrans, 0.0);
  psi->Resize(dim);
  psi->CopyFromVec(s);
}

void CheckCount(const char *what, int32 n) {
  if (n < 1)
    KALDI_ERR << what << ": the count is " << n << ", it must be at least 1";
}

void CheckDim(const char *what, const char *name, int32 dim, int32 model_dim) {
  if (dim != model_dim)
    KALDI_ERR << what << ": " << name << " has dimension " << dim
              << " but the PLDA model has dimension " << model_dim;
}

}  // namespace

// offset_ is not stored, since Read recomputes it. The order of tokens and fields is the file
// format and must match Read.
void Plda::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<Plda>");
  mean_.Write(os, binary);
  transform_.Write(os, binary);
  psi_.Write(os, binary);
  WriteToken(os, binary, "</Plda>");
}

void Plda::Read(std::istream &is, bool binary) {
  // The fields go into locals and are swapped in only after the dimension checks, so a failed read
  // raises with the model still as it was.
  Vector<double> mean, psi;
  Matrix<double> transform;
  ExpectToken(is, binary, "<Plda>");
  mean.Read(is, binary);
  transform.Read(is, binary);
  psi.Read(is, binary);
  ExpectToken(is, binary, "</Plda>");
  int32 dim = mean.Dim();
  if (dim == 0) KALDI_ERR << "Reading PLDA model: the mean is empty";
  if (transform.NumRows() != dim || transform.NumCols() != dim)
    KALDI_ERR << "Reading PLDA model: the transform is " << transform.NumRows()
              << " x " << transform.NumCols() << " for a mean of dimension "
              << dim;
  if (psi.Dim() != dim)
    KALDI_ERR << "Reading PLDA model: psi has dimension " << psi.Dim()
              << " for a mean of dimension " << dim;
  mean_.Swap(&mean);
  transform_.Swap(&transform);
  psi_.Swap(&psi);
  ComputeDerivedVars();
}

void Plda::ComputeDerivedVars() {
  KALDI_ASSERT(Dim() > 0);
  offset_.Resize(Dim());
  // Storing -transform_ mean_ lets TransformIvector form transform (x - mean) as one matrix-vector
  // product added to a copied offset.
  offset_.AddMatVec(-1.0, transform_, kNoTrans, mean_, 0.0);
}

double Plda::GetNormalizationFactor(
    const VectorBase<double> &transformed_ivector, int32 num_examples) const {
  KALDI_ASSERT(num_examples > 0);
  // The transformed i-vector of an average of num_examples has covariance
  // psi + I / num_examples; its squared length in that metric should be
  // the dimension.
  double dot_prod = 0.0, inv_n = 1.0 / num_examples;
  const double *x = transformed_ivector.Data(), *psi = psi_.Data();
  for (int32 i = 0; i < Dim(); i++) {
    // The expected variance in dimension i is psi(i) + 1 / n, so larger counts expect shorter
    // vectors. With one dimension, psi = 3, n = 1 and x = 4, dot_prod is 16 / 4 = 4 and the factor
    // is sqrt(1 / 4) = 0.5; the scaled value 2 has square 4, just psi + 1.
    double inv_covar = 1.0 / (psi[i] + inv_n);
    dot_prod += inv_covar * (x[i] * x[i]);
  }
  return std::sqrt(Dim() / dot_prod);
}

double Plda::TransformIvector(const PldaConfig &config,
                              const VectorBase<double> &ivector,
                              int32 num_examples,
                              VectorBase<double> *transformed_ivector) const {
  CheckDim("TransformIvector", "ivector", ivector.Dim(), Dim());
  CheckDim("TransformIvector", "transformed_ivector",
           transformed_ivector->Dim(), Dim());
  CheckCount("TransformIvector", num_examples);
  // When input and output share a buffer, copying the offset into the output would destroy the
  // input before the matrix product reads it, so the call is repeated on a copy.
  if (ivector.Data() == transformed_ivector->Data() && Dim() > 0) {
    Vector<double> copy(ivector);
    return TransformIvector(config, copy, num_examples, transformed_ivector);
  }
  transformed_ivector->CopyFromVec(offset_);
  transformed_ivector->AddMatVec(1.0, transform_, kNoTrans, ivector, 1.0);
  double factor;
  if (config.simple_length_norm)
    factor = std::sqrt(static_cast<double>(transformed_ivector->Dim())) /
             transformed_ivector->Norm(2.0);
  else
    factor = GetNormalizationFactor(*transformed_ivector, num_examples);
  // simple_length_norm picks which factor is computed, while normalize_length decides only whether
  // it is applied; the caller gets the factor in both cases.
  if (config.normalize_length) transformed_ivector->Scale(factor);
  return factor;
}

float Plda::TransformIvector(const PldaConfig &config,
                             const VectorBase<float> &ivector,
                             int32 num_examples,
                             VectorBase<float> *transformed_ivector) const {
  CheckDim("TransformIvector", "transformed_ivector",
           transformed_ivector->Dim(), Dim());
  // The work is done in double and narrowed at the end. The double overload checks the input
  // dimension, so once it returns, `out` is known to have Dim() elements and to fit the output.
  Vector<double> in(ivector), out(ivector.Dim());
  float ans = TransformIvector(config, in, num_examples, &out);
  transformed_ivector->CopyFromVec(out);
  return ans;
}

double Plda::LogLikelihoodRatio(
    const VectorBase<double> &transformed_enroll_ivector, int32 n,
    const VectorBase<double> &transformed_test_ivector) const {
  CheckDim("LogLikelihoodRatio", "transformed_enroll_ivector",
           transformed_enroll_ivector.Dim(), Dim());
  CheckDim("LogLikelihoodRatio", "transformed_test_ivector",
           transformed_test_ivector.Dim(), Dim());
  CheckCount("LogLikelihoodRatio", n);
  int32 dim = Dim();
  const double *e = transformed_enroll_ivector.Data(),
               *t = transformed_test_ivector.Data(), *psi = psi_.Data();
  // Given the class: mean n psi / (n psi + 1) e, variance
  // 1 + psi / (n psi + 1). Without it: mean 0, variance 1 + psi.
  double logdet_given = 0.0, quad_given = 0.0, logdet_without = 0.0,
         quad_without = 0.0;
  for (int32 i = 0; i < dim; i++) {
    // Shrinks the enrolment mean towards zero, less so as n or psi grows. With one dimension, psi
    // = 1, n = 1 and e = 2, the mean is 1 and the variance 1.5, against 2 without the class. A
    // test value of 2 then gives a ratio of about 0.81, and a test value of -2 about -1.86.
    double mean = n * psi[i] / (n * psi[i] + 1.0) * e[i];
    double variance = 1.0 + psi[i] / (n * psi[i] + 1.0);
    double diff = t[i] - mean;
    logdet_given += std::log(variance);
    quad_given += (diff * diff) * (1.0 / variance);
    double total = psi[i] + 1.0;
    logdet_without += std::log(total);
    quad_without += (t[i] * t[i]) * (1.0 / total);
  }
  // Both likelihoods carry the same dim log 2 pi term, which cancels in the returned difference.
  double given = -0.5 * (logdet_given + M_LOG_2PI * dim + quad_given);
  double without = -0.5 * (logdet_without + M_LOG_2PI * dim + quad_without);
  return given - without;
}

void Plda::SmoothWithinClassCovariance(double smoothing_factor) {
  KALDI_ASSERT(smoothing_factor >= 0.0 && smoothing_factor <= 1.0);
  KALDI_ASSERT(Dim() > 0);
  Vector<double> within_class_covar(Dim());
  within_class_covar.Set(1.0);
  within_class_covar.AddVec(smoothing_factor, psi_);
  // Dividing psi_ and scaling the rows by the inverse square root make the within-class covariance
  // unit again. With psi = 4 and a factor of 0.25 the diagonal is 2, psi becomes 2 and the row is
  // scaled by about 0.707. psi / (1 + f psi) grows with psi, so the decreasing order survives.
  psi_.DivElements(within_class_covar);
  // psi_ must be divided first, as this overwrites the diagonal it needs.
  within_class_covar.ApplyPow(-0.5);
  transform_.MulRowsVec(within_class_covar);
  ComputeDerivedVars();
}

void Plda::ApplyTransform(const Matrix<double> &in_transform) {
  // The projection may drop dimensions but not add them: with more rows than Dim() the projected
  // within-class covariance would be singular and could not be normalised.
  KALDI_ASSERT(in_transform.NumRows() <= Dim() &&
               in_transform.NumCols() == Dim());
  int32 old_dim = Dim(), new_dim = in_transform.NumRows();
  KALDI_ASSERT(new_dim > 0);
  Vector<double> mean_new(new_dim);
  mean_new.AddMatVec(1.0, in_transform, kNoTrans, mean_, 0.0);

  // The covariances before diagonalisation, then projected.
  SpMatrix<double> between_var(old_dim), within_var(old_dim), psi_mat(old_dim),
      between_var_new(new_dim), within_var_new(new_dim);
  Matrix<double> transform_invert(transform_);
  psi_mat.AddDiagVec(1.0, psi_);
  transform_invert.Invert();
  // The transform takes the within-class covariance to I, so its inverse T gives it back as T T^T,
  // and the between-class one as T diag(psi) T^T.
  within_var.AddMat2(1.0, transform_invert, kNoTrans, 0.0);
  between_var.AddMat2Sp(1.0, transform_invert, kNoTrans, psi_mat, 0.0);
  between_var_new.AddMat2Sp(1.0, in_transform, kNoTrans, between_var, 0.0);
  within_var_new.AddMat2Sp(1.0, in_transform, kNoTrans, within_var, 0.0);

  Matrix<double> transform;
  Vector<double> psi;
  // The projected covariances are in general neither unit nor diagonal, so a new transform and psi
  // are derived, both of the new dimension.
  DiagonalizeCovariances(within_var_new, between_var_new, &transform, &psi);
  mean_.Swap(&mean_new);
  transform_.Swap(&transform);
  psi_.Swap(&psi);
  ComputeDerivedVars();
}

// --- Batch ratios -----------------------------------------------------------

PldaRatioScorer::PldaRatioScorer(const Plda &plda)
    : plda_(plda), dim_(plda.Dim()), inv_total_var_(plda.Dim()) {
  const double *psi = plda.Psi().Data();
  double logdet = 0.0;
  for (int32 i = 0; i < dim_; i++) {
    double total = psi[i] + 1.0;
    logdet += std::log(total);
    inv_total_var_[i] = 1.0 / total;
  }
  without_constant_ = -0.5 * (logdet + M_LOG_2PI * dim_);
}

const PldaRatioScorer::CountTerms &PldaRatioScorer::Terms(int32 n) {
  // The terms for a count are built on first use and kept. Only counts that passed CheckCount are
  // inserted, so a hit needs no check.
  auto it = terms_.find(n);
  if (it != terms_.end()) return it->second;
  CheckCount("LogLikelihoodRatio", n);
  CountTerms terms;
  terms.scale.resize(dim_);
  terms.inv_var.resize(dim_);
  const double *psi = plda_.Psi().Data();
  double logdet = 0.0;
  for (int32 i = 0; i < dim_; i++) {
    terms.scale[i] = n * psi[i] / (n * psi[i] + 1.0);
    double variance = 1.0 + psi[i] / (n * psi[i] + 1.0);
    logdet += std::log(variance);
    terms.inv_var[i] = 1.0 / variance;
  }
  terms.constant = -0.5 * (logdet + M_LOG_2PI * dim_);
  // References to elements of an unordered_map stay valid when later insertions rehash it, so
  // callers may hold the returned one.
  return terms_.emplace(n, std::move(terms)).first->second;
}

// Takes a raw pointer with no length, so the caller must supply dim_ values already in the model's
// space.
double PldaRatioScorer::LogLikeWithoutClass(const double *test) const {
  double quad = 0.0;
  const double *iv = inv_total_var_.data();
  for (int32 i = 0; i < dim_; i++) quad += (test[i] * test[i]) * iv[i];
  return without_constant_ - 0.5 * quad;
}

// Not const because Terms may add an entry for a new count. Both pointers must refer to dim_
// transformed values.
double PldaRatioScorer::LogLikeGivenClass(const double *enroll, int32 n,
                                          const double *test) {
  const CountTerms &terms = Terms(n);
  const double *scale = terms.scale.data(), *iv = terms.inv_var.data();
  double quad = 0.0;
  for (int32 i = 0; i < dim_; i++) {
    double diff = test[i] - scale[i] * enroll[i];
    quad += (diff * diff) * iv[i];
  }
  return terms.constant - 0.5 * quad;
}

void PldaRatioScorer::RatioMatrix(const MatrixBase<double> &enroll,
                                  const MatrixBase<double> &test,
                                  Matrix<double> *ratios) {
  KALDI_ASSERT(enroll.NumCols() == dim_ && test.NumCols() == dim_);
  // A single count for all rows makes scale and inv_var the same for every pair, which is what
  // allows one matrix product to replace the pair loop.
  const CountTerms &terms = Terms(1);
  int32 rows = enroll.NumRows(), cols = test.NumRows();
  // -0.5 (t - a e)^T V (t - a e) + 0.5 t^T W t
  //   = e^T (a V) t - 0.5 e^T (a^2 V) e - 0.5 t^T (V - W) t.
  Matrix<double> scaled(enroll);
  Vector<double> cross(dim_), enroll_quad(dim_), test_quad(dim_);
  for (int32 i = 0; i < dim_; i++) {
    // With psi = 1, a is 0.5 and v is 2/3, giving cross 1/3 and both quadratic weights -1/12. For
    // e = t = 2 the sum is 4/3 - 1/3 - 1/3 = 2/3, and the constant of about 0.144 brings it to
    // 0.81, as LogLikelihoodRatio gives.
    double a = terms.scale[i], v = terms.inv_var[i];
    cross(i) = a * v;
    enroll_quad(i) = -0.5 * a * a * v;
    test_quad(i) = -0.5 * (v - inv_total_var_[i]);
  }
  scaled.MulColsVec(cross);
  // The contents may stay undefined because the product below is written with a factor of 0.0 on
  // the old values. `ratios` must be a different matrix from `enroll` and `test`, which are still
  // read after this.
  ratios->Resize(rows, cols, kUndefined);
  ratios->AddMatMat(1.0, scaled, kNoTrans, test, kTrans, 0.0);
  double constant = terms.constant - without_constant_;
  std::vector<double> row_terms(rows), col_terms(cols);
  for (int32 r = 0; r < rows; r++) {
    const double *e = enroll.RowData(r);
    double s = 0.0;
    for (int32 i = 0; i < dim_; i++) s += enroll_quad(i) * (e[i] * e[i]);
    // The constant goes into the row terms only, so it is counted once per pair.
    row_terms[r] = s + constant;
  }
  for (int32 c = 0; c < cols; c++) {
    const double *t = test.RowData(c);
    double s = 0.0;
    for (int32 i = 0; i < dim_; i++) s += test_quad(i) * (t[i] * t[i]);
    col_terms[c] = s;
  }
  for (int32 r = 0; r < rows; r++) {
    double *out = ratios->RowData(r);
    for (int32 c = 0; c < cols; c++) out[c] += row_terms[r] + col_terms[c];
  }
}

// --- Statistics
// ---------------------------------------------------------------

void PldaStats::AddSamples(double weight, const Matrix<double> &group) {
  int32 n = group.NumRows();
  if (n == 0) KALDI_ERR << "PldaStats::AddSamples: the group has no samples";
  // The first group fixes the dimension unless Init was called before; later groups must match it.
  if (dim_ == 0) {
    Init(group.NumCols());
  } else if (group.NumCols() != dim_) {
    KALDI_ERR << "PldaStats::AddSamples: samples of dimension "
              << group.NumCols() << " added to statistics of dimension "
              << dim_;
  }
  auto mean = std::make_shared<Vector<double>>(dim_);
  mean->AddRowSumMat(1.0 / n, group);
  offset_scatter_.AddMat2(weight, group, kTrans, 1.0);
  // As if the class mean had been subtracted from each sample first.
  offset_scatter_.AddVec2(-n * weight, *mean);
  class_info_.push_back(ClassInfo{weight, mean, n});
  num_classes_++;
  num_examples_ += n;
  class_weight_ += weight;
  example_weight_ += weight * n;
  // Each class mean counts by its weight and not by its number of samples, so the model mean is an
  // average over classes.
  sum_.AddVec(weight, *mean);
}

void PldaStats::Init(int32 dim) {
  KALDI_ASSERT(dim_ == 0);
  KALDI_ASSERT(dim >= 0);
  KALDI_ASSERT(class_info_.empty());
  dim_ = dim;
  num_classes_ = 0;
  num_examples_ = 0;
  class_weight_ = 0.0;
  example_weight_ = 0.0;
  sum_.Resize(dim);
  offset_scatter_.Resize(dim);
}

// Brings classes of equal size together, so that the estimator's loops invert one matrix per
// distinct size instead of one per class.
void PldaStats::Sort() { std::sort(class_info_.begin(), class_info_.end()); }

bool PldaStats::IsSorted() const {
  for (size_t i = 0; i + 1 < class_info_.size(); i++)
    if (class_info_[i + 1] < class_info_[i]) return false;
  return true;
}

// --- Estimation
// -----------------------------------------------------------------

PldaEstimator::PldaEstimator(const PldaStats &stats) : stats_(stats) {
  // Checked only at construction, so groups added afterwards are not covered by this test.
  KALDI_ASSERT(stats.IsSorted());
  InitParameters();
}

double PldaEstimator::ComputeObjfPart1() const {
  // The scatter about the class means has, per class of weight w and n
  // samples, w (n - 1) degrees of freedom of the within-class covariance.
  double within_class_count = stats_.example_weight_ - stats_.class_weight_,
         within_logdet, det_sign;
  // Invert reports the log determinant of the matrix before inversion, here that of the
  // within-class covariance itself, hence its place inside the negated sum.
  SpMatrix<double> inv_within_var(within_var_);
  inv_within_var.Invert(&within_logdet, &det_sign);
  KALDI_ASSERT(det_sign == 1 && "Within-class covariance is singular");
  return -0.5 * (within_class_count * (within_logdet + M_LOG_2PI * Dim()) +
                 TraceSpSp(inv_within_var, stats_.offset_scatter_));
}

double PldaEstimator::ComputeObjfPart2() const {
  double tot_objf = 0.0, combined_var_logdet = 0.0;
  int32 n = -1;
  SpMatrix<double> combined_inv_var(Dim());
  for (const ClassInfo &info : stats_.class_info_) {
    // The inverse depends on the class only through n, so it is redone only when n changes.
    // Starting from -1 forces it for the first class, as stored counts are at least 1.
    if (info.num_examples != n) {
      n = info.num_examples;
      // The mean of n samples: between-class plus 1/n within-class.
      combined_inv_var.CopyFromSp(between_var_);
      combined_inv_var.AddSp(1.0 / n, within_var_);
      combined_inv_var.Invert(&combined_var_logdet);
    }
    Vector<double> mean(*info.mean);
    // Centres the class mean on the weighted mean of all class means, the same centre
    // GetStatsFromClassMeans and GetOutput use.
    mean.AddVec(-1.0 / stats_.class_weight_, stats_.sum_);
    tot_objf += info.weight * -0.5 *
                (combined_var_logdet + M_LOG_2PI * Dim() +
                 VecSpVec(mean, combined_inv_var, mean));
  }
  return tot_objf;
}

double PldaEstimator::ComputeObjf() const {
  double ans1 = ComputeObjfPart1(), ans2 = ComputeObjfPart2();
  double normalized = (ans1 + ans2) / stats_.example_weight_;
  KALDI_LOG << "Within-class objf per sample is "
            << (ans1 / stats_.example_weight_) << ", between-class is "
            << (ans2 / stats_.example_weight_) << ", total is " << normalized;
  return normalized;
}

void PldaEstimator::InitParameters() {
  // Unit matrices are invertible, which the first iteration needs, and give neither covariance a
  // preferred direction.
  within_var_.Resize(Dim());
  within_var_.SetUnit();
  between_var_.Resize(Dim());
  between_var_.SetUnit();
}

void PldaEstimator::ResetPerIterStats() {
  // Resize also zeroes the matrices, so nothing accumulates across iterations.
  within_var_stats_.Resize(Dim());
  within_var_count_ = 0.0;
  between_var_stats_.Resize(Dim());
  between_var_count_ = 0.0;
}

void PldaEstimator::GetStatsFromIntraClass() {
  within_var_stats_.AddSp(1.0, stats_.offset_scatter_);
  // Each class spends one degree of freedom on its mean: classes of 2 and 3 samples with weight 1
  // contribute 5 - 2 = 3. GetStatsFromClassMeans adds the remaining 2.
  within_var_count_ += (stats_.example_weight_ - stats_.class_weight_);
}

// A class mean m of n samples is x + y, x ~ N(0, B) its class's true mean
// and y ~ N(0, W / n). Given m, x is Gaussian with variance
// (B^-1 + n W^-1)^-1 and mean w = that variance times n W^-1 m; y has the
// same variance and mean m - w. Their second moments are the statistics of
// B and of W (weighted by n).
void PldaEstimator::GetStatsFromClassMeans() {
  SpMatrix<double> between_var_inv(between_var_);
  between_var_inv.Invert();
  SpMatrix<double> within_var_inv(within_var_);
  within_var_inv.Invert();
  SpMatrix<double> mixed_var(Dim());
  int32 n = -1;
  for (const ClassInfo &info : stats_.class_info_) {
    double weight = info.weight;
    if (info.num_examples != n) {
      n = info.num_examples;
      mixed_var.CopyFromSp(between_var_inv);
      // Precisions add, so larger classes leave less uncertainty about the true mean. The result
      // is reused for following classes of the same size.
      mixed_var.AddSp(n, within_var_inv);
      mixed_var.Invert();
    }
    Vector<double> m(*info.mean);
    m.AddVec(-1.0 / stats_.class_weight_, stats_.sum_);
    Vector<double> temp(Dim());
    temp.AddSpVec(n, within_var_inv, m, 0.0);
    Vector<double> w(Dim());
    // In one dimension with B = W = 1, n = 2 and m = 3, mixed_var is 1/3, temp is 6, w is 2 and
    // m_w is 1. With weight 1 the between-class statistics gain 1/3 + 4, and the within-class ones
    // 2 (1/3 + 1).
    w.AddSpVec(1.0, mixed_var, temp, 0.0);
    Vector<double> m_w(m);
    m_w.AddVec(-1.0, w);
    // The posterior variance is added besides the outer product, because the second moment of an
    // uncertain value is its variance plus its squared mean.
    between_var_stats_.AddSp(weight, mixed_var);
    between_var_stats_.AddVec2(weight, w);
    between_var_count_ += weight;
    within_var_stats_.AddSp(weight * n, mixed_var);
    within_var_stats_.AddVec2(weight * n, m_w);
    // The count grows by weight, not weight * n: y has variance W / n, so n times its second
    // moment is already one observation of W.
    within_var_count_ += weight;
  }
}

void PldaEstimator::EstimateFromStats() {
  within_var_.CopyFromSp(within_var_stats_);
  within_var_.Scale(1.0 / within_var_count_);
  between_var_.CopyFromSp(between_var_stats_);
  between_var_.Scale(1.0 / between_var_count_);
  KALDI_LOG << "Trace of within-class variance is " << within_var_.Trace();
  KALDI_LOG << "Trace of between-class variance is " << between_var_.Trace();
}

void PldaEstimator::EstimateOneIter() {
  // The order matters: clear, gather from both sources using the old covariances, then replace
  // them. Updating earlier would mix old and new parameters within one iteration.
  ResetPerIterStats();
  GetStatsFromIntraClass();
  GetStatsFromClassMeans();
  EstimateFromStats();
  KALDI_VLOG(2) << "Objective function is " << ComputeObjf();
}

void PldaEstimator::Estimate(const PldaEstimationConfig &config, Plda *plda) {
  KALDI_ASSERT(stats_.example_weight_ > 0 && "Cannot estimate with no stats");
  // The covariances were sized at construction while the statistics are held by reference, so
  // their dimension may have been set since.
  if (within_var_.NumRows() != stats_.Dim())
    KALDI_ERR << "PldaEstimator::Estimate: the estimator was built on "
              << "statistics of dimension " << within_var_.NumRows()
              << ", which now have dimension " << stats_.Dim();
  // The iterations continue from the current covariances, so a second call refines further. With
  // zero iterations the output comes straight from those covariances.
  for (int32 i = 0; i < config.num_em_iters; i++) {
    KALDI_LOG << "Plda estimation iteration " << i << " of "
              << config.num_em_iters;
    EstimateOneIter();
  }
  GetOutput(plda);
}

void PldaEstimator::GetOutput(Plda *plda) {
  Vector<double> mean(stats_.sum_);
  mean.Scale(1.0 / stats_.class_weight_);
  Matrix<double> transform;
  Vector<double> psi;
  // Works on copies and leaves within_var_ and between_var_ untouched, so iteration can resume
  // after output.
  DiagonalizeCovariances(within_var_, between_var_, &transform, &psi);
  plda->mean_.Swap(&mean);
  plda->transform_.Swap(&transform);
  plda->psi_.Swap(&psi);
  plda->ComputeDerivedVars();
}

// --- Unsupervised adaptation -------------------------------------------------

void PldaUnsupervisedAdaptor::AddStats(double weight,
                                       const Vector<double> &ivector) {
  KALDI_ASSERT(weight >= 0.0);
  // The first i-vector fixes the dimension, even when its weight is zero.
  if (mean_stats_.Dim() == 0 && tot_weight_ == 0.0) {
    mean_stats_.Resize(ivector.Dim());
    variance_stats_.Resize(ivector.Dim());
  } else if (ivector.Dim() != mean_stats_.Dim()) {
    KALDI_ERR << "PldaUnsupervisedAdaptor::AddStats: an i-vector of "
              << "dimension " << ivector.Dim() << " added to statistics of "
              << "dimension " << mean_stats_.Dim();
  }
  tot_weight_ += weight;
  mean_stats_.AddVec(weight, ivector);
  variance_stats_.AddVec2(weight, ivector);
}

void PldaUnsupervisedAdaptor::AddStats(double weight,
                                       const Vector<float> &ivector) {
  Vector<double> ivector_dbl(ivector);
  AddStats(weight, ivector_dbl);
}

void PldaUnsupervisedAdaptor::UpdatePlda(
    const PldaUnsupervisedAdaptorConfig &config, Plda *plda) const {
  KALDI_ASSERT(tot_weight_ > 0.0);
  int32 dim = mean_stats_.Dim();
  if (dim != plda->Dim())
    KALDI_ERR << "PldaUnsupervisedAdaptor::UpdatePlda: statistics of "
              << "dimension " << dim << " for a PLDA model of dimension "
              << plda->Dim();
  KALDI_ASSERT(config.mean_diff_scale >= 0.0);
  Vector<double> mean(mean_stats_);
  mean.Scale(1.0 / tot_weight_);
  SpMatrix<double> variance(variance_stats_);
  variance.Scale(1.0 / tot_weight_);
  // Turns the weighted second moment into a covariance by removing the outer product of the mean.
  variance.AddVec2(-1.0, mean);  // Centred.

  // The shift of the mean adds to the variance.
  Vector<double> mean_diff(mean);
  mean_diff.AddVec(-1.0, plda->mean_);
  variance.AddVec2(config.mean_diff_scale, mean_diff);

  // transform_mod: into the space where the model's total covariance is
  // unit (each row of the transform scaled by 1 / sqrt(1 + psi)).
  Matrix<double> transform_mod(plda->transform_);
  for (int32 i = 0; i < dim; i++)
    transform_mod.Row(i).Scale(1.0 / std::sqrt(1.0 + plda->psi_(i)));
  SpMatrix<double> variance_proj(dim);
  // If the new data varied just as the model expects, this would be the identity, so each
  // eigenvalue reads as a ratio of observed to expected variance.
  variance_proj.AddMat2Sp(1.0, transform_mod, kNoTrans, variance, 0.0);

  // Its eigenvectors: the directions in which the adaptation data vary
  // more than the model expects.
  Matrix<double> p(dim, dim);
  Vector<double> s(dim);
  variance_proj.Eig(&s, &p);
  SortSvd(&s, &p);

  // Within- and between-class covariances in that space (they sum to I),
  // then after projecting by P^T.
  SpMatrix<double> w(dim), b(dim);
  for (int32 i = 0; i < dim; i++) {
    // For psi = 3 the shares are 0.25 within and 0.75 between.
    w(i, i) = 1.0 / (1.0 + plda->psi_(i));
    b(i, i) = plda->psi_(i) / (1.0 + plda->psi_(i));
  }
  SpMatrix<double> wproj2(dim), bproj2(dim);
  // Rotation by P^T makes the adaptation variance diag(s), while the model's total stays I. The
  // two parts are generally no longer diagonal, but their sum is.
  wproj2.AddMat2Sp(1.0, p, kTrans, w, 0.0);
  bproj2.AddMat2Sp(1.0, p, kTrans, b, 0.0);
  Matrix<double> ptrans(p, kTrans);
  SpMatrix<double> wproj2mod(wproj2), bproj2mod(bproj2);
  for (int32 i = 0; i < dim; i++) {
    // Only directions with more variance than expected change; the others keep the model's
    // covariances. With s = 2 and the default scales, the excess of 1 adds 0.3 to the within-class
    // and 0.7 to the between-class diagonal, and the total reaches 2.
    if (s(i) > 1.0) {
      double excess_eig = s(i) - 1.0;
      wproj2mod(i, i) += excess_eig * config.within_covar_scale;
      bproj2mod(i, i) += excess_eig * config.between_covar_scale;
    }
  }

  // Back into the i-vector space.
  Matrix<double> combined_trans(dim, dim);
  combined_trans.AddMatMat(1.0, ptrans, kNoTrans, transform_mod, kNoTrans, 0.0);
  // combined_trans applies transform_mod and then P^T, so its inverse maps covariances from the
  // rotated space back to that of the i-vectors.
  Matrix<double> combined_trans_inv(combined_trans);
  combined_trans_inv.Invert();
  SpMatrix<double> wmod(dim), bmod(dim);
  wmod.AddMat2Sp(1.0, combined_trans_inv, kNoTrans, wproj2mod, 0.0);
  bmod.AddMat2Sp(1.0, combined_trans_inv, kNoTrans, bproj2mod, 0.0);

  // Within-class to unit by the inverse Cholesky factor, then the
  // between-class diagonalised by its eigenvectors.
  TpMatrix<double> c(dim);
  c.Cholesky(wmod);
  TpMatrix<double> cinv(c);
  cinv.Invert();
  SpMatrix<double> bmod_proj(dim);
  bmod_proj.AddTp2Sp(1.0, cinv, kNoTrans, bmod, 0.0);
  Vector<double> psi_new(dim);
  Matrix<double> q(dim, dim);
  bmod_proj.Eig(&psi_new, &q);
  SortSvd(&psi_new, &q);
  Matrix<double> final_transform(dim, dim);
  // The whitening by cinv comes first and the rotation q^T second; the rotation keeps the
  // within-class covariance unit.
  final_transform.AddMatTp(1.0, q, kTrans, cinv, kNoTrans, 0.0);

  // The model is written only now because its old mean, transform and psi are read above. The
  // copies need equal sizes, which the dimension check ensures.
  plda->mean_.CopyFromVec(mean);
  plda->transform_.CopyFromMat(final_transform);
  plda->psi_.CopyFromVec(psi_new);
  // The offset follows the new mean and transform, so that the adapted
  // model transforms i-vectors as it does once written and read back.
  plda->ComputeDerivedVars();
}

}  // namespace kaldi
