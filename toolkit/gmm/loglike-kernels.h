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

// The per-Gaussian log-likelihoods of up to eight frames at once, the
// frames in the lanes: for g < num_gauss and l < 8,
//   out[8 g + l] = gconsts[g] + sum over d < n, in order, of
//                  params[g * stride + d] * xt[8 d + l],
// every product rounded before it is added, so that every build (with or
// without AVX) gives the same bits.
void GaussLogLikesLanes8(const float *params, int32 stride,
                         const float *gconsts, int32 num_gauss, const float *xt,
                         int32 n, float *out);

// LogSumExpRanges over the n values of each of the first num_lanes (<= 8)
// of eight lanes (lane l of value g at values[8 g + l]) into out[l]. With
// AVX2 the exponentials are a polynomial's, within about a unit in the last
// place of std::exp's.
void LogSumExpLanes8(const float *values, int32 n, int32 num_lanes, float *out);

}  // namespace gmm_kernels
}  // namespace kaldi

#endif  // KALDI_GMM_LOGLIKE_KERNELS_H_
