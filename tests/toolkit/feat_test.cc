// Offline features against the toolkit's own programs: MFCC, filterbank,
// PLP and spectrogram features of a test utterance under several option
// sets, and the matrix operations (deltas, shifted deltas, splicing,
// sliding-window and per-utterance CMVN) applied to its MFCCs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/feature-fbank.h"
#include "feat/feature-functions.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/feature-spectrogram.h"
#include "feat/wave-reader.h"
#include "matrix/kaldi-matrix.h"
#include "tests/toolkit/matrix-archive.h"
#include "transform/cmvn.h"

namespace kaldi {
namespace {

// Root of the test data, a string macro that must be defined when compiling; wav/, feat/ and
// pitch/ lie below it.
const std::string kData = ZEMBA_TEST_DATA;
// Names the wave to read and is also the key that Golden() expects in each reference file.
const char *kUtt = "spk01_0001";

// Reads the first matrix of a text archive ("key  [\n v v\n v v ]\n").
Matrix<double> ReadTextArchiveMatrix(const std::string &path,
                                     std::string *key_out = nullptr) {
  // The checks in this function do not stop it: a file that cannot be opened fails the test and
  // yields an empty matrix, which ExpectClose() then rejects by its size if the other side has
  // rows.
  std::ifstream is(path);
  EXPECT_TRUE(is.good()) << path;
  std::string key, bracket;
  is >> key >> bracket;
  EXPECT_EQ(bracket, "[") << path;
  if (key_out) *key_out = key;
  std::vector<std::vector<double> > rows;
  std::string line;
  // Without this the empty remainder after "[" would be the first line read below. Values standing
  // on the key line itself would be dropped here.
  std::getline(is, line);  // rest of the key line
  bool done = false;
  // The flag is tested before reading, so nothing after the closing bracket is consumed.
  while (!done && std::getline(is, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    std::string tok;
    // The closing bracket may share a line with the last row: "1.5 2.5 ]" stores two values, ends
    // the loop, and the row is still kept below. A line holding only "]" gives an empty row, which
    // is skipped.
    while (ls >> tok) {
      if (tok == "]") {
        done = true;
        break;
      }
      row.push_back(std::stod(tok));
    }
    if (!row.empty()) rows.push_back(row);
  }
  EXPECT_TRUE(done) << "no closing bracket in " << path;
  Matrix<double> m;
  if (rows.empty()) return m;
  m.Resize(rows.size(), rows[0].size());
  for (size_t r = 0; r < rows.size(); r++) {
    // The first row sets the width. A row of another length fails the test but does not stop it,
    // so the loop bound also keeps a longer row from writing past the matrix.
    EXPECT_EQ(rows[r].size(), rows[0].size()) << path << " row " << r;
    for (size_t c = 0; c < rows[r].size() && c < rows[0].size(); c++)
      m(r, c) = rows[r][c];
  }
  return m;
}

// Serves both as the expected output and as the input of the matrix operations, narrowed from
// double to BaseFloat.
Matrix<BaseFloat> Golden(const std::string &name) {
  std::string key;
  Matrix<double> m =
      ReadTextArchiveMatrix(kData + "/feat/" + name + ".txt", &key);
  EXPECT_EQ(key, kUtt);
  Matrix<BaseFloat> f(m.NumRows(), m.NumCols());
  f.CopyFromMat(m);
  return f;
}

// |got - ref| <= atol + rtol |ref| everywhere, reporting the worst element.
template <typename A, typename B>
void ExpectClose(const MatrixBase<A> &got, const MatrixBase<B> &ref,
                 double rtol, double atol, const std::string &what) {
  // ASSERT returns from this function only, so the caller goes on after a size mismatch. Stopping
  // here matters because the loops index both matrices by the size of ref.
  ASSERT_EQ(got.NumRows(), ref.NumRows()) << what;
  ASSERT_EQ(got.NumCols(), ref.NumCols()) << what;
  int bad = 0;
  double worst = 0.0;
  int wr = 0, wc = 0;
  for (int r = 0; r < ref.NumRows(); r++) {
    for (int c = 0; c < ref.NumCols(); c++) {
      double g = got(r, c), e = ref(r, c);
      // The amount by which the error passes its allowance. With rtol 1e-4 and atol 1e-3, an
      // expected value of 10 allows 0.002, so an error of 0.005 has an excess of 0.003.
      double excess = std::fabs(g - e) - (atol + rtol * std::fabs(e));
      // The condition is negated on purpose: every comparison with NaN is false, so a NaN counts
      // as out of tolerance, while a plain "excess > 0" would let it pass.
      if (!(excess <= 0)) {
        bad++;
        if (!(excess <= worst)) {
          worst = excess;
          wr = r;
          wc = c;
        }
      }
    }
  }
  // The message operands are evaluated only on failure, so two empty matrices pass without element
  // (0, 0) being touched.
  EXPECT_EQ(bad, 0) << what << ": " << bad << " elements out of tolerance; "
                    << "worst at (" << wr << ", " << wc << "): got "
                    << got(wr, wc) << ", expected " << ref(wr, wc);
}

// Returns the first channel only. The sampling frequency is written only if the caller passes a
// pointer.
Vector<BaseFloat> TestWave(BaseFloat *samp_freq = nullptr) {
  std::ifstream is(kData + "/wav/" + kUtt + ".wav", std::ios::binary);
  EXPECT_TRUE(is.good());
  WaveData wave;
  wave.Read(is);
  if (samp_freq) *samp_freq = wave.SampFreq();
  Vector<BaseFloat> v(wave.Data().NumCols());
  v.CopyRowFromMat(wave.Data(), 0);
  return v;
}

// Runs the whole offline path on the test utterance. wave_freq is the rate declared for the
// samples; where it differs from the rate in opts, the computer has to resample or refuse. A warp
// of 1.0 means no VTLN.
template <class C>
Matrix<BaseFloat> Features(const typename C::Options &opts,
                           BaseFloat vtln_warp = 1.0,
                           BaseFloat wave_freq = 16000) {
  OfflineFeatureTpl<C> computer(opts);
  Matrix<BaseFloat> out;
  computer.ComputeFeatures(TestWave(), wave_freq, vtln_warp, &out);
  return out;
}

// The name selects the reference file feat/<name>.txt and also becomes part of the test's name.
// The features are computed by a callback, so the work happens when the test runs and not while
// the table is built.
struct GoldenCase {
  const char *name;
  std::function<Matrix<BaseFloat>()> compute;
  double atol;
};

class GoldenFeatures : public ::testing::TestWithParam<GoldenCase> {};

// The relative tolerance is the same for all cases; only the absolute one is set per case, and it
// decides for values near zero.
TEST_P(GoldenFeatures, MatchToolkitPrograms) {
  const GoldenCase &c = GetParam();
  Matrix<BaseFloat> got = c.compute();
  ExpectClose(got, Golden(c.name), 1e-4, c.atol, c.name);
}

// Dither adds random noise to the samples, so it has to be off for the output to be reproducible.
// The other option types below switch it off for the same reason.
MfccOptions MfccOpts() {
  MfccOptions o;
  o.frame_opts.dither = 0.0;
  return o;
}

// A new entry needs a reference file of the same name, and a name that stays unique once its
// punctuation has been replaced by underscores.
const GoldenCase kGoldenCases[] = {
    {"mfcc_default", [] { return Features<MfccComputer>(MfccOpts()); }, 1e-3},
    {"mfcc_noenergy_nosnip_20ceps_30bins_nolifter",
     [] {
       MfccOptions o = MfccOpts();
       o.use_energy = false;
       o.frame_opts.snip_edges = false;
       o.num_ceps = 20;
       o.mel_opts.num_bins = 30;
       o.cepstral_lifter = 0.0;
       return Features<MfccComputer>(o);
     },
     1e-3},
    {"mfcc_hamming_nopreemph_nodc_notrawenergy",
     [] {
       MfccOptions o = MfccOpts();
       o.frame_opts.window_type = "hamming";
       o.frame_opts.preemph_coeff = 0.0;
       o.frame_opts.remove_dc_offset = false;
       o.raw_energy = false;
       return Features<MfccComputer>(o);
     },
     1e-3},
    {"mfcc_downsampled_8k",
     [] {
       MfccOptions o = MfccOpts();
       // The options ask for 8 kHz while the wave is declared as 16 kHz. Without allow_downsample
       // this mismatch would be an error instead of a resampling.
       o.frame_opts.samp_freq = 8000;
       o.frame_opts.allow_downsample = true;
       return Features<MfccComputer>(o, 1.0, 16000);
     },
     1e-3},
    {"mfcc_vtln_0.9", [] { return Features<MfccComputer>(MfccOpts(), 0.9); },
     1e-3},
    {"fbank_default",
     [] {
       FbankOptions o;
       o.frame_opts.dither = 0.0;
       return Features<FbankComputer>(o);
     },
     1e-3},
    {"fbank_energy_40bins_magnitude",
     [] {
       FbankOptions o;
       o.frame_opts.dither = 0.0;
       o.use_energy = true;
       o.mel_opts.num_bins = 40;
       o.use_log_fbank = true;
       o.use_power = false;
       return Features<FbankComputer>(o);
     },
     1e-3},
    {"plp_default",
     [] {
       PlpOptions o;
       o.frame_opts.dither = 0.0;
       return Features<PlpComputer>(o);
     },
     2e-3},
    {"plp_order10_ceps10_compress05",
     [] {
       PlpOptions o;
       o.frame_opts.dither = 0.0;
       o.lpc_order = 10;
       o.num_ceps = 10;
       o.compress_factor = 0.5;
       return Features<PlpComputer>(o);
     },
     2e-3},
    {"spectrogram_default",
     [] {
       SpectrogramOptions o;
       o.frame_opts.dither = 0.0;
       return Features<SpectrogramComputer>(o);
     },
     1e-3},
    {"mfcc_deltas_order2_window2",
     [] {
       Matrix<BaseFloat> out;
       // The matrix operations start from the stored MFCCs rather than computed ones, so a failure
       // here points at the operation itself and not at the MFCC code.
       ComputeDeltas(DeltaFeaturesOptions(), Golden("mfcc_default"), &out);
       return out;
     },
     1e-3},
    {"mfcc_deltas_order3_window3",
     [] {
       Matrix<BaseFloat> out;
       // Order 3 appends three derivatives to the static features, so 13 columns become 52.
       ComputeDeltas(DeltaFeaturesOptions(3, 3), Golden("mfcc_default"), &out);
       return out;
     },
     1e-3},
    {"mfcc_shifted_deltas_default",
     [] {
       Matrix<BaseFloat> out;
       ComputeShiftedDeltas(ShiftedDeltaFeaturesOptions(),
                            Golden("mfcc_default"), &out);
       return out;
     },
     1e-3},
    {"mfcc_splice_l3_r2",
     [] {
       Matrix<BaseFloat> out;
       // Three frames of left and two of right context make six frames per row, hence 6 * 13 = 78
       // columns.
       SpliceFrames(Golden("mfcc_default"), 3, 2, &out);
       return out;
     },
     1e-3},
    {"mfcc_sliding_cmn_center",
     [] {
       SlidingWindowCmnOptions o;
       o.center = true;
       // The output is given the input's size beforehand: SlidingWindowCmn() writes into a matrix
       // it cannot resize, unlike the calls above that are handed an empty one.
       Matrix<BaseFloat> in = Golden("mfcc_default"),
                         out(in.NumRows(), in.NumCols());
       SlidingWindowCmn(o, in, &out);
       return out;
     },
     1e-3},
    {"mfcc_sliding_cmvn_window100",
     [] {
       SlidingWindowCmnOptions o;
       o.center = false;
       o.normalize_variance = true;
       o.cmn_window = 100;
       Matrix<BaseFloat> in = Golden("mfcc_default"),
                         out(in.NumRows(), in.NumCols());
       SlidingWindowCmn(o, in, &out);
       return out;
     },
     1e-3},
    {"mfcc_cmn",
     [] {
       Matrix<BaseFloat> feats = Golden("mfcc_default");
       Matrix<double> stats;
       // The order is fixed: the stats are sized and zeroed, then accumulated, then applied to the
       // features in place. Accumulating without a weight vector counts every frame as one.
       InitCmvnStats(feats.NumCols(), &stats);
       AccCmvnStats(feats, nullptr, &stats);
       ApplyCmvn(stats, false, &feats);
       return feats;
     },
     1e-3},
    {"mfcc_cmvn",
     [] {
       Matrix<BaseFloat> feats = Golden("mfcc_default");
       Matrix<double> stats;
       InitCmvnStats(feats.NumCols(), &stats);
       AccCmvnStats(feats, nullptr, &stats);
       // The flag turns on variance normalisation, which needs the second row of the stats as well
       // as the first.
       ApplyCmvn(stats, true, &feats);
       return feats;
     },
     1e-3},
};

INSTANTIATE_TEST_SUITE_P(Feat, GoldenFeatures,
                         ::testing::ValuesIn(kGoldenCases),
                         [](const ::testing::TestParamInfo<GoldenCase> &info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "mfcc_vtln_0.9" becomes "mfcc_vtln_0_9". The cast is needed because
                           // isalnum() is undefined for negative char values.
                           std::string n = info.param.name;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

TEST(CmvnStats, MatchComputeCmvnStats) {
  // The features that compute-cmvn-stats read were the printed MFCCs; the
  // stats are sums over 171 frames, so compare relatively.
  Matrix<BaseFloat> feats = Golden("mfcc_default");
  Matrix<double> stats;
  InitCmvnStats(feats.NumCols(), &stats);
  AccCmvnStats(feats, nullptr, &stats);
  Matrix<double> ref =
      ReadTextArchiveMatrix(kData + "/feat/cmvn_stats_per_utt.txt");
  ExpectClose(stats, ref, 1e-4, 1e-2, "cmvn stats");
  // The stats have one column more than the features. Row 0 holds the sums with the frame count in
  // the extra column; row 1 holds the sums of squares, and its extra cell stays zero.
  EXPECT_EQ(stats(0, feats.NumCols()), feats.NumRows());
  EXPECT_EQ(stats(1, feats.NumCols()), 0.0);
}

TEST(CmvnStats, ApplyMatchesApplyCmvnDigitForDigit) {
  // apply-cmvn of the unrounded MFCCs of an utterance whose mean offsets
  // round differently when the mean is formed as -sum / count rather than
  // as the toolkit's BaseFloat(-1 / count) * sum: every value printed with
  // the toolkit's 7 significant digits must be the toolkit's.
  const std::string utt = "spk01_0002";
  Archive feats = ReadMatrixArchive(kData + "/pitch/mfcc_default.ark");
  ASSERT_EQ(feats.count(utt), 1u);
  Matrix<BaseFloat> x = feats[utt];
  Matrix<double> stats;
  InitCmvnStats(x.NumCols(), &stats);
  AccCmvnStats(x, nullptr, &stats);
  ApplyCmvn(stats, false, &x);

  std::ifstream is(kData + "/feat/mfcc_cmn_" + utt + ".txt");
  std::string key, token;
  is >> key >> token;
  ASSERT_EQ(key, utt);
  ASSERT_EQ(token, "[");
  int32 mismatches = 0, values = 0;
  std::string first_mismatch;
  for (int32 r = 0; r < x.NumRows(); r++) {
    for (int32 c = 0; c < x.NumCols(); c++, values++) {
      ASSERT_TRUE(is >> token) << "golden ends at row " << r;
      std::ostringstream got;
      // The comparison is made on text, so the stream must format as the reference was printed: 7
      // significant digits in the default notation.
      got.precision(7);
      got << x(r, c);
      // The counter is raised only when the texts differ, and its old value is tested, so every
      // mismatch is counted but only the first one is described.
      if (got.str() != token && mismatches++ == 0)
        first_mismatch = "(" + std::to_string(r) + ", " + std::to_string(c) +
                         "): " + got.str() + " vs " + token;
    }
  }
  // Row and column counts come from x, so this is what catches a reference with more values than
  // expected: the next token must already be the bracket.
  ASSERT_TRUE(is >> token);
  EXPECT_EQ(token, "]");
  EXPECT_EQ(mismatches, 0) << "of " << values << " values; first at "
                           << first_mismatch;
}

TEST(CmvnStats, WeightsAndReverseUndoApply) {
  Matrix<BaseFloat> feats = Golden("mfcc_default");
  Vector<BaseFloat> weights(feats.NumRows());
  // A uniform weight scales the sums and the count alike and so cancels in the mean and variance.
  // That is why the unweighted check below still finds mean 0 and variance 1. For 171 frames the
  // count is 85.5.
  weights.Set(0.5);
  Matrix<double> stats;
  InitCmvnStats(feats.NumCols(), &stats);
  AccCmvnStats(feats, &weights, &stats);
  EXPECT_DOUBLE_EQ(stats(0, feats.NumCols()), 0.5 * feats.NumRows());
  Matrix<BaseFloat> x(feats);
  ApplyCmvn(stats, true, &x);
  // The normalized features have zero mean and unit variance.
  Matrix<double> check;
  InitCmvnStats(x.NumCols(), &check);
  AccCmvnStats(x, nullptr, &check);
  for (int d = 0; d < x.NumCols(); d++) {
    EXPECT_NEAR(check(0, d) / x.NumRows(), 0.0, 1e-4);
    // The mean square stands for the variance here, which holds because the mean was just found to
    // be close to zero.
    EXPECT_NEAR(check(1, d) / x.NumRows(), 1.0, 1e-4);
  }
  // Undoing the normalisation needs the very stats that were applied, so it has to come before
  // they are altered below.
  ApplyCmvnReverse(stats, true, &x);
  ExpectClose(x, feats, 1e-4, 1e-3, "reverse of apply");

  std::vector<int32> dims = {0, 3};
  // Changes the stats so that dimensions 0 and 3 get zero mean and unit variance; applying them
  // must then leave those two columns as they were.
  FakeStatsForSomeDims(dims, &stats);
  Matrix<BaseFloat> y(feats);
  ApplyCmvn(stats, true, &y);
  for (int r = 0; r < y.NumRows(); r++) {
    EXPECT_FLOAT_EQ(y(r, 0), feats(r, 0));
    EXPECT_FLOAT_EQ(y(r, 3), feats(r, 3));
  }
}

TEST(CmvnStats, BadStatsAreRefused) {
  Matrix<BaseFloat> feats(4, 3);
  Matrix<double> stats;
  InitCmvnStats(3, &stats);
  // Count 0.
  EXPECT_THROW(ApplyCmvn(stats, false, &feats), KaldiFatalError);
  // Features of 3 columns need stats of 4. The count is set to 10 in the last column so that the
  // width, not an empty count, is what gets refused.
  Matrix<double> wrong(2, 5);
  wrong(0, 4) = 10;
  EXPECT_THROW(ApplyCmvn(wrong, false, &feats), KaldiFatalError);
  // Stats without the row of squares are enough to subtract the mean, but cannot give a variance.
  Matrix<double> one_row(1, 4);
  one_row(0, 3) = 10;
  EXPECT_NO_THROW(ApplyCmvn(one_row, false, &feats));
  EXPECT_THROW(ApplyCmvn(one_row, true, &feats), KaldiFatalError);
  EXPECT_THROW(InitCmvnStats(0, &stats), KaldiFatalError);
  Vector<BaseFloat> frame(4);
  // The stats are still laid out for 3 dimensions, so a frame of 4 does not fit.
  EXPECT_THROW(AccCmvnStats(frame, 1.0, &stats), KaldiFatalError);
  // Valid dimensions are 0 to 2; index 3 is the count column and must not be overwritten.
  EXPECT_THROW(FakeStatsForSomeDims({3}, &stats), KaldiFatalError);
}

TEST(OfflineFeatures, ComputeAndConstCopyAgree) {
  MfccOptions o = MfccOpts();
  // Being const, this object also checks that features can be computed without a mutable computer.
  const Mfcc computer(o);
  Vector<BaseFloat> wave = TestWave();
  Matrix<BaseFloat> a, b;
  computer.Compute(wave, 1.0, &a);
  Mfcc copy(computer);
  copy.Compute(wave, 1.0, &b);
  // Zero tolerances demand identical values, which is possible only because dither is off.
  ExpectClose(a, b, 0, 0, "copy");
  EXPECT_EQ(computer.Dim(), 13);
}

TEST(OfflineFeatures, ShortWaveGivesEmptyMatrix) {
  Mfcc computer(MfccOpts());
  // Starts with a nonempty size to show that the call empties the matrix rather than leaving old
  // contents behind.
  Matrix<BaseFloat> out(3, 3);
  Vector<BaseFloat> wave(399);  // one sample short of a frame
  computer.Compute(wave, 1.0, &out);
  EXPECT_EQ(out.NumRows(), 0);
  EXPECT_EQ(out.NumCols(), 0);
  wave.Resize(0);
  computer.Compute(wave, 1.0, &out);
  EXPECT_EQ(out.NumRows(), 0);
}

TEST(OfflineFeatures, SampleFrequencyMismatch) {
  Mfcc computer(MfccOpts());
  Matrix<BaseFloat> out;
  Vector<BaseFloat> wave = TestWave();
  // One rate lies below the configured 16 kHz and one above, so both the upsampling and the
  // downsampling refusal are reached.
  for (BaseFloat freq : {8000.0f, 44100.0f}) {
    try {
      computer.ComputeFeatures(wave, freq, 1.0, &out);
      ADD_FAILURE() << "no error for " << freq;
    } catch (const KaldiFatalError &e) {
      // rfind() with position 0 can match only at the very start, so this tests for the prefix and
      // leaves the rest of the message free.
      EXPECT_EQ(
          std::string(e.KaldiMessage())
              .rfind("Waveform and config sample Frequency mismatch: ", 0),
          0u)
          << e.KaldiMessage();
    }
  }
  // Upsampling when allowed: 8 kHz input to 16 kHz features.
  MfccOptions o = MfccOpts();
  o.frame_opts.allow_upsample = true;
  Mfcc up(o);
  Vector<BaseFloat> half(wave.Dim() / 2);
  // Every second sample is taken without a low-pass filter. That is good enough here because only
  // the number of frames is checked, not the values.
  for (int i = 0; i < half.Dim(); i++) half(i) = wave(2 * i);
  up.ComputeFeatures(half, 8000, 1.0, &out);
  // Resampling doubles the length, so the frames are counted on twice the input. Using half.Dim()
  // rather than the original length also covers a wave with an odd number of samples.
  EXPECT_EQ(out.NumRows(), NumFrames(2 * half.Dim(), o.frame_opts));
}

TEST(OfflineFeatures, NonPowerOfTwoFramesUseTheGeneralFft) {
  // Without rounding the 400-sample frames go through the mixed-radix FFT;
  // the energy column does not depend on the FFT, the rest stays close to
  // the padded analysis on a coarse scale.
  MfccOptions o = MfccOpts();
  o.frame_opts.round_to_power_of_two = false;
  Matrix<BaseFloat> a = Features<MfccComputer>(o);
  Matrix<BaseFloat> ref = Golden("mfcc_default");
  ASSERT_EQ(a.NumRows(), ref.NumRows());
  for (int r = 0; r < a.NumRows(); r++)
    EXPECT_NEAR(a(r, 0), ref(r, 0), 1e-3 + 1e-4 * std::fabs(ref(r, 0)));
  SpectrogramOptions so;
  so.frame_opts.dither = 0.0;
  so.frame_opts.round_to_power_of_two = false;
  // A real transform of 400 points has 400 / 2 + 1 = 201 distinct bins; padding to 512 would give
  // 257.
  EXPECT_EQ(Features<SpectrogramComputer>(so).NumCols(), 201);
}

TEST(OfflineFeatures, BadOptionsAreRefused) {
  MfccOptions o = MfccOpts();
  // More cepstra than the default 23 mel bins can supply. The options are rebuilt before each
  // following case, so the faults do not add up.
  o.num_ceps = 24;
  EXPECT_THROW(Mfcc m(o), KaldiFatalError);
  o = MfccOpts();
  o.mel_opts.num_bins = 2;
  EXPECT_THROW(Mfcc m(o), KaldiFatalError);
  o = MfccOpts();
  // Above the Nyquist frequency, which is 8000 Hz for 16 kHz input.
  o.mel_opts.high_freq = 9000;
  EXPECT_THROW(Mfcc m(o), KaldiFatalError);
  o = MfccOpts();
  o.frame_opts.window_type = "triangle";
  EXPECT_THROW(Mfcc m(o), KaldiFatalError);
  o = MfccOpts();
  o.mel_opts.num_bins = 200;  // bins narrower than the FFT resolution
  o.num_ceps = 13;
  EXPECT_THROW(Mfcc m(o), KaldiFatalError);
  PlpOptions p;
  p.num_ceps = 14;  // more than lpc_order + 1
  EXPECT_THROW(Plp plp(p), KaldiFatalError);
  // Bad VTLN cutoffs fail only when warping.
  o = MfccOpts();
  // The cutoff lies below the default low edge of the mel bins, 20 Hz. Construction must succeed;
  // the error comes from Compute() once a warp other than 1.0 is asked for.
  o.mel_opts.vtln_low = 10;
  Mfcc m(o);
  Matrix<BaseFloat> out;
  EXPECT_THROW(m.Compute(TestWave(), 0.9, &out), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
