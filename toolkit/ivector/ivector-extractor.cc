/*
 * Trains and applies a model in which Gaussian i has the mean M_i x, where x is a vector estimated
 * for each utterance from its features and their Gaussian posteriors. Utterance statistics and a
 * Gaussian prior on x are turned into a linear and a quadratic term, whose solution is the mean
 * and variance of x; the online statistics keep those two terms directly and add frames to them.
 * Training makes the same estimate for an utterance and folds it into shared statistics guarded by
 * several mutexes, with R_ fed through a cache that must be flushed before R_ is read. Update then
 * re-estimates projections, weights, variances and, last, the prior. The extractor's derived
 * tables depend on M_ and Sigma_inv_ and must be recomputed after either changes.
 */
#include "ivector/ivector-extractor.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/io-funcs.h"
#include "util/kaldi-thread.h"

namespace kaldi {

namespace {

// A symmetric matrix stores one triangle with its diagonal, so dimension 3 takes 3 * 4 / 2 = 6
// elements. The rows of U_, R_ and Q_ have this length.
inline MatrixIndexT PackedSize(MatrixIndexT dim) { return dim * (dim + 1) / 2; }

// The packed storage of `sp` as a vector.
inline SubVector<double> PackedVec(const SpMatrix<double> &sp) {
  // The result is a view, not a copy: writing to it changes sp, which is how packed matrices are
  // filled through vector products here. The const_cast permits that even for a const argument, so
  // it is up to the caller not to write where it must not. The view is valid only while sp lives
  // and keeps its size.
  return SubVector<double>(const_cast<double *>(sp.Data()),
                           PackedSize(sp.NumRows()));
}

// Copies a packed row into a symmetric matrix of dimension dim.
inline void RowToSp(const VectorBase<double> &row, SpMatrix<double> *sp) {
  // Nothing is resized: sp must already have its dimension, and the row must hold PackedSize of
  // it.
  PackedVec(*sp).CopyFromVec(row);
}

// log det of a positive definite `var`, falling back to the floored
// eigenvalues when it is not numerically so; always finite.
double LogDetNoFailure(const SpMatrix<double> &var) {
  // The factorisation behind LogPosDefDet is the quick route and raises an error on a matrix that
  // is not positive definite; only then is the eigenvalue decomposition paid for.
  try {
    return var.LogPosDefDet();
  } catch (const KaldiFatalError &) {
    Vector<double> eigs(var.NumRows());
    var.Eig(&eigs);
    MatrixIndexT floored = 0;
    // A zero or negative eigenvalue has no finite logarithm. Each floored one adds log(1e-20),
    // about -46.05, to the sum.
    eigs.ApplyFloor(1.0e-20, &floored);
    if (floored > 0)
      KALDI_WARN << "Floored " << floored << " eigenvalues of variance.";
    eigs.ApplyLog();
    return eigs.Sum();
  }
}

// The frame loops index the posterior by the feature frame number, so a shorter posterior would be
// read past its end.
void CheckPosterior(const Posterior &post, int32 num_frames,
                    const char *caller) {
  if (static_cast<int64>(post.size()) != num_frames)
    KALDI_ERR << caller << ": the posterior has " << post.size()
              << " frames, the features " << num_frames;
}

// Gaussian indices come from the caller's posteriors, so they are tested before they select a row
// or matrix. Valid values run from 0 to num_gauss - 1.
void CheckGaussIndex(int32 g, int32 num_gauss, const char *caller) {
  if (g < 0 || g >= num_gauss)
    KALDI_ERR << caller << ": Gaussian index " << g
              << " out of range (the model has " << num_gauss
              << " Gaussians; mismatched posteriors?)";
}

}  // namespace

// ---------------------------------------------------------------------------
// IvectorExtractorUtteranceStats

IvectorExtractorUtteranceStats::IvectorExtractorUtteranceStats(
    int32 num_gauss, int32 feat_dim, bool need_2nd_order_stats) {
  if (num_gauss < 0 || feat_dim < 0)
    KALDI_ERR << "IvectorExtractorUtteranceStats: invalid sizes " << num_gauss
              << " Gaussians, dimension " << feat_dim;
  // Resize clears the new storage, and accumulation relies on starting from zero.
  gamma_.Resize(num_gauss);
  X_.Resize(num_gauss, feat_dim);
  // S_ stays empty when second-order statistics are not wanted. That emptiness is the flag which
  // AccStats and GetAcousticAuxfVariance test.
  if (need_2nd_order_stats) {
    S_.resize(num_gauss);
    for (int32 i = 0; i < num_gauss; i++) S_[i].Resize(feat_dim);
  }
}

// Adds weight, weight * frame and, if kept, weight * frame * frame^T for each posterior entry, on
// top of what earlier calls added. With one-dimensional frames 4 and 8 given to one Gaussian with
// weights 0.25 and 0.75, the count becomes 1, the sum 1 + 6 = 7 and the scatter 4 + 48 = 52.
void IvectorExtractorUtteranceStats::AccStats(
    const MatrixBase<BaseFloat> &feats, const Posterior &post) {
  const char *caller = "IvectorExtractorUtteranceStats::AccStats";
  int32 num_frames = feats.NumRows(), num_gauss = X_.NumRows(),
        feat_dim = X_.NumCols();
  // (A matrix without rows has no columns either.)
  if (feats.NumCols() != feat_dim && num_frames != 0)
    KALDI_ERR << caller << ": features of dimension " << feats.NumCols()
              << ", the statistics have dimension " << feat_dim;
  CheckPosterior(post, num_frames, caller);
  // All indices are checked before anything is added, so a bad posterior leaves the statistics as
  // they were.
  for (int32 t = 0; t < num_frames; t++)
    for (const auto &p : post[t]) CheckGaussIndex(p.first, num_gauss, caller);
  bool second_order = !S_.empty();
  SpMatrix<double> outer(second_order ? feat_dim : 0);
  Vector<double> frame(feat_dim);
  for (int32 t = 0; t < num_frames; t++) {
    const std::vector<std::pair<int32, BaseFloat> > &entry = post[t];
    if (entry.empty()) continue;
    frame.CopyFromVec(feats.Row(t));
    // The outer product takes on the order of feat_dim squared operations, so it is formed once
    // per frame and then reused with a different weight for each Gaussian of the entry.
    if (second_order) {
      // AddVec2 adds to the present contents, so the previous frame's product has to be cleared
      // first.
      outer.SetZero();
      outer.AddVec2(1.0, frame);
    }
    for (const auto &p : entry) {
      int32 i = p.first;
      double weight = p.second;
      gamma_(i) += weight;
      X_.Row(i).AddVec(weight, frame);
      if (second_order) S_[i].AddSp(weight, outer);
    }
  }
}

// Counts, sums and scatters scale together, which leaves the means and covariances derived from
// them unchanged and alters only how much data they stand for. A count of 4 with sum 12, scaled by
// 0.5, becomes 2 and 6, and the mean stays 3.
void IvectorExtractorUtteranceStats::Scale(double scale) {
  gamma_.Scale(scale);
  X_.Scale(scale);
  for (auto &s : S_) s.Scale(scale);
}

// ---------------------------------------------------------------------------
// IvectorExtractor

int32 IvectorExtractor::FeatDim() const {
  if (M_.empty()) KALDI_ERR << "IvectorExtractor::FeatDim: empty extractor";
  return M_[0].NumRows();
}

// An empty extractor gives 0 here, whereas FeatDim raises an error, so this can be called without
// a prior check.
int32 IvectorExtractor::IvectorDim() const {
  return M_.empty() ? 0 : M_[0].NumCols();
}

int32 IvectorExtractor::NumGauss() const {
  return static_cast<int32>(M_.size());
}

// Guards the methods that combine utterance statistics with the model's tables. Emptiness is
// tested first because FeatDim would otherwise raise an error that names itself instead of the
// caller.
void IvectorExtractor::CheckStats(
    const IvectorExtractorUtteranceStats &utt_stats, const char *caller) const {
  if (M_.empty()) KALDI_ERR << caller << ": the extractor is empty";
  if (utt_stats.NumGauss() != NumGauss() || utt_stats.FeatDim() != FeatDim())
    KALDI_ERR << caller << ": statistics for " << utt_stats.NumGauss()
              << " Gaussians of dimension " << utt_stats.FeatDim()
              << ", the extractor has " << NumGauss() << " of dimension "
              << FeatDim();
}

// The what argument names the offending vector or matrix in the message, since one method may
// check several of them.
void IvectorExtractor::CheckIvectorDim(int32 dim, const char *what,
                                       const char *caller) const {
  if (M_.empty()) KALDI_ERR << caller << ": the extractor is empty";
  if (dim != IvectorDim())
    KALDI_ERR << caller << ": " << what << " has dimension " << dim
              << ", the i-vector dimension is " << IvectorDim();
}

// Inverts through the eigenvalues after raising them to at least 1, so no eigenvalue of the result
// exceeds 1: eigenvalues 0.5 and 4 give 1 and 0.25. For the quadratic term of an i-vector, 1 is
// the true lower bound when the counts are not negative, because the prior adds the identity to a
// positive semidefinite sum; there the floor only corrects rounding.
void IvectorExtractor::InvertWithFlooring(const SpMatrix<double> &inverse_var,
                                          SpMatrix<double> *var) {
  int32 dim = inverse_var.NumRows();
  Vector<double> s(dim);
  Matrix<double> P(dim, dim);
  inverse_var.Eig(&s, &P);  // inverse_var = P diag(s) P^T.
  s.ApplyFloor(1.0);
  s.InvertElements();
  var->AddMat2Vec(1.0, P, kNoTrans, s, 0.0);
}

// The log posterior of x has the form x^T a - 0.5 x^T B x plus a constant. The data and the prior
// are added into a (linear) and B (quadratic), and the solution is the mean B^-1 a with variance
// B^-1. The outputs must already have the i-vector dimension; var may be NULL if the variance is
// not needed.
void IvectorExtractor::GetIvectorDistribution(
    const IvectorExtractorUtteranceStats &utt_stats, VectorBase<double> *mean,
    SpMatrix<double> *var) const {
  const char *caller = "IvectorExtractor::GetIvectorDistribution";
  CheckStats(utt_stats, caller);
  CheckIvectorDim(mean->Dim(), "the mean", caller);
  if (var != NULL) CheckIvectorDim(var->NumRows(), "the variance", caller);
  int32 S = IvectorDim();
  Vector<double> linear(S);
  SpMatrix<double> quadratic(S);
  // Both calls add to their outputs, which the constructors have cleared. The prior's identity
  // matrix keeps the quadratic term invertible even without frames, in which case the mean comes
  // out as (prior_offset_, 0, ..., 0).
  GetIvectorDistMean(utt_stats, &linear, &quadratic);
  GetIvectorDistPrior(utt_stats, &linear, &quadratic);
  if (!IvectorDependentWeights()) {
    // The posterior is Gaussian: mean quadratic^{-1} linear.
    quadratic.Invert();
    mean->AddSpVec(1.0, quadratic, linear, 0.0);
    if (var != NULL) var->CopyFromSp(quadratic);
    return;
  }
  // The weight term is not quadratic: expand it around successive
  // estimates, starting from the estimate without it.
  Vector<double> cur_mean(S);
  SpMatrix<double> quadratic_inv(S);
  InvertWithFlooring(quadratic, &quadratic_inv);
  cur_mean.AddSpVec(1.0, quadratic_inv, linear, 0.0);
  // The expansion is redone at most four times and stops once a step moves the estimate by less
  // than 0.1 in Euclidean norm.
  const int32 kNumIters = 4;
  const double kChangeThreshold = 0.1;
  for (int32 iter = 0; iter < kNumIters; iter++) {
    // Each iteration starts again from the terms without the weights. GetIvectorDistWeight adds to
    // its outputs, so carrying them over would count the weight term once more per iteration.
    Vector<double> this_linear(linear);
    SpMatrix<double> this_quadratic(quadratic);
    GetIvectorDistWeight(utt_stats, cur_mean, &this_linear, &this_quadratic);
    InvertWithFlooring(this_quadratic, &quadratic_inv);
    // The old estimate is saved here because the next line overwrites it.
    Vector<double> diff(cur_mean);
    cur_mean.AddSpVec(1.0, quadratic_inv, this_linear, 0.0);
    diff.AddVec(-1.0, cur_mean);
    double change = diff.Norm(2.0);
    KALDI_VLOG(2) << "On iter " << iter << ", iVector changed by " << change;
    if (change < kChangeThreshold) break;
  }
  // The mean and the variance come from the same last system, so they belong together.
  mean->CopyFromVec(cur_mean);
  if (var != NULL) var->CopyFromSp(quadratic_inv);
}

// Sets up a model that reproduces the given GMM's means at the prior mean of the i-vector;
// training then has to find the other directions of variation.
IvectorExtractor::IvectorExtractor(const IvectorExtractorOptions &opts,
                                   const FullGmm &fgmm) {
  if (opts.ivector_dim <= 0)
    KALDI_ERR << "IvectorExtractor: ivector_dim must be positive, got "
              << opts.ivector_dim;
  int32 num_gauss = fgmm.NumGauss(), feat_dim = fgmm.Dim();
  if (num_gauss == 0) KALDI_ERR << "IvectorExtractor: the GMM is empty";
  Sigma_inv_.resize(num_gauss);
  for (int32 i = 0; i < num_gauss; i++) {
    Sigma_inv_[i].Resize(feat_dim);
    Sigma_inv_[i].CopyFromSp(fgmm.inv_covars()[i]);
  }
  Matrix<double> means;
  fgmm.GetMeans(&means);
  prior_offset_ = 100.0;  // Any nonzero value would do.
  // At the prior mean x = (100, 0, ..., 0) the product M_i x must give the GMM's mean back. A mean
  // element of 5 is stored as 0.05 in column 0, and 0.05 * 100 = 5.
  means.Scale(1.0 / prior_offset_);
  M_.resize(num_gauss);
  for (int32 i = 0; i < num_gauss; i++) {
    M_[i].Resize(feat_dim, opts.ivector_dim);
    // Column 0 is overwritten just below, so the random fill has to come first. If the other
    // columns were zero, the i-vector would keep the prior's zero mean in those dimensions, and
    // training would have nothing to move the columns away from zero.
    M_[i].SetRandn();
    M_[i].CopyColFromVec(means.Row(i), 0);
  }
  // A zero w_ gives each Gaussian the weight 1 / num_gauss for any i-vector, so in this case
  // training starts from uniform weights and not from those of the GMM. Only one of w_ and w_vec_
  // is filled.
  if (opts.use_weights) {
    w_.Resize(num_gauss, opts.ivector_dim);
  } else {
    w_vec_.Resize(num_gauss);
    w_vec_.CopyFromVec(fgmm.weights());
  }
  ComputeDerivedVars();
}

// Rebuilds gconsts_, U_ and Sigma_inv_M_ from M_ and Sigma_inv_. I-vector estimation reads these
// tables and not the parameters behind them, so a change to the parameters has no proper effect
// until this has run. Sizing comes first because the overload for one Gaussian writes into
// existing rows.
void IvectorExtractor::ComputeDerivedVars() {
  int32 I = NumGauss();
  gconsts_.Resize(I);
  U_.Resize(I, PackedSize(IvectorDim()));
  Sigma_inv_M_.resize(I);
  for (int32 i = 0; i < I; i++) ComputeDerivedVars(i);
}

void IvectorExtractor::ComputeDerivedVars(int32 i) {
  int32 D = FeatDim(), S = IvectorDim();
  // The inverse variance's log-determinant is that of the variance negated.
  gconsts_(i) = -0.5 * (-Sigma_inv_[i].LogPosDefDet() + D * M_LOG_2PI);
  // U_i = M_i^T Sigma_i^-1 M_i is what one frame of Gaussian i adds to the quadratic term. Stored
  // as packed rows, the sum of gamma_i U_i over all Gaussians is a single matrix-vector product.
  SpMatrix<double> U(S);
  U.AddMat2Sp(1.0, M_[i], kTrans, Sigma_inv_[i], 0.0);
  U_.Row(i).CopyFromVec(PackedVec(U));
  // This product saves a multiplication by the inverse variance for each utterance or frame when
  // the linear term is formed.
  Sigma_inv_M_[i].Resize(D, S);
  Sigma_inv_M_[i].AddSpMat(1.0, Sigma_inv_[i], M_[i], kNoTrans, 0.0);
}

// Adds the weights' share of the two terms, expanded around the given mean. With fixed weights
// there is nothing to add, since their term does not depend on the i-vector.
void IvectorExtractor::GetIvectorDistWeight(
    const IvectorExtractorUtteranceStats &utt_stats,
    const VectorBase<double> &mean, VectorBase<double> *linear,
    SpMatrix<double> *quadratic) const {
  const char *caller = "IvectorExtractor::GetIvectorDistWeight";
  CheckStats(utt_stats, caller);
  CheckIvectorDim(mean.Dim(), "the mean", caller);
  CheckIvectorDim(linear->Dim(), "the linear term", caller);
  CheckIvectorDim(quadratic->NumRows(), "the quadratic term", caller);
  if (!IvectorDependentWeights()) return;
  int32 I = NumGauss();
  Vector<double> logw_unnorm(I);
  logw_unnorm.AddMatVec(1.0, w_, kNoTrans, mean, 0.0);
  Vector<double> w(logw_unnorm);
  w.ApplySoftMax();
  // The safeguarded expansion of the weights' objective of subspace GMMs:
  // coefficient max(gamma_i, gamma w_i) on the quadratic term.
  Vector<double> linear_coeff(I), quadratic_coeff(I);
  double gamma = utt_stats.gamma_.Sum();
  // Works on the unnormalised log-weight of each Gaussian. With gamma_i = 3, gamma = 10, w_i = 0.2
  // and a log-weight of -1, the model predicts 2 frames; max_term is 3, the linear coefficient 3 -
  // 2 - 3 = -2 and the quadratic 3. The maximum then lies at -2 / 3, up from -1, because the
  // Gaussian got more frames than predicted.
  for (int32 i = 0; i < I; i++) {
    double gamma_i = utt_stats.gamma_(i);
    double max_term = std::max(gamma_i, gamma * w(i));
    linear_coeff(i) = gamma_i - gamma * w(i) + max_term * logw_unnorm(i);
    quadratic_coeff(i) = max_term;
  }
  // The coefficients apply to the scores w_ x; multiplying by the transpose of w_ carries them
  // over to x. The final 1.0 keeps what the caller has already summed.
  linear->AddMatVec(1.0, w_, kTrans, linear_coeff, 1.0);
  quadratic->AddMat2Vec(1.0, w_, kTrans, quadratic_coeff, 1.0);
}

// Adds the data's share of the two terms. It reads only the derived tables, so they must match the
// current projections and variances.
void IvectorExtractor::GetIvectorDistMean(
    const IvectorExtractorUtteranceStats &utt_stats, VectorBase<double> *linear,
    SpMatrix<double> *quadratic) const {
  const char *caller = "IvectorExtractor::GetIvectorDistMean";
  CheckStats(utt_stats, caller);
  CheckIvectorDim(linear->Dim(), "the linear term", caller);
  CheckIvectorDim(quadratic->NumRows(), "the quadratic term", caller);
  for (int32 i = 0; i < NumGauss(); i++) {
    // Skipping a Gaussian without a count saves a product with a FeatDim x IvectorDim matrix.
    if (utt_stats.gamma_(i) != 0.0)  // linear += M_i^T Sigma_i^-1 X_i.
      linear->AddMatVec(1.0, Sigma_inv_M_[i], kTrans, utt_stats.X_.Row(i), 1.0);
  }
  // The view writes through to the quadratic term, and the final 1.0 adds to its present contents.
  PackedVec(*quadratic).AddMatVec(1.0, U_, kTrans, utt_stats.gamma_, 1.0);
}

// The prior has mean (prior_offset_, 0, ..., 0) and unit covariance. Its precision is therefore
// the identity, and precision times mean has only a first element.
void IvectorExtractor::GetIvectorDistPrior(
    const IvectorExtractorUtteranceStats &utt_stats, VectorBase<double> *linear,
    SpMatrix<double> *quadratic) const {
  const char *caller = "IvectorExtractor::GetIvectorDistPrior";
  CheckStats(utt_stats, caller);
  CheckIvectorDim(linear->Dim(), "the linear term", caller);
  CheckIvectorDim(quadratic->NumRows(), "the quadratic term", caller);
  (*linear)(0) += prior_offset_;  // The prior has unit variance.
  quadratic->AddToDiag(1.0);
}

// The sum over Gaussians of gamma_i times log w_i. Fixed weights make it independent of the
// i-vector; otherwise the log-weights are taken at the mean, and a given variance adds a
// second-order term for the spread of the i-vector.
double IvectorExtractor::GetAcousticAuxfWeight(
    const IvectorExtractorUtteranceStats &utt_stats,
    const VectorBase<double> &mean, const SpMatrix<double> *var) const {
  const char *caller = "IvectorExtractor::GetAcousticAuxfWeight";
  CheckStats(utt_stats, caller);
  CheckIvectorDim(mean.Dim(), "the mean", caller);
  if (var != NULL) CheckIvectorDim(var->NumRows(), "the variance", caller);
  if (!IvectorDependentWeights()) {
    Vector<double> log_w(w_vec_);
    log_w.ApplyLog();
    return VecVec(log_w, utt_stats.gamma_);
  }
  Vector<double> logw(NumGauss());
  logw.AddMatVec(1.0, w_, kNoTrans, mean, 0.0);
  // This is a softmax in the log domain: scores 0 and 0 become -0.693 each, that is, weights of
  // 0.5. It avoids taking the logarithm of weights that may have underflowed to zero.
  logw.Add(-logw.LogSumExp());  // Normalised log-weights.
  double ans = VecVec(logw, utt_stats.gamma_);
  if (var == NULL) return ans;
  // Second-order term: -0.5 tr(H var), H = J^T diag(gamma) J with the
  // Jacobian J = d(log w) / dx = (I - 1 w^T) W as the toolkit forms it.
  Vector<double> w(logw);
  w.ApplyExp();
  Matrix<double> jacobian(w_);
  Vector<double> wtw(IvectorDim());
  wtw.AddMatVec(1.0, w_, kTrans, w, 0.0);
  jacobian.AddVecVec(1.0, w, wtw);
  SpMatrix<double> H(IvectorDim());
  H.AddMat2Vec(1.0, jacobian, kTrans, utt_stats.gamma_, 0.0);
  return ans - 0.5 * TraceSpSp(H, *var);
}

// With a variance this scores a whole distribution of the i-vector, its entropy included; with
// NULL it scores the single point mean. The two forms keep different constants, so their values
// should not be compared with each other.
double IvectorExtractor::GetAuxf(
    const IvectorExtractorUtteranceStats &utt_stats,
    const VectorBase<double> &mean, const SpMatrix<double> *var) const {
  return GetAcousticAuxf(utt_stats, mean, var) + GetPriorAuxf(mean, var);
}

// For a single point this is the log density of the prior there. For a distribution it is the
// negated divergence from the prior.
double IvectorExtractor::GetPriorAuxf(const VectorBase<double> &mean,
                                      const SpMatrix<double> *var) const {
  const char *caller = "IvectorExtractor::GetPriorAuxf";
  CheckIvectorDim(mean.Dim(), "the mean", caller);
  Vector<double> offset(mean);
  offset(0) -= prior_offset_;
  if (var == NULL)
    return -0.5 * (VecVec(offset, offset) + IvectorDim() * M_LOG_2PI);
  // With the mean at the prior's and an identity variance the value is -0.5 * (0 + S - S - 0) = 0,
  // its maximum. Any other distribution scores lower.
  CheckIvectorDim(var->NumRows(), "the variance", caller);
  // E[log prior] plus the entropy of the distribution, without the
  // constants that cancel: -0.5 (|offset|^2 + tr(var) - S - log det var).
  return -0.5 * (VecVec(offset, offset) + var->Trace() - IvectorDim() -
                 LogDetNoFailure(*var));
}

// The expected log-likelihood splits into the weights, the Gaussians' normalisers, the distance of
// the data means from the model's means and the spread of the data around its own means. Each part
// is linear in the counts.
double IvectorExtractor::GetAcousticAuxf(
    const IvectorExtractorUtteranceStats &utt_stats,
    const VectorBase<double> &mean, const SpMatrix<double> *var) const {
  double weight = GetAcousticAuxfWeight(utt_stats, mean, var),
         gconst = GetAcousticAuxfGconst(utt_stats),
         mean_part = GetAcousticAuxfMean(utt_stats, mean, var),
         variance = GetAcousticAuxfVariance(utt_stats);
  return weight + gconst + mean_part + variance;
}

// Measures how far each Gaussian's data mean is from the mean M_i x that the model predicts,
// averaged over x if a variance is given.
double IvectorExtractor::GetAcousticAuxfMean(
    const IvectorExtractorUtteranceStats &utt_stats,
    const VectorBase<double> &mean, const SpMatrix<double> *var) const {
  const char *caller = "IvectorExtractor::GetAcousticAuxfMean";
  CheckStats(utt_stats, caller);
  CheckIvectorDim(mean.Dim(), "the mean", caller);
  if (var != NULL) CheckIvectorDim(var->NumRows(), "the variance", caller);
  // sum_i gamma_i * -0.5 (M_i x - m_i)^T Sigma_i^-1 (M_i x - m_i), with
  // X_i = gamma_i m_i: K + x^T a - 0.5 x^T B x.
  int32 S = IvectorDim();
  double K = 0.0;
  Vector<double> a(S), sigma_inv_m(FeatDim());
  for (int32 i = 0; i < NumGauss(); i++) {
    double gamma = utt_stats.gamma_(i);
    // The data mean is X_i / gamma_i, so a Gaussian without a count would divide by zero.
    if (gamma == 0.0) continue;
    Vector<double> x(utt_stats.X_.Row(i));
    // The result is Sigma_i^-1 m_i. Because x still holds the unnormalised sum gamma_i m_i, its
    // product with this vector already carries the count, while the update of a has to multiply by
    // gamma itself.
    sigma_inv_m.AddSpVec(1.0 / gamma, Sigma_inv_[i], x, 0.0);
    K += -0.5 * VecVec(x, sigma_inv_m);
    a.AddMatVec(gamma, M_[i], kTrans, sigma_inv_m, 1.0);
  }
  SpMatrix<double> B(S);
  PackedVec(B).AddMatVec(1.0, U_, kTrans, utt_stats.gamma_, 0.0);
  double ans = K + VecVec(mean, a) - 0.5 * VecSpVec(mean, B, mean);
  // The average of x^T B x over the distribution is mean^T B mean + tr(var B); this is the second
  // part.
  if (var != NULL) ans -= 0.5 * TraceSpSp(*var, B);
  return ans;
}

// Each frame of Gaussian i contributes that Gaussian's log normaliser once, so the counts weight
// the table. The table must be current.
double IvectorExtractor::GetAcousticAuxfGconst(
    const IvectorExtractorUtteranceStats &utt_stats) const {
  CheckStats(utt_stats, "IvectorExtractor::GetAcousticAuxfGconst");
  return VecVec(utt_stats.gamma_, gconsts_);
}

// Scores the spread of the data around its own mean in each Gaussian; without second-order
// statistics a fixed value stands in for it.
double IvectorExtractor::GetAcousticAuxfVariance(
    const IvectorExtractorUtteranceStats &utt_stats) const {
  CheckStats(utt_stats, "IvectorExtractor::GetAcousticAuxfVariance");
  // If the data's covariance equals the model's, the trace of covar * Sigma_i^-1 is the feature
  // dimension. Ten frames of dimension 40 then give -0.5 * 10 * 40 = -200.
  if (utt_stats.S_.empty())  // The spread the model predicts.
    return -0.5 * utt_stats.gamma_.Sum() * FeatDim();
  double ans = 0.0;
  for (int32 i = 0; i < NumGauss(); i++) {
    double gamma = utt_stats.gamma_(i);
    if (gamma == 0.0) continue;
    SpMatrix<double> covar(utt_stats.S_[i]);
    covar.Scale(1.0 / gamma);
    Vector<double> m(utt_stats.X_.Row(i));
    m.Scale(1.0 / gamma);
    // The offset between the data mean and M_i x is already scored by GetAcousticAuxfMean;
    // centring keeps it from being counted twice.
    covar.AddVec2(-1.0, m);  // Centred.
    ans += -0.5 * gamma * TraceSpSp(covar, Sigma_inv_[i]);
  }
  return ans;
}

// Changes the coordinates of the i-vector from x to T x without changing what the model predicts,
// since (M_i T^-1)(T x) = M_i x, and likewise for the weights. T must be square and invertible. U_
// and Sigma_inv_M_ still belong to the old coordinates afterwards, so ComputeDerivedVars has to
// follow.
void IvectorExtractor::TransformIvectors(const MatrixBase<double> &T,
                                         double new_prior_offset) {
  Matrix<double> Tinv(T);
  Tinv.Invert();
  // The old values are copied because the product cannot be written over one of its own operands.
  if (IvectorDependentWeights())
    w_.AddMatMat(1.0, Matrix<double>(w_), kNoTrans, Tinv, kNoTrans, 0.0);
  for (int32 i = 0; i < NumGauss(); i++)
    M_[i].AddMatMat(1.0, Matrix<double>(M_[i]), kNoTrans, Tinv, kNoTrans, 0.0);
  KALDI_LOG << "Setting iVector prior offset to " << new_prior_offset;
  prior_offset_ = new_prior_offset;
}

// Writes the parameters only; Read recomputes the derived tables. The number of inverse variances
// is not in the stream, as Read takes it from the count after <M>, so a mismatch is refused before
// the first token is written.
void IvectorExtractor::Write(std::ostream &os, bool binary) const {
  int32 size = NumGauss();
  if (static_cast<int32>(Sigma_inv_.size()) != size)
    KALDI_ERR << "IvectorExtractor::Write: inconsistent model";
  WriteToken(os, binary, "<IvectorExtractor>");
  WriteToken(os, binary, "<w>");
  // Both weight fields are written even if one is empty, so the layout is the same for both kinds
  // of extractor.
  w_.Write(os, binary);
  WriteToken(os, binary, "<w_vec>");
  w_vec_.Write(os, binary);
  WriteToken(os, binary, "<M>");
  WriteBasicType(os, binary, size);
  for (int32 i = 0; i < size; i++) M_[i].Write(os, binary);
  WriteToken(os, binary, "<SigmaInv>");
  for (int32 i = 0; i < size; i++) Sigma_inv_[i].Write(os, binary);
  WriteToken(os, binary, "<IvectorOffset>");
  WriteBasicType(os, binary, prior_offset_);
  WriteToken(os, binary, "</IvectorExtractor>");
}

// Everything is read into a separate object that replaces this one only at the end. A damaged or
// inconsistent stream raises an error and leaves this extractor unchanged.
void IvectorExtractor::Read(std::istream &is, bool binary) {
  const char *caller = "IvectorExtractor::Read";
  IvectorExtractor e;
  ExpectToken(is, binary, "<IvectorExtractor>");
  ExpectToken(is, binary, "<w>");
  e.w_.Read(is, binary);
  ExpectToken(is, binary, "<w_vec>");
  e.w_vec_.Read(is, binary);
  ExpectToken(is, binary, "<M>");
  int32 size;
  ReadBasicType(is, binary, &size);
  if (size <= 0)
    KALDI_ERR << caller << ": number of Gaussians " << size
              << " is not positive";
  // Each matrix needs at least its header in the stream: grow as read.
  for (int32 i = 0; i < size; i++) {
    e.M_.emplace_back();
    e.M_.back().Read(is, binary);
    const Matrix<double> &M = e.M_.back();
    if (M.NumCols() == 0)
      KALDI_ERR << caller << ": projection " << i << " has no columns";
    // Projection 0 sets the dimensions, and the later ones must match it, because the other checks
    // and the derived tables assume a single feature and i-vector dimension.
    if (i > 0 &&
        (M.NumRows() != e.M_[0].NumRows() || M.NumCols() != e.M_[0].NumCols()))
      KALDI_ERR << caller << ": projection " << i << " is " << M.NumRows()
                << " x " << M.NumCols() << ", projection 0 is "
                << e.M_[0].NumRows() << " x " << e.M_[0].NumCols();
  }
  int32 D = e.M_[0].NumRows(), S = e.M_[0].NumCols();
  ExpectToken(is, binary, "<SigmaInv>");
  for (int32 i = 0; i < size; i++) {
    e.Sigma_inv_.emplace_back();
    e.Sigma_inv_.back().Read(is, binary);
    if (e.Sigma_inv_.back().NumRows() != D)
      KALDI_ERR << caller << ": inverse variance " << i << " has dimension "
                << e.Sigma_inv_.back().NumRows() << ", the projections " << D;
  }
  ExpectToken(is, binary, "<IvectorOffset>");
  ReadBasicType(is, binary, &e.prior_offset_);
  ExpectToken(is, binary, "</IvectorExtractor>");
  // A non-empty w_ marks weights that depend on the i-vector, and then w_vec_ may be empty.
  // Without it, w_vec_ must hold one weight per Gaussian.
  if (e.w_.NumRows() != 0) {
    if (e.w_.NumRows() != size || e.w_.NumCols() != S)
      KALDI_ERR << caller << ": weight projections are " << e.w_.NumRows()
                << " x " << e.w_.NumCols() << ", expected " << size << " x "
                << S;
  } else if (e.w_vec_.Dim() != size) {
    KALDI_ERR << caller << ": " << e.w_vec_.Dim() << " weights for " << size
              << " Gaussians";
  }
  if (e.w_.NumRows() != 0 && e.w_vec_.Dim() != 0 && e.w_vec_.Dim() != size)
    KALDI_ERR << caller << ": " << e.w_vec_.Dim() << " weights for " << size
              << " Gaussians";
  // The dimension checks come first because this computation multiplies projections and variances
  // of assumed matching size.
  e.ComputeDerivedVars();
  *this = std::move(e);
}

// ---------------------------------------------------------------------------
// OnlineIvectorEstimationStats

OnlineIvectorEstimationStats::OnlineIvectorEstimationStats(
    int32 ivector_dim, BaseFloat prior_offset, BaseFloat max_count)
    : prior_offset_(prior_offset), max_count_(max_count), num_frames_(0.0) {
  if (ivector_dim < 0)
    KALDI_ERR << "OnlineIvectorEstimationStats: negative dimension "
              << ivector_dim;
  quadratic_term_.Resize(ivector_dim);
  linear_term_.Resize(ivector_dim);
  // The terms start with the prior's share: prior_offset in the first linear element and the
  // identity as the quadratic term. Dimension 0, which Read uses for a blank object, has no first
  // element to set.
  if (ivector_dim != 0) {
    linear_term_(0) += prior_offset;
    quadratic_term_.AddToDiag(1.0);
  }
}

OnlineIvectorEstimationStats::OnlineIvectorEstimationStats(
    const OnlineIvectorEstimationStats &other)
    : prior_offset_(other.prior_offset_),
      max_count_(other.max_count_),
      num_frames_(other.num_frames_),
      quadratic_term_(other.quadratic_term_),
      linear_term_(other.linear_term_) {}

// The caller's name is passed in because both forms of AccStats share these checks.
void OnlineIvectorEstimationStats::CheckExtractor(
    const IvectorExtractor &extractor, int32 feat_dim,
    const char *caller) const {
  if (extractor.NumGauss() == 0) KALDI_ERR << caller << ": empty extractor";
  if (extractor.IvectorDim() != IvectorDim())
    KALDI_ERR << caller << ": the extractor's i-vector dimension is "
              << extractor.IvectorDim() << ", the statistics' " << IvectorDim();
  // The weight term would have to be expanded anew around each estimate, which needs the counts
  // per Gaussian. Only the summed linear and quadratic terms are kept here, so such extractors are
  // refused.
  if (extractor.IvectorDependentWeights())
    KALDI_ERR << caller << ": extractors with i-vector-dependent weights "
              << "are not supported";
  if (feat_dim != extractor.FeatDim())
    KALDI_ERR << caller << ": features of dimension " << feat_dim
              << ", the extractor's dimension is " << extractor.FeatDim();
}

// Brings the prior and the frame count up to date after tot_weight frames have been added to the
// two terms. The prior's scale is max(count, max_count_) / max_count_, so with a long input the
// data can outweigh the prior only up to a fixed ratio. The old scale is derived from num_frames_,
// which is why the count is changed last.
void OnlineIvectorEstimationStats::CommitCount(double tot_weight) {
  if (max_count_ > 0.0) {
    // Rather than scaling the statistics down to max_count_, the prior is
    // scaled up by count / max_count_ once the count exceeds it.
    double old_scale = std::max(num_frames_, max_count_) / max_count_,
           new_scale =
               std::max(num_frames_ + tot_weight, max_count_) / max_count_;
    // With max_count_ 100 and prior offset 10, going from 90 to 120 frames moves the scale from 1
    // to 1.2. The linear term gains 10 * 0.2 = 2 and the diagonal 0.2. Below 100 frames the change
    // is 0.
    double change = new_scale - old_scale;
    if (change != 0.0) {
      linear_term_(0) += prior_offset_ * change;
      quadratic_term_.AddToDiag(change);
    }
  }
  num_frames_ += tot_weight;
}

// Adds one frame, with one product per Gaussian in its posterior. The extractor must be the same
// in all calls on one object, because the sums are tied to its projections and variances and only
// the sizes are checked.
void OnlineIvectorEstimationStats::AccStats(
    const IvectorExtractor &extractor, const VectorBase<BaseFloat> &feature,
    const std::vector<std::pair<int32, BaseFloat> > &gauss_post) {
  const char *caller = "OnlineIvectorEstimationStats::AccStats";
  CheckExtractor(extractor, feature.Dim(), caller);
  int32 num_gauss = extractor.NumGauss();
  // All indices are checked before the first addition, so an error leaves the statistics
  // unchanged.
  for (const auto &p : gauss_post) CheckGaussIndex(p.first, num_gauss, caller);
  Vector<double> feature_dbl(feature);
  // This view lets the packed rows of U_ be added straight into the quadratic term.
  SubVector<double> quadratic_vec = PackedVec(quadratic_term_);
  double tot_weight = 0.0;
  for (const auto &p : gauss_post) {
    double weight = p.second;  // Negative weights take frames back out.
    if (weight == 0.0) continue;
    linear_term_.AddMatVec(weight, extractor.Sigma_inv_M_[p.first], kTrans,
                           feature_dbl, 1.0);
    quadratic_vec.AddVec(weight, extractor.U_.Row(p.first));
    tot_weight += weight;
  }
  CommitCount(tot_weight);
}

// Adds many frames at once. The frames of a Gaussian are first summed with their weights, so the
// product with the projection is made once per Gaussian instead of once per frame and Gaussian.
void OnlineIvectorEstimationStats::AccStats(
    const IvectorExtractor &extractor, const MatrixBase<BaseFloat> &features,
    const std::vector<std::vector<std::pair<int32, BaseFloat> > > &gauss_post) {
  const char *caller = "OnlineIvectorEstimationStats::AccStats";
  CheckExtractor(extractor, features.NumCols(), caller);
  CheckPosterior(gauss_post, features.NumRows(), caller);
  int32 num_gauss = extractor.NumGauss(), feat_dim = features.NumCols();
  // Per Gaussian, its total weight and the frames that reach it, in order:
  // one product per Gaussian. The Gaussians are visited in the order of a
  // hash map filled frame by frame, the toolkit's order of summation.
  struct GaussFrames {
    BaseFloat tot_weight = 0.0;
    std::vector<std::pair<int32, BaseFloat> > frame_weights;
  };
  // The map is filled completely before the statistics change, so an index out of range found in a
  // late frame still leaves them untouched.
  std::unordered_map<int32, GaussFrames> gauss_frames;
  for (size_t t = 0; t < gauss_post.size(); t++) {
    for (const auto &p : gauss_post[t]) {
      CheckGaussIndex(p.first, num_gauss, caller);
      GaussFrames &g = gauss_frames[p.first];
      g.tot_weight += p.second;
      g.frame_weights.emplace_back(static_cast<int32>(t), p.second);
    }
  }
  SubVector<double> quadratic_vec = PackedVec(quadratic_term_);
  Vector<double> weighted(feat_dim);
  double tot_weight = 0.0;
  // Entries are not skipped when their total weight is zero. Weights of 1 on one frame and -1 on
  // another add nothing to the count or the quadratic term, but the difference of the two frames
  // still enters the linear term.
  for (const auto &entry : gauss_frames) {
    weighted.SetZero();
    for (const auto &fw : entry.second.frame_weights)
      weighted.AddVec(fw.second, features.Row(fw.first));
    int32 g = entry.first;
    linear_term_.AddMatVec(1.0, extractor.Sigma_inv_M_[g], kTrans, weighted,
                           1.0);
    quadratic_vec.AddVec(entry.second.tot_weight, extractor.U_.Row(g));
    tot_weight += entry.second.tot_weight;
  }
  // One call for the whole batch leaves the prior at the same scale as one call per frame, apart
  // from rounding, because the successive changes of scale add up to last minus first.
  CommitCount(tot_weight);
}

// Lets old frames fade: the data's share shrinks by the factor, while the prior returns to the
// scale that belongs to the reduced count. The negated test also rejects a NaN scale.
void OnlineIvectorEstimationStats::Scale(double scale) {
  if (!(scale >= 0.0 && scale <= 1.0))
    KALDI_ERR << "OnlineIvectorEstimationStats::Scale: scale " << scale
              << " is not in [0, 1]";
  // Without dimensions there is no prior element to restore, so only the count is scaled.
  if (IvectorDim() == 0) {
    num_frames_ *= scale;
    return;
  }
  double old_num_frames = num_frames_;
  num_frames_ *= scale;
  quadratic_term_.Scale(scale);
  linear_term_.Scale(scale);
  // Restore the prior term that the scaling took down.
  double restore;
  // Without a maximum count the prior is meant to have scale 1. The scaling left it at scale, so 1
  // - scale is put back.
  if (max_count_ == 0.0) {
    restore = 1.0 - scale;
  } else {
    // With max_count_ 100, 150 frames and scale 0.5, the prior's scale was 1.5 and is now 0.75.
    // The new count of 75 calls for 1, so 0.25 is restored. From 300 frames, 3 becomes 1.5 and 150
    // frames call for 1.5, so nothing is added.
    double now = scale * std::max(old_num_frames, max_count_) / max_count_,
           wanted = std::max(num_frames_, max_count_) / max_count_;
    restore = wanted - now;
  }
  linear_term_(0) += prior_offset_ * restore;
  quadratic_term_.AddToDiag(restore);
}

void OnlineIvectorEstimationStats::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<OnlineIvectorEstimationStats>");
  WriteToken(os, binary, "<PriorOffset>");
  WriteBasicType(os, binary, prior_offset_);
  WriteToken(os, binary, "<MaxCount>");
  WriteBasicType(os, binary, max_count_);
  WriteToken(os, binary, "<NumFrames>");
  WriteBasicType(os, binary, num_frames_);
  WriteToken(os, binary, "<QuadraticTerm>");
  quadratic_term_.Write(os, binary);
  WriteToken(os, binary, "<LinearTerm>");
  linear_term_.Write(os, binary);
  WriteToken(os, binary, "</OnlineIvectorEstimationStats>");
}

