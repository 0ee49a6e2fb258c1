// The online feature pipeline: online MFCC/PLP/filterbank against the
// offline features, online CMVN against the toolkit's apply-cmvn-online,
// and the splicing, transform, delta, cache and append features against
// their offline counterparts; with the checks on frames and sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/feature-fbank.h"
#include "feat/feature-functions.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/online-feature.h"
#include "feat/wave-reader.h"
#include "matrix/kaldi-matrix.h"
#include "tests/toolkit/matrix-archive.h"

namespace kaldi {
namespace {

// Drives chains of online features with recorded waves or stored matrices and compares the frames
// with an offline computation, a stored reference or a sum worked out in the test. A feature pulls
// its frames from the source whose address it was given, so the source is declared first and
// outlives it. Wave tests mostly go through OnlineFeatures, which pushes samples in chunks,
// finishes the input and collects the rows with ReadAll. Matrix tests start from a ready matrix
// source, or from GrowingSource when the number of ready frames has to change during the test.
// ExpectClose does the matrix comparisons, with zero tolerances where the results must be
// identical.
const std::string kData = ZEMBA_TEST_DATA;

// Takes row 0, the first channel. The row is copied into a Vector because the WaveData that owns
// it ends with this function.
Vector<BaseFloat> ReadWave(const std::string &utt) {
  std::ifstream is(kData + "/wav/" + utt + ".wav", std::ios::binary);
  WaveData wave;
  wave.Read(is);
  return Vector<BaseFloat>(wave.Data().Row(0));
}

// The allowed difference grows with the reference: with rtol 1e-4 and atol 1e-3, a reference of 20
// may be missed by 0.003. Zero for both demands equality. A failed ASSERT returns from this helper
// alone, so the calling test carries on.
void ExpectClose(const MatrixBase<BaseFloat> &got,
                 const MatrixBase<BaseFloat> &ref, double rtol, double atol,
                 const std::string &what) {
  // Sizes come first, since the loops index `got` with the bounds of `ref`.
  ASSERT_EQ(got.NumRows(), ref.NumRows()) << what;
  ASSERT_EQ(got.NumCols(), ref.NumCols()) << what;
  for (int32 r = 0; r < ref.NumRows(); r++)
    for (int32 c = 0; c < ref.NumCols(); c++)
      ASSERT_NEAR(got(r, c), ref(r, c), atol + rtol * std::fabs(ref(r, c)))
          << what << " (" << r << ", " << c << ")";
}

// All frames of a finished online feature.
Matrix<BaseFloat> ReadAll(OnlineFeatureInterface *feat) {
  // The row count is read once, here. Called before the input is finished, this would miss the
  // frames a feature still holds back for right context.
  Matrix<BaseFloat> ans(feat->NumFramesReady(), feat->Dim());
  for (int32 t = 0; t < ans.NumRows(); t++) {
    // A view into `ans`, so GetFrame writes straight into the result matrix.
    SubVector<BaseFloat> row(ans, t);
    feat->GetFrame(t, &row);
  }
  return ans;
}

// Feeds `wave` in pieces of `chunk` samples, then finishes the input.
template <class C>
Matrix<BaseFloat> OnlineFeatures(const typename C::Options &opts,
                                 const VectorBase<BaseFloat> &wave,
                                 BaseFloat samp_freq, int32 chunk) {
  OnlineGenericBaseFeature<C> feat(opts);
  for (int32 offset = 0; offset < wave.Dim(); offset += chunk) {
    // The last piece may be shorter: 2500 samples in chunks of 1000 go in as 1000, 1000 and 500.
    int32 n = std::min(chunk, wave.Dim() - offset);
    feat.AcceptWaveform(samp_freq, wave.Range(offset, n));
    // While input may still come, the newest frame must not claim to be the last. The guard is
    // needed because small chunks leave no frame ready at first, and the index would be -1.
    if (feat.NumFramesReady() > 0) {
      EXPECT_FALSE(feat.IsLastFrame(feat.NumFramesReady() - 1));
    }
  }
  // Has to come before ReadAll: without snipped edges the final frames depend on knowing where the
  // wave ends.
  feat.InputFinished();
  EXPECT_TRUE(feat.IsLastFrame(feat.NumFramesReady() - 1));
  return ReadAll(&feat);
}

template <class C>
void CheckOnlineEqualsOffline(typename C::Options opts) {
  // Dither adds random noise to the samples, so two runs would differ and the exact comparison
  // below could not hold. `opts` is taken by value, which keeps this change from the caller.
  opts.frame_opts.dither = 0.0;
  Vector<BaseFloat> wave = ReadWave("spk01_0002");
  // With snipped edges a frame exists only where its whole window fits in the wave; without them
  // the frames at both ends are completed with reflected samples.
  for (bool snip_edges : {true, false}) {
    opts.frame_opts.snip_edges = snip_edges;
    OfflineFeatureTpl<C> offline(opts);
    Matrix<BaseFloat> ref;
    // The 1.0 is the VTLN warp factor, which means no warping.
    offline.Compute(wave, 1.0, &ref);
    // At 16 kHz, 160 samples are one default frame shift of 10 ms. 1000 is not a multiple of that,
    // so its boundaries fall at changing places within the frames, and 1 tests the smallest step.
    for (int32 chunk : {1, 160, 1000, 16000}) {
      Matrix<BaseFloat> got = OnlineFeatures<C>(opts, wave, 16000, chunk);
      // The same arithmetic on the same samples.
      ExpectClose(got, ref, 0.0, 0.0,
                  "chunk " + std::to_string(chunk) +
                      (snip_edges ? " snip" : " no snip"));
    }
  }
}

TEST(OnlineBaseFeature, MfccEqualsOffline) {
  CheckOnlineEqualsOffline<MfccComputer>(MfccOptions());
}

TEST(OnlineBaseFeature, PlpEqualsOffline) {
  CheckOnlineEqualsOffline<PlpComputer>(PlpOptions());
}

TEST(OnlineBaseFeature, FbankEqualsOffline) {
  CheckOnlineEqualsOffline<FbankComputer>(FbankOptions());
}

// Input at 16 kHz for 8 kHz features is downsampled in the stream; the
// result does not depend on the chunking.
TEST(OnlineBaseFeature, ResamplesInput) {
  MfccOptions opts;
  opts.frame_opts.dither = 0.0;
  opts.frame_opts.samp_freq = 8000;
  Vector<BaseFloat> wave = ReadWave("spk01_0001");
  {
    // Downsampling has not been allowed yet, so a 16 kHz input for 8 kHz features must throw.
    OnlineMfcc mfcc(opts);
    EXPECT_THROW(mfcc.AcceptWaveform(16000, wave), KaldiFatalError);
  }
  opts.frame_opts.allow_downsample = true;
  // The wave given in one piece serves as the reference for the chunked runs.
  Matrix<BaseFloat> whole =
      OnlineFeatures<MfccComputer>(opts, wave, 16000, wave.Dim());
  // Halving the rate halves the samples, and the frame count must be that of the shorter signal.
  EXPECT_EQ(whole.NumRows(), NumFrames(wave.Dim() / 2, opts.frame_opts));
  // 333 is odd, so a chunk does not end on a whole number of output samples, and the resampler has
  // to carry its position over to the next call.
  for (int32 chunk : {1, 333, 4000}) {
    Matrix<BaseFloat> pieces =
        OnlineFeatures<MfccComputer>(opts, wave, 16000, chunk);
    ExpectClose(pieces, whole, 1e-5, 1e-4, "chunk " + std::to_string(chunk));
  }
  // Against the toolkit's features of the downsampled wave.
  Matrix<BaseFloat> ref =
      ReadMatrixArchive(kData + "/feat/mfcc_downsampled_8k.txt")["spk01_0001"];
  if (ref.NumRows() == whole.NumRows()) {
    double max_diff = 0;
    for (int32 t = 0; t < ref.NumRows(); t++)
      max_diff = std::max<double>(max_diff, std::fabs(whole(t, 1) - ref(t, 1)));
    EXPECT_LT(max_diff, 0.5);  // a slightly different low-pass filter
  }
  // A change of rate within the input is refused.
  OnlineMfcc mfcc(opts);
  // The first call settles the input rate. 22050 is also above 8000, so it is the change of rate
  // that must be refused here, not the need to downsample.
  mfcc.AcceptWaveform(16000, wave.Range(0, 1000));
  EXPECT_THROW(mfcc.AcceptWaveform(22050, wave.Range(1000, 1000)),
               KaldiFatalError);
}

TEST(OnlineBaseFeature, AcceptWaveformAfterInputFinished) {
  MfccOptions opts;
  opts.frame_opts.dither = 0.0;
  OnlineMfcc mfcc(opts);
  Vector<BaseFloat> wave = ReadWave("spk01_0001");
  mfcc.AcceptWaveform(16000, wave);
  mfcc.InputFinished();
  mfcc.AcceptWaveform(16000, Vector<BaseFloat>());  // nothing to refuse
  // A try block rather than EXPECT_THROW, because the text of the message is checked too. FAIL is
  // reached only when nothing was thrown.
  try {
    mfcc.AcceptWaveform(16000, wave.Range(0, 100));
    FAIL() << "no error";
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()),
              "AcceptWaveform called after InputFinished() was called.");
  }
}

