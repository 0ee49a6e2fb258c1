// The frame FFT, framing, windows, mel banks, VTLN warping, LPC helpers, the
// power spectrum, resampling and the preconditions of the feature matrix
// operations.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/feature-fft.h"
#include "feat/feature-functions.h"
#include "feat/feature-window.h"
#include "feat/mel-computations.h"
#include "feat/resample.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace {

// Compares the transform with a directly summed DFT. The sizes are even but not all powers of two,
// so the general code is covered as well as the fast case.
TEST(FrameFft, MatchesTheDftForwardAndBack) {
  for (int n : {2, 4, 6, 8, 16, 30, 64, 200, 400, 512, 1024}) {
    std::vector<double> x(n);
    // The squared index sweeps the frequency and the ramp adds an offset, so the signal is spread
    // over many bins and a misplaced one shows.
    for (int i = 0; i < n; i++) x[i] = std::sin(0.37 * i * i) + 0.1 * i;
    Vector<BaseFloat> v(n);
    for (int i = 0; i < n; i++) v(i) = x[i];
    FrameFft fft(n);
    fft.Compute(&v, true);
    // Rounding error grows with the size, so the tolerance does too: for n = 8 the scale is about
    // 5.66 and the limit about 4.5e-4.
    double scale = std::sqrt(static_cast<double>(n)) * 2;
    // Bins above n / 2 are conjugates of the lower ones for real input, so they are neither stored
    // nor checked.
    for (int k = 0; k <= n / 2; k++) {
      double re = 0, im = 0;
      for (int j = 0; j < n; j++) {
        re += x[j] * std::cos(M_2PI * j * k / n);
        im -= x[j] * std::sin(M_2PI * j * k / n);
      }
      // The packed layout puts the two purely real bins first: v(0) is bin 0 and v(1) is bin n /
      // 2. The others are real and imaginary pairs, so with n = 8 bin 1 sits in v(2) and v(3), and
      // bin 4 in v(1).
      double got_re = (k == 0)       ? v(0)
                      : (k == n / 2) ? v(1)
                                     : v(2 * k),
             got_im = (k == 0 || k == n / 2) ? 0.0 : v(2 * k + 1);
      EXPECT_NEAR(got_re, re, 1e-5 * scale * n) << n << " " << k;
      EXPECT_NEAR(got_im, im, 1e-5 * scale * n) << n << " " << k;
    }
    // The inverse is not normalized, so a round trip returns the input times n. Callers have to
    // divide by n themselves.
    fft.Compute(&v, false);
    for (int i = 0; i < n; i++)
      EXPECT_NEAR(v(i), n * x[i], 1e-5 * scale * n) << n << " " << i;
  }
  // The packed layout needs an even, nonzero size, so the constructor refuses odd and zero ones.
  EXPECT_THROW(FrameFft bad(7), KaldiFatalError);
  EXPECT_THROW(FrameFft bad(0), KaldiFatalError);
  FrameFft fft(8);
  Vector<BaseFloat> wrong(6);
  EXPECT_THROW(fft.Compute(&wrong, true), KaldiFatalError);
}

