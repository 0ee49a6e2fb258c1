#include "gmm/loglike-kernels.h"

#include <cmath>
#include <limits>

namespace kaldi {
namespace gmm_kernels {

void LogSumExpRanges(const float *row, const int32 *offsets, int32 num_ranges,
                     float *out) {
  // Terms more than 15.9 below the maximum add less than float precision
  // to the sum and are left out (as VectorBase::LogSumExp does); they are
  // most of a row, so few exponentials remain.
  const float kMinLogDiff = -15.9423847f;  // log(FLT_EPSILON)
  for (int32 p = 0; p < num_ranges; p++) {
    const float *v = row + offsets[p];
    int32 n = offsets[p + 1] - offsets[p];
    float max = -std::numeric_limits<float>::infinity(), total = 0.0f;
    for (int32 j = 0; j < n; j++) {
      max = v[j] > max ? v[j] : max;
      total += v[j];  // NaN or infinite if any element is
    }
    if (!(total - total == 0.0f)) {  // a NaN or an infinity in the range
      out[p] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    if (n == 0) {
      out[p] = max;  // -inf
      continue;
    }
    float cutoff = max + kMinLogDiff, sum = 0.0f;
    for (int32 j = 0; j < n; j++)
      if (v[j] >= cutoff) sum += std::exp(v[j] - max);
    out[p] = max + std::log(sum);
  }
}

}  // namespace gmm_kernels
}  // namespace kaldi