TEST(OnlineBaseFeature, FrameChecksAndRecycling) {
  MfccOptions opts;
  opts.frame_opts.dither = 0.0;
  // Keeps the newest 250 frames and drops older ones: with 300 ready, frames 50 to 299 can be read
  // and 49 throws.
  opts.frame_opts.max_feature_vectors = 250;
  OnlineMfcc mfcc(opts);
  Vector<BaseFloat> wave = ReadWave("spk02_0003");
  mfcc.AcceptWaveform(16000, wave);
  int32 ready = mfcc.NumFramesReady();
  // Makes ready - 251 a real frame number, so that its refusal below comes from recycling and not
  // from a negative index.
  ASSERT_GT(ready, 250);
  Vector<BaseFloat> frame(13), bad(12);
  mfcc.GetFrame(ready - 1, &frame);
  mfcc.GetFrame(ready - 250, &frame);
  EXPECT_THROW(mfcc.GetFrame(ready - 251, &frame), KaldiFatalError);
  EXPECT_THROW(mfcc.GetFrame(ready, &frame), KaldiFatalError);
  EXPECT_THROW(mfcc.GetFrame(-1, &frame), KaldiFatalError);
  EXPECT_THROW(mfcc.GetFrame(ready - 1, &bad), KaldiFatalError);
  Matrix<BaseFloat> two_rows(2, 13);
  // One frame number for a matrix of two rows: the counts must agree.
  EXPECT_THROW(mfcc.GetFrames({ready - 1}, &two_rows), KaldiFatalError);
  mfcc.GetFrames({ready - 1, ready - 2}, &two_rows);
  // Row 1 belongs to the second number asked for, ready - 2, so the rows follow the order of the
  // request.
  mfcc.GetFrame(ready - 2, &frame);
  EXPECT_TRUE(frame.ApproxEqual(two_rows.Row(1), 0.0));

  // 200 itself is refused while 250 was accepted above, so the smallest legal limit lies between
  // them.
  for (int bad_max : {0, 1, 200}) {
    MfccOptions o;
    o.frame_opts.max_feature_vectors = bad_max;
    EXPECT_THROW(OnlineMfcc m(o), KaldiFatalError) << bad_max;
  }
}

