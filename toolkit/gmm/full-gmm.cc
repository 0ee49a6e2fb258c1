/*
 * Scores feature vectors against a mixture of full-covariance Gaussians, and grows, shrinks,
 * interpolates, reads and writes such mixtures. With P the inverse covariance and m = P * mean, a
 * component's log-likelihood is gconst + m.x - x'Px / 2, so scoring needs no matrix inversion. The
 * price is that gconsts_ depends on the weights, m and P: ComputeGconsts has to run after these
 * change, and the scoring calls and Write refuse a model whose valid_gconsts_ is false. Split,
 * Perturb, the merges and Interpolate finish by calling it themselves. The merges work on means
 * and second moments, which combine by weighted averaging, and convert the result back to the
 * stored form.
 */
#include "gmm/full-gmm.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <string>

#include "gmm/diag-gmm.h"
#include "gmm/full-gmm-normal.h"
#include "util/stl-utils.h"

namespace kaldi {

// Arrays that already have the right size are left alone, values included, so a call with
// unchanged sizes only invalidates the constants. Empty models are refused here, which is why
// CopyFromFullGmm handles an empty source separately.
void FullGmm::Resize(int32 nmix, int32 dim) {
  if (nmix <= 0 || dim <= 0)
    KALDI_ERR << "FullGmm::Resize: " << nmix << " components of dimension "
              << dim << " (both must be positive)";
  if (gconsts_.Dim() != nmix) gconsts_.Resize(nmix);
  if (weights_.Dim() != nmix) weights_.Resize(nmix);
  if (means_invcovars_.NumRows() != nmix || means_invcovars_.NumCols() != dim)
    means_invcovars_.Resize(nmix, dim);
  ResizeInvCovars(nmix, dim);
  valid_gconsts_ = false;
}

void FullGmm::ResizeInvCovars(int32 nmix, int32 dim) {
  // Elements added by the vector resize have dimension zero, so for a positive dim the check below
  // catches them and sets them to unit. Matrices that already have the right dimension keep their
  // old values, even when the number of components changed.
  if (inv_covars_.size() != static_cast<size_t>(nmix)) inv_covars_.resize(nmix);
  for (int32 i = 0; i < nmix; i++) {
    if (inv_covars_[i].NumRows() != dim) {
      // Unit rather than zero, so that SetMeans before the covariances works.
      inv_covars_[i].Resize(dim);
      inv_covars_[i].SetUnit();
    }
  }
}

void FullGmm::CopyFromFullGmm(const FullGmm &fullgmm) {
  if (&fullgmm == this) return;
  // Resize raises an error on zero components, so an empty source is copied by clearing each
  // array.
  if (fullgmm.NumGauss() == 0) {
    gconsts_.Resize(0);
    weights_.Resize(0);
    means_invcovars_.Resize(0, 0);
    inv_covars_.clear();
    valid_gconsts_ = fullgmm.valid_gconsts_;
    return;
  }
  Resize(fullgmm.NumGauss(), fullgmm.Dim());
  gconsts_.CopyFromVec(fullgmm.gconsts_);
  weights_.CopyFromVec(fullgmm.weights_);
  means_invcovars_.CopyFromMat(fullgmm.means_invcovars_);
  for (int32 mix = 0; mix < NumGauss(); mix++)
    inv_covars_[mix].CopyFromSp(fullgmm.inv_covars_[mix]);
  // The constants were copied as they stood, so they are exactly as valid as those of the source.
  // Resize had set the flag to false.
  valid_gconsts_ = fullgmm.valid_gconsts_;
}

void FullGmm::CopyFromDiagGmm(const DiagGmm &diaggmm) {
  if (diaggmm.NumGauss() == 0)
    KALDI_ERR << "FullGmm::CopyFromDiagGmm: the diagonal model is empty";
  Resize(diaggmm.NumGauss(), diaggmm.Dim());
  weights_.CopyFromVec(diaggmm.weights());
  // For a diagonal covariance, the mean times the inverse variances, element by element, equals
  // the mean times the full inverse matrix, so these values carry over unchanged.
  means_invcovars_.CopyFromMat(diaggmm.means_invvars());
  int32 ncomp = NumGauss(), dim = Dim();
  for (int32 mix = 0; mix < ncomp; mix++) {
    // Resize may have kept a matrix with old off-diagonal values, or set a unit one. Clearing it
    // first leaves nothing but the diagonal written below.
    inv_covars_[mix].SetZero();
    for (int32 d = 0; d < dim; d++)
      inv_covars_[mix](d, d) = diaggmm.inv_vars()(mix, d);
  }
  ComputeGconsts();
}

// Computes gconst = log w - (dim/2) log(2 pi) - (log|C| + m'Cm) / 2 for each component, where C is
// the covariance and m the stored mean times inverse covariance. As m'Cm equals mean' P mean, the
// mean itself is not needed. Example in one dimension: weight 1, mean 2 and variance 4 give P =
// 0.25 and m = 0.5, so gconst = -0.919 - (1.386 + 1) / 2 = -2.112.
int32 FullGmm::ComputeGconsts() {
  int32 num_mix = NumGauss(), dim = Dim();
  BaseFloat offset = -0.5 * M_LOG_2PI * dim;
  int32 num_bad = 0;
  if (num_mix != gconsts_.Dim()) gconsts_.Resize(num_mix);
  for (int32 mix = 0; mix < num_mix; mix++) {
    // Written as a negated comparison so that a NaN weight is caught as well as a negative one.
    if (!(weights_(mix) >= 0))
      KALDI_ERR << "FullGmm::ComputeGconsts: component " << mix
                << " has weight " << weights_(mix) << " (cannot be negative)";
    BaseFloat gc = Log(weights_(mix)) + offset;  // -inf for a zero weight
    SpMatrix<BaseFloat> covar(inv_covars_[mix]);
    // The stored matrix is already the inverse, so inverting the copy gives the covariance. The
    // inversion runs in double to limit rounding errors in poorly conditioned matrices.
    covar.InvertDouble();
    BaseFloat logdet = covar.LogPosDefDet();
    gc -= 0.5 * (logdet + VecSpVec(means_invcovars_.Row(mix), covar,
                                   means_invcovars_.Row(mix)));
    if (KALDI_ISNAN(gc))
      KALDI_ERR << "At component " << mix
                << ", not a number in gconst computation";
    // A zero weight is not an error: its constant of -inf gives the component zero likelihood, and
    // the caller learns of it through the returned count.
    if (KALDI_ISINF(gc)) {
      num_bad++;
      if (gc > 0) gc = -gc;  // +inf would make the component win everywhere
    }
    gconsts_(mix) = gc;
  }
  valid_gconsts_ = true;
  return num_bad;
}

// Grows the model one component at a time, picking the heaviest again after each split, so a half
// just made can be split in its turn. Example: weights 0.6, 0.4 split to four components become
// 0.3, 0.4, 0.3 and then 0.3, 0.2, 0.3, 0.2, and history receives 0, 1. Existing components keep
// their indices and new ones go at the end.
void FullGmm::Split(int32 target_components, float perturb_factor,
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
    // The larger matrix starts out zero and gets the old rows at the top. The rows from current on
    // are filled as the splits are made.
    Matrix<BaseFloat> tmp(target_components, dim);
    tmp.Range(0, current, 0, dim).CopyFromMat(means_invcovars_);
    means_invcovars_.Swap(&tmp);
  }
  inv_covars_.resize(target_components);
  for (int32 mix = current; mix < target_components; mix++)
    inv_covars_[mix].Resize(dim);
  // The old constants need not survive the resize, as the splitting loop does not read them and
  // ComputeGconsts fills them all at the end.
  gconsts_.Resize(target_components);

