/*
 * Computes how a discriminative objective changes with the ML statistics of a diagonal-covariance
 * GMM, and carries out the rescaling update that this derivative assumes. The two public functions
 * check the accumulator counts and walk over the pdfs, handing each to a helper of the same name
 * that works on one GMM. Both helpers go Gaussian by Gaussian and dimension by dimension on means
 * and variances in normal form, and pass over Gaussians with small counts. The two halves are
 * tied: a change to the update formula or its variance floor needs a matching change in the chain
 * rule of the derivative.
 */
#include "gmm/indirect-diff-diag-gmm.h"

#include <algorithm>

namespace kaldi {

namespace {

// For one dimension of one Gaussian: the derivative of the discriminative
// objective with respect to the ML x and x^2 statistics.
void GetSingleStatsDerivative(double ml_count, double ml_x_stats,
                              double ml_x2_stats, double disc_count,
                              double disc_x_stats, double disc_x2_stats,
                              double model_mean, double model_var,
                              BaseFloat min_variance, double *ml_x_stats_deriv,
                              double *ml_x2_stats_deriv) {
  // The part of the objective that depends on this dimension is -0.5 * (disc_count * log(var) +
  // (x2 - 2 * mean * x + count * mean^2) / var), with discriminative statistics throughout.
  // Differentiating it by mean and by var gives the two values below.
  double model_inv_var = 1.0 / model_var,
         model_inv_var_sq = model_inv_var * model_inv_var,
         model_mean_sq = model_mean * model_mean;
  // The derivatives with respect to the model's mean and variance.
  double diff_wrt_model_mean =
             (1.0 / model_var) * (disc_x_stats - model_mean * disc_count),
         diff_wrt_model_var =
             0.5 * ((disc_x2_stats - 2 * model_mean * disc_x_stats +
                     disc_count * model_mean_sq) *
                        model_inv_var_sq -
                    disc_count * model_inv_var);
  // Worked example: ML count 4, x 8, x2 20 give mean 2 and variance 1. With model mean 1, variance
  // 2 and discriminative count 2, x 4, x2 14, the model derivatives are 1 (mean) and 0.5
  // (variance). The variance one becomes 0.5 * 2 / 1 = 1, so the results are 1/4 - 2 * 1 * 2/4 =
  // -0.75 for x and 0.25 for x2.
  double stats_mean = ml_x_stats / ml_count,
         stats_var = ml_x2_stats / ml_count -
                     (ml_x_stats / ml_count) * (ml_x_stats / ml_count);
  // Through the rescaling update: the mean moves with the statistics' mean,
  // the variance scales with the statistics' variance unless it is pinned
  // at the floor.
  double diff_wrt_stats_mean = diff_wrt_model_mean;
  double diff_wrt_stats_var;
  // A floored variance does not follow small changes of the statistics, so its derivative is zero.
  // The 1% margin allows for rounding, as DiagGmm keeps inverse variances in single precision:
  // with a floor of 0.01, a variance of 0.01005 counts as floored and 0.0102 does not.
  if (model_var <= min_variance * 1.01)
    diff_wrt_stats_var = 0.0;
  else
    diff_wrt_stats_var = diff_wrt_model_var * model_var / stats_var;
  // Through stats_mean = x / n and stats_var = x2 / n - (x / n)^2.
  *ml_x_stats_deriv = diff_wrt_stats_mean / ml_count -
                      2 * diff_wrt_stats_var * stats_mean / ml_count;
  *ml_x2_stats_deriv = diff_wrt_stats_var / ml_count;
}

// Stops with an error unless the accumulator matches the model's shape and holds both means and
// variances, since the callers index these matrices without further checks.
void CheckMeanVarStats(const AccumDiagGmm &acc, int32 num_gauss, int32 dim,
                       const char *what) {
  if (acc.NumGauss() != num_gauss || acc.Dim() != dim)
    KALDI_ERR << what << ": statistics of " << acc.NumGauss() << "x"
              << acc.Dim() << " for a model of " << num_gauss << "x" << dim;
  // Both bits must be set; other flags, such as the one for weights, may be present as well.
  if ((acc.Flags() & (kGmmMeans | kGmmVariances)) !=
      (kGmmMeans | kGmmVariances))
    KALDI_ERR << what << ": statistics with flags "
              << GmmFlagsToString(acc.Flags())
              << " (means and variances needed)";
}

// Handles one pdf. The derivatives by x and x^2 land in the mean and variance accumulators of
// `out_accs`, so the result has the same layout as the statistics it belongs to.
void GetStatsDerivative(const DiagGmm &gmm, const AccumDiagGmm &num_acc,
                        const AccumDiagGmm &den_acc, const AccumDiagGmm &ml_acc,
                        BaseFloat min_variance,
                        BaseFloat min_gaussian_occupancy,
                        AccumDiagGmm *out_accs) {
  // Starts from all zeros, which is what a Gaussian skipped below keeps as its derivative.
  out_accs->Resize(gmm, kGmmAll);
  int32 num_gauss = gmm.NumGauss(), dim = gmm.Dim();
  CheckMeanVarStats(num_acc, num_gauss, dim, "GetStatsDerivative");
  CheckMeanVarStats(ml_acc, num_gauss, dim, "GetStatsDerivative");
  // The denominator is checked apart from the other two because it may lack means and variances.
  // Its occupancies are read in either case, so the number of components must still match.
  if (den_acc.NumGauss() != num_gauss)
    KALDI_ERR << "GetStatsDerivative: denominator statistics of "
              << den_acc.NumGauss() << " components for a model of "
              << num_gauss;
  // Without mean and variance statistics in the denominator, the numerator
  // holds the difference of the two.
  bool have_den_stats = ((den_acc.Flags() & (kGmmMeans | kGmmVariances)) != 0);
  // Means without variances, or the reverse, are refused: the loop below subtracts both or
  // neither.
  if (have_den_stats && ((den_acc.Flags() & (kGmmMeans | kGmmVariances)) !=
                             (kGmmMeans | kGmmVariances) ||
                         den_acc.Dim() != dim))
    KALDI_ERR << "GetStatsDerivative: denominator statistics of dimension "
              << den_acc.Dim() << " with flags "
              << GmmFlagsToString(den_acc.Flags()) << " for a model of "
              << "dimension " << dim;
  // DiagGmm holds inverse variances and means multiplied by them; this copy gives plain means and
  // variances.
  DiagGmmNormal gmm_normal(gmm);
  Vector<double> x_stats_deriv(dim), x2_stats_deriv(dim);
  for (int32 gauss = 0; gauss < num_gauss; gauss++) {
    double num_count = num_acc.occupancy()(gauss),
           den_count = den_acc.occupancy()(gauss),
           ml_count = ml_acc.occupancy()(gauss);
    // The comparison includes equality, so even a threshold of zero keeps a Gaussian with no data
    // away from the divisions by `ml_count`.
    if (ml_count <= min_gaussian_occupancy) {
      KALDI_WARN << "Skipping Gaussian because very small ML count: "
                 << "(num,den,ml) = " << num_count << ", " << den_count << ", "
                 << ml_count;
      continue;
    }
    // The counts are subtracted even when the denominator has no mean and variance statistics;
    // only x and x^2 are then already differences.
    double disc_count = num_count - den_count;
    // With diagonal covariances the dimensions do not interact, so each one is differentiated by
    // itself.
    for (int32 d = 0; d < dim; d++) {
      double disc_x_acc =
                 num_acc.mean_accumulator()(gauss, d) -
                 (have_den_stats ? den_acc.mean_accumulator()(gauss, d) : 0.0),
             disc_x2_acc =
                 num_acc.variance_accumulator()(gauss, d) -
                 (have_den_stats ? den_acc.variance_accumulator()(gauss, d)
                                 : 0.0),
             ml_x_acc = ml_acc.mean_accumulator()(gauss, d),
             ml_x2_acc = ml_acc.variance_accumulator()(gauss, d),
             model_mean = gmm_normal.means_(gauss, d),
             model_var = gmm_normal.vars_(gauss, d);
      double x_acc_deriv = 0.0, x2_acc_deriv = 0.0;
      GetSingleStatsDerivative(ml_count, ml_x_acc, ml_x2_acc, disc_count,
                               disc_x_acc, disc_x2_acc, model_mean, model_var,
                               min_variance, &x_acc_deriv, &x2_acc_deriv);
      x_stats_deriv(d) = x_acc_deriv;
      x2_stats_deriv(d) = x2_acc_deriv;
    }
    // Adding to a zeroed row amounts to setting it, as each Gaussian is visited once. The
    // occupancy stays at 0.0 because no derivative by the count is computed.
    out_accs->AddStatsForComponent(gauss, 0.0, x_stats_deriv, x2_stats_deriv);
  }
}

// Updates one pdf in place. `tot_count` and `tot_divergence` are added to, not set, so the caller
// has to zero them before the first pdf.
void DoRescalingUpdate(const AccumDiagGmm &old_ml_acc,
                       const AccumDiagGmm &new_ml_acc, BaseFloat min_variance,
                       BaseFloat min_gaussian_occupancy, DiagGmm *gmm,
                       double *tot_count, double *tot_divergence) {
  int32 num_gauss = gmm->NumGauss(), dim = gmm->Dim();
  CheckMeanVarStats(old_ml_acc, num_gauss, dim, "DoRescalingUpdate");
  CheckMeanVarStats(new_ml_acc, num_gauss, dim, "DoRescalingUpdate");
  DiagGmmNormal gmm_normal(*gmm);
  for (int32 gauss = 0; gauss < num_gauss; gauss++) {
    double old_ml_count = old_ml_acc.occupancy()(gauss),
           new_ml_count = new_ml_acc.occupancy()(gauss);
    // Both counts are divisors below. A skipped Gaussian keeps its parameters and adds nothing to
    // the totals.
    if (old_ml_count <= min_gaussian_occupancy ||
        new_ml_count <= min_gaussian_occupancy) {
      KALDI_WARN << "Gaussian being skipped because it has small count: "
                 << "(old,new) = " << old_ml_count << ", " << new_ml_count;
      continue;
    }
    *tot_count += new_ml_count;
    for (int32 d = 0; d < dim; d++) {
      // Worked example: model mean 1 and variance 2, old statistics with mean 2 and variance 1,
      // new ones with mean 2.5 and variance 1.5. The model mean becomes 1 + 2.5 - 2 = 1.5 and the
      // variance 2 * 1.5 / 1 = 3, and the divergence is 0.5 * ((0.25 + 3 - 2) / 2 + log(2/3)),
      // about 0.11.
      double old_model_mean = gmm_normal.means_(gauss, d),
             old_model_var = gmm_normal.vars_(gauss, d),
             old_ml_mean =
                 old_ml_acc.mean_accumulator()(gauss, d) / old_ml_count,
             old_ml_var =
                 old_ml_acc.variance_accumulator()(gauss, d) / old_ml_count -
                 old_ml_mean * old_ml_mean,
             new_ml_mean =
                 new_ml_acc.mean_accumulator()(gauss, d) / new_ml_count,
             new_ml_var =
                 new_ml_acc.variance_accumulator()(gauss, d) / new_ml_count -
                 new_ml_mean * new_ml_mean,
             new_model_mean = old_model_mean + new_ml_mean - old_ml_mean,
             new_model_var = std::max(static_cast<double>(min_variance),
                                      old_model_var * new_ml_var / old_ml_var);
      // Kullback-Leibler divergence of the new Gaussian from the old.
      double divergence = 0.5 * (((new_model_mean - old_model_mean) *
                                      (new_model_mean - old_model_mean) +
                                  new_model_var - old_model_var) /
                                     old_model_var +
                                 Log(old_model_var / new_model_var));
      // In exact arithmetic the divergence cannot be below zero, but rounding can push it there
      // when the Gaussian hardly moves. The value is only reported and still enters the total.
      if (divergence < 0.0) KALDI_WARN << "Negative divergence " << divergence;
      *tot_divergence += divergence * new_ml_count;
      // Overwriting is fine here because the old values were read above and no other dimension or
      // Gaussian uses them.
      gmm_normal.means_(gauss, d) = new_model_mean;
      gmm_normal.vars_(gauss, d) = new_model_var;
    }
  }
  // The model itself changes only at this point, once all its Gaussians are done.
  gmm_normal.CopyToDiagGmm(gmm);
}

// Guards the loops over pdfs, which use one index for the model and for the accumulators. Gaussian
// counts and dimensions are checked later, pdf by pdf.
void CheckNumAccs(const AccumAmDiagGmm &accs, int32 num_pdfs,
                  const char *what) {
  if (accs.NumAccs() != num_pdfs)
    KALDI_ERR << what << ": " << accs.NumAccs() << " accumulators for a "
              << "model of " << num_pdfs << " pdfs";
}

}  // namespace

void GetStatsDerivative(const AmDiagGmm &gmm, const AccumAmDiagGmm &num_accs,
                        const AccumAmDiagGmm &den_accs,
                        const AccumAmDiagGmm &ml_accs, BaseFloat min_variance,
                        BaseFloat min_gaussian_occupancy,
                        AccumAmDiagGmm *out_accs) {
  KALDI_ASSERT(out_accs != NULL);
  // Initialising the output first would wipe an input it is the same as.
  if (out_accs == &num_accs || out_accs == &den_accs || out_accs == &ml_accs)
    KALDI_ERR << "GetStatsDerivative: the output accumulator is one of the "
              << "inputs";
  int32 num_pdfs = gmm.NumPdfs();
  CheckNumAccs(num_accs, num_pdfs, "GetStatsDerivative");
  CheckNumAccs(den_accs, num_pdfs, "GetStatsDerivative");
  CheckNumAccs(ml_accs, num_pdfs, "GetStatsDerivative");
  // Gives the output the model's shape, one accumulator per pdf, before the loop fills them.
  out_accs->Init(gmm, kGmmAll);
  for (int32 pdf = 0; pdf < num_pdfs; pdf++)
    GetStatsDerivative(gmm.GetPdf(pdf), num_accs.GetAcc(pdf),
                       den_accs.GetAcc(pdf), ml_accs.GetAcc(pdf), min_variance,
                       min_gaussian_occupancy, &(out_accs->GetAcc(pdf)));
}

void DoRescalingUpdate(const AccumAmDiagGmm &old_ml_accs,
                       const AccumAmDiagGmm &new_ml_accs,
                       BaseFloat min_variance, BaseFloat min_gaussian_occupancy,
                       AmDiagGmm *am_gmm) {
  KALDI_ASSERT(am_gmm != NULL);
  int32 num_pdfs = am_gmm->NumPdfs();
  CheckNumAccs(old_ml_accs, num_pdfs, "DoRescalingUpdate");
  CheckNumAccs(new_ml_accs, num_pdfs, "DoRescalingUpdate");
  // Shared by all pdfs, so the logged figure is an average weighted by the new ML counts, not a
  // mean of per-pdf averages.
  double tot_count = 0.0, tot_divergence = 0.0;
  for (int32 pdf = 0; pdf < num_pdfs; pdf++)
    DoRescalingUpdate(old_ml_accs.GetAcc(pdf), new_ml_accs.GetAcc(pdf),
                      min_variance, min_gaussian_occupancy,
                      &am_gmm->GetPdf(pdf), &tot_count, &tot_divergence);
  KALDI_LOG << "K-L divergence from old to new model is "
            << (tot_divergence / tot_count) << " over " << tot_count
            << " frames.";
  // The constant term of each Gaussian depends on its mean and variance, so it has to be
  // recomputed before the model is used for likelihoods.
  am_gmm->ComputeGconsts();
}

}  // namespace kaldi
