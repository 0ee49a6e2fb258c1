// The BLAS (OpenBLAS on x86-64 with AVX2 and FMA) forms spmv row by row of
// the lower triangle: y_i += alpha (A(i, 0..i-1) . x(0..i-1)), then
// y(0..i) += (alpha x_i) A(i, 0..i). Its dot product takes sixteen terms at
// a time into four four-lane fused accumulators, reduced lane pairs first,
// and adds the remaining terms one by one; its axpy fuses the multiply and
// add sixteen elements at a time and rounds both for the rest. This file is
// compiled without contraction, so that the plain multiplies and adds stay
// separate. Its gemm forms each element of a product with one row as a
// chain of fused multiply-adds over the inner dimension, from zero, and
// adds alpha times that to the output.
#include "matrix/packed-kernels.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "matrix/cblas-wrappers.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KALDI_PACKED_KERNELS_X86 1
#endif

namespace kaldi {

#ifdef KALDI_PACKED_KERNELS_X86
namespace {

// The BLAS's dot product's sixteen-term blocks: four four-lane fused
// accumulators, reduced lanes 0 + 2 and 1 + 3 of each, then (s0 + s1) +
// (s2 + s3), then lane 0 + lane 1. n is a positive multiple of 16.
__attribute__((target("avx2,fma"))) double DotBlocks(int n, const double *a,
                                                     const double *x) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(),
          s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
  for (int k = 0; k < n; k += 16) {
    s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(x + k), s0);
    s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 4), _mm256_loadu_pd(x + k + 4),
                         s1);
    s2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 8), _mm256_loadu_pd(x + k + 8),
                         s2);
    s3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 12),
                         _mm256_loadu_pd(x + k + 12), s3);
  }
  __m128d h0 = _mm_add_pd(_mm256_castpd256_pd128(s0),
                          _mm256_extractf128_pd(s0, 1)),
          h1 = _mm_add_pd(_mm256_castpd256_pd128(s1),
                          _mm256_extractf128_pd(s1, 1)),
          h2 = _mm_add_pd(_mm256_castpd256_pd128(s2),
                          _mm256_extractf128_pd(s2, 1)),
          h3 = _mm_add_pd(_mm256_castpd256_pd128(s3),
                          _mm256_extractf128_pd(s3, 1));
  __m128d t = _mm_add_pd(_mm_add_pd(h0, h1), _mm_add_pd(h2, h3));
  return _mm_cvtsd_f64(_mm_hadd_pd(t, t));
}

// dots[i] = A(i, 0..i-1) . x(0..i-1) for i = 1..n-1 as the BLAS's dot forms
// it: its blocks, then the remaining terms added one by one. Four rows go
// together (they have the same blocks), so that their chains of additions
// proceed side by side; each row's own order is kept.
__attribute__((target("avx2,fma"))) void RowDots(int n, const double *ap,
                                                 const double *x,
                                                 double *dots) {
  for (int i = 0; i < n; i += 4) {
    int m = std::min(4, n - i), n16 = i & -16, len = i - n16;
    const double *row[4];
    double acc[4];
    for (int r = 0; r < m; r++) {
      row[r] = ap + static_cast<size_t>(i + r) * (i + r + 1) / 2;
      acc[r] = n16 > 0 ? DotBlocks(n16, row[r], x) : 0.0;
    }
    if (m == 4) {
      double s0 = acc[0], s1 = acc[1], s2 = acc[2], s3 = acc[3];
      const double *a0 = row[0], *a1 = row[1], *a2 = row[2], *a3 = row[3];
      for (int k = n16; k < n16 + len; k++) {
        double xk = x[k];
        s0 += a0[k] * xk;
        s1 += a1[k] * xk;
        s2 += a2[k] * xk;
        s3 += a3[k] * xk;
      }
      acc[0] = s0;
      acc[1] = s1;
      acc[2] = s2;
      acc[3] = s3;
    } else {
      for (int k = n16; k < n16 + len; k++)
        for (int r = 0; r < m; r++) acc[r] += row[r][k] * x[k];
    }
    for (int r = 1; r < m; r++)
      for (int k = n16 + len; k < n16 + len + r; k++)
        acc[r] += row[r][k] * x[k];
    for (int r = 0; r < m; r++) dots[i + r] = acc[r];
  }
}