  Vector<BaseFloat> rand_vec(dim);
  TpMatrix<BaseFloat> invcovar_l(dim);
  while (current < target_components) {
    BaseFloat max_weight = weights_(0);
    int32 max_idx = 0;
    for (int32 i = 1; i < current; i++) {
      // The strict comparison means that the lowest index wins among equal weights.
      if (weights_(i) > max_weight) {
        max_weight = weights_(i);
        max_idx = i;
      }
    }
    if (history != NULL) history->push_back(max_idx);
    weights_(max_idx) /= 2;
    weights_(current) = weights_(max_idx);
    rand_vec.SetRandn();
    invcovar_l.Cholesky(inv_covars_[max_idx]);
    rand_vec.MulTp(invcovar_l, kTrans);
    // Both halves keep the parent's covariance and must be copied before the parent's row is
    // shifted below. As they have equal weights and move by opposite amounts, their average mean
    // is still the parent's mean.
    inv_covars_[current].CopyFromSp(inv_covars_[max_idx]);
    means_invcovars_.Row(current).CopyFromVec(means_invcovars_.Row(max_idx));
    means_invcovars_.Row(current).AddVec(perturb_factor, rand_vec);
    means_invcovars_.Row(max_idx).AddVec(-perturb_factor, rand_vec);
    current++;
  }
  ComputeGconsts();
}

// Weights and covariances stay as they are. Each component gets its own draw and moves one way,
// unlike the paired opposite moves in Split. The constants depend on the means, so they are
// recomputed at the end.
void FullGmm::Perturb(float perturb_factor) {
  int32 num_comps = NumGauss(), dim = Dim();
  Vector<BaseFloat> rand_vec(dim);
  TpMatrix<BaseFloat> invcovar_l(dim);
  for (int32 i = 0; i < num_comps; i++) {
    rand_vec.SetRandn();
    invcovar_l.Cholesky(inv_covars_[i]);
    rand_vec.MulTp(invcovar_l, kTrans);
    means_invcovars_.Row(i).AddVec(perturb_factor, rand_vec);
  }
  ComputeGconsts();
}

namespace {

// The means and the second moments (covariance plus squared mean) of the
// components of `gmm`, and half the log-determinant of each inverse
// covariance.
void MomentsOf(const std::vector<SpMatrix<BaseFloat> > &inv_covars,
               const Matrix<BaseFloat> &means_invcovars,
               Matrix<BaseFloat> *means,
               std::vector<SpMatrix<BaseFloat> > *vars,
               Vector<BaseFloat> *half_logdet) {
  // Both merge methods start from these values. Since the determinant taken is that of the inverse
  // covariance, half_logdet equals -log|C| / 2, the same quantity that MergedComponentsLogdet
  // returns for a merged pair, so the two can be subtracted directly.
  int32 num_comp = means_invcovars.NumRows(), dim = means_invcovars.NumCols();
  means->Resize(num_comp, dim);
  vars->resize(num_comp);
  half_logdet->Resize(num_comp);
  for (int32 i = 0; i < num_comp; i++) {
    (*half_logdet)(i) = 0.5 * inv_covars[i].LogPosDefDet();
    (*vars)[i].Resize(dim);
    (*vars)[i].CopyFromSp(inv_covars[i]);
    (*vars)[i].InvertDouble();
    // The order matters: the mean is recovered while vars still holds the plain covariance, and
    // only then is the squared mean added to turn it into a second moment.
    means->Row(i).AddSpVec(1.0, (*vars)[i], means_invcovars.Row(i), 0.0);
    (*vars)[i].AddVec2(1.0, means->Row(i));
  }
}

}  // namespace

