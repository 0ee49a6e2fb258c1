/*
 * Evaluates diagonal Gaussians that are linear in their input vector and sums likelihoods in the
 * log domain, mostly for eight input vectors at a time. The eight lanes are interleaved: row i of
 * a block holds value i of every lane, at positions 8 * i to 8 * i + 7. GaussLogLikesLanes8 writes
 * one such row per Gaussian, the layout LogSumExpLanes8 reads to reduce each lane to one number.
 * Both pick a vector version at run time if the processor has the instructions and otherwise use
 * portable code, which for the sums is LogSumExpRanges on one lane at a time.
 */
#include "gmm/loglike-kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define GMM_HAVE_AVX_PATH 1
#endif

namespace kaldi {
namespace gmm_kernels {

// `offsets` needs num_ranges + 1 entries: range p runs from offsets[p] up to but not including
// offsets[p + 1], so {0, 2, 5} describes ranges of two and three elements.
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
      // A NaN fails the comparison and leaves `max` alone, which is why the running total is
      // needed to notice it.
      max = v[j] > max ? v[j] : max;
      total += v[j];  // NaN or infinite if any element is
    }
    // Subtracting a finite total from itself gives 0, while infinity minus infinity and NaN minus
    // NaN give NaN, which fails the test. This relies on IEEE arithmetic and would not survive
    // fast-math options.
    if (!(total - total == 0.0f)) {  // a NaN or an infinity in the range
      out[p] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    if (n == 0) {
      out[p] = max;  // -inf
      continue;
    }
    // Taking out the maximum makes the largest term exp(0) = 1, so the sum cannot overflow and is
    // at least 1. For 1000 and 998 it is 1 + 0.1353, and the result is 1000 + log(1.1353), about
    // 1000.127.
    float cutoff = max + kMinLogDiff, sum = 0.0f;
    for (int32 j = 0; j < n; j++)
      if (v[j] >= cutoff) sum += std::exp(v[j] - max);
    out[p] = max + std::log(sum);
  }
}

namespace {

// For each Gaussian and lane, computes the constant plus the dot product of the Gaussian's
// parameter row with that lane's vector. Rows are `stride` floats apart, of which the first `n`
// are used.
void GaussLogLikesLanes8Scalar(const float *params, int32 stride,
                               const float *gconsts, int32 num_gauss,
                               const float *xt, int32 n, float *out) {
  for (int32 g = 0; g < num_gauss; g++) {
    // Widened before multiplying, so that a large model does not overflow int32.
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
// N Gaussians (N <= 12) at once: N independent chains of additions, each in
// a register, so that the additions' latency is hidden.
template <int N>
__attribute__((target("avx"))) inline void GaussGroupAvx(const float *params,
                                                         int32 stride,
                                                         const float *gconsts,
                                                         const float *xt,
                                                         int32 n, float *out) {
  // The loops over i have a fixed length and are meant to be unrolled completely, so that the
  // elements of `acc` can live in registers.
  __m256 acc[N];
#pragma GCC unroll 12
  for (int i = 0; i < N; i++) acc[i] = _mm256_set1_ps(gconsts[i]);
  for (int32 d = 0; d < n; d++) {
    __m256 x = _mm256_loadu_ps(xt + 8 * d);
#pragma GCC unroll 12
    // Multiplication and addition stay separate and follow the order of the scalar loop.
    for (int i = 0; i < N; i++)
      acc[i] = _mm256_add_ps(
          acc[i], _mm256_mul_ps(_mm256_set1_ps(params[i * stride + d]), x));
  }
#pragma GCC unroll 12
  for (int i = 0; i < N; i++) _mm256_storeu_ps(out + 8 * i, acc[i]);
}

__attribute__((target("avx"))) void GaussLogLikesLanes8Avx(
    const float *params, int32 stride, const float *gconsts, int32 num_gauss,
    const float *xt, int32 n, float *out) {
  // Twelve sums and the current input row take 13 of the 16 AVX registers, which leaves room for
  // the products.
  const int32 kGroup = 12;
  for (int32 g = 0; g < num_gauss; g += kGroup) {
    const float *p = params + static_cast<size_t>(g) * stride;
    const float *c = gconsts + g;
    float *o = out + 8 * g;
    // The group size is a template argument, so the remainder needs a case of its own for each
    // size: 30 Gaussians run as 12, 12 and 6. The default case is a full group.
    switch (std::min(kGroup, num_gauss - g)) {
      case 1:
        GaussGroupAvx<1>(p, stride, c, xt, n, o);
        break;
      case 2:
        GaussGroupAvx<2>(p, stride, c, xt, n, o);
        break;
      case 3:
        GaussGroupAvx<3>(p, stride, c, xt, n, o);
        break;
      case 4:
        GaussGroupAvx<4>(p, stride, c, xt, n, o);
        break;
      case 5:
        GaussGroupAvx<5>(p, stride, c, xt, n, o);
        break;
      case 6:
        GaussGroupAvx<6>(p, stride, c, xt, n, o);
        break;
      case 7:
        GaussGroupAvx<7>(p, stride, c, xt, n, o);
        break;
      case 8:
        GaussGroupAvx<8>(p, stride, c, xt, n, o);
        break;
      case 9:
        GaussGroupAvx<9>(p, stride, c, xt, n, o);
        break;
      case 10:
        GaussGroupAvx<10>(p, stride, c, xt, n, o);
        break;
      case 11:
        GaussGroupAvx<11>(p, stride, c, xt, n, o);
        break;
      default:
        GaussGroupAvx<12>(p, stride, c, xt, n, o);
        break;
    }
  }
}
#endif

}  // namespace

void GaussLogLikesLanes8(const float *params, int32 stride,
                         const float *gconsts, int32 num_gauss, const float *xt,
                         int32 n, float *out) {
#ifdef GMM_HAVE_AVX_PATH
  // Looked up on the first call and kept for later ones.
  static const bool have_avx = __builtin_cpu_supports("avx");
  if (have_avx) {
    GaussLogLikesLanes8Avx(params, stride, gconsts, num_gauss, xt, n, out);
    return;
  }
#endif
  GaussLogLikesLanes8Scalar(params, stride, gconsts, num_gauss, xt, n, out);
}

#ifdef GMM_HAVE_AVX_PATH
namespace {

// exp of eight floats (Cephes' single-precision polynomial, within about
// one unit in the last place of std::exp).
__attribute__((target("avx2,fma"))) inline __m256 Exp8(__m256 x) {
  // Bounds the exponent built at the end. A term 1000 below its maximum would otherwise ask for a
  // power of two near -1443, far outside what a float can hold.
  x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
  x = _mm256_max_ps(x, _mm256_set1_ps(-88.3762626647949f));
  // Splits x into fx * log(2) + r, with fx the nearest whole number and r within about 0.35 of
  // zero. For x = -2, fx is -3 and r is about 0.0794, so the result is exp(0.0794) / 8, about
  // 0.1353.
  __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f),
                              _mm256_set1_ps(0.5f));
  fx = _mm256_floor_ps(fx);
  // log(2) is subtracted in two parts, a short one and a small correction, to keep digits of r
  // that a single rounded constant would lose.
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 z = _mm256_mul_ps(x, x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, z, x);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  // Builds 2^fx directly: adding the bias 127 and shifting by 23 puts the number in a float's
  // exponent bits, so -3 becomes 124 and reads back as 0.125.
  __m256i n = _mm256_cvttps_epi32(fx);
  n = _mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(n));
}