// y(0..n-1) += da a(0..n-1) as the BLAS's axpy forms it: fused in its
// sixteen-element blocks, the product rounded before the addition beyond.
__attribute__((target("avx2,fma"))) void AxpyAsBlas(int n, double da,
                                                    const double *a,
                                                    double *y) {
  int n16 = n & -16, k = 0;
  __m256d d = _mm256_set1_pd(da);
  for (; k < n16; k += 4)
    _mm256_storeu_pd(y + k, _mm256_fmadd_pd(_mm256_loadu_pd(a + k), d,
                                            _mm256_loadu_pd(y + k)));
  for (; k + 4 <= n; k += 4)
    _mm256_storeu_pd(y + k,
                     _mm256_add_pd(_mm256_loadu_pd(y + k),
                                   _mm256_mul_pd(d, _mm256_loadu_pd(a + k))));
  for (; k < n; k++) y[k] += da * a[k];
}

// Row i: y_i += alpha dots[i], then y(0..i) += (alpha x_i) A(i, 0..i). The
// dot products read x only, so they are formed first.
void SpmvKernel(int n, double alpha, const double *ap, const double *x,
                double beta, double *y) {
  if (beta == 0.0) std::fill(y, y + n, 0.0);
  double dots[64];
  RowDots(n, ap, x, dots);
  const double *row = ap;
  for (int i = 0; i < n; i++, row += i) {
    if (i > 0) y[i] += alpha * dots[i];
    AxpyAsBlas(i + 1, alpha * x[i], row, y);
  }
}

// Random systems of every size the kernel serves, both signs and both
// betas, against the BLAS itself, bit for bit.
bool KernelGivesTheBlasBits() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
    return false;
  std::mt19937 rng(20261228);
  std::normal_distribution<double> gauss;
  for (int n = 1; n <= 64; n++) {
    for (int trial = 0; trial < 4; trial++) {
      std::vector<double> ap(n * (n + 1) / 2), x(n), y(n), y_blas, y_here;
      for (double &v : ap) v = gauss(rng);
      for (double &v : x) v = gauss(rng);
      for (double &v : y) v = gauss(rng);
      double alpha = (trial & 1) ? -1.0 : 1.0, beta = (trial & 2) ? 0.0 : 1.0;
      y_blas = y;
      y_here = y;
      cblas_Xspmv(n, alpha, ap.data(), x.data(), 1, beta, y_blas.data(), 1);
      SpmvKernel(n, alpha, ap.data(), x.data(), beta, y_here.data());
      if (std::memcmp(y_blas.data(), y_here.data(), n * sizeof(double)) != 0)
        return false;
    }
  }
  return true;
}