// Greedy merging over all pairs: a table of likelihood changes is built once, the best pair is
// merged, and then just the entries of the merged component are refreshed. Components merged away
// are only marked until the end, so the indices in history refer to the numbering before the call.
void FullGmm::Merge(int32 target_components, std::vector<int32> *history) {
  if (target_components <= 0 || NumGauss() < target_components)
    KALDI_ERR << "Invalid argument for target number of Gaussians (="
              << target_components << ")";
  if (NumGauss() == target_components) {
    KALDI_WARN << "No components merged, as target = total.";
    return;
  }
  int32 num_comp = NumGauss(), dim = Dim();

  // One remaining component needs no search over pairs, so the moments of all components are
  // summed directly. This path returns without writing to history.
  if (target_components == 1) {  // the global mean and covariance
    // The old weights are copied because weights_ is cut down to one element before the sums are
    // formed.
    Vector<BaseFloat> weights(weights_);
    std::vector<SpMatrix<BaseFloat> > covars(num_comp);
    Matrix<BaseFloat> means(num_comp, dim);
    for (int32 i = 0; i < num_comp; i++) {
      covars[i].Resize(dim);
      covars[i].CopyFromSp(inv_covars_[i]);
      covars[i].InvertDouble();
      means.Row(i).AddSpVec(1.0, covars[i], means_invcovars_.Row(i), 0.0);
      covars[i].AddVec2(1.0, means.Row(i));
    }
    gconsts_.Resize(1);
    weights_.Resize(1);
    means_invcovars_.Resize(1, dim);
    inv_covars_.resize(1);
    inv_covars_[0].Resize(dim);
    Vector<BaseFloat> tmp_mean(dim);
    for (int32 i = 0; i < num_comp; i++) {
      weights_(0) += weights(i);
      tmp_mean.AddVec(weights(i), means.Row(i));
      inv_covars_[0].AddSp(weights(i), covars[i]);
    }
    if (!ApproxEqual(weights_(0), 1.0f, 1e-6f)) {
      KALDI_WARN << "Weights sum to " << weights_(0) << ": rescaling.";
      tmp_mean.Scale(weights_(0));
      inv_covars_[0].Scale(weights_(0));
      weights_(0) = 1.0;
    }
    // The accumulated matrix is the second moment about zero. Taking away the squared mean turns
    // it into the covariance, which is then inverted, and the mean is multiplied by the result to
    // get the stored form.
    inv_covars_[0].AddVec2(-1.0, tmp_mean);
    inv_covars_[0].InvertDouble();
    means_invcovars_.Row(0).AddSpVec(1.0, inv_covars_[0], tmp_mean, 0.0);
    ComputeGconsts();
    return;
  }

  std::vector<bool> discarded(num_comp, false);
  Vector<BaseFloat> logdet;
  Matrix<BaseFloat> means;
  std::vector<SpMatrix<BaseFloat> > vars;
  // Second moments are used because those of a merged pair are simply the weighted average of the
  // two. Covariances lack this property, as the distance between the two means also adds spread.
  MomentsOf(inv_covars_, means_invcovars_, &means, &vars, &logdet);

  // delta_like(i, j), j < i: the change in likelihood if i and j merged.
  SpMatrix<BaseFloat> delta_like(num_comp);
  for (int32 i = 0; i < num_comp; i++) {
    for (int32 j = 0; j < i; j++) {
      BaseFloat w1 = weights_(i), w2 = weights_(j), w_sum = w1 + w2;
      BaseFloat merged = MergedComponentsLogdet(w1, w2, means.Row(i),
                                                means.Row(j), vars[i], vars[j]);
      // Each log-determinant is weighted by the share of the data its component stands for. Two
      // components of weight 0.5 with unit variance and means 0 and 2 in one dimension give 1 *
      // (-0.347) - 0 - 0 = -0.347, while two identical components give zero.
      delta_like(i, j) = w_sum * merged - w1 * logdet(i) - w2 * logdet(j);
    }
  }

  for (int32 removed = 0; removed < num_comp - target_components; removed++) {
    // Starting from the lowest finite value means that NaN and -inf entries fail the comparison
    // below. If no pair has a usable value, max_i stays -1 and the error after the search is
    // raised.
    BaseFloat max_delta = -std::numeric_limits<BaseFloat>::max();
    int32 max_i = -1, max_j = -1;
    for (int32 i = 0; i < num_comp; i++) {
      if (discarded[i]) continue;
      for (int32 j = 0; j < i; j++) {
        if (discarded[j]) continue;
        if (delta_like(i, j) > max_delta) {
          max_delta = delta_like(i, j);
          max_i = i;
          max_j = j;
        }
      }
    }
    if (max_i == -1 || max_j == -1)
      KALDI_ERR << "FullGmm::Merge: no pair of components to merge "
                << "(likelihood changes not finite?)";
    if (history != NULL) {
      history->push_back(max_i);
      history->push_back(max_j);
    }
    BaseFloat w1 = weights_(max_i), w2 = weights_(max_j), w_sum = w1 + w2;
    // Adding w2 / w1 times the other row and then scaling by w1 / w_sum gives (w1 * a + w2 * b) /
    // w_sum in place. The second moments are merged in the same way, and both steps must use the
    // weights from before the update.
    means.Row(max_i).AddVec(w2 / w1, means.Row(max_j));
    means.Row(max_i).Scale(w1 / w_sum);
    vars[max_i].AddSp(w2 / w1, vars[max_j]);
    vars[max_i].Scale(w1 / w_sum);
    weights_(max_i) = w_sum;
    // The component's covariance is the merged second moment minus the squared merged mean. vars
    // itself must remain a second moment, since later merges average it again.
    inv_covars_[max_i].CopyFromSp(vars[max_i]);
    inv_covars_[max_i].AddVec2(-1.0, means.Row(max_i));
    inv_covars_[max_i].InvertDouble();
    means_invcovars_.Row(max_i).AddSpVec(1.0, inv_covars_[max_i],
                                         means.Row(max_i), 0.0);
    // Added to the old value, as the toolkit does.
    logdet(max_i) += 0.5 * inv_covars_[max_i].LogPosDefDet();
    discarded[max_j] = true;
    // Only pairs that include the merged component have changed, so the rest of the table stands.
    // The symmetric matrix stores one element for (i, j) and (j, i), so writing with max_i first
    // also updates the entries that the search reads with max_i second.
    for (int32 j = 0; j < num_comp; j++) {
      if (j == max_i || discarded[j]) continue;
      BaseFloat w1 = weights_(max_i), w2 = weights_(j), w_sum = w1 + w2;
      BaseFloat merged = MergedComponentsLogdet(
          w1, w2, means.Row(max_i), means.Row(j), vars[max_i], vars[j]);
      delta_like(max_i, j) =
          w_sum * merged - w1 * logdet(max_i) - w2 * logdet(j);
    }
  }

  // m is a position in the shrinking arrays while i counts in the old numbering, so m moves on
  // only past a kept component. Example: with component 1 of four discarded, m is 1 when it is
  // erased and stays 1, which is where the old component 2 now sits.
  int32 m = 0;
  for (int32 i = 0; i < num_comp; i++) {
    if (discarded[i]) {
      weights_.RemoveElement(m);
      means_invcovars_.RemoveRow(m);
      inv_covars_.erase(inv_covars_.begin() + m);
    } else {
      ++m;
    }
  }
  // gconsts_ still has its old length here; ComputeGconsts brings it to the new number of
  // components.
  ComputeGconsts();
}