// The expected counts follow from a window of 400 and a shift of 160 samples. With snipped edges,
// 559 samples give 1 + 159 / 160 = 1 frame and 560 give 2. Without, the count is (samples + 80) /
// 160, so 79 give 0 and 80 give 1. Without flush, frames that run past the end are held back: for
// 16000 samples, frame 99 would end at 16120, which leaves 99 frames.
TEST(Framing, NumFramesAndFirstSample) {
  struct Case {
    bool snip;
    int64 samples;
    bool flush;
    int32 frames;
  } cases[] = {
      {true, 0, true, 0},        {true, 399, true, 0},
      {true, 400, true, 1},      {true, 559, true, 1},
      {true, 560, true, 2},      {true, 16000, true, 98},
      {false, 0, true, 0},       {false, 79, true, 0},
      {false, 80, true, 1},      {false, 16000, true, 100},
      {false, 16079, true, 100}, {false, 16080, true, 101},
      {false, 16000, false, 99}, {false, 400, false, 1},
  };
  for (const Case &c : cases) {
    FrameExtractionOptions opts;
    opts.snip_edges = c.snip;
    EXPECT_EQ(NumFrames(c.samples, opts, c.flush), c.frames)
        << c.snip << " " << c.samples << " " << c.flush;
  }
  FrameExtractionOptions opts;
  EXPECT_EQ(opts.WindowShift(), 160);
  EXPECT_EQ(opts.WindowSize(), 400);
  EXPECT_EQ(opts.PaddedWindowSize(), 512);
  EXPECT_EQ(FirstSampleOfFrame(3, opts), 480);
  opts.snip_edges = false;
  // Without snipped edges a frame is centred on the middle of its shift, so the first one starts
  // at -120. A negative start is valid here, and the window extraction fills it by reflection.
  EXPECT_EQ(FirstSampleOfFrame(0, opts), 80 - 200);
  EXPECT_EQ(FirstSampleOfFrame(3, opts), 3 * 160 + 80 - 200);
  opts.round_to_power_of_two = false;
  EXPECT_EQ(opts.PaddedWindowSize(), 400);
}

TEST(Framing, WindowFunctions) {
  FrameExtractionOptions opts;
  opts.frame_length_ms = 0.5;  // 8 samples
  // Dividing by 7 rather than 8 makes the windows symmetric: the last of the 8 samples lands on
  // exactly one full period.
  const double a = M_2PI / 7;
  for (const std::string type :
       {"hanning", "hamming", "povey", "rectangular", "sine", "blackman"}) {
    opts.window_type = type;
    FeatureWindowFunction f(opts);
    ASSERT_EQ(f.window.Dim(), 8);
    for (int i = 0; i < 8; i++) {
      double c = std::cos(a * i), expected;
      if (type == "hanning")
        expected = 0.5 - 0.5 * c;
      else if (type == "hamming")
        expected = 0.54 - 0.46 * c;
      else if (type == "povey")
        expected = std::pow(0.5 - 0.5 * c, 0.85);
      else if (type == "rectangular")
        expected = 1.0;
      else if (type == "sine")
        expected = std::sin(0.5 * a * i);
      else
        expected = 0.42 - 0.5 * c + 0.08 * std::cos(2 * a * i);
      EXPECT_NEAR(f.window(i), expected, 1e-6) << type << " " << i;
    }
  }
  opts.window_type = "kaiser";
  // An unknown window type is refused when the window is built, not when the option is set.
  EXPECT_THROW(FeatureWindowFunction f(opts), KaldiFatalError);
  opts.window_type = "povey";
  opts.frame_length_ms = 0.01;  // less than one sample
  EXPECT_THROW(FeatureWindowFunction f(opts), KaldiFatalError);
}