// Reads into a blank object and copies it over at the end, so an error leaves the present
// statistics as they were.
void OnlineIvectorEstimationStats::Read(std::istream &is, bool binary) {
  const char *caller = "OnlineIvectorEstimationStats::Read";
  OnlineIvectorEstimationStats s(0, 0.0, 0.0);
  ExpectToken(is, binary, "<OnlineIvectorEstimationStats>");
  ExpectToken(is, binary, "<PriorOffset>");
  ReadBasicType(is, binary, &s.prior_offset_);
  std::string tok;
  // The next token decides the format. If it is already <NumFrames>, max_count_ keeps the 0 it was
  // built with, which means no limit on the count.
  ReadToken(is, binary, &tok);
  if (tok == "<MaxCount>") {
    ReadBasicType(is, binary, &s.max_count_);
    ExpectToken(is, binary, "<NumFrames>");
  } else if (tok != "<NumFrames>") {  // Older files have no <MaxCount>.
    KALDI_ERR << caller << ": expected <MaxCount> or <NumFrames>, got " << tok;
  }
  ReadBasicType(is, binary, &s.num_frames_);
  ExpectToken(is, binary, "<QuadraticTerm>");
  s.quadratic_term_.Read(is, binary);
  ExpectToken(is, binary, "<LinearTerm>");
  s.linear_term_.Read(is, binary);
  ExpectToken(is, binary, "</OnlineIvectorEstimationStats>");
  if (s.quadratic_term_.NumRows() != s.linear_term_.Dim())
    KALDI_ERR << caller << ": quadratic term of dimension "
              << s.quadratic_term_.NumRows() << ", linear term of dimension "
              << s.linear_term_.Dim();
  *this = s;
}

