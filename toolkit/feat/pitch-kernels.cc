/*
 * Supplies the inner loops of the pitch search: lagged correlations, NCCF quotients, local costs,
 * lag interpolation and whole-vector shifts. A caller passes the instruction set it would like,
 * the entry points lower it to what can run, and the widest loop goes first while narrower loops
 * carry on from the same index until the leftovers are done. Sums are built from the same partial
 * sums whatever the register width, so moving an element from a wide loop to a narrow one leaves
 * the result alone. Results go out through the caller's pointers, and the choice of instruction
 * set is the one thing remembered between calls.
 */
#include "feat/pitch-kernels.h"

#include <algorithm>
#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PITCH_HAVE_AVX_PATH 1
#endif

namespace kaldi {

bool PitchKernelIsaAvailable(PitchKernelIsa isa) {
  switch (isa) {
    case kPitchScalar:
      return true;
    case kPitchSse2:
#ifdef __SSE2__
      return true;
#else
      return false;
#endif
    case kPitchAvx: {
#ifdef PITCH_HAVE_AVX_PATH
      // A build can hold AVX code that the processor at hand cannot run, so the processor is asked
      // at run time. The static makes that one query per process, and its initialisation is
      // thread-safe.
      static const bool have = __builtin_cpu_supports("avx");
      return have;
#else
      return false;
#endif
    }
  }
  return false;
}

PitchKernelIsa BestPitchKernelIsa() {
  static const PitchKernelIsa best =
      PitchKernelIsaAvailable(kPitchAvx)    ? kPitchAvx
      : PitchKernelIsaAvailable(kPitchSse2) ? kPitchSse2
                                            : kPitchScalar;
  return best;
}

namespace {

// `isa`, or the widest available one if it is not.
inline PitchKernelIsa Usable(PitchKernelIsa isa) {
  // Works because the enum values rise with register width: a request for kPitchAvx (2) where the
  // best is kPitchSse2 (1) gives 1, while a request for kPitchScalar (0) stays 0. A new enum value
  // has to keep that order.
  return std::min(isa, BestPitchKernelIsa());
}

// The lag-k sums of LaggedDotAndEnergy in plain C++.
void DotAndEnergyScalar(const BaseFloat *a, const BaseFloat *b, int32 n,
                        BaseFloat *ab, BaseFloat *bb) {
  // These four partial sums stand for the four lanes of an SSE register. Float addition is not
  // associative, so one running sum would round differently from the vector builds. With n = 10,
  // part 1 takes i = 1 and 5, and i = 8 and 9 are left to the tail loop.
  BaseFloat part_ab[4] = {0, 0, 0, 0}, part_bb[4] = {0, 0, 0, 0};
  int32 i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int32 l = 0; l < 4; l++) {
      part_ab[l] += a[i + l] * b[i + l];
      part_bb[l] += b[i + l] * b[i + l];
    }
  }
  // The pairing (0 + 1) + (2 + 3) is repeated in the vector versions; change it in one and the
  // results stop matching.
  BaseFloat sum_ab = (part_ab[0] + part_ab[1]) + (part_ab[2] + part_ab[3]),
            sum_bb = (part_bb[0] + part_bb[1]) + (part_bb[2] + part_bb[3]);
  // Tail terms join after the partial sums are folded, one by one. For n < 4 they are the whole
  // sum, and n = 0 leaves both results at 0.
  for (; i < n; i++) {
    sum_ab += a[i] * b[i];
    sum_bb += b[i] * b[i];
  }
  *ab = sum_ab;
  *bb = sum_bb;
}