// Uses frames small enough to work out by hand and follows the order of the steps: mean removal,
// energy, pre-emphasis, window, padding.
TEST(Framing, ExtractWindowSteps) {
  FrameExtractionOptions opts;
  opts.samp_freq = 1000;
  opts.frame_length_ms = 4;  // 4 samples, padded to 4
  opts.frame_shift_ms = 2;
  // Dither adds random noise, which would make the exact values below impossible to check.
  opts.dither = 0;
  opts.window_type = "rectangular";
  opts.remove_dc_offset = true;
  opts.preemph_coeff = 0.5;
  FeatureWindowFunction wf(opts);
  Vector<BaseFloat> wave(6);
  for (int i = 0; i < 6; i++) wave(i) = i * i;  // 0 1 4 9 16 25
  Vector<BaseFloat> window;
  BaseFloat log_energy;
  ExtractWindow(0, wave, 1, opts, wf, &window, &log_energy);
  // Frame 1: 4 9 16 25, mean 13.5 -> -9.5 -4.5 2.5 11.5.
  double energy = 9.5 * 9.5 + 4.5 * 4.5 + 2.5 * 2.5 + 11.5 * 11.5;
  // The energy is taken after the mean is removed but before pre-emphasis: 90.25 + 20.25 + 6.25 +
  // 132.25 = 249.
  EXPECT_NEAR(log_energy, std::log(energy), 1e-5);
  // Each sample loses half of its predecessor's value from before the filter. The first has no
  // predecessor and uses itself, giving -4.75; the others become 0.25, 4.75 and 10.25.
  const double expected[4] = {-9.5 * 0.5, -4.5 + 4.75, 2.5 + 2.25, 11.5 - 1.25};
  ASSERT_EQ(window.Dim(), 4);
  for (int i = 0; i < 4; i++) EXPECT_NEAR(window(i), expected[i], 1e-5);

  // Reflection at the ends without snip-edges, and padding with zeros.
  opts.snip_edges = false;
  opts.remove_dc_offset = false;
  opts.preemph_coeff = 0;
  opts.frame_length_ms = 5;  // 5 samples, padded to 8
  // The window function is built for one frame length, so changing the length requires a new one.
  FeatureWindowFunction wf5(opts);
  ExtractWindow(0, wave, 0, opts, wf5, &window);
  // Frame 0 starts at 1 - 2 = -1: samples -1 0 1 2 3 -> 0 0 1 4 9.
  const double first[8] = {0, 0, 1, 4, 9, 0, 0, 0};
  ASSERT_EQ(window.Dim(), 8);
  // Exact comparison works because the samples are small integers and the rectangular window
  // multiplies them by one.
  for (int i = 0; i < 8; i++) EXPECT_EQ(window(i), first[i]) << i;
  ExtractWindow(0, wave, 2, opts, wf5, &window);
  // Frame 2 starts at 5 - 2 = 3: samples 3 4 5 6 7 -> 9 16 25 25 16.
  const double last[5] = {9, 16, 25, 25, 16};
  for (int i = 0; i < 5; i++) EXPECT_EQ(window(i), last[i]) << i;
  // A wave shorter than a frame is reflected repeatedly.
  Vector<BaseFloat> tiny(2);
  tiny(0) = 1;
  tiny(1) = 2;
  // The frame covers samples -1 to 3 of a two-sample wave: -1 reflects to 0, 2 to 1 and 3 to 0.
  ExtractWindow(0, tiny, 0, opts, wf5, &window);
  const double reflected[5] = {1, 1, 2, 2, 1};
  for (int i = 0; i < 5; i++) EXPECT_EQ(window(i), reflected[i]) << i;

  opts.snip_edges = true;
  // Snipped edges allow no reflection. Frame 2 starts at 4 and needs samples up to 8, but the wave
  // has only 6.
  EXPECT_THROW(ExtractWindow(0, wave, 2, opts, wf5, &window), KaldiFatalError);
  Vector<BaseFloat> empty;
  EXPECT_THROW(ExtractWindow(0, empty, 0, opts, wf5, &window), KaldiFatalError);
}

// The vector starts at zero, so what it holds after dithering is the noise alone, and a dither
// value of zero must add nothing.
TEST(Framing, DitherUsesTheGenerator) {
  Vector<BaseFloat> v(1000);
  Dither(&v, 0.0);
  EXPECT_EQ(v.Norm(2.0), 0.0);
  Dither(&v, 2.0);
  double sum2 = 0;
  for (int i = 0; i < v.Dim(); i++) sum2 += v(i) * v(i);
  // For Gaussian noise, the estimate from 1000 samples has a standard error of about 0.045, so a
  // margin of 0.3 makes a chance failure very unlikely.
  EXPECT_NEAR(std::sqrt(sum2 / v.Dim()), 2.0, 0.3);
}