// Greedy merging over a given list of pairs, using a priority queue instead of a full table.
// Queued values go stale as components merge, so a pair is re-evaluated when it reaches the top.
// An empty list or an index out of range is an error, but an unsuitable target only gives a
// warning and returns 0. If the pairs run out first, the model ends with more than
// target_components.
BaseFloat FullGmm::MergePreselect(
    int32 target_components,
    const std::vector<std::pair<int32, int32> > &preselect) {
  if (preselect.empty())
    KALDI_ERR << "FullGmm::MergePreselect: no pairs to choose from";
  int32 num_comp = NumGauss(), dim = Dim();
  for (size_t i = 0; i < preselect.size(); i++)
    if (preselect[i].first < 0 || preselect[i].first >= num_comp ||
        preselect[i].second < 0 || preselect[i].second >= num_comp)
      KALDI_ERR << "FullGmm::MergePreselect: pair (" << preselect[i].first
                << ", " << preselect[i].second << ") out of range (the model "
                << "has " << num_comp << " components)";
  if (target_components <= 0 || num_comp < target_components) {
    KALDI_WARN << "Invalid argument for target number of Gaussians (="
               << target_components << "), currently " << num_comp
               << ", not mixing down";
    return 0.0;
  }
  if (num_comp == target_components) {
    KALDI_WARN << "No components merged, as target = total.";
    return 0.0;
  }
  // The likelihood change (zero or negative) and the pair.
  typedef std::pair<BaseFloat, std::pair<int32, int32> > QueueElem;
  // The default ordering puts the largest value on top, which is the pair that loses the least
  // likelihood.
  std::priority_queue<QueueElem> queue;

  std::vector<bool> discarded(num_comp, false);
  Vector<BaseFloat> logdet;
  Matrix<BaseFloat> means;
  std::vector<SpMatrix<BaseFloat> > vars;
  MomentsOf(inv_covars_, means_invcovars_, &means, &vars, &logdet);

  // Reads the current weights and moments by reference, so the same call gives the initial value
  // of a pair and, after merges, its updated one.
  auto delta_of = [&](int32 idx1, int32 idx2) {
    BaseFloat w1 = weights_(idx1), w2 = weights_(idx2), w_sum = w1 + w2;
    BaseFloat merged = MergedComponentsLogdet(
        w1, w2, means.Row(idx1), means.Row(idx2), vars[idx1], vars[idx2]);
    BaseFloat delta = w_sum * merged - w1 * logdet(idx1) - w2 * logdet(idx2);
    // A NaN would go back on the queue for ever.
    if (KALDI_ISNAN(delta))
      KALDI_ERR << "FullGmm::MergePreselect: likelihood change of merging "
                << idx1 << " and " << idx2 << " is not a number";
    return delta;
  };
  for (size_t i = 0; i < preselect.size(); i++)
    queue.push(std::make_pair(delta_of(preselect[i].first, preselect[i].second),
                              preselect[i]));

  std::vector<int32> mapping(num_comp);  // where each component went
  for (int32 i = 0; i < num_comp; i++) mapping[i] = i;

  double ans = 0.0;
  int32 removed = 0;
  while (removed < num_comp - target_components && !queue.empty()) {
    QueueElem qelem = queue.top();
    queue.pop();
    BaseFloat delta_log_like_old = qelem.first;
    int32 idx1 = qelem.second.first, idx2 = qelem.second.second;
    // Follow components merged away to where their data went.
    while (discarded[idx1]) idx1 = mapping[idx1];
    while (discarded[idx2]) idx2 = mapping[idx2];
    // Both ends have ended up in the same component, or were the same from the start, so nothing
    // is left to merge and the pair is dropped.
    if (idx1 == idx2) continue;
    BaseFloat delta_log_like = delta_of(idx1, idx2);
    // A pair is merged only if its present value is as good as the one that brought it to the top.
    // If it got worse, another queued pair may now be better, so it has to compete again. A pair
    // put back unchanged passes this test next time, so the loop makes progress.
    if (ApproxEqual(delta_log_like, delta_log_like_old) ||
        delta_log_like > delta_log_like_old) {
      BaseFloat w1 = weights_(idx1), w2 = weights_(idx2), w_sum = w1 + w2;
      means.Row(idx1).AddVec(w2 / w1, means.Row(idx2));
      means.Row(idx1).Scale(w1 / w_sum);
      vars[idx1].AddSp(w2 / w1, vars[idx2]);
      vars[idx1].Scale(w1 / w_sum);
      weights_(idx1) = w_sum;
      inv_covars_[idx1].CopyFromSp(vars[idx1]);
      inv_covars_[idx1].AddVec2(-1.0, means.Row(idx1));
      inv_covars_[idx1].InvertDouble();
      means_invcovars_.Row(idx1).AddSpVec(1.0, inv_covars_[idx1],
                                          means.Row(idx1), 0.0);
      logdet(idx1) = 0.5 * inv_covars_[idx1].LogPosDefDet();
      discarded[idx2] = true;
      ans += delta_log_like;
      // Records where the data went, for the lookups above. The links can form a chain: if 4 went
      // into 2 and 2 later into 1, a pair naming 4 is followed through 2 to 1.
      mapping[idx2] = idx1;
      removed++;
    } else {
      // Not fresh: back on the queue with the value it has now.
      queue.push(std::make_pair(delta_log_like, std::make_pair(idx1, idx2)));
    }
  }

  // Moves the kept components to the front in their old order. cur_idx never exceeds i, so no row
  // is overwritten before it has been read.
  int32 cur_idx = 0;
  for (int32 i = 0; i < num_comp; i++) {
    if (mapping[i] == i) {  // kept, not merged into another
      weights_(cur_idx) = weights_(i);
      means_invcovars_.Row(cur_idx).CopyFromVec(means_invcovars_.Row(i));
      inv_covars_[cur_idx].CopyFromSp(inv_covars_[i]);
      cur_idx++;
    }
  }
  KALDI_ASSERT(cur_idx + removed == num_comp);
  gconsts_.Resize(cur_idx);
  valid_gconsts_ = false;
  // kCopyData is needed here and for the means, because a plain resize would clear the values just
  // moved to the front.
  weights_.Resize(cur_idx, kCopyData);
  means_invcovars_.Resize(cur_idx, dim, kCopyData);
  inv_covars_.resize(cur_idx);
  ComputeGconsts();
  return ans;
}

