// Inner loop of the batched GMM likelihoods: log-sum-exps over ranges of a
// row of per-component log-likelihoods (one range per pdf).
#ifndef KALDI_GMM_LOGLIKE_KERNELS_H_
#define KALDI_GMM_LOGLIKE_KERNELS_H_

#include "base/kaldi-common.h"

namespace kaldi {
namespace gmm_kernels {

// out[p] = log(sum of exp(row[j]) for offsets[p] <= j < offsets[p + 1]),
// p = 0 .. num_ranges - 1, each range taken relative to its maximum and
// without the terms more than -log(FLT_EPSILON) below it, in single
// precision. An empty range gives -infinity, a range holding a NaN or an
// infinity NaN.
void LogSumExpRanges(const float *row, const int32 *offsets, int32 num_ranges,
                     float *out);

}  // namespace gmm_kernels
}  // namespace kaldi

#endif  // KALDI_GMM_LOGLIKE_KERNELS_H_
