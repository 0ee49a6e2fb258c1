// Extended Baum-Welch updates of diagonal GMMs from numerator and
// denominator statistics, and I-smoothing of statistics.
#ifndef KALDI_GMM_EBW_DIAG_GMM_H_
#define KALDI_GMM_EBW_DIAG_GMM_H_

#include <string>

#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm.h"
#include "gmm/mle-am-diag-gmm.h"
#include "gmm/mle-diag-gmm.h"
#include "gmm/model-common.h"
#include "itf/options-itf.h"

namespace kaldi {

// Options of the EBW update of means and variances.
struct EbwOptions {
  BaseFloat E;  // the constant D per Gaussian is E times its denominator count
  BaseFloat tau;  // and tau/2 more, for smoothing towards the old parameters
  EbwOptions() : E(2.0), tau(0.0) {}
  void Register(OptionsItf *opts) {
    std::string module = "EbwOptions: ";
    opts->Register("E", &E,
                   module + "Constant E for Extended Baum-Welch (EBW) update");
    opts->Register("tau", &tau,
                   module +
                       "Tau value for smoothing to the model parameters "
                       "only (for smoothing to ML stats, use "
                       "gmm-ismooth-stats");
  }
};

// Options of the EBW update of weights.
struct EbwWeightOptions {
  BaseFloat min_num_count_weight_update;  // state count below which weights
                                          // stay (with tau 0)
  BaseFloat min_gaussian_weight;          // floor of the new weights
  BaseFloat tau;                          // smoothing towards the old weights
  EbwWeightOptions()
      : min_num_count_weight_update(10.0),
        min_gaussian_weight(1.0e-05),
        tau(0.0) {}
  void Register(OptionsItf *opts) {
    std::string module = "EbwWeightOptions: ";
    opts->Register("min-num-count-weight-update", &min_num_count_weight_update,
                   module +
                       "Minimum numerator count required at state level "
                       "before we update the weights (only active if "
                       "tau == 0.0)");
    opts->Register("min-gaussian-weight", &min_gaussian_weight,
                   module +
                       "Minimum Gaussian weight allowed in EBW update of "
                       "weights");
    opts->Register("weight-tau", &tau,
                   module + "Tau value for smoothing Gaussian weight update.");
  }
};

// EBW update of the means and variances named by `flags`. The three
// outputs, when not null, are added to: the auxiliary-function change, the
// denominator count and the number of Gaussians whose D had to grow.
void UpdateEbwDiagGmm(const AccumDiagGmm &num_stats,
                      const AccumDiagGmm &den_stats, GmmFlagsType flags,
                      const EbwOptions &opts, DiagGmm *gmm,
                      BaseFloat *auxf_change_out, BaseFloat *count_out,
                      int32 *num_floored_out);

// The same for every pdf; the outputs are set (not added to).
void UpdateEbwAmDiagGmm(const AccumAmDiagGmm &num_stats,
                        const AccumAmDiagGmm &den_stats, GmmFlagsType flags,
                        const EbwOptions &opts, AmDiagGmm *am_gmm,
                        BaseFloat *auxf_change_out, BaseFloat *count_out,
                        int32 *num_floored_out);

// EBW update of the weights; the outputs are added to.
void UpdateEbwWeightsDiagGmm(const AccumDiagGmm &num_stats,
                             const AccumDiagGmm &den_stats,
                             const EbwWeightOptions &opts, DiagGmm *gmm,
                             BaseFloat *auxf_change_out, BaseFloat *count_out);

void UpdateEbwWeightsAmDiagGmm(const AccumAmDiagGmm &num_stats,
                               const AccumAmDiagGmm &den_stats,
                               const EbwWeightOptions &opts, AmDiagGmm *am_gmm,
                               BaseFloat *auxf_change_out,
                               BaseFloat *count_out);

// Adds `tau` frames of each component of `src_stats`, normalised to its
// count, to `dst_stats` (I-smoothing).
void IsmoothStatsDiagGmm(const AccumDiagGmm &src_stats, double tau,
                         AccumDiagGmm *dst_stats);

// Statistics of `state_occ` frames that `gmm` would explain exactly.
void DiagGmmToStats(const DiagGmm &gmm, GmmFlagsType flags, double state_occ,
                    AccumDiagGmm *dst_stats);

void IsmoothStatsAmDiagGmm(const AccumAmDiagGmm &src_stats, double tau,
                           AccumAmDiagGmm *dst_stats);

// I-smoothing towards the parameters of `src_model`.
void IsmoothStatsAmDiagGmmFromModel(const AmDiagGmm &src_model, double tau,
                                    AccumAmDiagGmm *dst_stats);

}  // namespace kaldi

#endif  // KALDI_GMM_EBW_DIAG_GMM_H_