// Pools two components given as means (f1, f2) and second moments (s1, s2), and returns -log|C| /
// 2 for the pooled covariance C. Example in one dimension: weights 0.5 each, means 0 and 2, second
// moments 1 and 5 give mean 1, second moment 3, variance 3 - 1 = 2 and the result -0.347. w1 is a
// divisor, so it must not be zero.
BaseFloat FullGmm::MergedComponentsLogdet(BaseFloat w1, BaseFloat w2,
                                          const VectorBase<BaseFloat> &f1,
                                          const VectorBase<BaseFloat> &f2,
                                          const SpMatrix<BaseFloat> &s1,
                                          const SpMatrix<BaseFloat> &s2) const {
  int32 dim = f1.Dim();
  Vector<BaseFloat> tmp_mean(dim);
  SpMatrix<BaseFloat> tmp_var(dim);
  BaseFloat w_sum = w1 + w2;
  tmp_mean.CopyFromVec(f1);
  tmp_mean.AddVec(w2 / w1, f2);
  tmp_mean.Scale(w1 / w_sum);
  tmp_var.CopyFromSp(s1);
  tmp_var.AddSp(w2 / w1, s2);
  tmp_var.Scale(w1 / w_sum);
  tmp_var.AddVec2(-1.0, tmp_mean);
  return -0.5 * tmp_var.LogPosDefDet();
}