// Solves quadratic_term_ * x = linear_term_. A negative num_cg_iters asks for the exact solution
// by inversion; otherwise conjugate gradient refines the vector passed in, so its contents are
// then input as well as output.
void OnlineIvectorEstimationStats::GetIvector(
    int32 num_cg_iters, VectorBase<double> *ivector) const {
  if (ivector->Dim() != IvectorDim())
    KALDI_ERR << "OnlineIvectorEstimationStats::GetIvector: output of "
              << "dimension " << ivector->Dim() << ", the i-vector dimension "
              << "is " << IvectorDim();
  if (IvectorDim() == 0) return;
  if (num_frames_ > 0.0 && num_cg_iters < 0) {
    // The exact solution (conjugate gradient loses conjugacy on the badly
    // conditioned systems of long utterances and stops short of it).
    SpMatrix<double> inverse(quadratic_term_);
    inverse.Invert();
    ivector->AddSpVec(1.0, inverse, linear_term_, 0.0);
  } else if (num_frames_ > 0.0) {
    // A first element of zero is taken as a vector that was never set, and the search then starts
    // from the prior's offset. Passing the previous estimate gives the search a nearby start.
    if ((*ivector)(0) == 0.0) (*ivector)(0) = prior_offset_;
    LinearCgdOptions opts;
    opts.max_iters = num_cg_iters;
    LinearCgd(opts, quadratic_term_, linear_term_, ivector);
  } else {
    // Without frames the best estimate is the prior mean.
    ivector->SetZero();
    (*ivector)(0) = prior_offset_;
  }
}