TEST(MelBanks, LayoutAndVtlnWarp) {
  FrameExtractionOptions frame_opts;
  MelBanksOptions mel_opts(23);
  MelBanks banks(mel_opts, frame_opts, 1.0);
  ASSERT_EQ(banks.NumBins(), 23);
  // Bin centres increase, and each triangle's weights peak below 1.
  for (int b = 1; b < 23; b++)
    EXPECT_GT(banks.GetCenterFreqs()(b), banks.GetCenterFreqs()(b - 1));
  // Each bin is stored as the index of its first spectrum value and its weights from there on. The
  // offset plus the length must stay within the 257 values of a 512-point power spectrum (512 / 2
  // + 1), or the dot product would read past the end.
  for (const auto &bin : banks.GetBins()) {
    EXPECT_GE(bin.first, 0);
    EXPECT_LE(bin.first + bin.second.Dim(), 257);
    EXPECT_LE(bin.second.Max(), 1.0);
    // Strictly positive, because the zeros outside the triangle are left out of the stored
    // weights.
    EXPECT_GT(bin.second.Min(), 0.0);
  }
  EXPECT_NEAR(MelBanks::InverseMelScale(MelBanks::MelScale(1234.5)), 1234.5,
              1e-2);

  // The warp fixes the ends, is continuous and scales by 1 / alpha in the
  // middle.
  BaseFloat lo = 20, hi = 8000, vlo = 100, vhi = 7500;
  for (BaseFloat alpha : {0.85f, 1.0f, 1.15f}) {
    EXPECT_NEAR(MelBanks::VtlnWarpFreq(vlo, vhi, lo, hi, alpha, lo), lo, 1e-3);
    EXPECT_NEAR(MelBanks::VtlnWarpFreq(vlo, vhi, lo, hi, alpha, hi), hi, 1e-2);
    // 3000 Hz lies in the middle section for all three factors, where the warp is a plain division
    // by alpha. The outer sections bend so as to meet the fixed ends.
    EXPECT_NEAR(MelBanks::VtlnWarpFreq(vlo, vhi, lo, hi, alpha, 3000),
                3000 / alpha, 1e-2);
    BaseFloat prev = lo;
    for (BaseFloat f = lo; f <= hi; f += 7) {
      BaseFloat w = MelBanks::VtlnWarpFreq(vlo, vhi, lo, hi, alpha, f);
      // The warp must not fold back, or filter edges could swap places. The small slack absorbs
      // float rounding.
      EXPECT_GE(w, prev - 1e-3);
      // A jump between two sections would show up as a step far larger than the 7 Hz stride;
      // slopes up to 4 are accepted.
      EXPECT_LT(w - prev, 7 * 4);
      prev = w;
    }
  }
  // Frequencies outside the range from lo to hi pass through unchanged.
  EXPECT_EQ(MelBanks::VtlnWarpFreq(vlo, vhi, lo, hi, 0.9, 10000), 10000);
  BaseFloat m = MelBanks::MelScale(2000);
  // The mel version takes and returns mel values but warps in Hz: 2000 Hz becomes about 2222 Hz at
  // 0.9.
  EXPECT_NEAR(MelBanks::VtlnWarpMelFreq(vlo, vhi, lo, hi, 0.9, m),
              MelBanks::MelScale(2000 / 0.9), 1e-2);

  MelBanks warped(mel_opts, frame_opts, 0.9);
  // A factor below 1 divides frequencies by less than one, so the centres move up.
  EXPECT_GT(warped.GetCenterFreqs()(10), banks.GetCenterFreqs()(10));

  // Compute is the dot product of each bin with the spectrum.
  Vector<BaseFloat> power(257), out(23);
  power.Set(2.0);
  banks.Compute(power, &out);
  // A flat spectrum of 2 reduces the dot product to twice the sum of the bin's weights.
  EXPECT_NEAR(out(5), 2.0 * banks.GetBins()[5].second.Sum(), 1e-4);
  Vector<BaseFloat> wrong(22), short_power(100);
  EXPECT_THROW(banks.Compute(power, &wrong), KaldiFatalError);
  EXPECT_THROW(banks.Compute(short_power, &out), KaldiFatalError);
}