namespace {

// Stops scoring with constants that no longer match the parameters, and with data of another
// dimension, before any arithmetic is done. `what` names the calling method in the message.
void CheckUsable(const FullGmm &gmm, int32 data_dim, const char *what) {
  if (!gmm.valid_gconsts())
    KALDI_ERR << "Must call ComputeGconsts() before computing likelihood";
  if (data_dim != gmm.Dim())
    KALDI_ERR << "FullGmm::" << what << ", dimension mismatch " << data_dim
              << " vs. " << gmm.Dim();
}

// The packed lower triangle of x x^T with its diagonal halved: its dot
// product with a packed symmetric P is x^T P x / 2.
void HalfOuterPacked(const VectorBase<BaseFloat> &x, BaseFloat *out) {
  // out needs room for dim * (dim + 1) / 2 values, row by row. Halving just the diagonal works
  // because the packed form holds each off-diagonal pair once. Example: x = (1, 2) gives 0.5, 2,
  // 2, and its dot product with a packed unit matrix (1, 0, 1) is 2.5, half of 1 + 4.
  int32 dim = x.Dim();
  const BaseFloat *xd = x.Data();
  for (int32 r = 0; r < dim; r++) {
    BaseFloat xr = xd[r];
    for (int32 c = 0; c < r; c++) *out++ = xr * xd[c];
    *out++ = 0.5f * xr * xr;
  }
}

}  // namespace

// Evaluates the one component directly with a vector-matrix-vector product, without building the
// packed outer product that the methods scoring several components share.
BaseFloat FullGmm::ComponentLogLikelihood(const VectorBase<BaseFloat> &data,
                                          int32 comp_id) const {
  CheckUsable(*this, data.Dim(), "ComponentLogLikelihood");
  CheckComponent(comp_id, "ComponentLogLikelihood");
  BaseFloat loglike = VecVec(means_invcovars_.Row(comp_id), data);
  loglike -= 0.5 * VecSpVec(data, inv_covars_[comp_id], data);
  return loglike + gconsts_(comp_id);
}

// The component values already include the weights, so summing their likelihoods in the log domain
// gives the mixture's log-likelihood directly.
BaseFloat FullGmm::LogLikelihood(const VectorBase<BaseFloat> &data) const {
  Vector<BaseFloat> loglikes;
  LogLikelihoods(data, &loglikes);
  BaseFloat log_sum = loglikes.LogSumExp();
  if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
    KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  return log_sum;
}

// Starts from the constants, adds the linear terms of all components in one product, then
// subtracts the quadratic terms. The outer product of the data is formed once, which leaves one
// packed dot product per component.
void FullGmm::LogLikelihoods(const VectorBase<BaseFloat> &data,
                             Vector<BaseFloat> *loglikes) const {
  CheckUsable(*this, data.Dim(), "LogLikelihoods");
  loglikes->Resize(gconsts_.Dim(), kUndefined);
  loglikes->CopyFromVec(gconsts_);
  if (NumGauss() == 0) return;
  int32 dim = Dim();
  SpMatrix<BaseFloat> data_sq(dim, kUndefined);
  HalfOuterPacked(data, data_sq.Data());
  loglikes->AddMatVec(1.0, means_invcovars_, kNoTrans, data, 1.0);
  for (int32 mix = 0; mix < NumGauss(); mix++)
    (*loglikes)(mix) -= TraceSpSpLower(data_sq, inv_covars_[mix]);
}

void FullGmm::LogLikelihoods(const MatrixBase<BaseFloat> &data,
                             Matrix<BaseFloat> *loglikes) const {
  CheckUsable(*this, data.NumCols(), "LogLikelihoods");
  int32 num_frames = data.NumRows(), num_gauss = NumGauss(), dim = Dim();
  loglikes->Resize(num_frames, num_gauss, kUndefined);
  if (num_frames == 0 || num_gauss == 0) return;
  loglikes->CopyRowsFromVec(gconsts_);
  loglikes->AddMatMat(1.0, data, kNoTrans, means_invcovars_, kTrans, 1.0);
  // The number of values in a packed symmetric matrix, for example 820 for dimension 40. With each
  // inverse covariance laid out as one row of this length, the quadratic terms become an ordinary
  // matrix product.
  int32 packed = dim * (dim + 1) / 2;
  Matrix<BaseFloat> inv_covars_packed(num_gauss, packed, kUndefined);
  for (int32 g = 0; g < num_gauss; g++)
    inv_covars_packed.Row(g).CopyFromPacked(inv_covars_[g]);
  // The quadratic terms in blocks of frames, so that the packed outer
  // products stay small.
  const int32 block = 256;
  Matrix<BaseFloat> outer(std::min(block, num_frames), packed, kUndefined);
  for (int32 start = 0; start < num_frames; start += block) {
    // The last block may be short: 600 frames are handled as 256, 256 and 88. The views below
    // cover just n rows, so rows left in outer from the previous block are not used.
    int32 n = std::min(block, num_frames - start);
    SubMatrix<BaseFloat> outer_part(outer, 0, n, 0, packed);
    for (int32 t = 0; t < n; t++)
      HalfOuterPacked(data.Row(start + t), outer_part.RowData(t));
    SubMatrix<BaseFloat> out_part(*loglikes, start, n, 0, num_gauss);
    out_part.AddMatMat(-1.0, outer_part, kNoTrans, inv_covars_packed, kTrans,
                       1.0);
  }
}