#ifdef __SSE2__
// One lag, four lanes.
void DotAndEnergySse(const BaseFloat *a, const BaseFloat *b, int32 n,
                     BaseFloat *ab, BaseFloat *bb) {
  int32 i = 0;
  __m128 acc_ab = _mm_setzero_ps(), acc_bb = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    // Unaligned loads are needed because b is shifted by the lag, which can put it at an address
    // that is not a multiple of 16.
    __m128 va = _mm_loadu_ps(a + i), vb = _mm_loadu_ps(b + i);
    acc_ab = _mm_add_ps(acc_ab, _mm_mul_ps(va, vb));
    acc_bb = _mm_add_ps(acc_bb, _mm_mul_ps(vb, vb));
  }
  alignas(16) BaseFloat lanes_ab[4], lanes_bb[4];
  _mm_store_ps(lanes_ab, acc_ab);
  _mm_store_ps(lanes_bb, acc_bb);
  BaseFloat sum_ab = (lanes_ab[0] + lanes_ab[1]) + (lanes_ab[2] + lanes_ab[3]),
            sum_bb = (lanes_bb[0] + lanes_bb[1]) + (lanes_bb[2] + lanes_bb[3]);
  for (; i < n; i++) {
    sum_ab += a[i] * b[i];
    sum_bb += b[i] * b[i];
  }
  *ab = sum_ab;
  *bb = sum_bb;
}

// Lags 0..3 at once (four chains of additions overlapping).
void DotAndEnergy4Sse(const BaseFloat *a, const BaseFloat *b, int32 n,
                      BaseFloat *ab, BaseFloat *bb) {
  int32 i = 0;
  BaseFloat sum_ab[4], sum_bb[4];
  __m128 ab0 = _mm_setzero_ps(), ab1 = _mm_setzero_ps(), ab2 = _mm_setzero_ps(),
         ab3 = _mm_setzero_ps();
  __m128 bb0 = _mm_setzero_ps(), bb1 = _mm_setzero_ps(), bb2 = _mm_setzero_ps(),
         bb3 = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    // One load of a serves four lags. In the last block i is at most n - 4, so v3 reads up to b[n
    // + 2], which is the last element lag 3 needs anyway; the loop reads nothing beyond the range
    // the sums cover.
    __m128 va = _mm_loadu_ps(a + i);
    __m128 v0 = _mm_loadu_ps(b + i), v1 = _mm_loadu_ps(b + i + 1),
           v2 = _mm_loadu_ps(b + i + 2), v3 = _mm_loadu_ps(b + i + 3);
    ab0 = _mm_add_ps(ab0, _mm_mul_ps(va, v0));
    bb0 = _mm_add_ps(bb0, _mm_mul_ps(v0, v0));
    ab1 = _mm_add_ps(ab1, _mm_mul_ps(va, v1));
    bb1 = _mm_add_ps(bb1, _mm_mul_ps(v1, v1));
    ab2 = _mm_add_ps(ab2, _mm_mul_ps(va, v2));
    bb2 = _mm_add_ps(bb2, _mm_mul_ps(v2, v2));
    ab3 = _mm_add_ps(ab3, _mm_mul_ps(va, v3));
    bb3 = _mm_add_ps(bb3, _mm_mul_ps(v3, v3));
  }
  // Rows 0 to 3 hold the cross sums of lags 0 to 3 and rows 4 to 7 their energies, which is why
  // row 4 + m goes with lag m below.
  alignas(16) BaseFloat lanes[8][4];
  _mm_store_ps(lanes[0], ab0);
  _mm_store_ps(lanes[1], ab1);
  _mm_store_ps(lanes[2], ab2);
  _mm_store_ps(lanes[3], ab3);
  _mm_store_ps(lanes[4], bb0);
  _mm_store_ps(lanes[5], bb1);
  _mm_store_ps(lanes[6], bb2);
  _mm_store_ps(lanes[7], bb3);
  for (int32 m = 0; m < 4; m++) {
    sum_ab[m] = (lanes[m][0] + lanes[m][1]) + (lanes[m][2] + lanes[m][3]);
    sum_bb[m] = (lanes[4 + m][0] + lanes[4 + m][1]) +
                (lanes[4 + m][2] + lanes[4 + m][3]);
  }
  for (; i < n; i++) {
    for (int32 m = 0; m < 4; m++) {
      sum_ab[m] += a[i] * b[i + m];
      sum_bb[m] += b[i + m] * b[i + m];
    }
  }
  for (int32 m = 0; m < 4; m++) {
    ab[m] = sum_ab[m];
    bb[m] = sum_bb[m];
  }
}
#endif  // __SSE2__