// Checks each helper against a closed form, passing the LPC result on to the cepstrum so that the
// sign convention of the two has to match.
TEST(LpcHelpers, LifterLpcCepstrumLoudness) {
  Vector<BaseFloat> lifter(4);
  ComputeLifterCoeffs(22, &lifter);
  EXPECT_FLOAT_EQ(lifter(0), 1.0);
  // The coefficient is 1 + Q / 2 * sin(pi * i / Q), with Q = 22 here. At i = 0 the sine vanishes,
  // so the first cepstral value is left unscaled.
  EXPECT_NEAR(lifter(1), 1 + 11 * std::sin(M_PI / 22), 1e-5);

  // Autocorrelation of an AR(1) process x_t = 0.5 x_{t-1} + e: r_k = 0.5^k.
  Vector<BaseFloat> autocorr(4), lpc(3);
  for (int k = 0; k < 4; k++) autocorr(k) = std::pow(0.5, k);
  // Four autocorrelation values give a predictor of order three: the output must have one element
  // fewer than the input.
  BaseFloat log_residual = ComputeLpc(autocorr, &lpc);
  // Predictor in the toolkit's sign convention: -0.5, then zeros.
  EXPECT_NEAR(lpc(0), -0.5, 1e-5);
  EXPECT_NEAR(lpc(1), 0.0, 1e-5);
  EXPECT_NEAR(lpc(2), 0.0, 1e-5);
  // The prediction leaves 1 - 0.5 * 0.5 = 0.75 of the energy, and the log of that is returned.
  EXPECT_NEAR(log_residual, std::log(0.75), 1e-5);
  Vector<BaseFloat> wrong(2);
  EXPECT_THROW(ComputeLpc(autocorr, &wrong), KaldiFatalError);
  // Cepstrum of 1 / (1 - 0.5 z^-1): c_n = 0.5^n / n.
  BaseFloat cep[3];
  // Works on raw pointers with no size check, so both arrays must hold at least as many values as
  // the order passed in.
  Lpc2Cepstrum(3, lpc.Data(), cep);
  for (int n = 1; n <= 3; n++)
    EXPECT_NEAR(cep[n - 1], std::pow(0.5, n) / n, 1e-5);

  FrameExtractionOptions frame_opts;
  MelBanks banks(MelBanksOptions(23), frame_opts, 1.0);
  Vector<BaseFloat> loudness;
  GetEqualLoudnessVector(banks, &loudness);
  ASSERT_EQ(loudness.Dim(), 23);
  // Checked for the lowest ten bins only, because the weighting is not expected to keep rising
  // over the whole range.
  for (int i = 1; i < 10; i++) EXPECT_GT(loudness(i), loudness(i - 1));
}

TEST(PowerSpectrum, PackedLayout) {
  Vector<BaseFloat> v(8);
  const float packed[8] = {3, 4, 1, 2, 0, -1, 2, 2};
  for (int i = 0; i < 8; i++) v(i) = packed[i];
  // Works in place and leaves n / 2 + 1 useful values. The pairs give 1 + 4 = 5, 0 + 1 = 1 and 4 +
  // 4 = 8. The top bin moves from v(1) to v(4) as 16, so it has to be saved before bin 1
  // overwrites it.
  ComputePowerSpectrum(&v);
  const float expected[5] = {9, 5, 1, 8, 16};
  for (int i = 0; i < 5; i++) EXPECT_FLOAT_EQ(v(i), expected[i]);
  for (int n : {0, 1, 3, 7}) {
    Vector<BaseFloat> bad(n);
    EXPECT_THROW(ComputePowerSpectrum(&bad), KaldiFatalError) << n;
  }
  // The smallest valid size has no complex pairs, just the two real bins, so each is simply
  // squared.
  Vector<BaseFloat> two(2);
  two(0) = 2;
  two(1) = 3;
  ComputePowerSpectrum(&two);
  EXPECT_FLOAT_EQ(two(0), 4);
  EXPECT_FLOAT_EQ(two(1), 9);
}

