// Arithmetic kernels of the pitch tracker (toolkit/feat/pitch-tracker.h).
// Each kernel has a plain C++ build, an SSE2 build and, where it pays, an
// AVX build, chosen at run time. All builds of a kernel give the same bits:
// they do the same multiplications and additions in the same order, lane by
// lane, and none fuses a multiplication with an addition (this file is
// compiled with -ffp-contract=off). The plain build is the reference that
// tests/toolkit/feat_pitch_kernels_test.cc holds the others to.
#ifndef KALDI_FEAT_PITCH_KERNELS_H_
#define KALDI_FEAT_PITCH_KERNELS_H_

#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

// The instruction sets a kernel may use, narrowest first.
enum PitchKernelIsa { kPitchScalar = 0, kPitchSse2 = 1, kPitchAvx = 2 };

// Whether this build and this processor run kernels of `isa`.
bool PitchKernelIsaAvailable(PitchKernelIsa isa);
// The widest instruction set available (found once per process).
PitchKernelIsa BestPitchKernelIsa();

// For lag k = 0 .. num_lags - 1: ab[k] = sum_i a[i] b[i + k] and bb[k] =
// sum_i b[i + k]^2 over i < n. Each sum keeps four partial sums (of the i
// equal to 0, 1, 2, 3 modulo 4, below the last multiple of 4 in n), adds
// them as (s0 + s1) + (s2 + s3), then the remaining terms in order. Reads
// a[0, n) and b[0, n + num_lags - 1). Cost O(n num_lags).
void LaggedDotAndEnergy(PitchKernelIsa isa, const BaseFloat *a,
                        const BaseFloat *b, int32 n, int32 num_lags,
                        BaseFloat *ab, BaseFloat *bb);

// x[i] += c for i < n.
void AddToEach(PitchKernelIsa isa, BaseFloat c, BaseFloat *x, int32 n);

// x[i] += y[i] for i < n.
void AddVectorTo(PitchKernelIsa isa, const BaseFloat *y, BaseFloat *x, int32 n);

// Subtracts the minimum of x[0, n) (n > 0) from every element and returns
// that minimum.
BaseFloat ShiftMinimumToZero(PitchKernelIsa isa, BaseFloat *x, int32 n);

// The local cost of each pitch state: cost[i] = (1 - nccf[i]) +
// soft_min_f0 * (lags[i] * nccf[i]), i < n.
void PitchLocalCost(PitchKernelIsa isa, const BaseFloat *nccf,
                    const BaseFloat *lags, BaseFloat soft_min_f0, int32 n,
                    BaseFloat *cost);

// The NCCF at num_lags lags from the inner products and energy products of
// a window: pitch[k * pitch_stride] = inner[k] / sqrt(norm[k] + ballast)
// and pov[k] = inner[k] / sqrt(norm[k]), each square root taken in double
// and rounded to float, a zero denominator giving 0. Raises KaldiFatalError
// if a value is not within (-1.01, 1.01) (a signal that is not finite).
void NccfFromProducts(PitchKernelIsa isa, const BaseFloat *inner,
                      const BaseFloat *norm, BaseFloat ballast, int32 num_lags,
                      BaseFloat *pitch, int32 pitch_stride, BaseFloat *pov);

// The interpolation of the NCCF from the measured integer lags onto the lag
// grid of the pitch states: output i is the sum over k < length[i] of
// weights[offset[i] + k] times input first[i] + k.
struct LagInterpolation {
  int32 num_in;               // number of inputs (measured lags)
  std::vector<int32> first;   // first input of output i
  std::vector<int32> length;  // number of weights of output i
  std::vector<int32> offset;  // where they start in `weights`
  std::vector<BaseFloat> weights;
};

// Interpolates `rows` frames at once. in_t holds the frames input by input:
// input j of frame f at in_t[j * stride + f], with stride a multiple of 4,
// rows <= stride and every column below stride readable. Output i of frame
// f goes to out[f * out_stride + i]. Each output is summed in the order of
// its weights. Cost O(rows * weights.size()).
void InterpolateNccf(PitchKernelIsa isa, const LagInterpolation &interp,
                     const BaseFloat *in_t, int32 stride, int32 rows,
                     BaseFloat *out, int32 out_stride);

// One output of InterpolateNccf from inputs stored contiguously: the sum
// over k of the weights of `output` times x[first[output] + k].
BaseFloat InterpolateOne(const LagInterpolation &interp, int32 output,
                         const BaseFloat *x);

}  // namespace kaldi

#endif  // KALDI_FEAT_PITCH_KERNELS_H_
