/*
 * Keeps a Gaussian mixture with diagonal covariances as means times inverse variances and inverse
 * variances, so that a component's log-likelihood is linear in x and x * x plus a constant. Those
 * constants depend on weights, means and variances together, so code that changes parameters
 * either ends in ComputeGconsts() or leaves valid_gconsts_ false, and the likelihood functions
 * refuse to run while it is false. Merging and interpolation go back to plain means, variances or
 * second moments, where averaging has a meaning, and convert again at the end. Selection,
 * posteriors and the total likelihood are built on the per-component log-likelihoods.
 */
#include "gmm/diag-gmm.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "gmm/diag-gmm-normal.h"
#include "gmm/full-gmm-normal.h"
#include "gmm/full-gmm.h"
#include "tree/clusterable-classes.h"
#include "util/stl-utils.h"

namespace kaldi {

// Joins several mixtures into one by laying their components end to end, in list order. An empty
// list gives an empty model whose constants are not valid. If each input's weights sum to one, the
// result's weights sum to the sum of the given factors, as nothing is normalised here.
DiagGmm::DiagGmm(
    const std::vector<std::pair<BaseFloat, const DiagGmm *> > &gmms)
    : valid_gconsts_(false) {
  if (gmms.empty()) return;
  int32 num_gauss = 0, dim = gmms[0].second->Dim();
  for (size_t i = 0; i < gmms.size(); i++) {
    KALDI_ASSERT(gmms[i].second != NULL);
    if (gmms[i].second->Dim() != dim)
      KALDI_ERR << "DiagGmm: cannot join models of dimensions " << dim
                << " and " << gmms[i].second->Dim();
    num_gauss += gmms[i].second->NumGauss();
  }
  Resize(num_gauss, dim);
  int32 cur = 0;
  for (size_t i = 0; i < gmms.size(); i++) {
    BaseFloat weight = gmms[i].first;
    KALDI_ASSERT(weight > 0.0);
    const DiagGmm &gmm = *(gmms[i].second);
    // cur runs on across the models while g restarts in each, so models of 2 and 3 components fill
    // rows 0-1 and 2-4.
    for (int32 g = 0; g < gmm.NumGauss(); g++, cur++) {
      means_invvars_.Row(cur).CopyFromVec(gmm.means_invvars().Row(g));
      inv_vars_.Row(cur).CopyFromVec(gmm.inv_vars().Row(g));
      weights_(cur) = weight * gmm.weights()(g);
    }
  }
  ComputeGconsts();
}

// Gives the members the requested shape but does not reset what already fits: a member of the
// right size keeps its old values. Newly allocated weights and means are zero. The constants count
// as invalid afterwards even if nothing changed size, so a caller must fill in the parameters and
// then compute or copy the constants.
void DiagGmm::Resize(int32 nmix, int32 dim) {
  if (nmix <= 0 || dim <= 0)
    KALDI_ERR << "DiagGmm::Resize: " << nmix << " components of dimension "
              << dim << " (both must be positive)";
  if (gconsts_.Dim() != nmix) gconsts_.Resize(nmix);
  if (weights_.Dim() != nmix) weights_.Resize(nmix);
  if (inv_vars_.NumRows() != nmix || inv_vars_.NumCols() != dim) {
    inv_vars_.Resize(nmix, dim);
    inv_vars_.Set(1.0);  // unit variances rather than infinite ones
  }
  if (means_invvars_.NumRows() != nmix || means_invvars_.NumCols() != dim)
    means_invvars_.Resize(nmix, dim);
  valid_gconsts_ = false;
}

// Copies the parameters and the constants along with their validity, so a copy of a ready model
// can be evaluated at once and a copy of an unready one still cannot.
void DiagGmm::CopyFromDiagGmm(const DiagGmm &diaggmm) {
  if (&diaggmm == this) return;
  // Resize() raises an error for zero components, so an empty source is handled apart.
  if (diaggmm.NumGauss() == 0) {
    gconsts_.Resize(0);
    weights_.Resize(0);
    inv_vars_.Resize(0, 0);
    means_invvars_.Resize(0, 0);
    valid_gconsts_ = diaggmm.valid_gconsts_;
    return;
  }
  Resize(diaggmm.weights_.Dim(), diaggmm.means_invvars_.NumCols());
  gconsts_.CopyFromVec(diaggmm.gconsts_);
  weights_.CopyFromVec(diaggmm.weights_);
  inv_vars_.CopyFromMat(diaggmm.inv_vars_);
  means_invvars_.CopyFromMat(diaggmm.means_invvars_);
  // Has to come after Resize(), which clears the flag.
  valid_gconsts_ = diaggmm.valid_gconsts_;
}

// Computes for each component the part of its log-likelihood that does not depend on the data: log
// weight - dim/2 log(2 pi) + the sum over d of 0.5 log(iv) - 0.5 mean^2 iv. Returns how many
// constants came out infinite, for instance from zero weights; these are stored as -inf, while a
// NaN or a negative weight raises an error.
int32 DiagGmm::ComputeGconsts() {
  int32 num_mix = NumGauss(), dim = Dim();
  // The sum runs in single precision, each term formed in double, so that
  // the constants come out as the stored models have them.
  BaseFloat offset = -0.5 * M_LOG_2PI * dim;
  int32 num_bad = 0;
  if (num_mix != gconsts_.Dim()) gconsts_.Resize(num_mix);
  for (int32 mix = 0; mix < num_mix; mix++) {
    // Written as a negated >= so that a NaN weight is caught as well.
    if (!(weights_(mix) >= 0))
      KALDI_ERR << "DiagGmm::ComputeGconsts: component " << mix
                << " has weight " << weights_(mix) << " (cannot be negative)";
    BaseFloat gc = Log(weights_(mix)) + offset;  // -inf for a zero weight
    const BaseFloat *iv = inv_vars_.RowData(mix),
                    *mi = means_invvars_.RowData(mix);
    // With mi = mean * iv, mi * mi / iv equals mean * mean * iv, so the mean need not be
    // recovered. For mean 2 and variance 4, iv is 0.25 and mi 0.5: 0.5 * 0.5 * 0.5 / 0.25 = 0.5,
    // the same as 2 * 2 / (2 * 4).
    for (int32 d = 0; d < dim; d++)
      gc += 0.5 * Log(iv[d]) - 0.5 * mi[d] * mi[d] / iv[d];
    if (KALDI_ISNAN(gc))
      KALDI_ERR << "At component " << mix
                << ", not a number in gconst computation";
    if (KALDI_ISINF(gc)) {
      num_bad++;
      if (gc > 0) gc = -gc;  // +inf would make the component win everywhere
    }
    gconsts_(mix) = gc;
  }
  valid_gconsts_ = true;
  return num_bad;
}

// Grows the mixture one component at a time by halving the heaviest one and moving the two halves
// apart in opposite random directions. The total weight is unchanged. If history is given, the
// index of the component split at each step is appended to it; the new component takes the next
// free index, so the steps can be followed on other data.
void DiagGmm::Split(int32 target_components, float perturb_factor,
                    std::vector<int32> *history) {
  if (target_components < NumGauss() || NumGauss() == 0)
    KALDI_ERR << "Cannot split from " << NumGauss() << " to "
              << target_components << " components";
  if (target_components == NumGauss()) {
    KALDI_WARN << "Already have the target # of Gaussians. Doing nothing.";
    return;
  }
  int32 current = NumGauss(), dim = Dim();
  weights_.Resize(target_components, kCopyData);
  {
    // The matrices are enlarged by copying the old rows into the top of a larger one and swapping;
    // the rows from current on are filled in the loop below.
    Matrix<BaseFloat> tmp(target_components, dim);
    tmp.Range(0, current, 0, dim).CopyFromMat(means_invvars_);
    means_invvars_.Swap(&tmp);
  }
  {
    Matrix<BaseFloat> tmp(target_components, dim);
    tmp.Range(0, current, 0, dim).CopyFromMat(inv_vars_);
    inv_vars_.Swap(&tmp);
  }
  gconsts_.Resize(target_components);

  Vector<BaseFloat> rand_vec(dim);
  while (current < target_components) {
    BaseFloat max_weight = weights_(0);
    int32 max_idx = 0;
    for (int32 i = 1; i < current; i++) {
      // The strict comparison gives ties to the lowest index. Components made in earlier rounds
      // compete too: weights 0.6, 0.4 become 0.3, 0.4, 0.3 and then 0.3, 0.2, 0.3, 0.2, with 0 and
      // 1 added to history.
      if (weights_(i) > max_weight) {
        max_weight = weights_(i);
        max_idx = i;
      }
    }
    if (history != NULL) history->push_back(max_idx);
    weights_(max_idx) /= 2;
    weights_(current) = weights_(max_idx);
    // The noise is added to mean * iv, so scaling by sqrt(iv) shifts the mean itself by
    // perturb_factor * gauss * sqrt(iv) / iv, which is perturb_factor * gauss standard deviations
    // in each dimension.
    for (int32 i = 0; i < dim; i++)
      rand_vec(i) = RandGauss() * std::sqrt(inv_vars_(max_idx, i));
    inv_vars_.Row(current).CopyFromVec(inv_vars_.Row(max_idx));
    // The new row must be copied before the old one is shifted at the end of this step; otherwise
    // the two shifts would cancel in the new row and it would keep the unperturbed mean.
    means_invvars_.Row(current).CopyFromVec(means_invvars_.Row(max_idx));
    means_invvars_.Row(current).AddVec(perturb_factor, rand_vec);
    means_invvars_.Row(max_idx).AddVec(-perturb_factor, rand_vec);
    current++;
  }
  ComputeGconsts();
}

// Shifts every mean by random noise in proportion to its standard deviation, with the same
// sqrt(iv) scaling as in Split(). Weights and variances stay as they are, but the constants
// contain the means and have to be computed again.
void DiagGmm::Perturb(float perturb_factor) {
  int32 num_comps = NumGauss(), dim = Dim();
  Matrix<BaseFloat> rand_mat(num_comps, dim);
  for (int32 i = 0; i < num_comps; i++)
    for (int32 d = 0; d < dim; d++)
      rand_mat(i, d) = RandGauss() * std::sqrt(inv_vars_(i, d));
  means_invvars_.AddMat(perturb_factor, rand_mat, kNoTrans);
  ComputeGconsts();
}

// Reduces the mixture greedily: at each step it joins the two components whose merging costs the
// least likelihood, until the target is reached. history receives two indices per step, the
// surviving component and then the absorbed one, both in the numbering from before the call. A
// target of one takes a direct route and adds nothing to history.
void DiagGmm::Merge(int32 target_components, std::vector<int32> *history) {
  if (target_components <= 0 || NumGauss() < target_components)
    KALDI_ERR << "Invalid argument for target number of Gaussians (="
              << target_components << "), #Gauss = " << NumGauss();
  if (NumGauss() == target_components) return;

  int32 num_comp = NumGauss(), dim = Dim();

  if (target_components == 1) {  // the global mean and variance
    Vector<BaseFloat> weights(weights_);
    Matrix<BaseFloat> vars(inv_vars_);
    Matrix<BaseFloat> means(means_invvars_);
    // From here vars holds variances and means plain means; the loop below turns vars into second
    // moments, which, unlike variances, can be averaged by weight.
    vars.InvertElements();
    means.MulElements(vars);
    for (int32 i = 0; i < num_comp; i++)
      vars.Row(i).AddVec2(1.0, means.Row(i));  // second moments
    gconsts_.Resize(1);
    weights_.Resize(1);
    means_invvars_.Resize(1, dim);
    inv_vars_.Resize(1, dim);
    for (int32 i = 0; i < num_comp; i++) {
      weights_(0) += weights(i);
      means_invvars_.Row(0).AddVec(weights(i), means.Row(i));
      inv_vars_.Row(0).AddVec(weights(i), vars.Row(i));
    }
    if (!ApproxEqual(weights_(0), 1.0f, 1e-6f)) {
      KALDI_WARN << "Weights sum to " << weights_(0) << ": rescaling.";
      means_invvars_.Scale(weights_(0));
      inv_vars_.Scale(weights_(0));
      weights_(0) = 1.0;
    }
    inv_vars_.Row(0).AddVec2(-1.0, means_invvars_.Row(0));
    inv_vars_.InvertElements();
    means_invvars_.MulElements(inv_vars_);
    ComputeGconsts();
    return;
  }

  std::vector<bool> discarded(num_comp, false);
  // Half the log determinant of each inverse covariance, the one term of a component's expected
  // log-likelihood that differs between candidate merges.
  Vector<BaseFloat> logdet(num_comp);
  for (int32 i = 0; i < num_comp; i++)
    for (int32 d = 0; d < dim; d++) logdet(i) += 0.5 * Log(inv_vars_(i, d));

  Matrix<BaseFloat> vars(inv_vars_);
  Matrix<BaseFloat> means(means_invvars_);
  vars.InvertElements();
  means.MulElements(vars);
  // vars now holds E[x^2], the form merged_components_logdet() expects and the form in which the
  // merged rows are kept below.
  for (int32 i = 0; i < num_comp; i++) vars.Row(i).AddVec2(1.0, means.Row(i));

  // delta_like(i, j), j < i: the change in likelihood if i and j merged.
  SpMatrix<BaseFloat> delta_like(num_comp);
  for (int32 i = 0; i < num_comp; i++) {
    for (int32 j = 0; j < i; j++) {
      BaseFloat w1 = weights_(i), w2 = weights_(j), w_sum = w1 + w2;
      BaseFloat merged = merged_components_logdet(
          w1, w2, means.Row(i), means.Row(j), vars.Row(i), vars.Row(j));
      // Normally zero or negative, so the greatest value is the smallest loss. Two one-dimensional
      // components of weight 0.5, means -1 and 1 and variance 1 merge into mean 0 and variance 2:
      // 1 * (-0.5 log 2) - 0 - 0 = -0.35. Two identical components would give 0.
      delta_like(i, j) = w_sum * merged - w1 * logdet(i) - w2 * logdet(j);
    }
  }

  for (int32 removed = 0; removed < num_comp - target_components; removed++) {
    BaseFloat max_delta = -std::numeric_limits<BaseFloat>::max();
    int32 max_i = -1, max_j = -1;
    for (int32 i = 0; i < num_comp; i++) {
      if (discarded[i]) continue;
      // Since j < i, the survivor max_i is the higher of the two indices and the absorbed max_j
      // the lower.
      for (int32 j = 0; j < i; j++) {
        if (discarded[j]) continue;
        if (delta_like(i, j) > max_delta) {
          max_delta = delta_like(i, j);
          max_i = i;
          max_j = j;
        }
      }
    }
    // A NaN change fails the > test, so if no live pair has a usable value the indices stay at -1.
    if (max_i == -1 || max_j == -1)
      KALDI_ERR << "DiagGmm::Merge: no pair of components to merge "
                << "(likelihood changes not finite?)";
    if (history != NULL) {
      history->push_back(max_i);
      history->push_back(max_j);
    }
    BaseFloat w1 = weights_(max_i), w2 = weights_(max_j), w_sum = w1 + w2;
    // Adding w2 / w1 times the other row and then scaling by w1 / w_sum gives (w1 * a + w2 * b) /
    // w_sum in place. For weights 0.25 and 0.75 and means 4 and 8: (4 + 3 * 8) * 0.25 = 7.
    means.Row(max_i).AddVec(w2 / w1, means.Row(max_j));
    means.Row(max_i).Scale(w1 / w_sum);
    // vars stays a second moment after the merge, so that this component can be merged again; the
    // variance proper is formed in inv_vars_ below.
    vars.Row(max_i).AddVec(w2 / w1, vars.Row(max_j));
    vars.Row(max_i).Scale(w1 / w_sum);
    weights_(max_i) = w_sum;
    inv_vars_.Row(max_i).CopyFromVec(vars.Row(max_i));
    inv_vars_.Row(max_i).AddVec2(-1.0, means.Row(max_i));
    inv_vars_.Row(max_i).InvertElements();
    means_invvars_.Row(max_i).CopyFromVec(means.Row(max_i));
    means_invvars_.Row(max_i).MulElements(inv_vars_.Row(max_i));
    // The merged component's value has to be ready before the changes of its pairs are computed
    // again from it.
    logdet(max_i) = 0.0;
    for (int32 d = 0; d < dim; d++)
      logdet(max_i) += 0.5 * Log(inv_vars_(max_i, d));
    discarded[max_j] = true;
    // Only pairs with the merged component have changed. delta_like is symmetric, so for j > max_i
    // the assignment reaches the same element that the search reads as (j, max_i).
    for (int32 j = 0; j < num_comp; j++) {
      if (j == max_i || discarded[j]) continue;
      BaseFloat w1 = weights_(max_i), w2 = weights_(j), w_sum = w1 + w2;
      BaseFloat merged = merged_components_logdet(
          w1, w2, means.Row(max_i), means.Row(j), vars.Row(max_i), vars.Row(j));
      delta_like(max_i, j) =
          w_sum * merged - w1 * logdet(max_i) - w2 * logdet(j);
    }
  }

  // m is the current position in the shrinking arrays, i the index before any removal. A removal
  // pulls the next component into position m, so m moves on only past a survivor: with component 1
  // of 0, 1, 2 discarded, component 2 is met at position 1.
  int32 m = 0;
  for (int32 i = 0; i < num_comp; i++) {
    if (discarded[i]) {
      weights_.RemoveElement(m);
      means_invvars_.RemoveRow(m);
      inv_vars_.RemoveRow(m);
    } else {
      ++m;
    }
  }
  ComputeGconsts();
}

// Reduces the mixture by k-means clustering of its components, each taken as the statistics of a
// Gaussian with its weight as count. Unlike Merge(), it regroups the components as a whole rather
// than fixing one pair after another.
void DiagGmm::MergeKmeans(int32 target_components, ClusterKMeansOptions cfg) {
  if (target_components <= 0 || NumGauss() < target_components)
    KALDI_ERR << "Invalid argument for target number of Gaussians (="
              << target_components << "), #Gauss = " << NumGauss();
  if (NumGauss() == target_components) return;
  const double min_var = 1.0e-10;
  // owned keeps the statistics alive while points, the bare pointers ClusterKMeans takes, refers
  // to them.
  std::vector<std::unique_ptr<Clusterable> > owned;
  std::vector<Clusterable *> points;
  for (int32 g = 0; g < NumGauss(); g++) {
    // A component without weight has a count of zero and nothing to add to a cluster's statistics.
    if (weights_(g) == 0) {
      KALDI_WARN << "Not using zero-weight Gaussians in clustering.";
      continue;
    }
    BaseFloat count = weights_(g);
    Vector<BaseFloat> x_stats(Dim()), x2_stats(Dim());
    SubVector<BaseFloat> inv_var(inv_vars_, g), mean_invvar(means_invvars_, g);
    x_stats.AddVecDivVec(1.0, mean_invvar, inv_var, 0.0);  // the mean
    x2_stats.CopyFromVec(inv_var);
    x2_stats.InvertElements();       // the variance
    x2_stats.AddVec2(1.0, x_stats);  // plus the squared mean
    // Statistics are sums rather than averages, so both moments are multiplied by the count after
    // the second moment has been formed from the plain mean.
    x_stats.Scale(count);
    x2_stats.Scale(count);
    owned.emplace_back(new GaussClusterable(x_stats, x2_stats, min_var, count));
    points.push_back(owned.back().get());
  }
  if (static_cast<int32>(points.size()) <= target_components) {
    KALDI_WARN << "Not doing clustering phase since lost too many Gaussians "
               << "due to zero weight. Warning: zero-weight Gaussians are "
               << "still there.";
    // Returns before any member is changed, so the model and its constants are as they were.
    return;
  }
  std::vector<Clusterable *> clusters;
  ClusterKMeans(points, target_components, &clusters, NULL, cfg);
  // Takes over the clusters that ClusterKMeans returned by pointer, so that they are freed on
  // every way out, including an exception.
  std::vector<std::unique_ptr<Clusterable> > owned_clusters(clusters.begin(),
                                                            clusters.end());
  Resize(clusters.size(), Dim());
  for (int32 g = 0; g < static_cast<int32>(clusters.size()); g++) {
    const GaussClusterable *gc =
        dynamic_cast<const GaussClusterable *>(clusters[g]);
    KALDI_ASSERT(gc != NULL);
    // A cluster's count is the sum of its members' weights, so it serves directly as the new
    // weight.
    weights_(g) = gc->count();
    SubVector<BaseFloat> inv_var(inv_vars_, g), mean_invvar(means_invvars_, g);
    inv_var.CopyFromVec(gc->x2_stats());
    // Back from sums to mean and variance. Two members of weight 0.25 with means 1 and 3 and
    // variance 1 give count 0.5, x 1 and x2 3: mean 2, second moment 6, variance 2, stored as
    // inverse variance 0.5 and mean_invvar 1.
    inv_var.Scale(1.0 / gc->count());
    mean_invvar.CopyFromVec(gc->x_stats());
    mean_invvar.Scale(1.0 / gc->count());  // the mean
    inv_var.AddVec2(-1.0, mean_invvar);    // the variance
    inv_var.InvertElements();
    mean_invvar.MulElements(inv_var);
  }
  ComputeGconsts();
}

// Gives half the log determinant of the inverse covariance of two components joined into one,
// without changing the model. f1 and f2 are plain means, s1 and s2 second moments rather than
// variances. w1 is a divisor, so it must not be zero.
BaseFloat DiagGmm::merged_components_logdet(
    BaseFloat w1, BaseFloat w2, const VectorBase<BaseFloat> &f1,
    const VectorBase<BaseFloat> &f2, const VectorBase<BaseFloat> &s1,
    const VectorBase<BaseFloat> &s2) const {
  int32 dim = f1.Dim();
  Vector<BaseFloat> tmp_mean(dim), tmp_var(dim);
  BaseFloat w_sum = w1 + w2;
  tmp_mean.CopyFromVec(f1);
  tmp_mean.AddVec(w2 / w1, f2);
  tmp_mean.Scale(w1 / w_sum);
  tmp_var.CopyFromVec(s1);
  tmp_var.AddVec(w2 / w1, s2);
  tmp_var.Scale(w1 / w_sum);
  // The variance is the averaged second moment less the square of the averaged mean, so both
  // averages must be finished first.
  tmp_var.AddVec2(-1.0, tmp_mean);
  BaseFloat merged_logdet = 0.0;
  // The minus sign turns the log of the variance into that of its inverse, which makes the value
  // comparable with logdet in Merge().
  for (int32 d = 0; d < dim; d++) merged_logdet -= 0.5 * Log(tmp_var(d));
  return merged_logdet;
}

// Log of weight times density for one component: gconst + x . (mean * iv) - 0.5 x^2 . iv. The log
// weight is already inside the constant.
BaseFloat DiagGmm::ComponentLogLikelihood(const VectorBase<BaseFloat> &data,
                                          int32 comp_id) const {
  if (!valid_gconsts_)
    KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
  if (data.Dim() != Dim())
    KALDI_ERR << "DiagGmm::ComponentLogLikelihood, dimension "
              << "mismatch " << data.Dim() << " vs. " << Dim();
  CheckComponent(comp_id, "ComponentLogLikelihood");
  Vector<BaseFloat> data_sq(data);
  data_sq.MulElements(data_sq);  // x * x, pow(x, 2) without the call
  BaseFloat loglike = VecVec(means_invvars_.Row(comp_id), data);
  loglike -= 0.5 * VecVec(inv_vars_.Row(comp_id), data_sq);
  return loglike + gconsts_(comp_id);
}

// Log-likelihood of one frame under the whole mixture, summed over the components in the log
// domain. A zero-weight component enters as -inf and adds nothing, but if no component gives a
// finite value the sum is not finite either and an error is raised.
BaseFloat DiagGmm::LogLikelihood(const VectorBase<BaseFloat> &data) const {
  if (!valid_gconsts_)
    KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
  Vector<BaseFloat> loglikes;
  LogLikelihoods(data, &loglikes);
  BaseFloat log_sum = loglikes.LogSumExp();
  if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
    KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  return log_sum;
}

void DiagGmm::LogLikelihoods(const VectorBase<BaseFloat> &data,
                             Vector<BaseFloat> *loglikes) const {
  if (!valid_gconsts_)
    KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
  if (data.Dim() != Dim())
    KALDI_ERR << "DiagGmm::LogLikelihoods, dimension "
              << "mismatch " << data.Dim() << " vs. " << Dim();
  // The contents may be left undefined, as the constants overwrite them before the products are
  // added on top.
  loglikes->Resize(gconsts_.Dim(), kUndefined);
  loglikes->CopyFromVec(gconsts_);
  if (NumGauss() == 0) return;
  Vector<BaseFloat> data_sq(data);
  data_sq.MulElements(data_sq);  // x * x, pow(x, 2) without the call
  loglikes->AddMatVec(1.0, means_invvars_, kNoTrans, data, 1.0);
  loglikes->AddMatVec(-0.5, inv_vars_, kNoTrans, data_sq, 1.0);
}

// The same for a block of frames, with a row per frame and a column per component. Two matrix
// products replace two matrix-vector products per frame.
void DiagGmm::LogLikelihoods(const MatrixBase<BaseFloat> &data,
                             Matrix<BaseFloat> *loglikes) const {
  if (!valid_gconsts_)
    KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
  if (data.NumRows() == 0) KALDI_ERR << "DiagGmm::LogLikelihoods: no frames";
  if (data.NumCols() != Dim())
    KALDI_ERR << "DiagGmm::LogLikelihoods, dimension "
              << "mismatch " << data.NumCols() << " vs. " << Dim();
  loglikes->Resize(data.NumRows(), gconsts_.Dim(), kUndefined);
  if (NumGauss() == 0) return;
  loglikes->CopyRowsFromVec(gconsts_);
  Matrix<BaseFloat> data_sq(data);
  data_sq.MulElements(data_sq);  // x * x, pow(x, 2) without the call
  loglikes->AddMatMat(1.0, data, kNoTrans, means_invvars_, kTrans, 1.0);
  loglikes->AddMatMat(-0.5, data_sq, kNoTrans, inv_vars_, kTrans, 1.0);
}

// Evaluates just the listed components; element i of the result belongs to indices[i], not to
// component i.
void DiagGmm::LogLikelihoodsPreselect(const VectorBase<BaseFloat> &data,
                                      const std::vector<int32> &indices,
                                      Vector<BaseFloat> *loglikes) const {
  if (!valid_gconsts_)
    KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
  if (data.Dim() != Dim())
    KALDI_ERR << "DiagGmm::LogLikelihoodsPreselect, dimension "
              << "mismatch " << data.Dim() << " vs. " << Dim();
  // The indices are checked before they are used to address rows of the parameters.
  for (int32 idx : indices) CheckComponent(idx, "LogLikelihoodsPreselect");
  int32 num_indices = static_cast<int32>(indices.size());
  loglikes->Resize(num_indices, kUndefined);
  if (num_indices == 0) return;
  Vector<BaseFloat> data_sq(data);
  data_sq.MulElements(data_sq);  // x * x, pow(x, 2) without the call
  // For an ascending list without repeats this holds exactly when there are no gaps: 4, 5, 6 gives
  // 6 + 1 - 4 = 3, the length of the list, while 4, 5, 7 gives 4 and goes through the components
  // one by one.
  if (indices.back() + 1 - indices.front() == num_indices &&
      indices.back() >= indices.front()) {
    // A run of consecutive components: two matrix-vector products.
    int32 start = indices.front();
    loglikes->CopyFromVec(SubVector<BaseFloat>(gconsts_, start, num_indices));
    SubMatrix<BaseFloat> mi(means_invvars_, start, num_indices, 0, Dim());
    loglikes->AddMatVec(1.0, mi, kNoTrans, data, 1.0);
    SubMatrix<BaseFloat> iv(inv_vars_, start, num_indices, 0, Dim());
    loglikes->AddMatVec(-0.5, iv, kNoTrans, data_sq, 1.0);
  } else {
    for (int32 i = 0; i < num_indices; i++) {
      int32 idx = indices[i];
      (*loglikes)(i) = gconsts_(idx) + VecVec(means_invvars_.Row(idx), data) -
                       0.5 * VecVec(inv_vars_.Row(idx), data_sq);
    }
  }
}

BaseFloat DiagGmm::GaussianSelection(const VectorBase<BaseFloat> &data,
                                     int32 num_gselect,
                                     std::vector<int32> *output) const {
  Vector<BaseFloat> loglikes;
  LogLikelihoods(data, &loglikes);
  return SelectBestGaussians(loglikes, num_gselect, NULL, output);
}

// Selects Gaussians for a block of frames and returns the sum of the per-frame values. A block
// whose likelihood matrix would be too large is cut up, and the function calls itself on each
// part.
BaseFloat DiagGmm::GaussianSelection(
    const MatrixBase<BaseFloat> &data, int32 num_gselect,
    std::vector<std::vector<int32> > *output) const {
  int32 num_frames = data.NumRows(), num_gauss = NumGauss();
  if (num_frames == 0) KALDI_ERR << "DiagGmm::GaussianSelection: no frames";
  // The likelihood matrix is computed in parts of at most about 10 MB.
  const int64 max_mem = 10000000;
  // Widened to 64 bits before multiplying, since frames times Gaussians times bytes can exceed 32
  // bits.
  int64 mem_needed = static_cast<int64>(num_frames) * num_gauss *
                     static_cast<int64>(sizeof(BaseFloat));
  output->clear();
  output->resize(num_frames);
  double ans = 0.0;
  if (mem_needed > max_mem) {
    // Both divisions round up, so that no frames are left over. With 4-byte floats, 1000 frames
    // and 4000 Gaussians need 16,000,000 bytes: 2 parts of 500 frames, 8,000,000 bytes each.
    int64 num_parts = (mem_needed + max_mem - 1) / max_mem;
    int32 part_frames =
        static_cast<int32>((num_frames + num_parts - 1) / num_parts);
    std::vector<std::vector<int32> > part_output;
    for (int32 start = 0; start < num_frames; start += part_frames) {
      // The last part may be shorter than the others.
      int32 this_num = std::min(num_frames - start, part_frames);
      SubMatrix<BaseFloat> part(data, start, this_num, 0, data.NumCols());
      ans += GaussianSelection(part, num_gselect, &part_output);
      // part_output is numbered from the start of the part. Swapping hands over the lists without
      // copying them; the next call clears what is left in part_output.
      for (int32 t = 0; t < this_num; t++)
        (*output)[start + t].swap(part_output[t]);
    }
    return ans;
  }
  Matrix<BaseFloat> loglikes_mat;
  LogLikelihoods(data, &loglikes_mat);
  for (int32 i = 0; i < num_frames; i++)
    ans += SelectBestGaussians(loglikes_mat.Row(i), num_gselect, NULL,
                               &(*output)[i]);
  return ans;
}

BaseFloat DiagGmm::GaussianSelectionPreselect(
    const VectorBase<BaseFloat> &data, const std::vector<int32> &preselect,
    int32 num_gselect, std::vector<int32> *output) const {
  // Shared by all models in the process, so the warning appears once and not once per frame.
  static bool warned_size = false;
  int32 preselect_sz = preselect.size();
  if (preselect_sz <= num_gselect && !warned_size) {
    warned_size = true;
    KALDI_WARN << "Preselect size is less or equal to than final size, "
               << "doing nothing: " << preselect_sz << " < " << num_gselect
               << " [won't warn again]";
  }
  Vector<BaseFloat> loglikes;
  LogLikelihoodsPreselect(data, preselect, &loglikes);
  // The likelihoods are numbered by position in preselect, so the list goes along with them. The
  // number to select is capped at the number there are to choose from.
  return SelectBestGaussians(loglikes, std::min(num_gselect, preselect_sz),
                             &preselect, output);
}

// Gives each component's share of the frame's likelihood and returns the frame's total
// log-likelihood, the quantity LogLikelihood() computes.
BaseFloat DiagGmm::ComponentPosteriors(const VectorBase<BaseFloat> &data,
                                       Vector<BaseFloat> *posterior) const {
  if (!valid_gconsts_)
    KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
  if (posterior == NULL) KALDI_ERR << "NULL pointer passed as return argument.";
  Vector<BaseFloat> loglikes;
  LogLikelihoods(data, &loglikes);
  // Turns the log-likelihoods into probabilities summing to one, in place, and returns the log of
  // the sum they were divided by. The check that follows comes before *posterior is written, so a
  // bad frame leaves it as it was.
  BaseFloat log_sum = loglikes.ApplySoftMax();
  if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
    KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  if (posterior->Dim() != loglikes.Dim()) posterior->Resize(loglikes.Dim());
  posterior->CopyFromVec(loglikes);
  return log_sum;
}

// Later components move down by one index. Without renormalisation the remaining constants are
// still right, as each depends on its own component alone. With it every log weight changes, so
// the caller has to run ComputeGconsts() before asking for likelihoods.
void DiagGmm::RemoveComponent(int32 gauss, bool renorm_weights) {
  CheckComponent(gauss, "RemoveComponent");
  if (NumGauss() == 1)
    KALDI_ERR << "Attempting to remove the only remaining component.";
  weights_.RemoveElement(gauss);
  gconsts_.RemoveElement(gauss);
  means_invvars_.RemoveRow(gauss);
  inv_vars_.RemoveRow(gauss);
  BaseFloat sum_weights = weights_.Sum();
  if (renorm_weights) {
    weights_.Scale(1.0 / sum_weights);
    valid_gconsts_ = false;
  }
}

void DiagGmm::RemoveComponents(const std::vector<int32> &gauss_in,
                               bool renorm_weights) {
  // A sorted copy: sorting brings duplicates together for the check and makes the index shift
  // below simple.
  std::vector<int32> gauss(gauss_in);
  std::sort(gauss.begin(), gauss.end());
  if (!IsSortedAndUniq(gauss))
    KALDI_ERR << "DiagGmm::RemoveComponents: a component is listed twice";
  // All indices are checked before the first removal, so a bad one leaves the model untouched.
  for (int32 g : gauss) CheckComponent(g, "RemoveComponents");
  if (!gauss.empty() && static_cast<int32>(gauss.size()) >= NumGauss())
    KALDI_ERR << "Attempting to remove the only remaining component.";
  for (size_t i = 0; i < gauss.size(); i++) {
    RemoveComponent(gauss[i], renorm_weights);
    // The indices still to come are larger than the one just removed, so each drops by one: for 1
    // and 3, component 3 is at position 2 once 1 is gone.
    for (size_t j = i + 1; j < gauss.size(); j++) gauss[j]--;
  }
}

// Moves the parts of the model chosen by flags towards source: rho = 0 keeps this model, rho = 1
// takes the source's values. Component i is paired with component i, so both models need the same
// shape and a matching order.
void DiagGmm::Interpolate(BaseFloat rho, const DiagGmm &source,
                          GmmFlagsType flags) {
  if (NumGauss() != source.NumGauss() || Dim() != source.Dim())
    KALDI_ERR << "DiagGmm::Interpolate: models of " << NumGauss() << "x"
              << Dim() << " and " << source.NumGauss() << "x" << source.Dim();
  // The mixing is done on plain means and variances. Mixing the stored products instead would make
  // the resulting mean depend on the variances.
  DiagGmmNormal us(*this);
  DiagGmmNormal them(source);
  if (flags & kGmmWeights) {
    us.weights_.Scale(1.0 - rho);
    us.weights_.AddVec(rho, them.weights_);
    // The weights of either model may not sum to exactly one, so the mixture of them is
    // normalised.
    us.weights_.Scale(1.0 / us.weights_.Sum());
  }
  if (flags & kGmmMeans) {
    us.means_.Scale(1.0 - rho);
    us.means_.AddMat(rho, them.means_);
  }
  if (flags & kGmmVariances) {
    us.vars_.Scale(1.0 - rho);
    us.vars_.AddMat(rho, them.vars_);
  }
  // The conversion back changes parameters, so the constants are computed again right after it.
  us.CopyToDiagGmm(this);
  ComputeGconsts();
}

// Keeps weights and means of a full-covariance model and reduces each covariance to its diagonal.
void DiagGmm::CopyFromFullGmm(const FullGmm &fullgmm) {
  int32 num_comp = fullgmm.NumGauss(), dim = fullgmm.Dim();
  if (num_comp == 0)
    KALDI_ERR << "DiagGmm::CopyFromFullGmm: the full model is empty";
  Resize(num_comp, dim);
  weights_.CopyFromVec(fullgmm.weights());
  Matrix<BaseFloat> means(num_comp, dim);
  fullgmm.GetMeans(&means);
  SpMatrix<double> covar(dim);
  Vector<double> diag(dim);
  for (int32 mix = 0; mix < num_comp; mix++) {
    covar.CopyFromSp(fullgmm.inv_covars()[mix]);
    // The diagonal has to be taken from the covariance, not from its inverse. For variances 1, 1
    // and covariance 0.5 the inverse has 1.33 on its diagonal, which would make the variances 0.75
    // instead of 1.
    covar.Invert();
    diag.CopyDiagFromPacked(covar);
    diag.InvertElements();
    inv_vars_.Row(mix).CopyFromVec(diag);
  }
  means_invvars_.CopyFromMat(means);
  means_invvars_.MulElements(inv_vars_);
  ComputeGconsts();
}

// As for a diagonal source, but from each full covariance only the diagonal enters; the
// correlations are dropped.
void DiagGmm::Interpolate(BaseFloat rho, const FullGmm &source,
                          GmmFlagsType flags) {
  if (NumGauss() != source.NumGauss() || Dim() != source.Dim())
    KALDI_ERR << "DiagGmm::Interpolate: models of " << NumGauss() << "x"
              << Dim() << " and " << source.NumGauss() << "x" << source.Dim();
  DiagGmmNormal us(*this);
  FullGmmNormal them(source);
  if (flags & kGmmWeights) {
    us.weights_.Scale(1.0 - rho);
    us.weights_.AddVec(rho, them.weights_);
    us.weights_.Scale(1.0 / us.weights_.Sum());
  }
  if (flags & kGmmMeans) {
    us.means_.Scale(1.0 - rho);
    us.means_.AddMat(rho, them.means_);
  }
  if (flags & kGmmVariances) {
    // Each component's variances once by 1 - rho (not the whole matrix once
    // per component).
    us.vars_.Scale(1.0 - rho);
    Vector<double> diag(Dim());
    for (int32 i = 0; i < NumGauss(); i++) {
      diag.CopyDiagFromPacked(them.vars_[i]);
      us.vars_.Row(i).AddVec(rho, diag);
    }
  }
  us.CopyToDiagGmm(this);
  ComputeGconsts();
}

// The order of the tokens and arrays is what Read() expects. Since the constants are written too,
// they have to be valid first.
void DiagGmm::Write(std::ostream &out_stream, bool binary) const {
  if (!valid_gconsts_)
    KALDI_ERR << "Must call ComputeGconsts() before writing the model.";
  WriteToken(out_stream, binary, "<DiagGMM>");
  if (!binary) out_stream << "\n";
  WriteToken(out_stream, binary, "<GCONSTS>");
  gconsts_.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<WEIGHTS>");
  weights_.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<MEANS_INVVARS>");
  means_invvars_.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<INV_VARS>");
  inv_vars_.Write(out_stream, binary);
  WriteToken(out_stream, binary, "</DiagGMM>");
  if (!binary) out_stream << "\n";
}

std::ostream &operator<<(std::ostream &os, const DiagGmm &gmm) {
  gmm.Write(os, false);
  return os;
}

void DiagGmm::Read(std::istream &is, bool binary) {
  // Read into temporaries, so that a failed read leaves the model as it was.
  std::string token;
  ReadToken(is, binary, &token);
  if (token != "<DiagGMMBegin>" && token != "<DiagGMM>")
    KALDI_ERR << "Expected <DiagGMM>, got " << token;
  Vector<BaseFloat> gconsts, weights;
  Matrix<BaseFloat> means_invvars, inv_vars;
  ReadToken(is, binary, &token);
  // If the constants are absent, the token just read was already <WEIGHTS>, so it must not be
  // expected a second time.
  if (token == "<GCONSTS>") {  // optional; recomputed below in any case
    gconsts.Read(is, binary);
    ExpectToken(is, binary, "<WEIGHTS>");
  } else if (token != "<WEIGHTS>") {
    KALDI_ERR << "DiagGmm::Read, expected <WEIGHTS> or <GCONSTS>, got "
              << token;
  }
  weights.Read(is, binary);
  ExpectToken(is, binary, "<MEANS_INVVARS>");
  means_invvars.Read(is, binary);
  ExpectToken(is, binary, "<INV_VARS>");
  inv_vars.Read(is, binary);
  ReadToken(is, binary, &token);
  if (token != "<DiagGMMEnd>" && token != "</DiagGMM>")
    KALDI_ERR << "Expected </DiagGMM>, got " << token;
  // ComputeGconsts() walks the rows of both matrices by component, so the shapes must agree before
  // it runs.
  if (means_invvars.NumRows() != weights.Dim() ||
      inv_vars.NumRows() != weights.Dim() ||
      inv_vars.NumCols() != means_invvars.NumCols())
    KALDI_ERR << "DiagGmm::Read: " << weights.Dim() << " weights, means of "
              << means_invvars.NumRows() << "x" << means_invvars.NumCols()
              << " and inverse variances of " << inv_vars.NumRows() << "x"
              << inv_vars.NumCols() << " do not agree";
  DiagGmm tmp;
  tmp.weights_.Swap(&weights);
  tmp.means_invvars_.Swap(&means_invvars);
  tmp.inv_vars_.Swap(&inv_vars);
  // This can still raise an error, for a negative weight or a NaN, and so runs on the temporary
  // before any member is swapped.
  tmp.ComputeGconsts();  // rather than trusting the stored constants
  gconsts_.Swap(&tmp.gconsts_);
  weights_.Swap(&tmp.weights_);
  means_invvars_.Swap(&tmp.means_invvars_);
  inv_vars_.Swap(&tmp.inv_vars_);
  valid_gconsts_ = true;
}

std::istream &operator>>(std::istream &is, DiagGmm &gmm) {
  gmm.Read(is, false);
  return is;
}

void DiagGmm::CopyFromNormal(const DiagGmmNormal &diag_gmm_normal) {
  diag_gmm_normal.CopyToDiagGmm(this);
}

// Draws one sample: picks a component with probability in proportion to its weight, then draws
// each dimension independently from that Gaussian. It uses the weights and parameters directly and
// does not need the constants.
void DiagGmm::Generate(VectorBase<BaseFloat> *output) {
  KALDI_ASSERT(output != NULL);
  if (output->Dim() != Dim())
    KALDI_ERR << "DiagGmm::Generate: output of dimension " << output->Dim()
              << ", model dimension " << Dim();
  BaseFloat tot = weights_.Sum();
  if (!(tot > 0.0))
    KALDI_ERR << "DiagGmm::Generate: the weights sum to " << tot;
  // The weights need not sum to one, as r is scaled by their total. The factor just below one
  // keeps r under that total despite rounding, so that the search ends inside the array.
  double r = tot * RandUniform() * 0.99999;
  int32 i = 0;
  double sum = 0.0;
  // Finds the first component whose running total reaches r. For weights 0.25 and 0.75 and r =
  // 0.5, 0.25 is too small and component 1 is taken.
  while (sum + weights_(i) < r) {
    sum += weights_(i);
    i++;
    if (i >= weights_.Dim())
      KALDI_ERR << "DiagGmm::Generate: weights not usable for sampling";
  }
  SubVector<BaseFloat> inv_var(inv_vars_, i), mean_invvar(means_invvars_, i);
  for (int32 d = 0; d < inv_var.Dim(); d++) {
    BaseFloat stddev = 1.0 / std::sqrt(inv_var(d)),
              mean = mean_invvar(d) / inv_var(d);
    (*output)(d) = mean + RandGauss() * stddev;
  }
}

// Builds a one-component model of weight one from accumulated statistics: count, sum of x and sum
// of x * x.
DiagGmm::DiagGmm(const GaussClusterable &gc, BaseFloat var_floor)
    : valid_gconsts_(false) {
  Vector<BaseFloat> x(gc.x_stats());
  Vector<BaseFloat> x2(gc.x2_stats());
  BaseFloat count = gc.count();
  if (!(count > 0.0))
    KALDI_ERR << "DiagGmm: statistics with count " << count
              << " (must be positive)";
  Resize(1, x.Dim());
  x.Scale(1.0 / count);
  x2.Scale(1.0 / count);
  // x must already be the mean here. Count 4, x sum 8 and x2 sum 20 give mean 2, second moment 5
  // and variance 1.
  x2.AddVec2(-1.0, x);  // variance
  // The floor applies to variances, so it has to come before the inversion; afterwards it would
  // bound the inverse variances instead.
  x2.ApplyFloor(var_floor);
  x2.InvertElements();
  if (!(x2.Min() > 0))
    KALDI_ERR << "DiagGmm: variance floor " << var_floor
              << " leaves a variance that is not positive";
  Matrix<BaseFloat> mean(1, x.Dim());
  mean.Row(0).CopyFromVec(x);
  Matrix<BaseFloat> inv_var(1, x.Dim());
  inv_var.Row(0).CopyFromVec(x2);
  SetInvVarsAndMeans(inv_var, mean);
  Vector<BaseFloat> weights(1);
  weights(0) = 1.0;
  SetWeights(weights);
  ComputeGconsts();
}

}  // namespace kaldi
