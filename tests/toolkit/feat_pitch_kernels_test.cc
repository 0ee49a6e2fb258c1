// Every build of each pitch kernel (SSE2, AVX where the processor has it)
// gives the same bits as the plain C++ one, over random inputs and the
// lengths where the vector loops hand over to their tails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/pitch-kernels.h"

namespace kaldi {
namespace {

// Runs the plain C++ form of a kernel on seeded random input, then runs the builds this processor
// supports on the same input and compares the outputs bit by bit. This function lists those wider
// builds; where there are none, the comparison loops simply do not run. Bit equality says nothing
// about correctness, so most tests also hold the plain result against a direct computation or a
// known property. Tests of refused input loop over the plain build too, since each build has to
// throw by itself. Kernels that work in place get a fresh copy of the input for each build.
std::vector<PitchKernelIsa> WideIsas() {
  std::vector<PitchKernelIsa> isas;
  for (PitchKernelIsa isa : {kPitchSse2, kPitchAvx})
    if (PitchKernelIsaAvailable(isa)) isas.push_back(isa);
  return isas;
}

// The generator is passed by pointer so that its state moves on: arrays drawn one after another
// differ, while the fixed seed of a test repeats the whole sequence in every run.
std::vector<BaseFloat> Random(std::mt19937 *gen, size_t n, BaseFloat lo,
                              BaseFloat hi) {
  std::uniform_real_distribution<BaseFloat> dist(lo, hi);
  std::vector<BaseFloat> v(n);
  for (BaseFloat &x : v) x = dist(*gen);
  return v;
}

// Bitwise equality of two float arrays, naming the first difference.
::testing::AssertionResult SameBits(const std::vector<BaseFloat> &want,
                                    const std::vector<BaseFloat> &got) {
  if (want.size() != got.size())
    return ::testing::AssertionFailure() << "sizes differ";
  // Compares memory rather than values, which tells 0.0f from -0.0f and lets identical NaNs match.
  for (size_t i = 0; i < want.size(); i++)
    if (std::memcmp(&want[i], &got[i], sizeof(BaseFloat)) != 0)
      return ::testing::AssertionFailure()
             << "element " << i << ": " << want[i] << " vs " << got[i];
  return ::testing::AssertionSuccess();
}

TEST(PitchKernels, IsaAvailability) {
  EXPECT_TRUE(PitchKernelIsaAvailable(kPitchScalar));
  PitchKernelIsa best = BestPitchKernelIsa();
  EXPECT_TRUE(PitchKernelIsaAvailable(best));
  for (PitchKernelIsa isa : {kPitchScalar, kPitchSse2, kPitchAvx})
    if (PitchKernelIsaAvailable(isa)) {
      // Relies on the order of the enumerators, from plain to widest: nothing available may rank
      // above the best.
      EXPECT_LE(isa, best);
    }
#if defined(__x86_64__)
  // SSE2 belongs to the base instruction set of x86-64, so it cannot be missing there.
  EXPECT_TRUE(PitchKernelIsaAvailable(kPitchSse2));
#endif
}

TEST(PitchKernels, LaggedDotAndEnergy) {
  std::mt19937 gen(1);
  // Lengths on both sides of multiples of 4 and 8 leave tails of different sizes. With 0 samples
  // the sums are empty and must be 0.
  for (int32 n : {0, 1, 3, 4, 5, 8, 13, 31, 100, 257}) {
    for (int32 num_lags : {0, 1, 3, 4, 7, 8, 9, 12, 17, 85}) {
      // `b` is longer than `a` because lag k reads b[i + k]. The highest index used is n +
      // num_lags - 2, which stays inside the array.
      std::vector<BaseFloat> a = Random(&gen, n, -300, 300),
                             b = Random(&gen, n + num_lags, -300, 300);
      std::vector<BaseFloat> ab(num_lags), bb(num_lags);
      LaggedDotAndEnergy(kPitchScalar, a.data(), b.data(), n, num_lags,
                         ab.data(), bb.data());
      // The reference is the sum it says it is.
      for (int32 k = 0; k < num_lags; k++) {
        // Summed in double, so that the rounding of the reference is negligible beside that of the
        // float kernel.
        double exact_ab = 0, exact_bb = 0;
        for (int32 i = 0; i < n; i++) {
          exact_ab += double(a[i]) * b[i + k];
          exact_bb += double(b[i + k]) * b[i + k];
        }
        // The allowance grows with the energy, and the added 1 keeps it above zero when there are
        // no samples.
        EXPECT_NEAR(ab[k], exact_ab, 1e-4 * (exact_bb + 1)) << n << " " << k;
        EXPECT_NEAR(bb[k], exact_bb, 1e-5 * (exact_bb + 1)) << n << " " << k;
      }
      for (PitchKernelIsa isa : WideIsas()) {
        std::vector<BaseFloat> ab2(num_lags), bb2(num_lags);
        LaggedDotAndEnergy(isa, a.data(), b.data(), n, num_lags, ab2.data(),
                           bb2.data());
        EXPECT_TRUE(SameBits(ab, ab2)) << "isa " << isa << " n " << n;
        EXPECT_TRUE(SameBits(bb, bb2)) << "isa " << isa << " n " << n;
      }
    }
  }
}

TEST(PitchKernels, ElementwiseKernels) {
  std::mt19937 gen(2);
  for (int32 n : {1, 2, 3, 4, 5, 7, 8, 11, 16, 417}) {
    std::vector<BaseFloat> x = Random(&gen, n, -5, 5),
                           y = Random(&gen, n, -5, 5),
                           lags = Random(&gen, n, 0.0025, 0.02),
                           nccf = Random(&gen, n, -1, 1);
    // The first three kernels overwrite their argument, so each starts from its own copy of x; the
    // local cost goes to a separate array.
    std::vector<BaseFloat> added(x), summed(x), shifted(x), cost(n);
    AddToEach(kPitchScalar, 0.37f, added.data(), n);
    AddVectorTo(kPitchScalar, y.data(), summed.data(), n);
    BaseFloat min_value = ShiftMinimumToZero(kPitchScalar, shifted.data(), n);
    PitchLocalCost(kPitchScalar, nccf.data(), lags.data(), 10.0f, n,
                   cost.data());
    // The value returned is the minimum before the shift; afterwards the smallest element is
    // exactly zero.
    EXPECT_EQ(min_value, *std::min_element(x.begin(), x.end()));
    EXPECT_EQ(*std::min_element(shifted.begin(), shifted.end()), 0.0f);
    for (PitchKernelIsa isa : WideIsas()) {
      std::vector<BaseFloat> added2(x), summed2(x), shifted2(x), cost2(n);
      AddToEach(isa, 0.37f, added2.data(), n);
      AddVectorTo(isa, y.data(), summed2.data(), n);
      BaseFloat min2 = ShiftMinimumToZero(isa, shifted2.data(), n);
      PitchLocalCost(isa, nccf.data(), lags.data(), 10.0f, n, cost2.data());
      EXPECT_TRUE(SameBits(added, added2)) << isa << " " << n;
      EXPECT_TRUE(SameBits(summed, summed2)) << isa << " " << n;
      EXPECT_TRUE(SameBits(shifted, shifted2)) << isa << " " << n;
      // Wrapped as vectors of one element to use the bitwise comparison on a single value.
      EXPECT_TRUE(SameBits({min_value}, {min2})) << isa << " " << n;
      EXPECT_TRUE(SameBits(cost, cost2)) << isa << " " << n;
    }
  }
}

// Signed zeros: the minimum is the same element in every build.
TEST(PitchKernels, ShiftMinimumToZeroWithSignedZeros) {
  // 0.0f and -0.0f compare equal, so either could be taken as the minimum, and the choice shows in
  // the result: -0.0f less 0.0f stays -0.0f, while -0.0f less -0.0f is 0.0f. The ten elements make
  // two groups of four and a tail of two, with a negative zero in the tail.
  std::vector<BaseFloat> x = {0.0f, -0.0f, 1.0f, 2.0f, -0.0f,
                              0.0f, 3.0f,  4.0f, 5.0f, -0.0f};
  std::vector<BaseFloat> ref(x);
  BaseFloat min_ref = ShiftMinimumToZero(kPitchScalar, ref.data(), x.size());
  for (PitchKernelIsa isa : WideIsas()) {
    std::vector<BaseFloat> got(x);
    BaseFloat min_got = ShiftMinimumToZero(isa, got.data(), x.size());
    EXPECT_TRUE(SameBits({min_ref}, {min_got})) << isa;
    EXPECT_TRUE(SameBits(ref, got)) << isa;
  }
  // An empty array has no minimum, so length 0 must throw.
  EXPECT_THROW(ShiftMinimumToZero(kPitchScalar, x.data(), 0), KaldiFatalError);
}

TEST(PitchKernels, NccfFromProducts) {
  std::mt19937 gen(3);
  // The pitch output is written to every fifth element; the filler of -7 shows whether the
  // elements between are touched.
  const int32 stride = 5;
  for (int32 num_lags : {0, 1, 3, 4, 5, 9, 85}) {
    // Products of windows: |inner| <= sqrt(norm), some of them silent.
    std::vector<BaseFloat> norm = Random(&gen, num_lags, 0, 1e6),
                           inner(num_lags);
    std::vector<BaseFloat> frac = Random(&gen, num_lags, -1, 1);
    for (int32 k = 0; k < num_lags; k++) {
      // Silences lags 3, 10, 17 and so on. The inner product becomes 0 with the norm, which sets
      // up a division of zero by zero.
      if (k % 7 == 3) norm[k] = 0;
      // The factor 0.999 keeps the quotient below 1 in size even after rounding, so valid input is
      // not refused.
      inner[k] = frac[k] * std::sqrt(norm[k]) * 0.999f;
    }
    for (BaseFloat ballast : {0.0f, 12345.0f}) {
      std::vector<BaseFloat> pitch(num_lags * stride, -7), pov(num_lags);
      NccfFromProducts(kPitchScalar, inner.data(), norm.data(), ballast,
                       num_lags, pitch.data(), stride, pov.data());
      for (int32 k = 0; k < num_lags; k++) {
        // The expected value has no ballast in it: both rounds of the loop must give the same
        // `pov`, and the ballast may act on `pitch` alone. Silence gives 0 instead of a quotient.
        double want = norm[k] == 0 ? 0 : inner[k] / std::sqrt(double(norm[k]));
        EXPECT_NEAR(pov[k], want, 1e-6) << k;
        if (norm[k] == 0 && ballast == 0) {
          EXPECT_EQ(pitch[k * stride], 0);
        }
        EXPECT_EQ(pitch[k * stride + 1], -7);  // between the strided outputs
      }
      for (PitchKernelIsa isa : WideIsas()) {
        std::vector<BaseFloat> pitch2(num_lags * stride, -7), pov2(num_lags);
        // Starts from the same filler, so the comparison covers the gaps between the outputs too.
        NccfFromProducts(isa, inner.data(), norm.data(), ballast, num_lags,
                         pitch2.data(), stride, pov2.data());
        EXPECT_TRUE(SameBits(pitch, pitch2)) << isa << " " << num_lags;
        EXPECT_TRUE(SameBits(pov, pov2)) << isa << " " << num_lags;
      }
    }
  }
}

// Values at the edge of the range are refused or kept alike by every
// build: 1.01f is kept, the next float above it refused.
TEST(PitchKernels, NccfFromProductsRangeEdges) {
  // nextafter gives the closest float above the edge, so the test pins the limit to a single step.
  const BaseFloat edge = 1.01f, above = std::nextafter(edge, 2.0f);
  for (PitchKernelIsa isa : {kPitchScalar, kPitchSse2, kPitchAvx}) {
    if (!PitchKernelIsaAvailable(isa)) continue;
    for (BaseFloat sign : {1.0f, -1.0f}) {
      // A norm of 1 and no ballast make the quotient equal to the inner product. In a loop of
      // four, element 1 falls in the vector part and element 5 in the tail, which have separate
      // range checks to get right.
      std::vector<BaseFloat> inner(6, 0.5f), norm(6, 1.0f), pitch(6), pov(6);
      inner[1] = sign * edge;
      inner[5] = sign * edge;
      EXPECT_NO_THROW(NccfFromProducts(isa, inner.data(), norm.data(), 0, 6,
                                       pitch.data(), 1, pov.data()));
      EXPECT_EQ(pov[1], sign * edge);
      for (int32 bad : {1, 5}) {
        inner[bad] = sign * above;
        EXPECT_THROW(NccfFromProducts(isa, inner.data(), norm.data(), 0, 6,
                                      pitch.data(), 1, pov.data()),
                     KaldiFatalError)
            << isa << " " << bad;
        // Puts the legal value back, so the next round has a single bad element.
        inner[bad] = sign * edge;
      }
    }
  }
}

TEST(PitchKernels, NccfFromProductsRefusesValuesOutOfRange) {
  // A NaN makes ordered comparisons false, so a check that merely asks whether a value is above
  // the limit would let it through. It has to be refused all the same.
  const BaseFloat nan = std::numeric_limits<BaseFloat>::quiet_NaN();
  for (PitchKernelIsa isa : {kPitchScalar, kPitchSse2, kPitchAvx}) {
    if (!PitchKernelIsaAvailable(isa)) continue;
    // Element 0 lies in the first group of four, 4 and 5 in the tail; 5 gets a plain 2.0f instead
    // of a NaN.
    for (int32 bad : {0, 4, 5}) {
      std::vector<BaseFloat> inner(6, 0.5f), norm(6, 1.0f), pitch(6), pov(6);
      inner[bad] = bad == 5 ? 2.0f : nan;
      EXPECT_THROW(NccfFromProducts(isa, inner.data(), norm.data(), 0, 6,
                                    pitch.data(), 1, pov.data()),
                   KaldiFatalError)
          << isa << " " << bad;
    }
  }
}

// A random interpolation of num_in inputs onto num_out outputs, spans of
// up to 12 weights.
LagInterpolation RandomInterpolation(std::mt19937 *gen, int32 num_in,
                                     int32 num_out) {
  // Each output i is a weighted sum over length[i] inputs from first[i] on, its weights starting
  // at offset[i] in one shared array.
  LagInterpolation interp;
  interp.num_in = num_in;
  for (int32 i = 0; i < num_out; i++) {
    // The length is cut so that the span ends inside the inputs: from input 38 of 40 at most 2
    // weights remain. It may also be 0, an output without weights.
    int32 first = (*gen)() % num_in,
          length = std::min<int32>((*gen)() % 13, num_in - first);
    interp.first.push_back(first);
    interp.length.push_back(length);
    // Taken before the weights are added, so it points at the first of them: lengths 3, 5 and 2
    // give offsets 0, 3 and 8.
    interp.offset.push_back(static_cast<int32>(interp.weights.size()));
    std::vector<BaseFloat> w = Random(gen, length, -1, 1);
    interp.weights.insert(interp.weights.end(), w.begin(), w.end());
  }
  return interp;
}

TEST(PitchKernels, InterpolateNccf) {
  std::mt19937 gen(4);
  const int32 num_in = 40, num_out = 23;
  LagInterpolation interp = RandomInterpolation(&gen, num_in, num_out);
  for (int32 stride : {4, 16, 32, 48, 128}) {
    // The input is transposed: value j of frame f is at j * stride + f, so the frames lie side by
    // side and a vector can take several at once.
    std::vector<BaseFloat> in_t = Random(&gen, num_in * stride, -1, 1);
    for (int32 rows : {0, 1, 3, 15, 16, 17, 31, 32, 33, 100, 128}) {
      // The frames of one input have to fit within its stride, or they would run into the next
      // input.
      if (rows > stride) continue;
      // Two spare elements at the end of each output row, filled with 9, reveal writes past the
      // row.
      const int32 out_stride = num_out + 2;
      std::vector<BaseFloat> ref(rows * out_stride, 9.0f);
      InterpolateNccf(kPitchScalar, interp, in_t.data(), stride, rows,
                      ref.data(), out_stride);
      for (int32 f = 0; f < rows; f++) {
        // The single-output form agrees with the block form.
        std::vector<BaseFloat> column(num_in);
        // Gathers the inputs of one frame into adjacent elements, the layout InterpolateOne reads.
        for (int32 j = 0; j < num_in; j++) column[j] = in_t[j * stride + f];
        for (int32 i = 0; i < num_out; i++)
          ASSERT_TRUE(SameBits({ref[f * out_stride + i]},
                               {InterpolateOne(interp, i, column.data())}));
        EXPECT_EQ(ref[f * out_stride + num_out], 9.0f);  // left untouched
      }
      for (PitchKernelIsa isa : WideIsas()) {
        std::vector<BaseFloat> got(rows * out_stride, 9.0f);
        InterpolateNccf(isa, interp, in_t.data(), stride, rows, got.data(),
                        out_stride);
        // Compares whole rows with their spare elements, so a wide build that writes too far fails
        // here as well.
        EXPECT_TRUE(SameBits(ref, got))
            << "isa " << isa << " stride " << stride << " rows " << rows;
      }
    }
  }
}

}  // namespace
}  // namespace kaldi