// apply-cmvn-online with the global statistics, a fresh state per
// utterance.
TEST(OnlineCmvn, MatchesToolkit) {
  Archive feats = ReadMatrixArchive(kData + "/pitch/mfcc_default.ark");
  Archive ref = ReadMatrixArchive(kData + "/pitch/mfcc_online_cmvn_global.txt");
  Matrix<double> global_stats;
  {
    std::ifstream is(kData + "/pitch/global_cmvn.stats");
    global_stats.Read(is, false);
  }
  ASSERT_EQ(global_stats.NumRows(), 2);
  // Guards against an archive that was read short, with which the loop would pass after fewer
  // comparisons.
  ASSERT_EQ(feats.size(), 6u);
  OnlineCmvnOptions opts;
  for (auto &kv : feats) {
    OnlineMatrixFeature src(kv.second);
    // Built anew inside the loop, so that no speaker statistics pass from one utterance to the
    // next.
    OnlineCmvnState state(global_stats);
    OnlineCmvn cmvn(opts, state, &src);
    ExpectClose(ReadAll(&cmvn), ref[kv.first], 1e-4, 1e-3, kv.first);
  }
}

// With a window shorter than the utterance and frames read out of order,
// the cached statistics give what a direct sum gives.
TEST(OnlineCmvn, SlidingWindowMatchesDirectSums) {
  Archive feats = ReadMatrixArchive(kData + "/pitch/mfcc_default.ark");
  const Matrix<BaseFloat> &m = feats["spk02_0003"];
  // A window of 37 with a modulus of 7 and a ring of 5 keeps the caches small, so the statistics
  // have to be rebuilt from various starting points instead of being found ready.
  int32 dim = m.NumCols(), window = 37;
  for (bool norm_vars : {false, true}) {
    OnlineCmvnOptions opts;
    opts.cmn_window = window;
    opts.normalize_variance = norm_vars;
    opts.modulus = 7;
    opts.ring_buffer_size = 5;
    OnlineMatrixFeature src(m);
    // Row 0 holds sums and, in its last column, the frame count; row 1 holds sums of squares. Here
    // that is one frame with mean 0 and variance 1.
    Matrix<double> global(2, dim + 1);
    global.Row(1).Set(1.0);
    global(0, dim) = 1.0;
    OnlineCmvn cmvn(opts, OnlineCmvnState(global), &src);
    Vector<BaseFloat> got(dim);
    // The order jumps back and forth on purpose. 36 is the first frame with a full window, as
    // frames 0 to 36 make 37; 37 and 38 are the first to drop old frames.
    for (int32 t : {200, 3, 150, 151, 36, 37, 38, 299, 0, 120}) {
      if (t >= m.NumRows()) continue;
      cmvn.GetFrame(t, &got);
      // Frames 3 and 0 are not compared, but reading them still disturbs the caches for the frames
      // after them.
      if (t + 1 < window) continue;  // partly global statistics
      for (int32 d = 0; d < dim; d++) {
        double sum = 0, sumsq = 0;
        // The window ends at the frame itself: for t = 200 it covers frames 164 to 200.
        for (int32 s = t - window + 1; s <= t; s++) {
          sum += m(s, d);
          sumsq += m(s, d) * m(s, d);
        }
        // Variance as the mean square less the square of the mean, the same window serving both.
        double mean = sum / window, var = sumsq / window - mean * mean;
        double expected = m(t, d) - mean;
        if (norm_vars) expected /= std::sqrt(var);
        EXPECT_NEAR(got(d), expected, 1e-3 + 1e-4 * std::fabs(expected))
            << t << " " << d;
      }
    }
  }
}