#ifdef PITCH_HAVE_AVX_PATH
// Lags 0..7 at once: lag m in the low half of a register and lag m + 4 in
// the high half, read as one load of eight.
__attribute__((target("avx"))) void DotAndEnergy8Avx(const BaseFloat *a,
                                                     const BaseFloat *b,
                                                     int32 n, BaseFloat *ab,
                                                     BaseFloat *bb) {
  int32 i = 0;
  __m256 ab0 = _mm256_setzero_ps(), ab1 = _mm256_setzero_ps(),
         ab2 = _mm256_setzero_ps(), ab3 = _mm256_setzero_ps();
  __m256 bb0 = _mm256_setzero_ps(), bb1 = _mm256_setzero_ps(),
         bb2 = _mm256_setzero_ps(), bb3 = _mm256_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    // Copies the same four values of a into both halves, so that the low half can be multiplied by
    // b at lag m and the high half by b at lag m + 4.
    __m256 va = _mm256_broadcast_ps(reinterpret_cast<const __m128 *>(a + i));
    // Eight consecutive values from b + i + m are b at lag m followed by b at lag m + 4. The
    // furthest read, in v3, is b[n + 6] at most, the last element that lag 7 uses.
    __m256 v0 = _mm256_loadu_ps(b + i), v1 = _mm256_loadu_ps(b + i + 1),
           v2 = _mm256_loadu_ps(b + i + 2), v3 = _mm256_loadu_ps(b + i + 3);
    ab0 = _mm256_add_ps(ab0, _mm256_mul_ps(va, v0));
    bb0 = _mm256_add_ps(bb0, _mm256_mul_ps(v0, v0));
    ab1 = _mm256_add_ps(ab1, _mm256_mul_ps(va, v1));
    bb1 = _mm256_add_ps(bb1, _mm256_mul_ps(v1, v1));
    ab2 = _mm256_add_ps(ab2, _mm256_mul_ps(va, v2));
    bb2 = _mm256_add_ps(bb2, _mm256_mul_ps(v2, v2));
    ab3 = _mm256_add_ps(ab3, _mm256_mul_ps(va, v3));
    bb3 = _mm256_add_ps(bb3, _mm256_mul_ps(v3, v3));
  }
  alignas(32) BaseFloat lanes[8][8];
  _mm256_store_ps(lanes[0], ab0);
  _mm256_store_ps(lanes[1], ab1);
  _mm256_store_ps(lanes[2], ab2);
  _mm256_store_ps(lanes[3], ab3);
  _mm256_store_ps(lanes[4], bb0);
  _mm256_store_ps(lanes[5], bb1);
  _mm256_store_ps(lanes[6], bb2);
  _mm256_store_ps(lanes[7], bb3);
  BaseFloat sum_ab[8], sum_bb[8];
  for (int32 m = 0; m < 8; m++) {
    // m % 4 picks the register and m / 4 its half. Lag 6, for example, is row 2 from element 4 on
    // for the cross sum, and row 6 from element 4 on for the energy.
    const BaseFloat *l_ab = lanes[m % 4] + 4 * (m / 4),
                    *l_bb = lanes[4 + m % 4] + 4 * (m / 4);
    sum_ab[m] = (l_ab[0] + l_ab[1]) + (l_ab[2] + l_ab[3]);
    sum_bb[m] = (l_bb[0] + l_bb[1]) + (l_bb[2] + l_bb[3]);
  }
  for (; i < n; i++) {
    for (int32 m = 0; m < 8; m++) {
      sum_ab[m] += a[i] * b[i + m];
      sum_bb[m] += b[i + m] * b[i + m];
    }
  }
  for (int32 m = 0; m < 8; m++) {
    ab[m] = sum_ab[m];
    bb[m] = sum_bb[m];
  }
}

