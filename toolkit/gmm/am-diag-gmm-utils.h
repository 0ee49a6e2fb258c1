// Whole-model procedures over an AmDiagGmm: silence boosting, statistics
// from an alignment, per-pdf likelihood matrices and Gaussian posteriors.
#ifndef KALDI_GMM_AM_DIAG_GMM_UTILS_H_
#define KALDI_GMM_AM_DIAG_GMM_UTILS_H_

#include <utility>
#include <vector>

#include "gmm/am-diag-gmm.h"
#include "gmm/mle-am-diag-gmm.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"

namespace kaldi {

// Multiplies the weights of every pdf of `silence_phones` by `boost` (no
// renormalisation) and recomputes those pdfs' constants.
void BoostSilence(const TransitionModel &trans_model,
                  const std::vector<int32> &silence_phones, BaseFloat boost,
                  AmDiagGmm *am_gmm);

// Accumulates row t of `feats` for the pdf of transition-id alignment[t],
// each with weight one; returns the summed log-likelihood. The alignment
// may be shorter than the features, not longer.
BaseFloat AccumulateFromAlignment(const AmDiagGmm &am_gmm,
                                  const TransitionModel &trans_model,
                                  const std::vector<int32> &alignment,
                                  const MatrixBase<BaseFloat> &feats,
                                  AccumAmDiagGmm *accs);

// Frames x pdfs log-likelihoods of `feats` under every pdf of `am_gmm`.
// Uses one matrix product per pdf, so the values agree with the per-frame
// computation to rounding.
void ComputeGmmLogLikes(const AmDiagGmm &am_gmm,
                        const MatrixBase<BaseFloat> &feats,
                        Matrix<BaseFloat> *loglikes);

// Gaussian-level posteriors of pdf posteriors: for each frame and
// (pdf, weight), the weighted component posteriors of that row of `feats`,
// randomly pruned below `rand_prune` when positive; vectors that are zero
// are left out. The totals, when given, get the weighted log-likelihood and
// the summed weight.
void PdfPostToGpost(const AmDiagGmm &am_gmm, const Posterior &pdf_post,
                    const MatrixBase<BaseFloat> &feats, BaseFloat rand_prune,
                    GaussPost *gpost, BaseFloat *tot_like = NULL,
                    BaseFloat *tot_weight = NULL);

}  // namespace kaldi

#endif  // KALDI_GMM_AM_DIAG_GMM_UTILS_H_