TEST(OnlineCmvn, StateAndFreeze) {
  Archive feats = ReadMatrixArchive(kData + "/pitch/mfcc_default.ark");
  const Matrix<BaseFloat> &m = feats["spk01_0003"];
  int32 dim = m.NumCols();
  // Ten frames' worth of statistics with mean d and variance 9d² + 1. For d = 4 the sum is 40 and
  // the sum of squares 1610, giving 161 - 16 = 145.
  Matrix<double> global(2, dim + 1);
  for (int32 d = 0; d < dim; d++) {
    global(0, d) = 10.0 * d;
    global(1, d) = 100.0 * d * d + 10.0;
  }
  global(0, dim) = 10.0;
  OnlineCmvnOptions opts;
  OnlineMatrixFeature src(m);
  OnlineCmvnState state(global);
  OnlineCmvn cmvn(opts, state, &src);
  OnlineCmvnState out;
  // Frame -1 asks for the state before the first frame: the speaker matrix already has its two
  // rows, with a count of zero.
  cmvn.GetState(-1, &out);
  EXPECT_TRUE(out.global_cmvn_stats.ApproxEqual(global, 1e-12));
  EXPECT_EQ(out.speaker_cmvn_stats.NumRows(), 2);
  EXPECT_EQ(out.speaker_cmvn_stats(0, dim), 0.0);
  // The frame asked for is included, so state 9 covers frames 0 to 9 and counts 10.
  cmvn.GetState(9, &out);
  EXPECT_EQ(out.speaker_cmvn_stats(0, dim), 10.0);
  double sum = 0;
  for (int32 t = 0; t < 10; t++) sum += m(t, 4);
  EXPECT_NEAR(out.speaker_cmvn_stats(0, 4), sum, 1e-3);
  EXPECT_THROW(cmvn.GetState(m.NumRows(), &out), KaldiFatalError);

  Vector<BaseFloat> before(dim), frozen_early(dim), frozen_late(dim);
  cmvn.GetFrame(5, &before);
  // Frames have been read by now, and replacing the state under them must be refused.
  EXPECT_THROW(cmvn.SetState(state), KaldiFatalError);
  // Fixes the statistics as they stand at frame 100 and applies them to earlier frames as well,
  // which is why frame 5 is read again.
  cmvn.Freeze(100);
  cmvn.GetFrame(5, &frozen_early);
  cmvn.GetFrame(200, &frozen_late);
  // Frozen: one mean for all frames.
  for (int32 d = 0; d < dim; d++)
    EXPECT_NEAR(m(5, d) - frozen_early(d), m(200, d) - frozen_late(d), 1e-3);
  // Shows that freezing did change frame 5, whose mean had come from far fewer frames.
  EXPECT_GT(std::fabs(before(1) - frozen_early(1)), 1e-4);
  cmvn.GetState(20, &out);
  EXPECT_EQ(out.frozen_state.NumRows(), 2);

  // The frozen state carries over to the next utterance.
  OnlineCmvn next(opts, out, &src);
  Vector<BaseFloat> next_frame(dim);
  next.GetFrame(5, &next_frame);
  EXPECT_TRUE(next_frame.ApproxEqual(frozen_early, 1e-6));

  // A state round trip through the toolkit's format.
  for (bool binary : {false, true}) {
    // Written and read back in the same mode; the tolerance leaves room for the digits lost in
    // text.
    std::ostringstream os;
    out.Write(os, binary);
    std::istringstream is(os.str());
    OnlineCmvnState back;
    back.Read(is, binary);
    EXPECT_TRUE(
        back.speaker_cmvn_stats.ApproxEqual(out.speaker_cmvn_stats, 1e-5));
    EXPECT_TRUE(back.frozen_state.ApproxEqual(out.frozen_state, 1e-5));
    EXPECT_TRUE(back.global_cmvn_stats.ApproxEqual(global, 1e-5));
  }
}