// The gain per frame of this i-vector over the prior mean, both scored against the same
// statistics. A NaN, as from a broken i-vector, is raised as an error and not returned.
double OnlineIvectorEstimationStats::ObjfChange(
    const VectorBase<double> &ivector) const {
  if (ivector.Dim() != IvectorDim())
    KALDI_ERR << "OnlineIvectorEstimationStats::ObjfChange: i-vector of "
              << "dimension " << ivector.Dim() << ", expected " << IvectorDim();
  double ans = Objf(ivector) - DefaultObjf();
  if (KALDI_ISNAN(ans))
    KALDI_ERR << "OnlineIvectorEstimationStats::ObjfChange: the objective "
              << "is not a number";
  return ans;
}

// The log posterior of the i-vector without its constant, per frame. The prior is included because
// the two terms contain it. Without frames there is nothing to divide by, and the result is 0.
double OnlineIvectorEstimationStats::Objf(
    const VectorBase<double> &ivector) const {
  if (num_frames_ == 0.0) return 0.0;
  return (-0.5 * VecSpVec(ivector, quadratic_term_, ivector) +
          VecVec(ivector, linear_term_)) /
         num_frames_;
}

// The same objective as Objf at the prior mean (prior_offset_, 0, ..., 0). With the other elements
// zero, only the first element of each term counts, which saves the full product.
double OnlineIvectorEstimationStats::DefaultObjf() const {
  if (num_frames_ == 0.0 || IvectorDim() == 0) return 0.0;
  double x = prior_offset_;
  return (-0.5 * quadratic_term_(0, 0) * x * x + x * linear_term_(0)) /
         num_frames_;
}

// Simulates online use: row k of the output is the estimate available at frame k * ivector_period.
// The return value is the gain in objective of the last row over the prior mean.
double EstimateIvectorsOnline(const Matrix<BaseFloat> &feats,
                              const Posterior &post,
                              const IvectorExtractor &extractor,
                              int32 ivector_period, int32 num_cg_iters,
                              BaseFloat max_count,
                              Matrix<BaseFloat> *ivectors) {
  const char *caller = "EstimateIvectorsOnline";
  if (ivector_period <= 0)
    KALDI_ERR << caller << ": ivector_period must be positive, got "
              << ivector_period;
  CheckPosterior(post, feats.NumRows(), caller);
  if (extractor.NumGauss() == 0) KALDI_ERR << caller << ": empty extractor";
  if (feats.NumCols() != extractor.FeatDim())
    KALDI_ERR << caller << ": features of dimension " << feats.NumCols()
              << ", the extractor's dimension is " << extractor.FeatDim();
  // Rounds up, since frame 0 already yields a row: 25 frames with period 10 give (25 + 9) / 10 = 3
  // rows, at frames 0, 10 and 20.
  int32 num_frames = feats.NumRows(), S = extractor.IvectorDim(),
        num_ivectors = (num_frames + ivector_period - 1) / ivector_period;
  OnlineIvectorEstimationStats stats(S, extractor.PriorOffset(), max_count);
  ivectors->Resize(num_ivectors, S);
  Vector<double> cur(S);
  // The vector is kept across the loop, so conjugate gradient starts each time from the previous
  // estimate, and the first time from the prior mean.
  cur(0) = extractor.PriorOffset();
  double ans = 0.0;
  for (int32 t = 0; t < num_frames; t++) {
    // The frame is added before the estimate, so with period 10 row 1 rests on frames 0 to 10,
    // eleven in all.
    stats.AccStats(extractor, feats.Row(t), post[t]);
    if (t % ivector_period == 0) {
      stats.GetIvector(num_cg_iters, &cur);
      int32 k = t / ivector_period;
      ivectors->Row(k).CopyFromVec(cur);
      // Frames after the last row are still accumulated but affect neither the rows nor the
      // returned value.
      if (k == num_ivectors - 1) ans = stats.ObjfChange(cur);
    }
  }
  return ans;
}