// The first frames of one output of InterpolateNccf, 32 at a time while the
// stride allows; returns the first frame not done.
__attribute__((target("avx"))) int32 InterpolateNccfAvx(
    const BaseFloat *w, int32 len, const BaseFloat *x, int32 stride, int32 rows,
    BaseFloat *out, int32 out_stride) {
  int32 f = 0;
  // The limit is on stride, not rows, since columns from rows up to stride may be read. With rows
  // = 20 and stride = 64 a single pass computes 32 frames and stores 20; with stride = 16 no pass
  // runs and 0 is returned.
  for (; f < rows && f + 32 <= stride; f += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(),
           a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    // Weight k is applied to all 32 frames before weight k + 1, so each frame adds its terms in
    // weight order, just as the one-frame loop does.
    for (int32 k = 0; k < len; k++) {
      __m256 wk = _mm256_set1_ps(w[k]);
      const BaseFloat *xk = x + static_cast<size_t>(k) * stride + f;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, _mm256_loadu_ps(xk)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, _mm256_loadu_ps(xk + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, _mm256_loadu_ps(xk + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, _mm256_loadu_ps(xk + 24)));
    }
    alignas(32) BaseFloat acc[32];
    _mm256_store_ps(acc, a0);
    _mm256_store_ps(acc + 8, a1);
    _mm256_store_ps(acc + 16, a2);
    _mm256_store_ps(acc + 24, a3);
    int32 n = std::min(32, rows - f);
    for (int32 l = 0; l < n; l++)
      out[static_cast<size_t>(f + l) * out_stride] = acc[l];
  }
  // f moves in steps of 32 and can pass rows, so it is cut back to the number of frames really
  // stored.
  return std::min(f, rows);
}
#endif  // PITCH_HAVE_AVX_PATH

// The NCCF range check of NccfFromProducts: the test inline, the error out
// of line.
inline bool NccfInRange(BaseFloat x) { return x < 1.01 && x > -1.01; }

// Kept out of line so that the inlined check costs its callers two range tests and a call that is
// normally not taken.
__attribute__((noinline)) void NccfOutOfRange(BaseFloat pitch, BaseFloat pov) {
  KALDI_ERR << "Pitch extraction: NCCF out of range (" << pitch << ", " << pov
            << "); is the signal finite?";
}

inline void CheckNccf(BaseFloat pitch, BaseFloat pov) {
  // Phrased as "not in range" so that NaN, for which both comparisons are false, ends in the error
  // as well.
  if (!(NccfInRange(pitch) && NccfInRange(pov))) NccfOutOfRange(pitch, pov);
}

}  // namespace

void LaggedDotAndEnergy(PitchKernelIsa isa, const BaseFloat *a,
                        const BaseFloat *b, int32 n, int32 num_lags,
                        BaseFloat *ab, BaseFloat *bb) {
  isa = Usable(isa);
  // k is shared by the loops below, each taking over where the one before stopped. With AVX and
  // num_lags = 15, lags 0 to 7 go eight at once, 8 to 11 four at once, and 12 to 14 singly.
  int32 k = 0;
#ifdef PITCH_HAVE_AVX_PATH
  if (isa == kPitchAvx)
    for (; k + 8 <= num_lags; k += 8)
      DotAndEnergy8Avx(a, b + k, n, ab + k, bb + k);
#endif
#ifdef __SSE2__
  if (isa >= kPitchSse2) {
    for (; k + 4 <= num_lags; k += 4)
      DotAndEnergy4Sse(a, b + k, n, ab + k, bb + k);
    for (; k < num_lags; k++) DotAndEnergySse(a, b + k, n, ab + k, bb + k);
  }
#endif
  // Does work for the scalar choice; after the SSE2 branch k already equals num_lags.
  for (; k < num_lags; k++) DotAndEnergyScalar(a, b + k, n, ab + k, bb + k);
}