TEST(OnlineCmvn, BadOptionsAndStates) {
  Matrix<BaseFloat> m(30, 4);
  m.SetRandn();
  OnlineMatrixFeature src(m);
  // The matrix has 4 columns, numbered 0 to 3, so "4" is one too far, and "1:x" holds something
  // that is not a number.
  std::vector<std::function<void(OnlineCmvnOptions *)> > bad = {
      [](OnlineCmvnOptions *o) { o->modulus = 0; },
      [](OnlineCmvnOptions *o) { o->modulus = -3; },
      [](OnlineCmvnOptions *o) { o->ring_buffer_size = 0; },
      [](OnlineCmvnOptions *o) { o->skip_dims = "1:x"; },
      [](OnlineCmvnOptions *o) { o->skip_dims = "4"; },
      [](OnlineCmvnOptions *o) {
        // Variance normalization without mean normalization is not a legal combination.
        o->normalize_mean = false;
        o->normalize_variance = true;
      },
  };
  for (size_t i = 0; i < bad.size(); i++) {
    OnlineCmvnOptions opts;
    bad[i](&opts);
    // The constructor is where bad options are caught, since it also knows the dimension of the
    // source.
    EXPECT_THROW(OnlineCmvn c(opts, &src), KaldiFatalError) << i;
    opts.Check();  // validates nothing
  }
  OnlineCmvnOptions opts;
  // Statistics need one column more than the features, for the count: 5 here, not 4.
  EXPECT_THROW(OnlineCmvn c(opts, OnlineCmvnState(Matrix<double>(2, 4)), &src),
               KaldiFatalError);
  // Without global statistics a short window cannot be filled.
  OnlineCmvn no_stats(opts, &src);
  Vector<BaseFloat> frame(4), bad_frame(5);
  EXPECT_THROW(no_stats.GetFrame(3, &frame), KaldiFatalError);
  // Frame 10 has eleven frames up to and including itself, enough to fill a window of 5 without
  // global statistics.
  opts.cmn_window = opts.speaker_frames = opts.global_frames = 5;
  OnlineCmvn short_window(opts, &src);
  short_window.GetFrame(10, &frame);
  EXPECT_THROW(short_window.GetFrame(30, &frame), KaldiFatalError);
  EXPECT_THROW(short_window.GetFrame(10, &bad_frame), KaldiFatalError);
  // Skipped dimensions pass unchanged.
  opts.skip_dims = "0:2";
  OnlineCmvn skipping(opts, &src);
  skipping.GetFrame(10, &frame);
  EXPECT_FLOAT_EQ(frame(0), m(10, 0));
  EXPECT_FLOAT_EQ(frame(2), m(10, 2));
  EXPECT_NE(frame(1), m(10, 1));
}

