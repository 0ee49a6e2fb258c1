#include "gmm/loglike-kernels.h"

#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define GMM_HAVE_AVX_PATH 1
#endif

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

namespace {

void GaussLogLikesLanes8Scalar(const float *params, int32 stride,
                               const float *gconsts, int32 num_gauss,
                               const float *xt, int32 n, float *out) {
  for (int32 g = 0; g < num_gauss; g++) {
    const float *p = params + static_cast<size_t>(g) * stride;
    float acc[8];
    for (int32 l = 0; l < 8; l++) acc[l] = gconsts[g];
    for (int32 d = 0; d < n; d++) {
      const float *x = xt + 8 * d;
      for (int32 l = 0; l < 8; l++) acc[l] = acc[l] + p[d] * x[l];
    }
    for (int32 l = 0; l < 8; l++) out[8 * g + l] = acc[l];
  }
}

#ifdef GMM_HAVE_AVX_PATH
__attribute__((target("avx"))) void GaussLogLikesLanes8Avx(
    const float *params, int32 stride, const float *gconsts, int32 num_gauss,
    const float *xt, int32 n, float *out) {
  int32 g = 0;
  // Four Gaussians at a time: four independent chains of additions.
  for (; g + 4 <= num_gauss; g += 4) {
    const float *p0 = params + static_cast<size_t>(g) * stride,
                *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
    __m256 a0 = _mm256_set1_ps(gconsts[g]), a1 = _mm256_set1_ps(gconsts[g + 1]),
           a2 = _mm256_set1_ps(gconsts[g + 2]),
           a3 = _mm256_set1_ps(gconsts[g + 3]);
    for (int32 d = 0; d < n; d++) {
      __m256 x = _mm256_loadu_ps(xt + 8 * d);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_set1_ps(p0[d]), x));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_set1_ps(p1[d]), x));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_set1_ps(p2[d]), x));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_set1_ps(p3[d]), x));
    }
    _mm256_storeu_ps(out + 8 * g, a0);
    _mm256_storeu_ps(out + 8 * (g + 1), a1);
    _mm256_storeu_ps(out + 8 * (g + 2), a2);
    _mm256_storeu_ps(out + 8 * (g + 3), a3);
  }
  for (; g < num_gauss; g++) {
    const float *p = params + static_cast<size_t>(g) * stride;
    __m256 a = _mm256_set1_ps(gconsts[g]);
    for (int32 d = 0; d < n; d++)
      a = _mm256_add_ps(
          a, _mm256_mul_ps(_mm256_set1_ps(p[d]), _mm256_loadu_ps(xt + 8 * d)));
    _mm256_storeu_ps(out + 8 * g, a);
  }
}
#endif

}  // namespace

void GaussLogLikesLanes8(const float *params, int32 stride,
                         const float *gconsts, int32 num_gauss, const float *xt,
                         int32 n, float *out) {
#ifdef GMM_HAVE_AVX_PATH
  static const bool have_avx = __builtin_cpu_supports("avx");
  if (have_avx) {
    GaussLogLikesLanes8Avx(params, stride, gconsts, num_gauss, xt, n, out);
    return;
  }
#endif
  GaussLogLikesLanes8Scalar(params, stride, gconsts, num_gauss, xt, n, out);
}

}  // namespace gmm_kernels
}  // namespace kaldi