void FullGmm::LogLikelihoodsPreselect(const VectorBase<BaseFloat> &data,
                                      const std::vector<int32> &indices,
                                      Vector<BaseFloat> *loglikes) const {
  CheckUsable(*this, data.Dim(), "LogLikelihoodsPreselect");
  // All indices are checked before loglikes is resized, so a bad one raises an error with the
  // output still untouched.
  for (int32 idx : indices) CheckComponent(idx, "LogLikelihoodsPreselect");
  int32 num_indices = static_cast<int32>(indices.size());
  loglikes->Resize(num_indices, kUndefined);
  if (num_indices == 0) return;
  SpMatrix<BaseFloat> data_sq(Dim(), kUndefined);
  HalfOuterPacked(data, data_sq.Data());
  // Results are stored by position in indices, not by component number. A component listed twice
  // is simply scored twice.
  for (int32 i = 0; i < num_indices; i++) {
    int32 idx = indices[i];
    (*loglikes)(i) = gconsts_(idx) + VecVec(means_invcovars_.Row(idx), data) -
                     TraceSpSpLower(data_sq, inv_covars_[idx]);
  }
}

BaseFloat FullGmm::GaussianSelection(const VectorBase<BaseFloat> &data,
                                     int32 num_gselect,
                                     std::vector<int32> *output) const {
  Vector<BaseFloat> loglikes;
  LogLikelihoods(data, &loglikes);
  return SelectBestGaussians(loglikes, num_gselect, NULL, output);
}

// Scores only the listed components and selects among them. The warning is given once per process,
// as the flag is static and shared by all models, and the selection still goes ahead after it.
BaseFloat FullGmm::GaussianSelectionPreselect(
    const VectorBase<BaseFloat> &data, const std::vector<int32> &preselect,
    int32 num_gselect, std::vector<int32> *output) const {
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
  // loglikes is indexed by position in preselect rather than by component, so the list is passed
  // along with it. The count is capped at the number of candidates.
  return SelectBestGaussians(loglikes, std::min(num_gselect, preselect_sz),
                             &preselect, output);
}

BaseFloat FullGmm::ComponentPosteriors(const VectorBase<BaseFloat> &data,
                                       VectorBase<BaseFloat> *posterior) const {
  if (posterior == NULL) KALDI_ERR << "NULL pointer passed as return argument.";
  // The output is a VectorBase, which cannot be resized, so the caller must give it the right size
  // beforehand.
  if (posterior->Dim() != NumGauss())
    KALDI_ERR << "FullGmm::ComponentPosteriors: output of dimension "
              << posterior->Dim() << " for " << NumGauss() << " components";
  Vector<BaseFloat> loglikes;
  LogLikelihoods(data, &loglikes);
  // Replaces the log-likelihoods with normalised posteriors and returns the log of their former
  // sum. The result is checked before anything is copied to the caller's vector.
  BaseFloat log_sum = loglikes.ApplySoftMax();
  if (KALDI_ISNAN(log_sum) || KALDI_ISINF(log_sum))
    KALDI_ERR << "Invalid answer (overflow or invalid variances/features?)";
  posterior->CopyFromVec(loglikes);
  return log_sum;
}

// Later components move down by one index. Without renormalisation the remaining constants stay
// usable, because each depends on its own component alone. With it the weights change, for example
// 0.3, 0.2 become 0.6, 0.4, so the caller must run ComputeGconsts before scoring or writing.
void FullGmm::RemoveComponent(int32 gauss, bool renorm_weights) {
  CheckComponent(gauss, "RemoveComponent");
  if (NumGauss() == 1)
    KALDI_ERR << "Attempting to remove the only remaining component.";
  weights_.RemoveElement(gauss);
  gconsts_.RemoveElement(gauss);
  means_invcovars_.RemoveRow(gauss);
  inv_covars_.erase(inv_covars_.begin() + gauss);
  if (renorm_weights) {
    BaseFloat sum_weights = weights_.Sum();
    weights_.Scale(1.0 / sum_weights);
    valid_gconsts_ = false;
  }
}

void FullGmm::RemoveComponents(const std::vector<int32> &gauss_in,
                               bool renorm_weights) {
  // Works on a copy, since the list is sorted and its entries are changed during removal. The
  // checks that follow cover the whole list before the first removal, so a bad list leaves the
  // model unchanged.
  std::vector<int32> gauss(gauss_in);
  std::sort(gauss.begin(), gauss.end());
  if (!IsSortedAndUniq(gauss))
    KALDI_ERR << "FullGmm::RemoveComponents: a component is listed twice";
  for (int32 g : gauss) CheckComponent(g, "RemoveComponents");
  if (!gauss.empty() && static_cast<int32>(gauss.size()) >= NumGauss())
    KALDI_ERR << "Attempting to remove the only remaining component.";
  for (size_t i = 0; i < gauss.size(); i++) {
    RemoveComponent(gauss[i], renorm_weights);
    // Each removal shifts the components after it down by one, and in a sorted list without
    // repeats all remaining entries lie after it. Example: for {1, 3}, once 1 is gone the old
    // component 3 is found at index 2.
    for (size_t j = i + 1; j < gauss.size(); j++) gauss[j]--;
  }
}