// A matrix source that pretends to be unfinished until told otherwise.
class GrowingSource : public OnlineFeatureInterface {
 public:
  // Keeps a reference, so the matrix must outlive the source.
  explicit GrowingSource(const MatrixBase<BaseFloat> &m) : m_(m) {}
  int32 Dim() const override { return m_.NumCols(); }
  int32 NumFramesReady() const override { return ready_; }
  // Reaching the last row is not enough: until Finish is called, no frame counts as the last.
  bool IsLastFrame(int32 frame) const override {
    return finished_ && frame == ready_ - 1;
  }
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override {
    // Catches a feature that reads beyond what its source has declared ready. The failure is
    // recorded and `feat` stays unwritten.
    ASSERT_LT(frame, ready_);
    feat->CopyFromVec(m_.Row(frame));
  }
  BaseFloat FrameShiftInSeconds() const override { return 0.01; }
  // Stops at the number of rows and does not finish the input, even when every row is ready.
  void Grow(int32 n) { ready_ = std::min(ready_ + n, m_.NumRows()); }
  void Finish() {
    ready_ = m_.NumRows();
    finished_ = true;
  }

 private:
  const MatrixBase<BaseFloat> &m_;
  int32 ready_ = 0;
  bool finished_ = false;
};

// Returns the matrix by value, because the archive it comes from ends here.
Matrix<BaseFloat> TestMatrix() {
  Archive feats = ReadMatrixArchive(kData + "/pitch/mfcc_default.ark");
  return feats["spk01_0001"];
}

TEST(OnlineSpliceFrames, EqualsOfflineSplicing) {
  Matrix<BaseFloat> m = TestMatrix();
  OnlineSpliceOptions opts;
  opts.left_context = 3;
  opts.right_context = 2;
  GrowingSource src(m);
  OnlineSpliceFrames splice(opts, &src);
  // Three frames on the left, the frame itself and two on the right make 6 frames of 13 values.
  EXPECT_EQ(splice.Dim(), 13 * 6);
  src.Grow(10);
  // The last two of the ten frames still wait for their right context.
  EXPECT_EQ(splice.NumFramesReady(), 8);
  // Releases those frames; past the end the last frame is repeated, as SpliceFrames does.
  src.Finish();
  Matrix<BaseFloat> ref;
  SpliceFrames(m, 3, 2, &ref);
  ExpectClose(ReadAll(&splice), ref, 0.0, 0.0, "splice");
  Vector<BaseFloat> bad(13);
  EXPECT_THROW(splice.GetFrame(0, &bad), KaldiFatalError);
  opts.left_context = -1;
  EXPECT_THROW(OnlineSpliceFrames s(opts, &src), KaldiFatalError);
}

TEST(OnlineDeltaFeature, EqualsOfflineDeltas) {
  Matrix<BaseFloat> m = TestMatrix();
  for (int32 order : {1, 2, 3}) {
    DeltaFeaturesOptions opts(order, 2);
    GrowingSource src(m);
    OnlineDeltaFeature delta(opts, &src);
    src.Grow(20);
    // Each order looks two frames further ahead, so order 3 holds back 6 of the 20 frames and
    // leaves 14.
    EXPECT_EQ(delta.NumFramesReady(), 20 - order * 2);
    src.Finish();
    Matrix<BaseFloat> ref;
    ComputeDeltas(opts, m, &ref);
    ExpectClose(ReadAll(&delta), ref, 1e-6, 1e-5,
                "order " + std::to_string(order));
  }
}