// Follows LogSumExpRanges in each lane. Whole rows are loaded, so all 8 * n values must be
// readable even when `num_lanes` is below 8; only `num_lanes` results are written.
__attribute__((target("avx2,fma"))) void LogSumExpLanes8Avx2(
    const float *values, int32 n, int32 num_lanes, float *out) {
  const float kMinLogDiff = -15.9423847f;  // log(FLT_EPSILON)
  __m256 max = _mm256_set1_ps(-std::numeric_limits<float>::infinity()),
         total = _mm256_setzero_ps();
  for (int32 g = 0; g < n; g++) {
    __m256 v = _mm256_loadu_ps(values + 8 * g);
    // The operand order matters: with a NaN in `v` the instruction returns its second operand, so
    // the old maximum stays.
    max = _mm256_max_ps(v, max);  // as v > max ? v : max
    total = _mm256_add_ps(total, v);
  }
  __m256 cutoff = _mm256_add_ps(max, _mm256_set1_ps(kMinLogDiff)),
         sum = _mm256_setzero_ps();
  for (int32 g = 0; g < n; g++) {
    __m256 v = _mm256_loadu_ps(values + 8 * g);
    // Lanes cannot branch separately, so the exponential is computed for all of them and the mask
    // zeroes the terms below the cutoff.
    __m256 keep = _mm256_cmp_ps(v, cutoff, _CMP_GE_OQ);
    __m256 e = Exp8(_mm256_sub_ps(v, max));
    sum = _mm256_add_ps(sum, _mm256_and_ps(keep, e));
  }
  // The aligned stores below require 32-byte alignment.
  alignas(32) float m[8], t[8], s[8];
  _mm256_store_ps(m, max);
  _mm256_store_ps(t, total);
  _mm256_store_ps(s, sum);
  for (int32 l = 0; l < num_lanes; l++) {
    // Each lane is judged by its own total, so a NaN in one does not spoil the others.
    if (!(t[l] - t[l] == 0.0f))
      out[l] = std::numeric_limits<float>::quiet_NaN();
    else if (n == 0)
      out[l] = m[l];
    else
      out[l] = m[l] + std::log(s[l]);
  }
}

}  // namespace
#endif

void LogSumExpLanes8(const float *values, int32 n, int32 num_lanes,
                     float *out) {
#ifdef GMM_HAVE_AVX_PATH
  // Both are needed, as Exp8 uses fused multiply-adds and 256-bit integer operations.
  static const bool have_avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (have_avx2) {
    LogSumExpLanes8Avx2(values, n, num_lanes, out);
    return;
  }
#endif
  // Lane values lie eight floats apart, while LogSumExpRanges wants them contiguous, so each lane
  // is copied out first. Up to 64 values fit on the stack without an allocation.
  float column[64];
  std::vector<float> long_column;
  float *c = column;
  if (n > 64) {
    long_column.resize(n);
    c = long_column.data();
  }
  // One range covers the whole column; with n = 0 it is empty and each lane gets minus infinity,
  // as in the vector version.
  const int32 range[2] = {0, n};
  for (int32 l = 0; l < num_lanes; l++) {
    for (int32 g = 0; g < n; g++) c[g] = values[8 * g + l];
    LogSumExpRanges(c, range, 1, out + l);
  }
}

}  // namespace gmm_kernels
}  // namespace kaldi