// c(j) += alpha sum_k a(k) bt(k, j) for one output row: each element's
// terms fused one by one in order from zero, then the sum scaled and added,
// as the BLAS's gemm kernel forms the elements of a product with one row.
__attribute__((target("avx2,fma"))) void GemmRowKernel(int n, int k,
                                                       float alpha,
                                                       const float *a,
                                                       const float *bt,
                                                       int ldbt, float *c) {
  __m256 al = _mm256_set1_ps(alpha);
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(),
           s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    const float *b = bt + j;
    for (int kk = 0; kk < k; kk++, b += ldbt) {
      __m256 ak = _mm256_set1_ps(a[kk]);
      s0 = _mm256_fmadd_ps(ak, _mm256_loadu_ps(b), s0);
      s1 = _mm256_fmadd_ps(ak, _mm256_loadu_ps(b + 8), s1);
      s2 = _mm256_fmadd_ps(ak, _mm256_loadu_ps(b + 16), s2);
      s3 = _mm256_fmadd_ps(ak, _mm256_loadu_ps(b + 24), s3);
    }
    _mm256_storeu_ps(
        c + j, _mm256_add_ps(_mm256_loadu_ps(c + j), _mm256_mul_ps(al, s0)));
    _mm256_storeu_ps(c + j + 8, _mm256_add_ps(_mm256_loadu_ps(c + j + 8),
                                              _mm256_mul_ps(al, s1)));
    _mm256_storeu_ps(c + j + 16, _mm256_add_ps(_mm256_loadu_ps(c + j + 16),
                                               _mm256_mul_ps(al, s2)));
    _mm256_storeu_ps(c + j + 24, _mm256_add_ps(_mm256_loadu_ps(c + j + 24),
                                               _mm256_mul_ps(al, s3)));
  }
  for (; j + 8 <= n; j += 8) {
    __m256 s0 = _mm256_setzero_ps();
    const float *b = bt + j;
    for (int kk = 0; kk < k; kk++, b += ldbt)
      s0 = _mm256_fmadd_ps(_mm256_set1_ps(a[kk]), _mm256_loadu_ps(b), s0);
    _mm256_storeu_ps(
        c + j, _mm256_add_ps(_mm256_loadu_ps(c + j), _mm256_mul_ps(al, s0)));
  }
  for (; j < n; j++) {
    __m128 s = _mm_setzero_ps();
    const float *b = bt + j;
    for (int kk = 0; kk < k; kk++, b += ldbt)
      s = _mm_fmadd_ss(_mm_set_ss(a[kk]), _mm_set_ss(*b), s);
    c[j] += alpha * _mm_cvtss_f32(s);
  }
}

bool GemmRowKernelGivesTheBlasBits() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
    return false;
  std::mt19937 rng(20261229);
  std::normal_distribution<float> gauss;
  const int sizes_n[] = {1, 3, 8, 15, 16, 17, 33, 64, 100, 257};
  const int sizes_k[] = {1, 2, 7, 13, 40, 64, 117, 128};
  for (int n : sizes_n) {
    for (int k : sizes_k) {
      for (float alpha : {1.0f, -1.0f, 0.5f, -0.5f}) {
        std::vector<float> a(k), b(n * k), bt(k * n), c(n), c_blas, c_here;
        for (float &v : a) v = gauss(rng);
        for (float &v : b) v = gauss(rng);
        for (float &v : c) v = 100.0f * gauss(rng);
        for (int j = 0; j < n; j++)
          for (int kk = 0; kk < k; kk++) bt[kk * n + j] = b[j * k + kk];
        c_blas = c;
        c_here = c;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 1, n, k, alpha,
                    a.data(), k, b.data(), k, 1.0f, c_blas.data(), n);
        GemmRowKernel(n, k, alpha, a.data(), bt.data(), n, c_here.data());
        if (std::memcmp(c_blas.data(), c_here.data(), n * sizeof(float)) != 0)
          return false;
      }
    }
  }
  return true;
}

}  // namespace
#endif  // KALDI_PACKED_KERNELS_X86

bool SpmvAsBlas(int n, double alpha, const double *ap, const double *x,
                double beta, double *y) {
#ifdef KALDI_PACKED_KERNELS_X86
  if (n < 1 || n > 64 || (alpha != 1.0 && alpha != -1.0) ||
      (beta != 0.0 && beta != 1.0))
    return false;
  static const bool holds = KernelGivesTheBlasBits();
  if (!holds) return false;
  SpmvKernel(n, alpha, ap, x, beta, y);
  return true;
#else
  return false;
#endif
}

bool GemmRowAsBlas(int n, int k, float alpha, const float *a, const float *bt,
                   int ldbt, float *c) {
#ifdef KALDI_PACKED_KERNELS_X86
  if (n < 1 || k < 1 || k > 128 || ldbt < n ||
      (alpha != 1.0f && alpha != -1.0f && alpha != 0.5f && alpha != -0.5f))
    return false;
  static const bool holds = GemmRowKernelGivesTheBlasBits();
  if (!holds) return false;
  GemmRowKernel(n, k, alpha, a, bt, ldbt, c);
  return true;
#else
  return false;
#endif
}

}  // namespace kaldi