TEST(OnlineTransform, LinearAndAffine) {
  Matrix<BaseFloat> m = TestMatrix();
  OnlineMatrixFeature src(m);
  // The 14th column of `affine` is an offset added to each output; the other 13 are the linear
  // transform, so the two results differ by the offset alone.
  Matrix<BaseFloat> linear(5, 13), affine(5, 14);
  linear.SetRandn();
  affine.Range(0, 5, 0, 13).CopyFromMat(linear);
  for (int32 r = 0; r < 5; r++) affine(r, 13) = r + 0.5;
  OnlineTransform lin(linear, &src), aff(affine, &src);
  EXPECT_EQ(lin.Dim(), 5);
  Matrix<BaseFloat> ref(m.NumRows(), 5);
  // Frames are rows here, so applying the transform to each one means multiplying by its transpose
  // from the right.
  ref.AddMatMat(1.0, m, kNoTrans, linear, kTrans, 0.0);
  ExpectClose(ReadAll(&lin), ref, 1e-5, 1e-4, "linear");
  for (int32 t = 0; t < ref.NumRows(); t++)
    for (int32 r = 0; r < 5; r++) ref(t, r) += r + 0.5;
  ExpectClose(ReadAll(&aff), ref, 1e-5, 1e-4, "affine");
  // GetFrames gives the same rows.
  std::vector<int32> frames = {7, 0, 7, 100};
  // The request above repeats frame 7 and goes backwards, so rows must follow the request, not the
  // order in time.
  Matrix<BaseFloat> some(4, 5);
  aff.GetFrames(frames, &some);
  for (size_t i = 0; i < frames.size(); i++)
    for (int32 r = 0; r < 5; r++)
      EXPECT_NEAR(some(i, r), ref(frames[i], r), 1e-3);
  Matrix<BaseFloat> wrong_cols(4, 6);
  EXPECT_THROW(aff.GetFrames(frames, &wrong_cols), KaldiFatalError);
  // For 13 inputs only 13 or 14 columns make sense; 12 and 15 lie just outside.
  Matrix<BaseFloat> wrong(5, 12), wrong2(5, 15);
  EXPECT_THROW(OnlineTransform t(wrong, &src), KaldiFatalError);
  EXPECT_THROW(OnlineTransform t(wrong2, &src), KaldiFatalError);
  std::vector<int32> out_of_range = {m.NumRows()};
  Matrix<BaseFloat> one(1, 5);
  EXPECT_THROW(aff.GetFrames(out_of_range, &one), KaldiFatalError);
}

// Counts the frames its source is asked for.
class CountingSource : public OnlineMatrixFeature {
 public:
  explicit CountingSource(const MatrixBase<BaseFloat> &m)
      : OnlineMatrixFeature(m) {}
  // Counts before passing the call on. GetFrames is not overridden and comes through here once per
  // frame.
  void GetFrame(int32 frame, VectorBase<BaseFloat> *feat) override {
    reads++;
    OnlineMatrixFeature::GetFrame(frame, feat);
  }
  int32 reads = 0;
};

TEST(OnlineCacheFeature, CachesAndClears) {
  Matrix<BaseFloat> m = TestMatrix();
  CountingSource src(m);
  OnlineCacheFeature cache(&src);
  Vector<BaseFloat> a(13), b(13);
  cache.GetFrame(5, &a);
  cache.GetFrame(5, &b);
  EXPECT_EQ(src.reads, 1);
  EXPECT_TRUE(a.ApproxEqual(b, 0.0));
  Matrix<BaseFloat> rows(4, 13);
  // Frame 5 is in the cache. A frame repeated within one request is fetched twice, so the count
  // goes from 1 to 4.
  cache.GetFrames({5, 6, 6, 9}, &rows);
  EXPECT_EQ(src.reads, 4);  // 6, 6 and 9 through the default GetFrames
  for (int32 i = 0; i < 13; i++) EXPECT_EQ(rows(2, i), m(6, i));
  // A view of the first two rows, to match a request for two frames.
  SubMatrix<BaseFloat> two_rows(rows, 0, 2, 0, 13);
  cache.GetFrames({6, 9}, &two_rows);
  EXPECT_EQ(src.reads, 4);
  // After this frame 5 has to be fetched again, which takes the count from 4 to 5, with the same
  // values.
  cache.ClearCache();
  cache.GetFrame(5, &b);
  EXPECT_EQ(src.reads, 5);
  EXPECT_TRUE(a.ApproxEqual(b, 0.0));
  EXPECT_THROW(cache.GetFrame(m.NumRows(), &a), KaldiFatalError);
  EXPECT_THROW(cache.GetFrame(-1, &a), KaldiFatalError);
}