void AddToEach(PitchKernelIsa isa, BaseFloat c, BaseFloat *x, int32 n) {
  int32 i = 0;
#ifdef __SSE2__
  // There is no AVX version here, so a request for AVX also takes this branch.
  if (Usable(isa) >= kPitchSse2) {
    const __m128 c4 = _mm_set1_ps(c);
    for (; i + 4 <= n; i += 4)
      _mm_storeu_ps(x + i, _mm_add_ps(_mm_loadu_ps(x + i), c4));
  }
#endif
  for (; i < n; i++) x[i] += c;
}

void AddVectorTo(PitchKernelIsa isa, const BaseFloat *y, BaseFloat *x,
                 int32 n) {
  int32 i = 0;
#ifdef __SSE2__
  if (Usable(isa) >= kPitchSse2) {
    for (; i + 4 <= n; i += 4)
      _mm_storeu_ps(x + i,
                    _mm_add_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
  }
#endif
  for (; i < n; i++) x[i] += y[i];
}

BaseFloat ShiftMinimumToZero(PitchKernelIsa isa, BaseFloat *x, int32 n) {
  // With no elements the minimum would stay at infinity and be returned as such.
  KALDI_ASSERT(n > 0);
  // Four running minima (a lane keeps its value unless the new one is
  // less), then the minimum of the four, then the rest: the same element,
  // down to the sign of a zero, in every build.
  BaseFloat lanes[4];
  int32 i = 0;
  const BaseFloat inf = std::numeric_limits<BaseFloat>::infinity();
  isa = Usable(isa);
#ifdef __SSE2__
  if (isa >= kPitchSse2) {
    __m128 m = _mm_set1_ps(inf);
    // For equal or unordered operands _mm_min_ps returns its second operand, here the new element.
    // That settles which of +0 and -0 survives.
    for (; i + 4 <= n; i += 4) m = _mm_min_ps(m, _mm_loadu_ps(x + i));
    _mm_storeu_ps(lanes, m);
  }
#endif
  if (isa == kPitchScalar) {
    std::fill(lanes, lanes + 4, inf);
    // The conditional copies the operand rule of _mm_min_ps: on a tie it takes the new element,
    // where std::min(lanes[l], x[i + l]) would keep the old one.
    for (; i + 4 <= n; i += 4)
      for (int32 l = 0; l < 4; l++)
        lanes[l] = lanes[l] < x[i + l] ? lanes[l] : x[i + l];
  }
  BaseFloat min_value = inf;
  for (int32 l = 0; l < 4; l++) min_value = std::min(min_value, lanes[l]);
  for (; i < n; i++)
    if (x[i] < min_value) min_value = x[i];
  // Adding the negated minimum turns {5, 3, 7} into {2, 0, 4} and the return value is 3, so the
  // caller can keep a running total of what was taken off.
  AddToEach(isa, -min_value, x, n);
  return min_value;
}

void PitchLocalCost(PitchKernelIsa isa, const BaseFloat *nccf,
                    const BaseFloat *lags, BaseFloat soft_min_f0, int32 n,
                    BaseFloat *cost) {
  int32 i = 0;
#ifdef __SSE2__
  if (Usable(isa) >= kPitchSse2) {
    const __m128 one = _mm_set1_ps(1.0f), soft = _mm_set1_ps(soft_min_f0);
    for (; i + 4 <= n; i += 4) {
      __m128 x = _mm_loadu_ps(nccf + i);
      // The lag is multiplied by the NCCF first and by soft_min_f0 second, as in the tail loop;
      // another grouping could round differently. An NCCF of 0.9 at lag 0.005 with soft_min_f0 =
      // 10 costs 0.1 + 10 * 0.0045 = 0.145.
      __m128 c = _mm_sub_ps(one, x),
             prod = _mm_mul_ps(_mm_loadu_ps(lags + i), x);
      _mm_storeu_ps(cost + i, _mm_add_ps(c, _mm_mul_ps(soft, prod)));
    }
  }
#endif
  for (; i < n; i++) {
    BaseFloat c = 1.0f - nccf[i];
    BaseFloat prod = lags[i] * nccf[i];
    cost[i] = c + soft_min_f0 * prod;
  }
}

void NccfFromProducts(PitchKernelIsa isa, const BaseFloat *inner,
                      const BaseFloat *norm, BaseFloat ballast, int32 num_lags,
                      BaseFloat *pitch, int32 pitch_stride, BaseFloat *pov) {
  int32 k = 0;
#ifdef __SSE2__
  if (Usable(isa) >= kPitchSse2) {
    // Four lags at a time, with the same operations: the square roots in
    // double, the quotients in float.
    const __m128 ballast4 = _mm_set1_ps(ballast), zero = _mm_setzero_ps(),
                 sign = _mm_set1_ps(-0.0f), limit = _mm_set1_ps(1.01f);
    for (; k + 4 <= num_lags; k += 4) {
      __m128 nk = _mm_loadu_ps(norm + k), numerator = _mm_loadu_ps(inner + k),
             nb = _mm_add_ps(nk, ballast4);
      // _mm_cvtps_pd widens just the two low lanes, so _mm_movehl_ps first brings lanes 2 and 3
      // down for the second root. Each pair comes back as two floats in the low half, and
      // _mm_movelh_ps joins the pairs in lag order.
      __m128 denom_pitch = _mm_movelh_ps(
                 _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(nb))),
                 _mm_cvtpd_ps(
                     _mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(nb, nb))))),
             denom_pov = _mm_movelh_ps(
                 _mm_cvtpd_ps(_mm_sqrt_pd(_mm_cvtps_pd(nk))),
                 _mm_cvtpd_ps(
                     _mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(nk, nk)))));
      // The mask clears a quotient whose denominator is zero, turning the infinity or NaN of that
      // division into 0. A NaN denominator compares as not equal to zero, so its NaN is kept and
      // meets the range test.
      __m128 pitch4 = _mm_and_ps(_mm_cmpneq_ps(denom_pitch, zero),
                                 _mm_div_ps(numerator, denom_pitch)),
             pov4 = _mm_and_ps(_mm_cmpneq_ps(denom_pov, zero),
                               _mm_div_ps(numerator, denom_pov));
      alignas(16) BaseFloat pitch_l[4], pov_l[4];
      _mm_store_ps(pitch_l, pitch4);
      _mm_store_ps(pov_l, pov4);
      // |x| <= 1.01f is, for a float x, the scalar test -1.01 < x < 1.01 in
      // double (1.01f is the float below 1.01); NaN fails both.
      __m128 in_range =
          _mm_and_ps(_mm_cmple_ps(_mm_andnot_ps(sign, pitch4), limit),
                     _mm_cmple_ps(_mm_andnot_ps(sign, pov4), limit));
      // The lanes are checked singly after a failure, in lag order, so the error names the first
      // bad lag as the scalar loop would. This happens before the four values are stored.
      if (_mm_movemask_ps(in_range) != 0xF)
        for (int32 m = 0; m < 4; m++) CheckNccf(pitch_l[m], pov_l[m]);
      for (int32 m = 0; m < 4; m++) {
        pitch[static_cast<size_t>(k + m) * pitch_stride] = pitch_l[m];
        pov[k + m] = pov_l[m];
      }
    }
  }