TEST(IdftBases, Values) {
  Matrix<BaseFloat> m;
  InitIdftBases(3, 5, &m);
  ASSERT_EQ(m.NumRows(), 3);
  ASSERT_EQ(m.NumCols(), 5);
  for (int i = 0; i < 3; i++) {
    // Five spectrum points stand for a symmetric period of 2 * (5 - 1) = 8. The two end points
    // occur once in it and weigh 1 / 8, and the inner ones occur twice and weigh 2 / 8.
    EXPECT_FLOAT_EQ(m(i, 0), 1.0 / 8);
    for (int j = 1; j < 4; j++)
      EXPECT_NEAR(m(i, j), 2.0 / 8 * std::cos(M_PI / 4 * i * j), 1e-6);
    EXPECT_NEAR(m(i, 4), 1.0 / 8 * std::cos(M_PI * i), 1e-6);
  }
  // A single point would make that period zero, and the weights would divide by it.
  EXPECT_THROW(InitIdftBases(3, 1, &m), KaldiFatalError);
}

// Column c rises by c + 1 per row, so its exact slope is known, and the offset of 0.25 * c keeps
// the columns apart. For example, row 2 of column 1 is 4.25.
Matrix<BaseFloat> RampFeatures(int rows, int cols) {
  Matrix<BaseFloat> m(rows, cols);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) m(r, c) = r * (c + 1) + 0.25 * c;
  return m;
}

TEST(Deltas, LinearInputHasConstantDeltas) {
  Matrix<BaseFloat> in = RampFeatures(20, 3), out;
  ComputeDeltas(DeltaFeaturesOptions(2, 2), in, &out);
  ASSERT_EQ(out.NumCols(), 9);
  // The second-order delta reaches 4 frames to each side, so only rows 4 to 15 of the 20 are free
  // of repeated edge frames.
  for (int r = 4; r < 16; r++)
    for (int c = 0; c < 3; c++) {
      EXPECT_FLOAT_EQ(out(r, c), in(r, c));
      EXPECT_NEAR(out(r, 3 + c), c + 1, 1e-4);
      EXPECT_NEAR(out(r, 6 + c), 0, 1e-4);
    }
  // Shifted deltas: block b is the delta at frame t + 3 b.
  Matrix<BaseFloat> sdc;
  ComputeShiftedDeltas(ShiftedDeltaFeaturesOptions(), in, &sdc);
  // The three static columns are followed by seven blocks of three, so block b starts at column 3
  // * (b + 1).
  ASSERT_EQ(sdc.NumCols(), 3 * 8);
  EXPECT_NEAR(sdc(2, 3 + 1), 2, 1e-5);
  EXPECT_NEAR(sdc(2, 3 * 6 + 1), 2, 1e-5);  // frames 16 and 18
  EXPECT_NEAR(sdc(2, 3 * 7 + 1), 0, 1e-5);  // frames 19 and 21 -> 19
}

TEST(Deltas, PreconditionsAreChecked) {
  Matrix<BaseFloat> in = RampFeatures(5, 2), out;
  // A zero window would leave the delta filter nothing to normalize by.
  EXPECT_THROW(ComputeDeltas(DeltaFeaturesOptions(2, 0), in, &out),
               KaldiFatalError);
  EXPECT_THROW(ComputeDeltas(DeltaFeaturesOptions(-1, 2), in, &out),
               KaldiFatalError);
  ShiftedDeltaFeaturesOptions sopts;
  sopts.window = 0;
  EXPECT_THROW(ComputeShiftedDeltas(sopts, in, &out), KaldiFatalError);
  DeltaFeatures delta(DeltaFeaturesOptions(2, 2));
  // Order 2 on two columns yields 2 * (2 + 1) = 6 values, so 5 is refused. The right size is used
  // below so that only the frame index can be at fault.
  Vector<BaseFloat> wrong(5), right(6);
  EXPECT_THROW(delta.Process(in, 0, &wrong), KaldiFatalError);
  // Valid frames are 0 to 4, so this is the first one past the end.
  EXPECT_THROW(delta.Process(in, 5, &right), KaldiFatalError);
  EXPECT_THROW(delta.Process(in, -1, &right), KaldiFatalError);
  // The braces matter: with parentheses this line would declare a function instead of an object.
  ShiftedDeltaFeatures sdc{ShiftedDeltaFeaturesOptions()};
  SubVector<BaseFloat> wrong_sub(wrong, 0, 5);
  EXPECT_THROW(sdc.Process(in, 0, &wrong_sub), KaldiFatalError);
}