TEST(OnlineAppendFeature, ConcatenatesInOrder) {
  Matrix<BaseFloat> m = TestMatrix();
  // A copy of 50 rows and 3 columns, so the two sources differ in both length and width.
  Matrix<BaseFloat> short_m(m.RowRange(0, 50).ColRange(0, 3));
  OnlineMatrixFeature src1(m), src2(short_m);
  OnlineAppendFeature append(&src1, &src2), swapped(&src2, &src1);
  EXPECT_EQ(append.Dim(), 16);
  // The shorter source sets the limit.
  EXPECT_EQ(append.NumFramesReady(), 50);
  Vector<BaseFloat> f(16), g(16);
  append.GetFrame(49, &f);
  swapped.GetFrame(49, &g);
  for (int32 i = 0; i < 13; i++) {
    EXPECT_EQ(f(i), m(49, i));
    // With the sources swapped, the 3 narrow values come first and push the 13 others up by 3.
    EXPECT_EQ(g(3 + i), m(49, i));
  }
  for (int32 i = 0; i < 3; i++) {
    EXPECT_EQ(f(13 + i), m(49, i));
    EXPECT_EQ(g(i), m(49, i));
  }
  EXPECT_TRUE(append.IsLastFrame(49));
  EXPECT_THROW(append.GetFrame(50, &f), KaldiFatalError);
}

// The whole pipeline on a stream: MFCC, CMVN, splicing and a transform,
// read as frames become ready.
TEST(OnlinePipeline, StreamingChain) {
  MfccOptions opts;
  opts.frame_opts.dither = 0.0;
  OnlineMfcc mfcc(opts);
  // A thousand frames' worth of statistics with mean 0 and variance 1, so the first frames can be
  // normalized before the stream has filled a window.
  Matrix<double> global(2, 14);
  for (int32 d = 0; d < 13; d++) global(1, d) = 1000.0;
  global(0, 13) = 1000.0;
  OnlineCmvn cmvn(OnlineCmvnOptions(), OnlineCmvnState(global), &mfcc);
  OnlineSpliceFrames splice(OnlineSpliceOptions(), &cmvn);
  // Default splicing takes 4 frames on either side, 9 in all, and the extra column makes the
  // transform affine: 118 columns.
  Matrix<BaseFloat> lda(40, 13 * 9 + 1);
  lda.SetRandn();
  OnlineTransform transform(lda, &splice);
  Vector<BaseFloat> wave = ReadWave("spk01_0001");
  Vector<BaseFloat> frame(40);
  int32 done = 0;
  for (int32 offset = 0; offset < wave.Dim(); offset += 800) {
    mfcc.AcceptWaveform(16000,
                        wave.Range(offset, std::min(800, wave.Dim() - offset)));
    // `done` carries over between chunks, so a frame is read once, as soon as it is ready and
    // while the input is still open.
    for (; done < transform.NumFramesReady(); done++)
      transform.GetFrame(done, &frame);
    // Splicing holds back 4 frames. The first 800 samples give 3 MFCC frames, hence the floor at
    // 0.
    EXPECT_EQ(transform.NumFramesReady(),
              std::max(0, mfcc.NumFramesReady() - 4));
  }
  mfcc.InputFinished();
  // Finishing the input releases the 4 frames held back, without another sample being sent.
  EXPECT_EQ(transform.NumFramesReady(), mfcc.NumFramesReady());
  EXPECT_TRUE(transform.IsLastFrame(mfcc.NumFramesReady() - 1));
}

}  // namespace
}  // namespace kaldi
