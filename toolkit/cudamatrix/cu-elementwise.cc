/*
 * Computes exp, sigmoid, tanh and softmax over rows of floats. The last three rest on the same
 * polynomial exponential and, for finite input, pass it arguments that are zero or negative, so it
 * can underflow to 0 but not overflow. Each x[i] is read before y[i] is written, which lets y be
 * x.
 */
#include "cudamatrix/cu-elementwise.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kaldi {
namespace cu_elementwise {

namespace {

// exp(x) = 2^n exp(r), n = round(x / ln 2), r = x - n ln 2 (in two parts),
// exp(r) by the degree-6 polynomial of the Cephes library.
inline float ExpPoly(float x) {
  if (x != x) return x;  // NaN stays NaN (and never reaches the int cast)
  const float kMax = 88.3762626647949f, kMin = -87.3365447504019f;
  float xc = x > kMax ? kMax : (x < kMin ? kMin : x);
  float t = xc * 1.44269504088896341f + 0.5f;
  // The cast truncates towards zero, so a negative t needs the correction below: x = -1 gives t =
  // -0.94, a cast of 0 and then n = -1.
  int32_t n = static_cast<int32_t>(t);
  n -= (t < static_cast<float>(n));  // floor
  float fn = static_cast<float>(n);
  float r = xc - fn * 0.693359375f;
  r = r + fn * 2.12194440e-4f;
  float z = r * r;
  float y = 1.9875691500e-4f;
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * z + r + 1.0f;
  // Builds 2^n by placing the biased exponent in the float's bits; the lower clamp of x keeps n at
  // -126 or above, so the exponent field stays positive.
  int32_t bits = (n + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  y *= scale;
  y = x < kMin ? 0.0f : y;
  y = x > kMax ? std::numeric_limits<float>::infinity() : y;
  return x != x ? x : y;
}

}  // namespace

void ExpRow(const float *x, float *y, MatrixIndexT n) {
  for (MatrixIndexT i = 0; i < n; i++) y[i] = ExpPoly(x[i]);
}

void SigmoidRow(const float *x, float *y, MatrixIndexT n) {
  for (MatrixIndexT i = 0; i < n; i++) {
    float v = x[i];
    float e = ExpPoly(-std::fabs(v));
    // For v <= 0 the numerator is e, since 1 / (1 + exp(-v)) = exp(v) / (1 + exp(v)).
    float num = v > 0.0f ? 1.0f : e;
    y[i] = num / (1.0f + e);
  }
}

void TanhRow(const float *x, float *y, MatrixIndexT n) {
  for (MatrixIndexT i = 0; i < n; i++) {
    float v = x[i];
    float e = ExpPoly(-2.0f * std::fabs(v));
    float q = 2.0f / (1.0f + e);
    y[i] = v > 0.0f ? q - 1.0f : 1.0f - q;
  }
}

void SoftmaxRow(const float *x, float *y, MatrixIndexT n) {
  if (n == 0) return;
  // Subtracting the maximum makes the largest exponential 1, so for finite input the sum is at
  // least 1 and can be divided by.
  float max = x[0];
  for (MatrixIndexT i = 1; i < n; i++) max = x[i] > max ? x[i] : max;
  for (MatrixIndexT i = 0; i < n; i++) y[i] = ExpPoly(x[i] - max);
  double sum = 0.0;
  for (MatrixIndexT i = 0; i < n; i++) sum += y[i];
  float inv = static_cast<float>(1.0 / sum);
  for (MatrixIndexT i = 0; i < n; i++) y[i] *= inv;
}

}  // namespace cu_elementwise
}  // namespace kaldi