TEST(Splice, ContextAndReverse) {
  Matrix<BaseFloat> in = RampFeatures(4, 2), out;
  SpliceFrames(in, 1, 1, &out);
  // One frame of context on each side gives three blocks of two columns, ordered previous,
  // current, next. Column 4 is therefore the first column of the next frame.
  ASSERT_EQ(out.NumCols(), 6);
  EXPECT_EQ(out(0, 0), in(0, 0));  // edge repeated
  EXPECT_EQ(out(0, 4), in(1, 0));
  // The last row has no next frame, so it repeats its own.
  EXPECT_EQ(out(3, 4), in(3, 0));
  Matrix<BaseFloat> rev;
  ReverseFrames(in, &rev);
  EXPECT_EQ(rev(0, 1), in(3, 1));
  Matrix<BaseFloat> empty;
  EXPECT_THROW(SpliceFrames(empty, 1, 1, &out), KaldiFatalError);
  EXPECT_THROW(SpliceFrames(in, -1, 1, &out), KaldiFatalError);
  EXPECT_THROW(ReverseFrames(empty, &rev), KaldiFatalError);
}

TEST(SlidingCmn, ShortInputAndPreconditions) {
  Matrix<BaseFloat> in = RampFeatures(7, 3), out(7, 3);
  SlidingWindowCmnOptions opts;  // window covers everything
  SlidingWindowCmn(opts, in, &out);
  for (int c = 0; c < 3; c++) {
    double mean = 0;
    for (int r = 0; r < 7; r++) mean += in(r, c) / 7;
    for (int r = 0; r < 7; r++) EXPECT_NEAR(out(r, c), in(r, c) - mean, 1e-4);
  }
  // In place.
  Matrix<BaseFloat> same(in);
  // Input and output are the same matrix, so the means must not be computed from rows that were
  // already overwritten.
  SlidingWindowCmn(opts, same, &same);
  for (int r = 0; r < 7; r++) EXPECT_NEAR(same(r, 1), out(r, 1), 1e-5);
  // One frame with variance normalization gives zeros.
  Matrix<BaseFloat> one = RampFeatures(1, 3), one_out(1, 3);
  opts.normalize_variance = true;
  SlidingWindowCmn(opts, one, &one_out);
  // A single frame has zero variance, so scaling by its inverse is undefined. The result has to be
  // exact zeros, not NaN.
  EXPECT_EQ(one_out.FrobeniusNorm(), 0.0);

  opts.cmn_window = 0;
  EXPECT_THROW(SlidingWindowCmn(opts, in, &out), KaldiFatalError);
  opts.cmn_window = -5;
  EXPECT_THROW(SlidingWindowCmn(opts, in, &out), KaldiFatalError);
  // Restores the defaults, so that the refusals below come from the matrix sizes and not from the
  // negative window.
  opts = SlidingWindowCmnOptions();
  Matrix<BaseFloat> wrong(7, 2), none;
  // The output must already have the input's shape; it is not resized.
  EXPECT_THROW(SlidingWindowCmn(opts, in, &wrong), KaldiFatalError);
  EXPECT_THROW(SlidingWindowCmn(opts, none, &none), KaldiFatalError);
  opts.center = true;
  // In centred mode a minimum longer than the window itself makes no sense and is refused.
  opts.min_window = 700;
  EXPECT_THROW(SlidingWindowCmn(opts, in, &out), KaldiFatalError);
}

