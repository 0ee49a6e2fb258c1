// The "indirect differential" of discriminative feature-space training: the
// derivative of an objective function with respect to the statistics of an
// ML (or rescaling) update, and that rescaling update.
#ifndef KALDI_GMM_INDIRECT_DIFF_DIAG_GMM_H_
#define KALDI_GMM_INDIRECT_DIFF_DIAG_GMM_H_

#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm-normal.h"
#include "gmm/diag-gmm.h"
#include "gmm/mle-am-diag-gmm.h"
#include "gmm/mle-diag-gmm.h"
#include "gmm/model-common.h"

namespace kaldi {

// The derivative of a discriminative objective (numerator minus denominator
// statistics; for MMI the numerator statistics are the ML ones) with respect
// to the first and second order ML statistics `ml_accs`, through the update
// that DoRescalingUpdate makes, written into `out_accs` (made for `gmm`,
// all flags; zero occupancies). Gaussians with an ML count at or below
// `min_gaussian_occupancy` get zero derivatives, and so does the variance
// of a dimension whose model variance sits at `min_variance`. For fMPE the
// statistics should be scaled by the acoustic scale beforehand. `out_accs`
// must be an accumulator of its own.
void GetStatsDerivative(const AmDiagGmm &gmm, const AccumAmDiagGmm &num_accs,
                        const AccumAmDiagGmm &den_accs,
                        const AccumAmDiagGmm &ml_accs, BaseFloat min_variance,
                        BaseFloat min_gaussian_occupancy,
                        AccumAmDiagGmm *out_accs);

// Moves each Gaussian of `gmm` as the ML statistics moved from
// `old_ml_accs` to `new_ml_accs`: the mean by the change of the statistics'
// mean, the variance by the ratio of their variances (floored at
// `min_variance`), so that whatever separated the model from the old ML
// estimate (discriminative training, say) is kept. Gaussians with either
// count at or below `min_gaussian_occupancy` stay as they are.
void DoRescalingUpdate(const AccumAmDiagGmm &old_ml_accs,
                       const AccumAmDiagGmm &new_ml_accs,
                       BaseFloat min_variance, BaseFloat min_gaussian_occupancy,
                       AmDiagGmm *gmm);

}  // namespace kaldi

#endif  // KALDI_GMM_INDIRECT_DIFF_DIAG_GMM_H_