// ---------------------------------------------------------------------------
// IvectorExtractorStats

IvectorExtractorStats::IvectorExtractorStats(
    const IvectorExtractor &extractor,
    const IvectorExtractorStatsOptions &stats_opts)
    : config_(stats_opts),
      tot_auxf_(0.0),
      R_num_cached_(0),
      num_ivectors_(0.0) {
  const char *caller = "IvectorExtractorStats";
  if (extractor.NumGauss() == 0) KALDI_ERR << caller << ": empty extractor";
  // CommitStatsForW scales its samples by n / (n - 1), so a single sample would divide by zero.
  if (stats_opts.num_samples_for_weights <= 1)
    KALDI_ERR << caller << ": num_samples_for_weights must be more than 1, "
              << "got " << stats_opts.num_samples_for_weights;
  if (stats_opts.cache_size <= 0)
    KALDI_ERR << caller << ": cache_size must be positive, got "
              << stats_opts.cache_size;
  int32 S = extractor.IvectorDim(), D = extractor.FeatDim(),
        I = extractor.NumGauss();
  gamma_.Resize(I);
  Y_.resize(I);
  for (int32 i = 0; i < I; i++) Y_[i].Resize(D, S);
  R_.Resize(I, PackedSize(S));
  // The cache takes its width from R_, so R_ has to be sized before this call.
  SizeCache();
  // Q_ and G_ stay empty with fixed weights, and CheckDims insists that their presence agrees with
  // the extractor.
  if (extractor.IvectorDependentWeights()) {
    Q_.Resize(I, PackedSize(S));
    G_.Resize(I, S);
  }
  // An empty S_ means that variances are not trained. The other methods test it instead of the
  // option.
  if (stats_opts.update_variances) {
    S_.resize(I);
    for (int32 i = 0; i < I; i++) S_[i].Resize(D);
  }
  ivector_sum_.Resize(S);
  ivector_scatter_.Resize(S);
}

// Written out because the mutexes cannot be copied. The cache is not copied either: the source is
// flushed first, so that its pending utterances are contained in the R_ taken over here.
IvectorExtractorStats::IvectorExtractorStats(const IvectorExtractorStats &other)
    : config_(other.config_), tot_auxf_(other.tot_auxf_) {
  other.FlushCache();
  gamma_ = other.gamma_;
  Y_ = other.Y_;
  R_ = other.R_;
  R_num_cached_ = 0;
  Q_ = other.Q_;
  G_ = other.G_;
  S_ = other.S_;
  num_ivectors_ = other.num_ivectors_;
  ivector_sum_ = other.ivector_sum_;
  ivector_scatter_ = other.ivector_scatter_;
  SizeCache();
}

void IvectorExtractorStats::SizeCache() {
  // Empty statistics have an empty cache (a matrix without columns has no
  // rows either).
  int32 rows = R_.NumRows() == 0 ? 0 : std::max(config_.cache_size, 1);
  // With matching sizes nothing happens, so this may run before each utterance. Otherwise the
  // cache is rebuilt and its count reset, which drops pending rows; a change of size is therefore
  // only allowed when none are pending.
  if (R_gamma_cache_.NumRows() != rows ||
      R_gamma_cache_.NumCols() != R_.NumRows() ||
      R_ivec_scatter_cache_.NumCols() != R_.NumCols()) {
    R_gamma_cache_.Resize(rows, R_.NumRows());
    R_ivec_scatter_cache_.Resize(rows, R_.NumCols());
    R_num_cached_ = 0;
  }
}

// Adds what the projections need: the counts, Y_i += X_i mean^T and R_i += gamma_i E[x x^T]. The
// R_ part touches a packed matrix for each Gaussian, so only the utterance's counts and its
// scatter are stored here and the product is left to FlushCache.
void IvectorExtractorStats::CommitStatsForM(
    const IvectorExtractor &extractor,
    const IvectorExtractorUtteranceStats &utt_stats,
    const VectorBase<double> &ivec_mean, const SpMatrix<double> &ivec_var) {
  {
    std::lock_guard<std::mutex> lock(gamma_Y_lock_);
    gamma_.AddVec(1.0, utt_stats.gamma_);
    for (int32 i = 0; i < extractor.NumGauss(); i++)
      Y_[i].AddVecVec(1.0, utt_stats.X_.Row(i), ivec_mean);
  }
  SpMatrix<double> scatter(ivec_var);
  // The scatter is now var + mean * mean^T, the expected value of x x^T and not a centred
  // covariance.
  scatter.AddVec2(1.0, ivec_mean);
  std::unique_lock<std::mutex> lock(R_cache_lock_);
  // FlushCache takes this same mutex, so it has to be released around the call. Another thread may
  // refill the cache before the lock is held again, hence a loop and not a single test.
  while (R_num_cached_ == R_gamma_cache_.NumRows()) {  // Full.
    lock.unlock();
    FlushCache();
    lock.lock();
  }
  R_gamma_cache_.Row(R_num_cached_).CopyFromVec(utt_stats.gamma_);
  R_ivec_scatter_cache_.Row(R_num_cached_).CopyFromVec(PackedVec(scatter));
  R_num_cached_++;
}

// Adds gammas^T * scatters to R_, which equals adding gamma_i times the scatter for each cached
// utterance but runs as one large matrix product. It must run before R_ is read, copied or
// written.
void IvectorExtractorStats::FlushCache() const {
  std::unique_lock<std::mutex> lock(R_cache_lock_);
  if (R_num_cached_ == 0) return;
  // Copies, so that other threads may fill the cache meanwhile.
  Matrix<double> gammas(R_gamma_cache_.RowRange(0, R_num_cached_));
  Matrix<double> scatters(R_ivec_scatter_cache_.RowRange(0, R_num_cached_));
  // Resetting the count while the mutex is still held hands these rows to this thread alone, so no
  // utterance is added twice.
  R_num_cached_ = 0;
  lock.unlock();
  // R_lock_ guards only the sum. With the cache mutex already released, other threads can go on
  // caching during the product.
  std::lock_guard<std::mutex> r_lock(R_lock_);
  R_.AddMatMat(1.0, gammas, kTrans, scatters, kNoTrans, 1.0);
}

// Only the raw scatter is added. The terms that depend on the i-vector are taken from Y_ and R_
// when UpdateVariances centres it. S_ must not be empty.
void IvectorExtractorStats::CommitStatsForSigma(
    const IvectorExtractor &extractor,
    const IvectorExtractorUtteranceStats &utt_stats) {
  std::lock_guard<std::mutex> lock(variance_stats_lock_);
  for (int32 i = 0; i < extractor.NumGauss(); i++)
    S_[i].AddSp(1.0, utt_stats.S_[i]);
}

// Adds the statistics of one i-vector value, with the share given by weight.
void IvectorExtractorStats::CommitStatsForWPoint(
    const IvectorExtractor &extractor,
    const IvectorExtractorUtteranceStats &utt_stats,
    const VectorBase<double> &ivector, double weight) {
  // The statistics of the expansion of GetIvectorDistWeight, with the
  // i-vector as the variable and w_i as the parameters.
  int32 I = extractor.NumGauss();
  Vector<double> logw_unnorm(I);
  logw_unnorm.AddMatVec(1.0, extractor.w_, kNoTrans, ivector, 0.0);
  Vector<double> w(logw_unnorm);
  w.ApplySoftMax();
  Vector<double> linear_coeff(I), quadratic_coeff(I);
  double gamma = utt_stats.gamma_.Sum();
  for (int32 i = 0; i < I; i++) {
    double gamma_i = utt_stats.gamma_(i);
    double max_term = std::max(gamma_i, gamma * w(i));
    linear_coeff(i) = gamma_i - gamma * w(i) + max_term * logw_unnorm(i);
    quadratic_coeff(i) = max_term;
  }
  // The coefficients and the outer product are computed before the lock is taken, so threads wait
  // for each other only during the two additions.
  SpMatrix<double> outer(extractor.IvectorDim());
  outer.AddVec2(1.0, ivector);
  std::lock_guard<std::mutex> lock(weight_stats_lock_);
  G_.AddVecVec(weight, linear_coeff, ivector);
  Q_.AddVecVec(weight, quadratic_coeff, PackedVec(outer));
}

// The softmax makes the expected weight statistics hard to compute directly, so they are averaged
// over random i-vectors drawn around the mean, each counted with weight 1 / n.
void IvectorExtractorStats::CommitStatsForW(
    const IvectorExtractor &extractor,
    const IvectorExtractorUtteranceStats &utt_stats,
    const VectorBase<double> &ivec_mean, const SpMatrix<double> &ivec_var) {
  int32 n = config_.num_samples_for_weights, S = extractor.IvectorDim();
  if (n <= 1)
    KALDI_ERR << "IvectorExtractorStats: num_samples_for_weights must be "
              << "more than 1, got " << n;
  // n samples of the i-vector's distribution whose sample mean and
  // (unbiased) sample variance are exactly the distribution's mean and the
  // expected variance.
  Matrix<double> rand(n, S);
  rand.SetRandn();
  TpMatrix<double> stddev(S);
  // With the Cholesky factor L, where L L^T is the variance, a standard normal row r becomes L r
  // and so has the wanted covariance. The variance must be positive definite for this.
  stddev.Cholesky(ivec_var);
  Matrix<double> ivecs(n, S);
  ivecs.AddMatTp(1.0, rand, kNoTrans, stddev, kTrans, 0.0);
  Vector<double> avg(S);
  // Removing the samples' own average makes their mean exact but shrinks the expected spread by (n
  // - 1) / n. The scaling below undoes that: with n = 10 the factor is sqrt(10 / 9), about 1.054.
  // The true mean is added only afterwards, so that it is not scaled.
  avg.AddRowSumMat(1.0 / n, ivecs);
  ivecs.AddVecToRows(-1.0, avg);
  ivecs.Scale(std::sqrt(n / (n - 1.0)));
  ivecs.AddVecToRows(1.0, ivec_mean);
  for (int32 s = 0; s < n; s++)
    CommitStatsForWPoint(extractor, utt_stats, ivecs.Row(s), 1.0 / n);
}

// Keeps the count, sum and uncentred scatter of the i-vectors, from which UpdatePrior gets their
// mean and covariance. The variance is included because each i-vector is known only as a
// distribution.
void IvectorExtractorStats::CommitStatsForPrior(
    const VectorBase<double> &ivec_mean, const SpMatrix<double> &ivec_var) {
  SpMatrix<double> scatter(ivec_var);
  scatter.AddVec2(1.0, ivec_mean);
  std::lock_guard<std::mutex> lock(prior_stats_lock_);
  num_ivectors_ += 1.0;
  ivector_sum_.AddVec(1.0, ivec_mean);
  ivector_scatter_.AddSp(1.0, scatter);
}

// Estimates the i-vector with the current model and then adds the utterance to each kind of
// statistics. The parts take their locks separately, so utterances can be processed in parallel
// and the lengthy estimation runs without a lock.
void IvectorExtractorStats::CommitStatsForUtterance(
    const IvectorExtractor &extractor,
    const IvectorExtractorUtteranceStats &utt_stats) {
  int32 S = extractor.IvectorDim();
  Vector<double> mean(S);
  SpMatrix<double> var(S);
  extractor.GetIvectorDistribution(utt_stats, &mean, &var);
  if (config_.compute_auxf) {
    double auxf = extractor.GetAuxf(utt_stats, mean, &var);
    // The lock ends with this block. CommitStatsForPrior below takes the same mutex, and holding
    // it until then would deadlock.
    std::lock_guard<std::mutex> lock(prior_stats_lock_);
    tot_auxf_ += auxf;
  }
  CommitStatsForM(extractor, utt_stats, mean, var);
  if (extractor.IvectorDependentWeights())
    CommitStatsForW(extractor, utt_stats, mean, var);
  CommitStatsForPrior(mean, var);
  if (!S_.empty()) CommitStatsForSigma(extractor, utt_stats);
}