#endif
  for (; k < num_lags; k++) {
    // With inner = 3, norm = 16 and ballast = 9 the pitch value is 3 / 5 = 0.6 and the pov value 3
    // / 4 = 0.75: a positive ballast pulls the first towards zero and leaves the second alone.
    BaseFloat numerator = inner[k];
    BaseFloat denom_pitch = static_cast<BaseFloat>(
                  std::sqrt(static_cast<double>(norm[k] + ballast))),
              denom_pov = static_cast<BaseFloat>(
                  std::sqrt(static_cast<double>(norm[k])));
    // A zero denominator means a silent window (zero numerator).
    BaseFloat p = denom_pitch != 0.0 ? numerator / denom_pitch : 0.0,
              v = denom_pov != 0.0 ? numerator / denom_pov : 0.0;
    CheckNccf(p, v);
    // The stride lets calls for different frames fill neighbouring columns, which is the
    // input-by-input layout that InterpolateNccf reads.
    pitch[static_cast<size_t>(k) * pitch_stride] = p;
    pov[k] = v;
  }
}

void InterpolateNccf(PitchKernelIsa isa, const LagInterpolation &interp,
                     const BaseFloat *in_t, int32 stride, int32 rows,
                     BaseFloat *out, int32 out_stride) {
  if (rows <= 0) return;  // no frames: nothing to read or write
  isa = Usable(isa);
  const int32 num_out = static_cast<int32>(interp.first.size());
  for (int32 i = 0; i < num_out; i++) {
    const int32 len = interp.length[i];
    const BaseFloat *w = interp.weights.data() + interp.offset[i];
    const BaseFloat *x = in_t + static_cast<size_t>(interp.first[i]) * stride;
    int32 f = 0;
#ifdef PITCH_HAVE_AVX_PATH
    if (isa == kPitchAvx)
      f = InterpolateNccfAvx(w, len, x, stride, rows, out + i, out_stride);
#endif
#ifdef __SSE2__
    // 16 frames at a time (columns past `rows` are computed, not stored).
    if (isa >= kPitchSse2) {
      // Continues from the frame where the AVX loop stopped. With rows = 40 and stride = 48, AVX
      // does frames 0 to 31 and one pass here computes 16 more and stores 8.
      for (; f < rows && f + 16 <= stride; f += 16) {
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(),
               a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
        for (int32 k = 0; k < len; k++) {
          __m128 wk = _mm_set1_ps(w[k]);
          const BaseFloat *xk = x + static_cast<size_t>(k) * stride + f;
          a0 = _mm_add_ps(a0, _mm_mul_ps(wk, _mm_loadu_ps(xk)));
          a1 = _mm_add_ps(a1, _mm_mul_ps(wk, _mm_loadu_ps(xk + 4)));
          a2 = _mm_add_ps(a2, _mm_mul_ps(wk, _mm_loadu_ps(xk + 8)));
          a3 = _mm_add_ps(a3, _mm_mul_ps(wk, _mm_loadu_ps(xk + 12)));
        }
        alignas(16) BaseFloat acc[16];
        _mm_store_ps(acc, a0);
        _mm_store_ps(acc + 4, a1);
        _mm_store_ps(acc + 8, a2);
        _mm_store_ps(acc + 12, a3);
        int32 n = std::min(16, rows - f);
        for (int32 l = 0; l < n; l++)
          out[static_cast<size_t>(f + l) * out_stride + i] = acc[l];
      }
    }
#endif
    // Handles the frames for which no full register group fits below stride, or every frame in the
    // scalar case. An output with no weights gets 0.
    for (; f < rows; f++) {
      BaseFloat sum = 0.0;
      for (int32 k = 0; k < len; k++)
        sum += w[k] * x[static_cast<size_t>(k) * stride + f];
      out[static_cast<size_t>(f) * out_stride + i] = sum;
    }
  }
}

BaseFloat InterpolateOne(const LagInterpolation &interp, int32 output,
                         const BaseFloat *x) {
  const int32 len = interp.length[output];
  const BaseFloat *w = interp.weights.data() + interp.offset[output];
  // Moves x to the first input that has a weight, so that w[k] and x[k] belong together. The
  // caller passes the start of a full row of inputs.
  x += interp.first[output];
  BaseFloat sum = 0.0;
  for (int32 k = 0; k < len; k++) sum += w[k] * x[k];
  return sum;
}

}  // namespace kaldi
