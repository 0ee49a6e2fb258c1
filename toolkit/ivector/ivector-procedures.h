// One-call i-vector extraction from features and a diagonal GMM, and the
// usual normalisations of i-vectors.
#ifndef KALDI_IVECTOR_IVECTOR_PROCEDURES_H_
#define KALDI_IVECTOR_IVECTOR_PROCEDURES_H_

#include <vector>

#include "base/kaldi-common.h"
#include "gmm/diag-gmm.h"
#include "ivector/ivector-extractor.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

// The i-vector of one utterance: frame posteriors from `gmm` (at most
// `num_post` Gaussians per frame, those below `min_post` of the best
// dropped), scaled by `acoustic_weight` (reduced so that the total count is
// `max_count` if max_count > 0 and the count is larger), then the posterior
// mean of the i-vector given the first-order statistics. The result keeps
// the prior offset in element 0, as GetIvectorDistribution returns it.
// `gmm` must have the extractor's Gaussians and both the features'
// dimension.
void IvectorExtract(const DiagGmm &gmm, const IvectorExtractor &extractor,
                    const MatrixBase<BaseFloat> &feats, double acoustic_weight,
                    double max_count, int32 num_post, BaseFloat min_post,
                    Vector<double> *ivector);

// Scales `ivector` to 2-norm sqrt(dim) (scaleup) or 1; if !normalize it is
// unchanged. A vector of norm 0 is left as it is.
template <typename Real>
void IvectorNormalizeLength(VectorBase<Real> *ivector, bool normalize,
                            bool scaleup);

// Subtracts the mean of the vectors from each of them (a vector listed twice
// counts twice), then, if normalize, scales each to 2-norm sqrt(dim) (one of
// norm 0 stays as it is). The vectors must share one dimension.
template <typename Real>
void IvectorSubtractMean(const std::vector<VectorBase<Real> *> &ivectors,
                         bool normalize);

}  // namespace kaldi

#endif  // KALDI_IVECTOR_IVECTOR_PROCEDURES_H_