// Checks that the statistics fit the extractor before they are indexed by its sizes. Absent
// variance statistics are accepted; weight statistics must be present exactly when the extractor's
// weights depend on the i-vector.
void IvectorExtractorStats::CheckDims(const IvectorExtractor &extractor,
                                      const char *caller) const {
  if (extractor.NumGauss() == 0) KALDI_ERR << caller << ": empty extractor";
  int32 S = extractor.IvectorDim(), D = extractor.FeatDim(),
        I = extractor.NumGauss();
  bool ok = gamma_.Dim() == I && static_cast<int32>(Y_.size()) == I &&
            R_.NumRows() == I && R_.NumCols() == PackedSize(S) &&
            ivector_sum_.Dim() == S && ivector_scatter_.NumRows() == S;
  for (size_t i = 0; ok && i < Y_.size(); i++)
    ok = Y_[i].NumRows() == D && Y_[i].NumCols() == S;
  if (extractor.IvectorDependentWeights())
    ok = ok && Q_.NumRows() == I && Q_.NumCols() == PackedSize(S) &&
         G_.NumRows() == I && G_.NumCols() == S;
  else
    ok = ok && Q_.NumRows() == 0 && G_.NumRows() == 0;
  if (!S_.empty()) {
    ok = ok && static_cast<int32>(S_.size()) == I;
    for (size_t i = 0; ok && i < S_.size(); i++) ok = S_[i].NumRows() == D;
  }
  if (!ok) {
    int32 my_d = Y_.empty() ? 0 : Y_[0].NumRows();
    KALDI_ERR << caller << ": statistics for " << gamma_.Dim()
              << " Gaussians, dimension " << my_d << ", i-vector dimension "
              << ivector_sum_.Dim()
              << (Q_.NumRows() != 0 ? " with" : " without")
              << " weight statistics; the extractor has " << I
              << " Gaussians, dimension " << D << ", i-vector dimension " << S
              << (extractor.IvectorDependentWeights() ? " with" : " without")
              << " i-vector-dependent weights";
  }
  if (num_ivectors_ < 0)
    KALDI_ERR << caller << ": negative i-vector count " << num_ivectors_;
}

// Two sets can be added only if they come from models of the same shape and hold the same kinds of
// statistics; one with variance statistics does not match one without.
void IvectorExtractorStats::CheckSameSizes(const IvectorExtractorStats &other,
                                           const char *caller) const {
  bool ok =
      gamma_.Dim() == other.gamma_.Dim() && Y_.size() == other.Y_.size() &&
      R_.NumRows() == other.R_.NumRows() &&
      R_.NumCols() == other.R_.NumCols() &&
      Q_.NumRows() == other.Q_.NumRows() &&
      Q_.NumCols() == other.Q_.NumCols() &&
      G_.NumRows() == other.G_.NumRows() &&
      G_.NumCols() == other.G_.NumCols() && S_.size() == other.S_.size() &&
      ivector_sum_.Dim() == other.ivector_sum_.Dim() &&
      ivector_scatter_.NumRows() == other.ivector_scatter_.NumRows();
  for (size_t i = 0; ok && i < Y_.size(); i++)
    ok = Y_[i].NumRows() == other.Y_[i].NumRows() &&
         Y_[i].NumCols() == other.Y_[i].NumCols();
  for (size_t i = 0; ok && i < S_.size(); i++)
    ok = S_[i].NumRows() == other.S_[i].NumRows();
  if (!ok) {
    auto describe = [](const IvectorExtractorStats &s) {
      std::ostringstream os;
      os << s.gamma_.Dim() << " Gaussians, dimension "
         << (s.Y_.empty() ? 0 : s.Y_[0].NumRows()) << ", i-vector dimension "
         << s.ivector_sum_.Dim() << ", "
         << (s.Q_.NumRows() != 0 ? "with" : "without") << " weight and "
         << (s.S_.empty() ? "without" : "with") << " variance statistics";
      return os.str();
    };
    KALDI_ERR << caller << ": statistics of other sizes: " << describe(*this)
              << " here, " << describe(other) << " given";
  }
  // This option shapes the weight statistics as they are gathered, so sets made with different
  // values are not mixed.
  if (config_.num_samples_for_weights != other.config_.num_samples_for_weights)
    KALDI_ERR << caller << ": num_samples_for_weights differs ("
              << config_.num_samples_for_weights << " vs. "
              << other.config_.num_samples_for_weights << ")";
}

// The checks and the gathering of the utterance's own statistics come first, so wrong input is
// refused before the shared statistics change.
void IvectorExtractorStats::AccStatsForUtterance(
    const IvectorExtractor &extractor, const MatrixBase<BaseFloat> &feats,
    const Posterior &post) {
  const char *caller = "IvectorExtractorStats::AccStatsForUtterance";
  CheckDims(extractor, caller);
  int32 I = extractor.NumGauss(), D = extractor.FeatDim();
  if (feats.NumCols() != D)
    KALDI_ERR << caller << ": feature dimension mismatch, expected " << D
              << ", got " << feats.NumCols();
  CheckPosterior(post, feats.NumRows(), caller);
  {
    // The mutex is needed because another thread may be filling the cache at this moment. After
    // the first utterance the sizes match and the call does nothing.
    std::lock_guard<std::mutex> lock(R_cache_lock_);
    SizeCache();
  }
  // Second-order statistics are gathered only if variances are trained, which saves an outer
  // product per frame.
  IvectorExtractorUtteranceStats utt_stats(I, D, !S_.empty());
  utt_stats.AccStats(feats, post);
  CommitStatsForUtterance(extractor, utt_stats);
}

// Computes the posteriors from the GMM and passes them to the other overload. The return value is
// the total log-likelihood over all frames, not an average.
double IvectorExtractorStats::AccStatsForUtterance(
    const IvectorExtractor &extractor, const MatrixBase<BaseFloat> &feats,
    const FullGmm &fgmm) {
  const char *caller = "IvectorExtractorStats::AccStatsForUtterance";
  if (extractor.NumGauss() == 0) KALDI_ERR << caller << ": empty extractor";
  if (fgmm.NumGauss() != extractor.NumGauss() ||
      fgmm.Dim() != extractor.FeatDim())
    KALDI_ERR << caller << ": the GMM has " << fgmm.NumGauss()
              << " Gaussians of dimension " << fgmm.Dim() << ", the extractor "
              << extractor.NumGauss() << " of dimension "
              << extractor.FeatDim();
  if (feats.NumCols() != fgmm.Dim())
    KALDI_ERR << caller << ": feature dimension mismatch, expected "
              << fgmm.Dim() << ", got " << feats.NumCols();
  int32 num_frames = feats.NumRows();
  Posterior post(num_frames);
  double tot_log_like = 0.0;
  Vector<BaseFloat> posterior(fgmm.NumGauss());
  for (int32 t = 0; t < num_frames; t++) {
    tot_log_like += fgmm.ComponentPosteriors(feats.Row(t), &posterior);
    post[t].reserve(posterior.Dim());
    // No posterior is pruned, so each frame reaches each Gaussian.
    for (int32 i = 0; i < posterior.Dim(); i++)
      post[t].push_back(std::make_pair(i, posterior(i)));
  }
  AccStatsForUtterance(extractor, feats, post);
  return tot_log_like;
}

// Both caches are flushed first, since only R_ is summed. The sums are taken without the
// accumulation mutexes, so no thread may be accumulating into either object meanwhile.
void IvectorExtractorStats::Add(const IvectorExtractorStats &other) {
  CheckSameSizes(other, "IvectorExtractorStats::Add");
  FlushCache();
  other.FlushCache();
  tot_auxf_ += other.tot_auxf_;
  gamma_.AddVec(1.0, other.gamma_);
  for (size_t i = 0; i < Y_.size(); i++) Y_[i].AddMat(1.0, other.Y_[i]);
  R_.AddMat(1.0, other.R_);
  Q_.AddMat(1.0, other.Q_);
  G_.AddMat(1.0, other.G_);
  for (size_t i = 0; i < S_.size(); i++) S_[i].AddSp(1.0, other.S_[i]);
  num_ivectors_ += other.num_ivectors_;
  ivector_sum_.AddVec(1.0, other.ivector_sum_);
  ivector_scatter_.AddSp(1.0, other.ivector_scatter_);
}

// Flushes and then calls the const overload. Without the cast it would call itself.
void IvectorExtractorStats::Write(std::ostream &os, bool binary) {
  FlushCache();
  static_cast<const IvectorExtractorStats &>(*this).Write(os, binary);
}

void IvectorExtractorStats::Write(std::ostream &os, bool binary) const {
  {
    std::lock_guard<std::mutex> lock(R_cache_lock_);
    // Pending utterances are already in the counts but not yet in R_, so writing now would store
    // statistics that disagree with each other.
    if (R_num_cached_ != 0)
      KALDI_ERR << "IvectorExtractorStats::Write: " << R_num_cached_
                << " utterances are cached; please use the non-const "
                << "Write().";
  }
  WriteToken(os, binary, "<IvectorExtractorStats>");
  WriteToken(os, binary, "<TotAuxf>");
  WriteBasicType(os, binary, tot_auxf_);
  WriteToken(os, binary, "<gamma>");
  gamma_.Write(os, binary);
  WriteToken(os, binary, "<Y>");
  int32 size = Y_.size();
  WriteBasicType(os, binary, size);
  for (int32 i = 0; i < size; i++) Y_[i].Write(os, binary);
  WriteToken(os, binary, "<R>");
  Matrix<BaseFloat>(R_).Write(os, binary);  // The format keeps R and Q in
  WriteToken(os, binary, "<Q>");            // single precision.
  Matrix<BaseFloat>(Q_).Write(os, binary);
  WriteToken(os, binary, "<G>");
  G_.Write(os, binary);
  WriteToken(os, binary, "<S>");
  size = S_.size();
  WriteBasicType(os, binary, size);
  for (int32 i = 0; i < size; i++) S_[i].Write(os, binary);
  WriteToken(os, binary, "<NumIvectors>");
  WriteBasicType(os, binary, num_ivectors_);
  WriteToken(os, binary, "<IvectorSum>");
  ivector_sum_.Write(os, binary);
  WriteToken(os, binary, "<IvectorScatter>");
  ivector_scatter_.Write(os, binary);
  WriteToken(os, binary, "</IvectorExtractorStats>");
}