void FullGmm::Interpolate(BaseFloat rho, const FullGmm &source,
                          GmmFlagsType flags) {
  if (NumGauss() != source.NumGauss() || Dim() != source.Dim())
    KALDI_ERR << "FullGmm::Interpolate: models of " << NumGauss() << "x"
              << Dim() << " and " << source.NumGauss() << "x" << source.Dim();
  // The mixing is done on means and covariances in double, not on the stored products with the
  // inverse covariances, where a linear blend would mix the means with the precisions. With rho =
  // 0.25, values 0.4 and 0.8 blend to 0.3 + 0.2 = 0.5.
  FullGmmNormal us(*this);
  FullGmmNormal them(source);
  if (flags & kGmmWeights) {
    us.weights_.Scale(1.0 - rho);
    us.weights_.AddVec(rho, them.weights_);
    // Brings the sum of the blended weights back to one, even if either model's weights did not
    // quite sum to one.
    us.weights_.Scale(1.0 / us.weights_.Sum());
  }
  if (flags & kGmmMeans) {
    us.means_.Scale(1.0 - rho);
    us.means_.AddMat(rho, them.means_);
  }
  if (flags & kGmmVariances) {
    for (int32 i = 0; i < NumGauss(); i++) {
      us.vars_[i].Scale(1.0 - rho);
      us.vars_[i].AddSp(rho, them.vars_[i]);
    }
  }
  us.CopyToFullGmm(this);
  ComputeGconsts();
}

// The order of the tokens and arrays is what Read expects. The number of inverse covariances is
// not written separately, as Read takes it from the length of the weights.
void FullGmm::Write(std::ostream &out_stream, bool binary) const {
  if (!valid_gconsts_)
    KALDI_ERR << "Must call ComputeGconsts() before writing the model.";
  WriteToken(out_stream, binary, "<FullGMM>");
  if (!binary) out_stream << "\n";
  WriteToken(out_stream, binary, "<GCONSTS>");
  gconsts_.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<WEIGHTS>");
  weights_.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<MEANS_INVCOVARS>");
  means_invcovars_.Write(out_stream, binary);
  WriteToken(out_stream, binary, "<INV_COVARS>");
  for (int32 i = 0; i < NumGauss(); i++)
    inv_covars_[i].Write(out_stream, binary);
  WriteToken(out_stream, binary, "</FullGMM>");
  if (!binary) out_stream << "\n";
}

std::ostream &operator<<(std::ostream &os, const FullGmm &gmm) {
  gmm.Write(os, false);
  return os;
}

// Accepts either of two spellings for the opening and closing tokens, and a model with or without
// stored constants. Sizes are checked against each other as they are read, with the weights
// setting the number of components and the means the dimension.
void FullGmm::Read(std::istream &in_stream, bool binary) {
  // Read into a temporary model, so that a failed read leaves this one as it
  // was.
  std::string token;
  ReadToken(in_stream, binary, &token);
  if (token != "<FullGMMBegin>" && token != "<FullGMM>")
    KALDI_ERR << "Expected <FullGMM>, got " << token;
  FullGmm tmp;
  ReadToken(in_stream, binary, &token);
  if (token == "<GCONSTS>") {  // optional; recomputed below in any case
    tmp.gconsts_.Read(in_stream, binary);
    ExpectToken(in_stream, binary, "<WEIGHTS>");
  } else if (token != "<WEIGHTS>") {
    KALDI_ERR << "FullGmm::Read, expected <WEIGHTS> or <GCONSTS>, got "
              << token;
  }
  tmp.weights_.Read(in_stream, binary);
  ExpectToken(in_stream, binary, "<MEANS_INVCOVARS>");
  tmp.means_invcovars_.Read(in_stream, binary);
  int32 ncomp = tmp.weights_.Dim(), dim = tmp.means_invcovars_.NumCols();
  if (tmp.means_invcovars_.NumRows() != ncomp || (ncomp > 0 && dim == 0))
    KALDI_ERR << "FullGmm::Read: " << ncomp << " weights and means of "
              << tmp.means_invcovars_.NumRows() << "x" << dim
              << " do not agree";
  ExpectToken(in_stream, binary, "<INV_COVARS>");
  tmp.inv_covars_.resize(ncomp);
  for (int32 i = 0; i < ncomp; i++) {
    tmp.inv_covars_[i].Read(in_stream, binary);
    if (tmp.inv_covars_[i].NumRows() != dim)
      KALDI_ERR << "FullGmm::Read: inverse covariance " << i << " of dimension "
                << tmp.inv_covars_[i].NumRows() << ", model dimension " << dim;
  }
  ReadToken(in_stream, binary, &token);
  if (token != "<FullGMMEnd>" && token != "</FullGMM>")
    KALDI_ERR << "Expected </FullGMM>, got " << token;
  // This also validates the model, since a negative weight or a NaN constant raises an error here,
  // before any member of this object has changed. It also sets the length of the constants,
  // whatever the stream held.
  tmp.ComputeGconsts();  // rather than trusting the stored constants
  gconsts_.Swap(&tmp.gconsts_);
  weights_.Swap(&tmp.weights_);
  means_invcovars_.Swap(&tmp.means_invcovars_);
  inv_covars_.swap(tmp.inv_covars_);
  valid_gconsts_ = true;
}

std::istream &operator>>(std::istream &is, FullGmm &gmm) {
  gmm.Read(is, false);
  return is;
}

}  // namespace kaldi
