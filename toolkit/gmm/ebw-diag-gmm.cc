/*
 * Re-estimates diagonal GMMs discriminatively from a pair of statistics: the numerator pulls the
 * parameters towards its data and the denominator pushes them away. Means and variances are
 * updated Gaussian by Gaussian in normal form, with D frames of the old parameters mixed in to
 * keep the variances positive; weights have their own iterative update. The AmDiagGmm versions
 * check that the pdf counts agree, zero the outputs and then run the single-model version on each
 * pdf, which adds to those outputs. The smoothing functions change statistics rather than models,
 * so they have an effect only when run before the update that reads those statistics.
 */
#include "gmm/ebw-diag-gmm.h"

#include <algorithm>
#include <cmath>

#include "gmm/diag-gmm-normal.h"

namespace kaldi {

namespace {

// The EBW estimate of one Gaussian with constant D; false if D is too small
// (a variance not positive, or values not finite). With `auxf_impr`, its
// auxiliary-function improvement.
bool EbwUpdateGaussian(BaseFloat D, GmmFlagsType flags,
                       const VectorBase<double> &orig_mean,
                       const VectorBase<double> &orig_var,
                       const VectorBase<double> &x_stats,
                       const VectorBase<double> &x2_stats, double occ,
                       VectorBase<double> *mean, VectorBase<double> *var,
                       double *auxf_impr) {
  if (!(flags & (kGmmMeans | kGmmVariances))) {
    if (auxf_impr) *auxf_impr = 0.0;
    mean->CopyFromVec(orig_mean);
    var->CopyFromVec(orig_var);
    return true;
  }
  // The new variance is taken about the new mean, so the variances cannot be requested alone.
  if ((flags & kGmmVariances) && !(flags & kGmmMeans))
    KALDI_ERR << "EBW update of the variances without the means is not "
              << "supported";
  // First gather D frames of the old Gaussian plus the data sums: D times the old mean, and D
  // times its second moment (mean squared plus variance). With old mean 0, old variance 1, D = 4,
  // occ = 4, x_stats = 4 and x2_stats = 12, the mean is 4 / 8 = 0.5, the second moment is (4 + 12)
  // / 8 = 2 and the variance is 2 - 0.25 = 1.75.
  mean->SetZero();
  var->SetZero();
  mean->AddVec(D, orig_mean);
  var->AddVec2(D, orig_mean);
  var->AddVec(D, orig_var);
  mean->AddVec(1.0, x_stats);
  var->AddVec(1.0, x2_stats);
  // The caller keeps occ + D above zero at its starting D; occ itself is numerator minus
  // denominator count and may be negative.
  BaseFloat scale = 1.0 / (occ + D);
  mean->Scale(scale);
  var->Scale(scale);
  // Both must already be divided by the count here, because this subtracts the squared mean from
  // the second moment.
  var->AddVec2(-1.0, *mean);
  // Put back whatever was not asked for only after the arithmetic above. In a means-only update
  // the computed variance is discarded, so the checks below see the old one.
  if (!(flags & kGmmVariances)) var->CopyFromVec(orig_var);
  if (!(flags & kGmmMeans)) mean->CopyFromVec(orig_mean);
  for (int32 i = 0; i < mean->Dim(); i++)
    if (!std::isfinite((*mean)(i)) || !std::isfinite((*var)(i))) return false;
  // Written as a negation so that a NaN minimum would be refused too. A false return tells the
  // caller to try a larger D, which draws the result closer to the old Gaussian.
  if (!(var->Min() > 0.0)) return false;
  // Expected log-likelihood of the occ + D frames under the old and the new parameters, leaving
  // out the constant that cancels in the difference. Under the new Gaussian the squared distance
  // divided by the variance averages to exactly one, hence the 1.0.
  if (auxf_impr != NULL) {
    BaseFloat old_auxf = 0.0, new_auxf = 0.0;
    for (int32 i = 0; i < orig_mean.Dim(); i++) {
      BaseFloat mean_diff = (*mean)(i)-orig_mean(i);
      old_auxf += (occ + D) * -0.5 *
                  (Log(orig_var(i)) +
                   ((*var)(i) + mean_diff * mean_diff) / orig_var(i));
      new_auxf += (occ + D) * -0.5 * (Log((*var)(i)) + 1.0);
    }
    *auxf_impr = new_auxf - old_auxf;
  }
  return true;
}

// A dimension of zero is allowed for `b` only: denominator statistics that hold nothing but
// occupancies have no mean or variance columns.
void CheckSameShape(const AccumDiagGmm &a, const AccumDiagGmm &b,
                    const DiagGmm &gmm, const char *what) {
  if (a.NumGauss() != b.NumGauss() || a.NumGauss() != gmm.NumGauss() ||
      a.Dim() != gmm.Dim() || (b.Dim() != 0 && b.Dim() != gmm.Dim()))
    KALDI_ERR << what << ": statistics of " << a.NumGauss() << "x" << a.Dim()
              << " and " << b.NumGauss() << "x" << b.Dim() << " for a model of "
              << gmm.NumGauss() << "x" << gmm.Dim();
}

}  // namespace

void UpdateEbwDiagGmm(const AccumDiagGmm &num_stats,
                      const AccumDiagGmm &den_stats, GmmFlagsType flags,
                      const EbwOptions &opts, DiagGmm *gmm,
                      BaseFloat *auxf_change_out, BaseFloat *count_out,
                      int32 *num_floored_out) {
  KALDI_ASSERT(gmm != NULL);
  GmmFlagsType acc_flags = num_stats.Flags();
  // Every parameter to be updated needs its sums in the numerator accumulator.
  if (flags & ~acc_flags)
    KALDI_ERR << "Incompatible flags: you requested to update flags \""
              << GmmFlagsToString(flags) << "\" but accumulators have only \""
              << GmmFlagsToString(acc_flags) << '"';
  bool den_has_stats = true;
  // Different flags are accepted only when the denominator holds occupancies alone. Its mean and
  // variance sums are then left out below, while its counts still enter D and the net occupancy.
  if (den_stats.Flags() != acc_flags) {
    den_has_stats = false;
    if (den_stats.Flags() != kGmmWeights)
      KALDI_ERR << "Incompatible flags: num stats have flags \""
                << GmmFlagsToString(acc_flags) << "\" vs. den stats \""
                << GmmFlagsToString(den_stats.Flags()) << '"';
  }
  CheckSameShape(num_stats, den_stats, *gmm, "UpdateEbwDiagGmm");
  if (!(flags & (kGmmMeans | kGmmVariances))) return;
  int32 num_comp = num_stats.NumGauss(), dim = num_stats.Dim();
  gmm->ComputeGconsts();
  // The working copy supplies the old means and variances and receives the new ones; `gmm` is not
  // given new parameters until the loop has ended.
  DiagGmmNormal normal(*gmm);
  Vector<double> mean(dim), var(dim), mean_stats(dim), var_stats(dim);
  for (int32 g = 0; g < num_comp; g++) {
    BaseFloat num_count = num_stats.occupancy()(g),
              den_count = den_stats.occupancy()(g);
    // A Gaussian with no data on either side keeps its old parameters.
    if (num_count == 0.0 && den_count == 0.0) continue;
    // From here on the statistics are numerator minus denominator, matching the net count
    // num_count - den_count passed as occ.
    mean_stats.CopyFromVec(num_stats.mean_accumulator().Row(g));
    if (den_has_stats)
      mean_stats.AddVec(-1.0, den_stats.mean_accumulator().Row(g));
    if (flags & kGmmVariances) {
      var_stats.CopyFromVec(num_stats.variance_accumulator().Row(g));
      if (den_has_stats)
        var_stats.AddVec(-1.0, den_stats.variance_accumulator().Row(g));
    }
    // Half of the D that E and tau ask for, since a D that works is doubled below. With E = 2, tau
    // = 0 and counts 10 and 4, the search starts at 4 and, if that works, the update uses 8.
    double D = (opts.tau + opts.E * den_count) / 2;
    // The net count plus D is a divisor and must be positive. With E = 2, tau = 0, num_count = 0
    // and den_count = 4, D is 4 and the total is 0; D then becomes about 4.0004, just enough to
    // make it positive.
    if (D + num_count - den_count <= 0.0)
      D = -1.0001 * (num_count - den_count) + 1.0e-10;
    const int32 max_iter = 100;
    int32 iter;
    for (iter = 0; iter < max_iter; iter++) {
      if (EbwUpdateGaussian(D, flags, normal.means_.Row(g), normal.vars_.Row(g),
                            mean_stats, var_stats, num_count - den_count, &mean,
                            &var, NULL)) {
        // Twice the smallest D that works, for safety.
        D *= 2.0;
        // The call above only tested D; this one recomputes mean and variance with the doubled
        // value and measures the gain. If it fails, `normal` is not written, so the old row
        // survives.
        double auxf_impr = 0.0;
        if (!EbwUpdateGaussian(
                D, flags, normal.means_.Row(g), normal.vars_.Row(g), mean_stats,
                var_stats, num_count - den_count, &mean, &var, &auxf_impr)) {
          KALDI_WARN << "Something went wrong in the EBW update. Check that "
                     << "your previous update phase looks reasonable, "
                     << "probably your model is already ruined.  Reverting "
                     << "to the old values";
        } else {
          if (auxf_change_out) *auxf_change_out += auxf_impr;
          if (count_out) *count_out += den_count;
          normal.means_.CopyRowFromVec(mean, g);
          normal.vars_.CopyRowFromVec(var, g);
        }
        break;
      }
      // Growing by a tenth each time, the hundredth try uses about 12,500 times the starting D.
      D *= 1.1;
    }
    // Counts Gaussians whose starting D was refused, including those for which no D was found;
    // these keep their old parameters.
    if (iter > 0 && num_floored_out != NULL) (*num_floored_out)++;
    if (iter == max_iter)
      KALDI_WARN << "Dropped off end of loop, recomputing D. (unexpected.)";
  }
  // Rows skipped or refused above still hold the values read from the model, so writing the whole
  // set back is correct for them too.
  normal.CopyToDiagGmm(gmm, flags);
  gmm->ComputeGconsts();
}

void UpdateEbwWeightsDiagGmm(const AccumDiagGmm &num_stats,
                             const AccumDiagGmm &den_stats,
                             const EbwWeightOptions &opts, DiagGmm *gmm,
                             BaseFloat *auxf_change_out, BaseFloat *count_out) {
  KALDI_ASSERT(gmm != NULL);
  if (num_stats.NumGauss() != gmm->NumGauss() ||
      den_stats.NumGauss() != gmm->NumGauss())
    KALDI_ERR << "UpdateEbwWeightsDiagGmm: statistics of "
              << num_stats.NumGauss() << " and " << den_stats.NumGauss()
              << " components for a model of " << gmm->NumGauss();
  gmm->ComputeGconsts();
  DiagGmmNormal normal(*gmm);
  // `weights` is refined below while normal.weights_ stays at the old values, which the
  // denominator terms need as their fixed reference.
  Vector<double> weights(normal.weights_), num_occs(num_stats.occupancy()),
      den_occs(den_stats.occupancy());
  // A positive tau bypasses this threshold, since the old weights then back up sparse counts.
  if (opts.tau == 0.0 &&
      num_occs.Sum() + den_occs.Sum() < opts.min_num_count_weight_update) {
    if (count_out) *count_out += num_occs.Sum();
    return;
  }
  // Adds tau imaginary frames shared out by the old weights; they are also part of the count
  // reported at the end.
  num_occs.AddVec(opts.tau, weights);
  int32 num_comp = weights.Dim();
  // A lone weight is always one after normalising, so there is nothing to estimate.
  if (num_comp == 1) return;
  double auxf_at_start = 0.0, auxf_at_end = 0.0;
  // The auxiliary function is the numerator count times the log weight, less a denominator term
  // linear in the weight. It is evaluated again after flooring, so the reported change includes
  // the effect of the floor.
  for (int32 g = 0; g < num_comp; g++)
    auxf_at_start += num_occs(g) * std::log(weights(g)) -
                     den_occs(g) * weights(g) / normal.weights_(g);
  Vector<double> k(num_comp);
  for (int32 iter = 0; iter < 50; iter++) {
    // Subtracting each ratio from the largest keeps every k(g) at zero or above, so no weight can
    // turn negative. With old weights 0.5 and 0.5, numerator counts 6 and 2 and denominator counts
    // 1 and 3, the ratios are 2 and 6 and k is 4 and 0. The first pass gives 6 + 4 * 0.5 = 8 and
    // 2, which normalise to 0.8 and 0.2.
    double max_m = 0.0;
    for (int32 g = 0; g < num_comp; g++)
      max_m = std::max(max_m, den_occs(g) / normal.weights_(g));
    for (int32 g = 0; g < num_comp; g++)
      k(g) = max_m - den_occs(g) / normal.weights_(g);
    for (int32 g = 0; g < num_comp; g++)
      weights(g) = num_occs(g) + k(g) * weights(g);
    weights.Scale(1.0 / weights.Sum());
  }
  // Raising small weights makes the sum exceed one, so the weights are scaled again; the floor
  // therefore applies before that last scaling.
  for (int32 g = 0; g < num_comp; g++)
    if (weights(g) < opts.min_gaussian_weight)
      weights(g) = opts.min_gaussian_weight;
  weights.Scale(1.0 / weights.Sum());
  for (int32 g = 0; g < num_comp; g++)
    auxf_at_end += num_occs(g) * std::log(weights(g)) -
                   den_occs(g) * weights(g) / normal.weights_(g);
  if (auxf_change_out) *auxf_change_out += auxf_at_end - auxf_at_start;
  if (count_out) *count_out += num_occs.Sum();
  normal.weights_.CopyFromVec(weights);
  // Only the weights in `normal` have changed; its means and variances are those read from the
  // model.
  normal.CopyToDiagGmm(gmm, kGmmAll);
  gmm->ComputeGconsts();
}

namespace {

void CheckAmArgs(const AccumAmDiagGmm &num_stats,
                 const AccumAmDiagGmm &den_stats, const AmDiagGmm *am_gmm,
                 const char *what) {
  KALDI_ASSERT(am_gmm != NULL);
  if (num_stats.NumAccs() != den_stats.NumAccs() ||
      num_stats.NumAccs() != am_gmm->NumPdfs())
    KALDI_ERR << what << ": statistics of " << num_stats.NumAccs() << " and "
              << den_stats.NumAccs() << " pdfs for a model of "
              << am_gmm->NumPdfs();
}

}  // namespace

void UpdateEbwAmDiagGmm(const AccumAmDiagGmm &num_stats,
                        const AccumAmDiagGmm &den_stats, GmmFlagsType flags,
                        const EbwOptions &opts, AmDiagGmm *am_gmm,
                        BaseFloat *auxf_change_out, BaseFloat *count_out,
                        int32 *num_floored_out) {
  CheckAmArgs(num_stats, den_stats, am_gmm, "UpdateEbwAmDiagGmm");
  // The per-pdf function only adds, so the totals must start from zero here, once, before the
  // loop.
  if (auxf_change_out) *auxf_change_out = 0.0;
  if (count_out) *count_out = 0.0;
  if (num_floored_out) *num_floored_out = 0;
  for (int32 pdf = 0; pdf < num_stats.NumAccs(); pdf++)
    UpdateEbwDiagGmm(num_stats.GetAcc(pdf), den_stats.GetAcc(pdf), flags, opts,
                     &(am_gmm->GetPdf(pdf)), auxf_change_out, count_out,
                     num_floored_out);
}

void UpdateEbwWeightsAmDiagGmm(const AccumAmDiagGmm &num_stats,
                               const AccumAmDiagGmm &den_stats,
                               const EbwWeightOptions &opts, AmDiagGmm *am_gmm,
                               BaseFloat *auxf_change_out,
                               BaseFloat *count_out) {
  CheckAmArgs(num_stats, den_stats, am_gmm, "UpdateEbwWeightsAmDiagGmm");
  if (auxf_change_out) *auxf_change_out = 0.0;
  if (count_out) *count_out = 0.0;
  for (int32 pdf = 0; pdf < num_stats.NumAccs(); pdf++)
    UpdateEbwWeightsDiagGmm(num_stats.GetAcc(pdf), den_stats.GetAcc(pdf), opts,
                            &(am_gmm->GetPdf(pdf)), auxf_change_out, count_out);
}

void IsmoothStatsDiagGmm(const AccumDiagGmm &src_stats, double tau,
                         AccumDiagGmm *dst_stats) {
  KALDI_ASSERT(dst_stats != NULL);
  if (src_stats.NumGauss() != dst_stats->NumGauss() ||
      src_stats.Dim() != dst_stats->Dim())
    KALDI_ERR << "IsmoothStatsDiagGmm: statistics of " << src_stats.NumGauss()
              << "x" << src_stats.Dim() << " into " << dst_stats->NumGauss()
              << "x" << dst_stats->Dim();
  int32 dim = src_stats.Dim(), num_gauss = src_stats.NumGauss();
  GmmFlagsType dst_flags = dst_stats->Flags();
  // The destination may hold fewer kinds of sums than the source but not more, as a mean or
  // variance sum it expects would have nothing to draw on.
  if ((dst_flags & ~src_stats.Flags()) & (kGmmMeans | kGmmVariances))
    KALDI_ERR << "IsmoothStatsDiagGmm: source statistics hold "
              << GmmFlagsToString(src_stats.Flags()) << ", destination "
              << GmmFlagsToString(dst_flags);
  Vector<double> x_stats(dim), x2_stats(dim);
  for (int32 g = 0; g < num_gauss; g++) {
    double occ = src_stats.occupancy()(g);
    if (occ == 0.0) continue;  // nothing to smooth towards
    x_stats.SetZero();
    x2_stats.SetZero();
    if (dst_flags & kGmmMeans)
      x_stats.CopyFromVec(src_stats.mean_accumulator().Row(g));
    if (dst_flags & kGmmVariances)
      x2_stats.CopyFromVec(src_stats.variance_accumulator().Row(g));
    // Dividing by occ gives per-frame averages and multiplying by tau gives the sums of tau
    // frames. With occ = 50, a sum of 25 and tau = 100, the sum becomes 50 over 100 frames, still
    // a mean of 0.5.
    x_stats.Scale(tau / occ);
    x2_stats.Scale(tau / occ);
    dst_stats->AddStatsForComponent(g, tau, x_stats, x2_stats);
  }
}

void DiagGmmToStats(const DiagGmm &gmm, GmmFlagsType flags, double state_occ,
                    AccumDiagGmm *dst_stats) {
  KALDI_ASSERT(dst_stats != NULL);
  dst_stats->Resize(gmm, AugmentGmmFlags(flags));
  int32 num_gauss = gmm.NumGauss(), dim = gmm.Dim();
  DiagGmmNormal normal(gmm);
  Vector<double> x_stats(dim), x2_stats(dim);
  for (int32 g = 0; g < num_gauss; g++) {
    double occ = state_occ * normal.weights_(g);
    x_stats.SetZero();
    x_stats.AddVec(occ, normal.means_.Row(g));
    x2_stats.SetZero();
    // The second-order sum holds raw squares, so it needs the squared mean as well as the
    // variance. For occ = 2, mean 3 and variance 4 it is 18 + 8 = 26, and 26 / 2 - 9 gives back 4.
    x2_stats.AddVec2(occ, normal.means_.Row(g));
    x2_stats.AddVec(occ, normal.vars_.Row(g));
    dst_stats->AddStatsForComponent(g, occ, x_stats, x2_stats);
  }
}

void IsmoothStatsAmDiagGmm(const AccumAmDiagGmm &src_stats, double tau,
                           AccumAmDiagGmm *dst_stats) {
  KALDI_ASSERT(dst_stats != NULL);
  if (src_stats.NumAccs() != dst_stats->NumAccs())
    KALDI_ERR << "IsmoothStatsAmDiagGmm: " << src_stats.NumAccs()
              << " pdfs into " << dst_stats->NumAccs();
  for (int32 pdf = 0; pdf < src_stats.NumAccs(); pdf++)
    IsmoothStatsDiagGmm(src_stats.GetAcc(pdf), tau, &(dst_stats->GetAcc(pdf)));
}

void IsmoothStatsAmDiagGmmFromModel(const AmDiagGmm &src_model, double tau,
                                    AccumAmDiagGmm *dst_stats) {
  KALDI_ASSERT(dst_stats != NULL);
  if (src_model.NumPdfs() != dst_stats->NumAccs())
    KALDI_ERR << "IsmoothStatsAmDiagGmmFromModel: a model of "
              << src_model.NumPdfs() << " pdfs for statistics of "
              << dst_stats->NumAccs();
  for (int32 pdf = 0; pdf < src_model.NumPdfs(); pdf++) {
    AccumDiagGmm tmp;
    // The occupancy of 1.0 does not affect the result, because the smoothing divides each
    // component by its own count. Components of weight zero get no count and are skipped there.
    DiagGmmToStats(src_model.GetPdf(pdf), kGmmAll, 1.0, &tmp);
    IsmoothStatsDiagGmm(tmp, tau, &(dst_stats->GetAcc(pdf)));
  }
}

}  // namespace kaldi