// Reads into a temporary object and checks it before this one changes. With add set, the result is
// summed with what is here; otherwise it replaces it.
void IvectorExtractorStats::Read(std::istream &is, bool binary, bool add) {
  const char *caller = "IvectorExtractorStats::Read";
  IvectorExtractorStats s;
  ExpectToken(is, binary, "<IvectorExtractorStats>");
  ExpectToken(is, binary, "<TotAuxf>");
  ReadBasicType(is, binary, &s.tot_auxf_);
  ExpectToken(is, binary, "<gamma>");
  s.gamma_.Read(is, binary);
  int32 I = s.gamma_.Dim();
  ExpectToken(is, binary, "<Y>");
  int32 size;
  ReadBasicType(is, binary, &size);
  if (size != I)
    KALDI_ERR << caller << ": " << size << " Y statistics for " << I
              << " Gaussians";
  for (int32 i = 0; i < size; i++) {
    s.Y_.emplace_back();
    s.Y_.back().Read(is, binary);
    if (s.Y_.back().NumRows() != s.Y_[0].NumRows() ||
        s.Y_.back().NumCols() != s.Y_[0].NumCols())
      KALDI_ERR << caller << ": Y statistics " << i << " are "
                << s.Y_.back().NumRows() << " x " << s.Y_.back().NumCols()
                << ", those of Gaussian 0 " << s.Y_[0].NumRows() << " x "
                << s.Y_[0].NumCols();
  }
  int32 D = s.Y_.empty() ? 0 : s.Y_[0].NumRows(),
        S = s.Y_.empty() ? 0 : s.Y_[0].NumCols();
  ExpectToken(is, binary, "<R>");
  s.R_.Read(is, binary);
  ExpectToken(is, binary, "<Q>");
  s.Q_.Read(is, binary);
  ExpectToken(is, binary, "<G>");
  s.G_.Read(is, binary);
  ExpectToken(is, binary, "<S>");
  ReadBasicType(is, binary, &size);
  // No variance statistics is a valid state; a partial set is not.
  if (size != 0 && size != I)
    KALDI_ERR << caller << ": " << size << " variance statistics for " << I
              << " Gaussians";
  for (int32 i = 0; i < size; i++) {
    s.S_.emplace_back();
    s.S_.back().Read(is, binary);
    if (s.S_.back().NumRows() != D)
      KALDI_ERR << caller << ": variance statistics " << i << " have dimension "
                << s.S_.back().NumRows() << ", the features " << D;
  }
  ExpectToken(is, binary, "<NumIvectors>");
  ReadBasicType(is, binary, &s.num_ivectors_);
  ExpectToken(is, binary, "<IvectorSum>");
  s.ivector_sum_.Read(is, binary);
  ExpectToken(is, binary, "<IvectorScatter>");
  s.ivector_scatter_.Read(is, binary);
  ExpectToken(is, binary, "</IvectorExtractorStats>");
  // Wholly empty statistics are accepted as they are. Once one of these parts has a size, all must
  // fit the dimensions given by <gamma> and <Y>.
  if (I != 0 || D != 0 || S != 0 || s.R_.NumRows() != 0 ||
      s.ivector_sum_.Dim() != 0 || s.ivector_scatter_.NumRows() != 0 ||
      s.Q_.NumRows() != 0 || s.G_.NumRows() != 0) {
    int32 P = PackedSize(S);
    if (s.R_.NumRows() != I || s.R_.NumCols() != P)
      KALDI_ERR << caller << ": R statistics are " << s.R_.NumRows() << " x "
                << s.R_.NumCols() << ", expected " << I << " x " << P;
    if (s.Q_.NumRows() != 0 || s.G_.NumRows() != 0) {
      if (s.Q_.NumRows() != I || s.Q_.NumCols() != P)
        KALDI_ERR << caller << ": Q statistics are " << s.Q_.NumRows() << " x "
                  << s.Q_.NumCols() << ", expected " << I << " x " << P;
      if (s.G_.NumRows() != I || s.G_.NumCols() != S)
        KALDI_ERR << caller << ": G statistics are " << s.G_.NumRows() << " x "
                  << s.G_.NumCols() << ", expected " << I << " x " << S;
    }
    if (s.ivector_sum_.Dim() != S || s.ivector_scatter_.NumRows() != S)
      KALDI_ERR << caller << ": i-vector sum of dimension "
                << s.ivector_sum_.Dim() << " and scatter of dimension "
                << s.ivector_scatter_.NumRows() << ", the i-vector dimension "
                << "is " << S;
  }
  // Keep this object's options (they are not in the stream).
  s.config_ = config_;
  // Add compares num_samples_for_weights, so the options had to be copied into the temporary
  // before this call. If this object is still empty there are no sums to add to, and the contents
  // are swapped in below instead.
  if (add && gamma_.Dim() != 0) {
    Add(s);
    return;
  }
  if (add) s.tot_auxf_ += tot_auxf_;  // Empty statistics may carry a sum.
  std::lock_guard<std::mutex> lock(R_cache_lock_);
  tot_auxf_ = s.tot_auxf_;
  gamma_.Swap(&s.gamma_);
  Y_.swap(s.Y_);
  R_.Swap(&s.R_);
  Q_.Swap(&s.Q_);
  G_.Swap(&s.G_);
  S_.swap(s.S_);
  num_ivectors_ = s.num_ivectors_ + (add ? num_ivectors_ : 0.0);
  ivector_sum_.Swap(&s.ivector_sum_);
  ivector_scatter_.Swap(&s.ivector_scatter_);
  // The pending rows belonged to the replaced statistics and are dropped. Emptying both matrices
  // makes SizeCache build them anew for the new R_.
  R_num_cached_ = 0;
  R_gamma_cache_.Resize(0, 0);
  R_ivec_scatter_cache_.Resize(0, 0);
  SizeCache();
}

// Re-estimates the extractor and returns the summed improvement of the objective per frame. The
// order matters: the variances are centred around the new projections, and the prior comes after
// everything that uses the statistics.
double IvectorExtractorStats::Update(
    const IvectorExtractorEstimationOptions &opts,
    IvectorExtractor *extractor) const {
  const char *caller = "IvectorExtractorStats::Update";
  CheckDims(*extractor, caller);
  if (!(opts.variance_floor_factor > 0.0 && opts.variance_floor_factor <= 1.0))
    KALDI_ERR << caller << ": variance_floor_factor must be in (0, 1], got "
              << opts.variance_floor_factor;
  if (!(num_ivectors_ > 0.0))
    KALDI_ERR << caller << ": no utterances were accumulated";
  // The updates read R_ directly, so pending utterances must be in it.
  FlushCache();
  if (tot_auxf_ != 0.0)
    KALDI_LOG << "Overall auxf/frame on training data was "
              << (tot_auxf_ / gamma_.Sum()) << " per frame over "
              << gamma_.Sum() << " frames.";
  // Work on a copy, so that a failure leaves the extractor as it was.
  IvectorExtractor updated(*extractor);
  double ans = UpdateProjections(opts, &updated);
  if (updated.IvectorDependentWeights()) ans += UpdateWeights(opts, &updated);
  if (!S_.empty()) ans += UpdateVariances(opts, &updated);
  // Last: it transforms the i-vector space, after which the statistics no
  // longer apply to the model.
  ans += UpdatePrior(opts, &updated);
  KALDI_LOG << "Overall objective-function improvement per frame was " << ans;
  // The prior step has moved the projections to new coordinates and the variances may have
  // changed, so the derived tables are rebuilt before the model is handed over.
  updated.ComputeDerivedVars();
  *extractor = std::move(updated);
  return ans;
}

// Logs how much of the variance within the Gaussians is due to the i-vector. The model is not
// changed.
void IvectorExtractorStats::IvectorVarianceDiagnostic(
    const IvectorExtractor &extractor) const {
  CheckDims(extractor, "IvectorExtractorStats::IvectorVarianceDiagnostic");
  FlushCache();
  int32 D = extractor.FeatDim();
  // W: the residual variance of the adapted model; B: the variance of the
  // means that the i-vectors explain.
  SpMatrix<double> W(D), B(D);
  Vector<double> w(gamma_);
  // The Gaussians are averaged with their share of the frames.
  w.Scale(1.0 / gamma_.Sum());
  for (int32 i = 0; i < extractor.NumGauss(); i++) {
    SpMatrix<double> sigma(D);
    IvectorExtractor::InvertWithFlooring(extractor.Sigma_inv_[i], &sigma);
    W.AddSp(w(i), sigma);
    B.AddMat2(w(i), extractor.M_[i], kNoTrans, 1.0);
  }
  double trace_W = W.Trace(), trace_B = B.Trace();
  KALDI_LOG << "The proportion of within-Gaussian variance explained by "
            << "the iVectors is " << trace_B / (trace_B + trace_W) << ".";
}

// Solves for the projection of one Gaussian, starting from the present one, and returns the gain
// in the objective, not yet divided by the count. It writes only M_[i], so different Gaussians can
// be updated in parallel.
double IvectorExtractorStats::UpdateProjection(
    const IvectorExtractorEstimationOptions &opts, int32 i,
    IvectorExtractor *extractor) const {
  int32 S = extractor->IvectorDim();
  // Maximises tr(M_i^T Sigma_i^-1 Y_i) - 0.5 tr(Sigma_i^-1 M_i R_i M_i^T).
  if (gamma_(i) < opts.gaussian_min_count) {
    // With too little data the old projection is kept, and the Gaussian adds no improvement.
    KALDI_WARN << "Skipping Gaussian index " << i << " because count "
               << gamma_(i) << " is below min-count.";
    return 0.0;
  }
  SpMatrix<double> R(S);
  RowToSp(R_.Row(i), &R);
  SpMatrix<double> sigma_inv(extractor->Sigma_inv_[i]);
  Matrix<double> M(extractor->M_[i]);
  SolverOptions solver_opts;
  solver_opts.name = "M";
  solver_opts.diagonal_precondition = true;
  double impr =
      SolveQuadraticMatrixProblem(R, Y_[i], sigma_inv, solver_opts, &M);
  extractor->M_[i].CopyFromMat(M);
  return impr;
}

namespace {

// Runs f(i) for i in [0, n) on `num_threads` threads, each taking every
// num_threads'th index, and returns the sum of the results in index order
// (so that the sum does not depend on the number of threads).
template <class F>
double SumOverGaussians(int32 n, int32 num_threads, F f) {
  // Each index has its own element, so the threads never write to the same one and need no lock.
  std::vector<double> results(n, 0.0);
  struct Task : public MultiThreadable {
    F *f;
    std::vector<double> *results;
    void operator()() {
      for (size_t i = thread_id_; i < results->size(); i += num_threads_)
        (*results)[i] = (*f)(static_cast<int32>(i));
    }
  };
  // The task holds pointers, so copies of it made for the threads share one function and one
  // result vector.
  Task task;
  task.f = &f;
  task.results = &results;
  // At least one thread and no more than there are indices. For n = 5 and two threads, thread 0
  // takes 0, 2 and 4 and thread 1 takes 1 and 3.
  int32 threads = std::max(1, std::min(num_threads, std::max(n, 1)));
  MultiThreader<Task> runner(threads, task);
  double sum = 0.0;
  for (double r : results) sum += r;
  return sum;
}

}  // namespace

// Updates the projections on opts.num_threads threads and turns the total gain into a gain per
// frame.
double IvectorExtractorStats::UpdateProjections(
    const IvectorExtractorEstimationOptions &opts,
    IvectorExtractor *extractor) const {
  double tot_impr = SumOverGaussians(
      extractor->NumGauss(), opts.num_threads,
      [&](int32 i) { return UpdateProjection(opts, i, extractor); });
  double count = gamma_.Sum();
  KALDI_LOG << "Overall objective function improvement for M (mean "
            << "projections) was " << (tot_impr / count) << " per frame over "
            << count << " frames.";
  return tot_impr / count;
}

// Computes the raw covariances first, because the floor is derived from their average over all
// Gaussians with enough data. A second loop then floors, inverts and stores them. It expects the
// projections to be updated already.
double IvectorExtractorStats::UpdateVariances(
    const IvectorExtractorEstimationOptions &opts,
    IvectorExtractor *extractor) const {
  int32 I = extractor->NumGauss(), D = extractor->FeatDim(),
        S = extractor->IvectorDim();
  // Per Gaussian the centred scatter of the data around the model's means:
  // S_i - (Y_i M_i^T + M_i Y_i^T) + M_i R_i M_i^T, divided by the count.
  std::vector<SpMatrix<double> > raw(I);
  SpMatrix<double> var_floor(D);
  double var_floor_count = 0.0;
  for (int32 i = 0; i < I; i++) {
    // The entry in raw stays without rows, which marks the Gaussian as skipped for the second
    // loop; its old variance is kept.
    if (gamma_(i) < opts.gaussian_min_count) continue;
    SpMatrix<double> &var = raw[i];
    // In one dimension, with S_i = 100, Y_i = 20, M_i = 2, R_i = 5 and a count of 10, the centred
    // scatter is 100 - 80 + 20 = 40 and the covariance 40 / 10 = 4.
    var = S_[i];
    const Matrix<double> &M = extractor->M_[i];
    Matrix<double> YM(D, D);
    YM.AddMatMat(1.0, Y_[i], kNoTrans, M, kTrans, 0.0);
    Matrix<double> cross(YM, kTrans);
    cross.AddMat(1.0, YM);
    // The sum of YM and its transpose is symmetric, and the conversion checks that before it keeps
    // one triangle.
    var.AddSp(-1.0, SpMatrix<double>(cross, kTakeMeanAndCheck));
    SpMatrix<double> R(S);
    RowToSp(R_.Row(i), &R);
    var.AddMat2Sp(1.0, M, kNoTrans, R, 1.0);
    // The floor sums the scatter before the division by the count, so a Gaussian weighs in it by
    // its number of frames.
    var_floor.AddSp(1.0, var);
    var_floor_count += gamma_(i);
    var.Scale(1.0 / gamma_(i));
  }
  if (!(var_floor_count > 0.0))
    KALDI_ERR << "IvectorExtractorStats::Update: no Gaussian has a count of "
              << "at least gaussian_min_count = " << opts.gaussian_min_count
              << ", so the variances cannot be updated";
  // The floor is now the average covariance times variance_floor_factor.
  var_floor.Scale(opts.variance_floor_factor / var_floor_count);
  // Linearly dependent features would make the floor singular.
  int eig_floored = var_floor.ApplyFloor(var_floor.MaxAbsEig() * 1.0e-04);
  if (eig_floored > 0)
    KALDI_WARN << "Floored " << eig_floored << " eigenvalues of the "
               << "variance floor matrix.  This is not expected.  Maybe your "
               << "feature data is linearly dependent.";
  double tot_impr = 0.0;
  int32 tot_floored = 0;
  for (int32 i = 0; i < I; i++) {
    const SpMatrix<double> &var = raw[i];
    if (var.NumRows() == 0) continue;  // Low count.
    SpMatrix<double> floored(var);
    tot_floored += floored.ApplyFloor(var_floor);
    const SpMatrix<double> &old_inv = extractor->Sigma_inv_[i];
    // Objectives per frame.
    double old_objf = -0.5 * (TraceSpSp(var, old_inv) - old_inv.LogPosDefDet());
    SpMatrix<double> new_inv(floored);
    new_inv.Invert();
    // Old and new variance are both scored against the unfloored covariance, since that describes
    // the data. Flooring can therefore make the improvement smaller.
    double new_objf = -0.5 * (TraceSpSp(var, new_inv) - new_inv.LogPosDefDet());
    tot_impr += gamma_(i) * (new_objf - old_objf);
    extractor->Sigma_inv_[i].CopyFromSp(new_inv);
  }
  KALDI_LOG << "Floored " << (tot_floored * 100.0 / (I * D))
            << "% of all Gaussian eigenvalues";
  KALDI_LOG << "Overall objf impr/frame for variances was "
            << (tot_impr / gamma_.Sum()) << " over " << gamma_.Sum()
            << " frames.";
  return tot_impr / gamma_.Sum();
}