// The phase depends on time alone, so the same frequency generated at two rates samples the same
// continuous signal. That is what lets resampled output be compared with it directly.
Vector<BaseFloat> Sine(int n, double freq, double rate, double offset = 0) {
  Vector<BaseFloat> v(n);
  for (int i = 0; i < n; i++)
    v(i) = std::sin(M_2PI * freq * (i + offset) / rate);
  return v;
}

TEST(Resample, DownsampleSineAndStreaming) {
  Vector<BaseFloat> wave = Sine(16000, 440, 16000), out;
  ResampleWaveform(16000, wave, 8000, &out);
  ASSERT_EQ(out.Dim(), 8000);
  Vector<BaseFloat> expected = Sine(8000, 440, 8000);
  // The ends are skipped because there the filter reaches beyond the wave and sees missing
  // samples.
  for (int i = 100; i < 7900; i++) EXPECT_NEAR(out(i), expected(i), 1e-2) << i;

  // Upsampling 8 kHz to 16 kHz interpolates.
  Vector<BaseFloat> up;
  ResampleWaveform(8000, expected, 16000, &up);
  ASSERT_EQ(up.Dim(), 16000);
  for (int i = 200; i < 15800; i++) EXPECT_NEAR(up(i), wave(i), 1e-2) << i;

  // Piece by piece equals all at once.
  LinearResample whole(16000, 11025, 5000, 6), pieces(16000, 11025, 5000, 6);
  Vector<BaseFloat> all;
  whole.Resample(wave, true, &all);
  std::vector<BaseFloat> joined;
  int pos = 0;
  // The lengths add up to 16000 and include a single sample and an empty piece, so the
  // carried-over state is tested with almost nothing to work on.
  for (int len : {1, 100, 3000, 0, 7777, 5122}) {
    SubVector<BaseFloat> piece(wave, pos, len);
    pos += len;
    Vector<BaseFloat> part;
    // Flush is set for the last piece only. Setting it earlier would end the signal there and give
    // outputs that lack the samples still to come.
    pieces.Resample(piece, pos == wave.Dim(), &part);
    for (int i = 0; i < part.Dim(); i++) joined.push_back(part(i));
  }
  ASSERT_EQ(pos, wave.Dim());
  ASSERT_EQ(static_cast<int>(joined.size()), all.Dim());
  for (int i = 0; i < all.Dim(); i++) EXPECT_NEAR(joined[i], all(i), 1e-5);

  // The cutoff may not exceed half the lower rate: 5000 is above 8000 / 2 = 4000. The next line
  // fails because the filter needs at least one zero crossing.
  EXPECT_THROW(LinearResample bad(16000, 8000, 5000, 6), KaldiFatalError);
  EXPECT_THROW(LinearResample bad(16000, 8000, 3000, 0), KaldiFatalError);
}

TEST(Resample, ArbitraryPoints) {
  Vector<BaseFloat> wave = Sine(1000, 50, 1000);
  Vector<BaseFloat> times(5);
  // The extra half millisecond is half a sample at 1000 Hz, so the points fall between input
  // samples (300.5, 310.5 and so on) and need real interpolation.
  for (int i = 0; i < 5; i++) times(i) = 0.3 + 0.01 * i + 0.0005;
  ArbitraryResample resampler(1000, 1000, 400, times, 10);
  EXPECT_EQ(resampler.NumSamplesOut(), 5);
  Vector<BaseFloat> out(5);
  resampler.Resample(wave, &out);
  for (int i = 0; i < 5; i++)
    EXPECT_NEAR(out(i), std::sin(M_2PI * 50 * times(i)), 1e-2);
  Matrix<BaseFloat> rows(2, 1000), rows_out(2, 5);
  rows.CopyRowFromVec(wave, 0);
  rows.CopyRowFromVec(wave, 1);
  // The matrix form resamples each row separately and has to agree with the vector form.
  resampler.Resample(rows, &rows_out);
  EXPECT_NEAR(rows_out(1, 3), out(3), 1e-5);
  // The output size is fixed by the five time points given at construction, so four is refused.
  Vector<BaseFloat> wrong(4);
  EXPECT_THROW(resampler.Resample(wave, &wrong), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