// Maximises G_i . w - 0.5 w^T Q_i w for one row of w_ and returns the gain.
double IvectorExtractorStats::UpdateWeight(
    const IvectorExtractorEstimationOptions &opts, int32 i,
    IvectorExtractor *extractor) const {
  (void)opts;
  int32 S = extractor->IvectorDim();
  SolverOptions solver_opts;
  solver_opts.diagonal_precondition = true;
  solver_opts.name = "w";
  // A view of the row, so the solver writes its result straight into the model. Each call touches
  // only its own row, which allows the threads.
  SubVector<double> w_i(extractor->w_, i);
  SpMatrix<double> Q(S);
  RowToSp(Q_.Row(i), &Q);
  return SolveQuadraticProblem(Q, G_.Row(i), solver_opts, &w_i);
}

// The expansion behind Q_ and G_ treats the Gaussians separately, so their rows can be solved
// independently. The result is a gain per frame.
double IvectorExtractorStats::UpdateWeights(
    const IvectorExtractorEstimationOptions &opts,
    IvectorExtractor *extractor) const {
  double tot_impr = SumOverGaussians(
      extractor->NumGauss(), opts.num_threads,
      [&](int32 i) { return UpdateWeight(opts, i, extractor); });
  double num_frames = gamma_.Sum();
  KALDI_LOG << "Overall auxf impr/frame from weight update is "
            << (tot_impr / num_frames) << " over " << num_frames << " frames.";
  return tot_impr / num_frames;
}

// Compares the average log-likelihood of the i-vectors under the old prior with that under a prior
// fitted to them, without the constants common to both. The old offset is passed in because the
// statistics belong to the space before the transform.
double IvectorExtractorStats::PriorDiagnostics(double old_prior_offset) const {
  // As if the prior's unit variance became the i-vectors' covariance (the
  // update rescales the space instead, to the same effect), with the mean
  // moved as well.
  int32 S = ivector_sum_.Dim();
  Vector<double> mean(ivector_sum_);
  mean.Scale(1.0 / num_ivectors_);
  SpMatrix<double> covar(ivector_scatter_);
  covar.Scale(1.0 / num_ivectors_);
  covar.AddVec2(-1.0, mean);
  Vector<double> offset(mean);
  offset(0) -= old_prior_offset;
  // Adding the squared offset gives the scatter of the i-vectors around the old prior mean, and
  // its trace is what a unit-variance prior penalises.
  SpMatrix<double> old_covar(covar);
  old_covar.AddVec2(1.0, offset);
  // Under the fitted covariance the trace term is just S. In one dimension, a variance of 1 and no
  // offset give -0.5 for both and no change. The change per i-vector is then spread over the
  // frames.
  double old_like = -0.5 * old_covar.Trace(),
         new_like = -0.5 * (S + covar.LogPosDefDet()),
         change = new_like - old_like,
         per_frame = change * num_ivectors_ / gamma_.Sum();
  KALDI_LOG << "Overall auxf improvement from prior is " << per_frame
            << " per frame, or " << change << " per iVector.";
  return per_frame;
}

// Finds the rotation that UpdatePrior applies to the dimensions after the first. T is the square
// part of its transform without row and column 0, and A receives an orthogonal matrix.
void IvectorExtractorStats::GetOrthogonalIvectorTransform(
    const SubMatrix<double> &T, IvectorExtractor *extractor,
    Matrix<double> *A) const {
  // The projections have changed since the tables were last built, and the average below needs U_
  // to match them.
  extractor->ComputeDerivedVars();  // U_ of the updated projections.
  int32 S = extractor->IvectorDim(), I = extractor->NumGauss();
  // The average of U_i (weighted by the model's weights, or uniformly with
  // i-vector-dependent weights).
  SpMatrix<double> Uavg(S), Vavg(S - 1);
  if (extractor->IvectorDependentWeights()) {
    Vector<double> uniform(I);
    uniform.Set(1.0);
    PackedVec(Uavg).AddMatVec(1.0 / I, extractor->U_, kTrans, uniform, 0.0);
  } else {
    PackedVec(Uavg).AddMatVec(1.0, extractor->U_, kTrans, extractor->w_vec_,
                              0.0);
  }
  Matrix<double> Tinv(T);
  Tinv.Invert();
  Matrix<double> Uavg_full(Uavg), Vavg_full(S - 1, S - 1);
  // Under a change of coordinates x' = T x, a quadratic form with matrix U becomes T^-T U T^-1.
  Vavg_full.AddMatMatMat(1.0, Tinv, kTrans,
                         SubMatrix<double>(Uavg_full, 1, S - 1, 1, S - 1),
                         kNoTrans, Tinv, kNoTrans, 0.0);
  Vavg.CopyFromMat(Vavg_full);
  Vector<double> s(S - 1);
  Matrix<double> P(S - 1, S - 1);
  Vavg.Eig(&s, &P);
  // Puts the largest eigenvalues first and reorders the columns of P along with them, so that the
  // leading dimensions carry most of the information.
  SortSvd(&s, &P);
  // The fresh matrix is zero, so adding the transpose copies it. The rows of A are the
  // eigenvectors.
  A->Resize(P.NumCols(), P.NumRows());
  A->AddMat(1.0, P, kTrans);
  KALDI_LOG << "Eigenvalues of Vavg: " << s;
}

// Changes the i-vector coordinates so that the training i-vectors get unit covariance and a mean
// along the first axis, which is the form the prior assumes. The model takes up the inverse
// transform, so its predictions stay the same.
double IvectorExtractorStats::UpdatePrior(
    const IvectorExtractorEstimationOptions &opts,
    IvectorExtractor *extractor) const {
  const char *caller = "IvectorExtractorStats::Update";
  int32 S = extractor->IvectorDim();
  Vector<double> mean(ivector_sum_);
  mean.Scale(1.0 / num_ivectors_);
  SpMatrix<double> covar(ivector_scatter_);
  covar.Scale(1.0 / num_ivectors_);
  covar.AddVec2(-1.0, mean);  // Centred.
  Vector<double> s(S);
  Matrix<double> P(S, S);
  covar.Eig(&s, &P);  // covar = P diag(s) P^T.
  KALDI_LOG << "Eigenvalues of iVector covariance range from " << s.Min()
            << " to " << s.Max();
  // The eigenvalues are raised to the power -0.5 below, so zero or slightly negative ones must be
  // removed first.
  MatrixIndexT num_floored = 0;
  s.ApplyFloor(1.0e-07, &num_floored);
  if (num_floored > 0)
    KALDI_WARN << "Floored " << num_floored << " eigenvalues of covar "
               << "of iVectors.";
  // T = diag(s)^-1/2 P^T makes the covariance unit.
  Matrix<double> T(P, kTrans);
  {
    Vector<double> scales(s);
    scales.ApplyPow(-0.5);
    T.MulRowsVec(scales);
  }
  // After flooring, the transformed covariance is not exactly the identity, so the check is made
  // only without it.
  if (num_floored == 0) {
    SpMatrix<double> projected(S);
    projected.AddMat2Sp(1.0, T, kNoTrans, covar, 0.0);
    if (!projected.IsUnit(1.0e-06))
      KALDI_ERR << caller << ": the i-vector covariance could not be "
                << "whitened (numerical problem)";
  }
  Vector<double> mean_proj(S);
  // The mean has to be carried through T before the reflection is built, because the reflection
  // acts on whitened coordinates.
  mean_proj.AddMatVec(1.0, T, kNoTrans, mean, 0.0);
  if (mean_proj.Norm(2.0) == 0.0)
    KALDI_ERR << caller << ": the mean of the i-vectors is zero";
  // Follow T by the Householder reflection U = I - 2 a a^T that sends the
  // projected mean x (normalised) to a positive multiple of e_0:
  // a = alpha (x - e_0), alpha = 1 / sqrt(2 (1 - x_0)).
  Vector<double> x(mean_proj);
  x.Scale(1.0 / x.Norm(2.0));
  double alpha = 1.0 / (M_SQRT2 * std::sqrt(1.0 - x(0)));
  Vector<double> a(x);
  a.Scale(alpha);
  a(0) -= alpha;
  Matrix<double> U(S, S);
  U.SetUnit();
  U.AddVecVec(-2.0, a, a);
  // U is orthogonal, so V = U T still gives unit covariance. Its row 0 carries the whole mean, and
  // the other rows send the mean to zero.
  Matrix<double> V(S, S);
  V.AddMatMat(1.0, U, kNoTrans, T, kNoTrans, 0.0);
  if (opts.diagonalize && S > 1) {
    // Rotate dimensions 1..S-1 (row 0 must keep sending the mean to e_0)
    // so that the average quadratic term is diagonal, largest first.
    SubMatrix<double> V_rest(V, 1, S - 1, 0, S);
    // The copy serves both as the source of T and as the right-hand operand below, since V_rest is
    // overwritten by that product.
    Matrix<double> V_rest_copy(V_rest), A;
    GetOrthogonalIvectorTransform(
        SubMatrix<double>(V_rest_copy, 0, S - 1, 1, S - 1), extractor, &A);
    // A is orthogonal, so the covariance stays the identity. The rows it mixes all send the mean
    // to zero, and so do their combinations.
    V_rest.AddMatMat(1.0, A, kNoTrans, V_rest_copy, kNoTrans, 0.0);
  }
  // The wider tolerance than in the first check leaves room for the rounding of the extra
  // products.
  if (num_floored == 0) {
    SpMatrix<double> projected(S);
    projected.AddMat2Sp(1.0, V, kNoTrans, covar, 0.0);
    if (!projected.IsUnit(1.0e-04))
      KALDI_ERR << caller << ": the i-vector transform does not whiten the "
                << "covariance (numerical problem)";
  }
  Vector<double> mean_vproj(S);
  // The first element equals the norm only if it is not negative and the other elements vanish,
  // which is the form that a single offset can describe.
  mean_vproj.AddMatVec(1.0, V, kNoTrans, mean, 0.0);
  if (!ApproxEqual(mean_vproj(0), mean_vproj.Norm(2.0)))
    KALDI_ERR << caller << ": the transformed i-vector mean is not a "
              << "multiple of the first unit vector (numerical problem)";
  // Must run before the transform, which overwrites prior_offset_ with the new value.
  double ans = PriorDiagnostics(extractor->prior_offset_);
  // The length of the transformed mean becomes the new offset. The derived tables are not
  // refreshed here; Update does that after this method returns.
  extractor->TransformIvectors(V, mean_vproj(0));
  return ans;
}

}  // namespace kaldi
