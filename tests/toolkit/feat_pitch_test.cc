// Pitch extraction against the toolkit's programs on the six test
// utterances (raw pitch, processed pitch, both in one pass), the online
// extractor's behaviour under chunking, and the option checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/pitch-functions.h"
#include "feat/pitch-tracker.h"
#include "feat/wave-reader.h"
#include "matrix/kaldi-matrix.h"
#include "tests/toolkit/matrix-archive.h"

namespace kaldi {
namespace {

const std::string kData = ZEMBA_TEST_DATA;
const char *const kUtts[] = {"spk01_0001", "spk01_0002", "spk01_0003",
                             "spk02_0001", "spk02_0002", "spk02_0003"};

Vector<BaseFloat> ReadWave(const std::string &utt) {
  std::ifstream is(kData + "/wav/" + utt + ".wav", std::ios::binary);
  WaveData wave;
  wave.Read(is);
  EXPECT_EQ(wave.SampFreq(), 16000);
  return Vector<BaseFloat>(wave.Data().Row(0));
}

const std::vector<Vector<BaseFloat> > &Waves() {
  static std::vector<Vector<BaseFloat> > waves;
  if (waves.empty())
    for (const char *utt : kUtts) waves.push_back(ReadWave(utt));
  return waves;
}

// Distance of two pitch values in steps of the lag grid (ratio 1.005).
double GridSteps(double a, double b) {
  return std::fabs(std::log(a / b)) / std::log(1.005);
}

// Raw (NCCF, pitch) against the reference: NCCF within 1e-3; the pitch on
// the same grid point on 99% of frames and within two steps on the rest.
// Returns the number of frames whose pitch differs.
int32 CompareRawPitch(const std::string &utt, const MatrixBase<BaseFloat> &got,
                      const MatrixBase<BaseFloat> &ref) {
  EXPECT_EQ(got.NumRows(), ref.NumRows()) << utt;
  EXPECT_EQ(got.NumCols(), 2);
  if (got.NumRows() != ref.NumRows()) return got.NumRows();
  int32 differing = 0;
  for (int32 t = 0; t < ref.NumRows(); t++) {
    EXPECT_NEAR(got(t, 0), ref(t, 0), 1e-3) << utt << " frame " << t;
    double steps = GridSteps(got(t, 1), ref(t, 1));
    EXPECT_LT(steps, 2.5) << utt << " frame " << t;
    if (steps > 0.5) {
      differing++;
      std::cerr << utt << " frame " << t << ": pitch " << got(t, 1) << " vs "
                << ref(t, 1) << "\n";
    }
  }
  EXPECT_LE(differing, 0.01 * ref.NumRows()) << utt;
  return differing;
}

// Features within rtol 1e-4, atol 1e-3 on the columns [0, num_cols).
void CompareFeatures(const std::string &utt, const MatrixBase<BaseFloat> &got,
                     const MatrixBase<BaseFloat> &ref, int32 num_cols) {
  ASSERT_EQ(got.NumRows(), ref.NumRows()) << utt;
  ASSERT_EQ(got.NumCols(), ref.NumCols()) << utt;
  for (int32 t = 0; t < ref.NumRows(); t++)
    for (int32 c = 0; c < num_cols; c++)
      EXPECT_NEAR(got(t, c), ref(t, c), 1e-3 + 1e-4 * std::fabs(ref(t, c)))
          << utt << " frame " << t << " column " << c;
}

struct RawCase {
  const char *golden;
  std::function<void(PitchExtractionOptions *)> set;
};

class RawPitchGolden : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawPitchGolden, MatchesToolkit) {
  PitchExtractionOptions opts;
  GetParam().set(&opts);
  std::string golden = kData + "/pitch/" + GetParam().golden;
  Archive ref = golden.substr(golden.size() - 4) == ".ark"
                    ? ReadMatrixArchive(golden)
                    : ReadMatrixArchive(golden);
  ASSERT_EQ(ref.size(), 6u);
  int32 differing = 0;
  for (size_t u = 0; u < 6; u++) {
    Matrix<BaseFloat> got;
    ComputeKaldiPitch(opts, Waves()[u], &got);
    differing += CompareRawPitch(kUtts[u], got, ref[kUtts[u]]);
  }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pitch, RawPitchGolden,
    ::testing::Values(RawCase{"pitch_raw_default.ark",
                              [](PitchExtractionOptions *) {}},
                      RawCase{"pitch_raw_online_chunk10_f0_60_300.txt",
                              [](PitchExtractionOptions *o) {
                                o->min_f0 = 60;
                                o->max_f0 = 300;
                                o->frames_per_chunk = 10;
                                o->simulate_first_pass_online = true;
                              }}));

struct ProcessCase {
  const char *golden;
  bool noise;  // delta pitch noise as the toolkit's defaults
  std::function<void(ProcessPitchOptions *)> set;
};

class ProcessPitchGolden : public ::testing::TestWithParam<ProcessCase> {};

// ProcessPitch on the toolkit's raw pitch. The noise is drawn from the
// process-wide generator, which the reference run used from its initial
// state (srand(1)) over the utterances in order; so it is reproduced too.
TEST_P(ProcessPitchGolden, MatchesToolkit) {
  Archive raw = ReadMatrixArchive(kData + "/pitch/pitch_raw_default.ark");
  Archive ref = ReadMatrixArchive(kData + "/pitch/" + GetParam().golden);
  ProcessPitchOptions opts;
  if (!GetParam().noise) opts.delta_pitch_noise_stddev = 0.0;
  GetParam().set(&opts);
  srand(1);
  for (const char *utt : kUtts) {
    Matrix<BaseFloat> got;
    ProcessPitch(opts, raw[utt], &got);
    CompareFeatures(utt, got, ref[utt], got.NumCols());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pitch, ProcessPitchGolden,
    ::testing::Values(ProcessCase{"pitch_processed_nonoise.txt", false,
                                  [](ProcessPitchOptions *) {}},
                      ProcessCase{"pitch_processed_default.txt", true,
                                  [](ProcessPitchOptions *) {}},
                      ProcessCase{"pitch_processed_rawlog_nodelta.txt", true,
                                  [](ProcessPitchOptions *o) {
                                    o->add_raw_log_pitch = true;
                                    o->add_delta_pitch = false;
                                  }}));

TEST(ComputeAndProcessPitch, MatchesToolkit) {
  for (bool noise : {false, true}) {
    Archive ref =
        ReadMatrixArchive(kData + "/pitch/pitch_computed_and_processed_" +
                          (noise ? "default" : "nonoise") + ".txt");
    PitchExtractionOptions pitch_opts;
    ProcessPitchOptions process_opts;
    if (!noise) process_opts.delta_pitch_noise_stddev = 0.0;
    srand(1);
    for (size_t u = 0; u < 6; u++) {
      Matrix<BaseFloat> got;
      ComputeAndProcessKaldiPitch(pitch_opts, process_opts, Waves()[u], &got);
      CompareFeatures(kUtts[u], got, ref[kUtts[u]], 3);
    }
  }
}

// The noise of the defaults is Gaussian with the toolkit's deviation; the
// other columns do not depend on it.
TEST(ProcessPitch, NoiseOnlyInDeltaColumn) {
  Archive raw = ReadMatrixArchive(kData + "/pitch/pitch_raw_default.ark");
  const Matrix<BaseFloat> &input = raw[kUtts[2]];
  ProcessPitchOptions quiet, noisy;
  quiet.delta_pitch_noise_stddev = 0.0;
  Matrix<BaseFloat> a, b;
  ProcessPitch(quiet, input, &a);
  srand(7);
  ProcessPitch(noisy, input, &b);
  double sum_sq = 0;
  for (int32 t = 0; t < a.NumRows(); t++) {
    EXPECT_EQ(a(t, 0), b(t, 0));
    EXPECT_EQ(a(t, 1), b(t, 1));
    double noise = (b(t, 2) - a(t, 2)) / noisy.delta_pitch_scale;
    sum_sq += noise * noise;
  }
  double stddev = std::sqrt(sum_sq / a.NumRows());
  EXPECT_NEAR(stddev, 0.005, 0.001);
}

// Raw pitch of the online extractor fed in pieces, frames read after every
// piece; then the final frames.
Matrix<BaseFloat> FeedInChunks(const PitchExtractionOptions &opts,
                               const VectorBase<BaseFloat> &wave, int32 chunk) {
  OnlinePitchFeature pitch(opts);
  Vector<BaseFloat> frame(2);
  for (int32 offset = 0; offset < wave.Dim(); offset += chunk) {
    int32 n = std::min(chunk, wave.Dim() - offset);
    pitch.AcceptWaveform(opts.samp_freq, wave.Range(offset, n));
    for (int32 t = 0; t < pitch.NumFramesReady(); t++) {
      pitch.GetFrame(t, &frame);
      EXPECT_GT(frame(1), 0.0);
    }
    if (pitch.NumFramesReady() > 0) {
      EXPECT_FALSE(pitch.IsLastFrame(pitch.NumFramesReady() - 1));
    }
  }
  pitch.InputFinished();
  Matrix<BaseFloat> ans(pitch.NumFramesReady(), 2);
  for (int32 t = 0; t < ans.NumRows(); t++) {
    SubVector<BaseFloat> row(ans, t);
    pitch.GetFrame(t, &row);
  }
  if (ans.NumRows() > 0) {
    EXPECT_TRUE(pitch.IsLastFrame(ans.NumRows() - 1));
  }
  return ans;
}

// With the ballast energy taken up to each frame only, the output does not
// depend on how the input is cut. With snip_edges false the first two
// frames wait for a full window, so their energy may differ; the search
// still agrees almost everywhere.
TEST(OnlinePitch, ChunkingDoesNotMatterWithOnlineBallast) {
  for (bool snip_edges : {true, false}) {
    for (int32 max_latency : {0, 20}) {
      PitchExtractionOptions opts;
      opts.nccf_ballast_online = true;
      opts.snip_edges = snip_edges;
      opts.max_frames_latency = max_latency;
      const Vector<BaseFloat> &wave = Waves()[0];
      Matrix<BaseFloat> whole = FeedInChunks(opts, wave, wave.Dim());
      for (int32 chunk : {1, 77, 160, 1000, 16000}) {
        Matrix<BaseFloat> pieces = FeedInChunks(opts, wave, chunk);
        ASSERT_EQ(pieces.NumRows(), whole.NumRows()) << chunk;
        int32 differing = 0;
        for (int32 t = 0; t < whole.NumRows(); t++) {
          if (snip_edges || t >= 2) {
            EXPECT_EQ(pieces(t, 0), whole(t, 0)) << chunk << " frame " << t;
          }
          if (snip_edges) {
            EXPECT_EQ(pieces(t, 1), whole(t, 1)) << chunk << " frame " << t;
          }
          differing += (pieces(t, 1) != whole(t, 1));
        }
        EXPECT_LE(differing, whole.NumRows() / 20) << chunk;
      }
    }
  }
}

// Recomputation in the middle of the stream (frame 50) and a bounded
// traceback latency: the first-pass frames appear late by at most the
// latency, and the final frames stay on the search range.
TEST(OnlinePitch, RecomputeAndLatency) {
  PitchExtractionOptions opts;
  opts.frames_per_chunk = 10;
  opts.recompute_frame = 50;
  opts.max_frames_latency = 30;
  const Vector<BaseFloat> &wave = Waves()[4];
  OnlinePitchFeature pitch(opts);
  int32 chunk = 1600, most_behind = 0;
  for (int32 offset = 0; offset < wave.Dim(); offset += chunk) {
    pitch.AcceptWaveform(
        16000, wave.Range(offset, std::min(chunk, wave.Dim() - offset)));
    int32 possible = (std::min(offset + chunk, wave.Dim()) / 4 - 182) / 40 + 1;
    most_behind = std::max(most_behind, possible - pitch.NumFramesReady());
  }
  EXPECT_LE(most_behind, 30);
  EXPECT_GT(most_behind, 0);
  pitch.InputFinished();
  Matrix<BaseFloat> first_pass, final_frames;
  opts.simulate_first_pass_online = true;
  ComputeKaldiPitch(opts, wave, &first_pass);
  opts.simulate_first_pass_online = false;
  ComputeKaldiPitch(opts, wave, &final_frames);
  ASSERT_EQ(first_pass.NumRows(), final_frames.NumRows());
  ASSERT_EQ(pitch.NumFramesReady(), final_frames.NumRows());
  Vector<BaseFloat> frame(2);
  int32 differing = 0;
  for (int32 t = 0; t < final_frames.NumRows(); t++) {
    pitch.GetFrame(t, &frame);
    EXPECT_EQ(frame(1), final_frames(t, 1));
    EXPECT_GE(first_pass(t, 1), opts.min_f0 * 0.99);
    EXPECT_LE(first_pass(t, 1), opts.max_f0 * 1.01);
    differing += first_pass(t, 1) != final_frames(t, 1);
  }
  EXPECT_LT(differing, final_frames.NumRows() / 2);
}

// More input after InputFinished() is taken as the toolkit takes it (no
// check): it must not read or write outside the extractor's storage.
TEST(OnlinePitch, InputAfterInputFinished) {
  PitchExtractionOptions opts;
  OnlinePitchFeature pitch(opts);
  const Vector<BaseFloat> &wave = Waves()[0];
  pitch.AcceptWaveform(16000, wave.Range(0, 8000));
  pitch.InputFinished();
  int32 frames = pitch.NumFramesReady();
  try {
    pitch.AcceptWaveform(16000, wave.Range(8000, 8000));
    EXPECT_GE(pitch.NumFramesReady(), frames);
    pitch.InputFinished();
  } catch (const KaldiFatalError &) {
  }
}

TEST(OnlinePitch, FrameCounts) {
  const Vector<BaseFloat> &wave = Waves()[1];
  int32 n = wave.Dim();  // at 16 kHz; the extractor works at 4 kHz
  PitchExtractionOptions opts;
  Matrix<BaseFloat> snipped, centred;
  ComputeKaldiPitch(opts, wave, &snipped);
  EXPECT_EQ(snipped.NumRows(), (n / 4 - 100) / 40 + 1);
  opts.snip_edges = false;
  ComputeKaldiPitch(opts, wave, &centred);
  EXPECT_EQ(centred.NumRows(), static_cast<int32>(n / 4 / 40.0 + 0.5));
  for (int32 t = 0; t < centred.NumRows(); t++) {
    EXPECT_GE(centred(t, 1), opts.min_f0 * 0.99);
    EXPECT_LE(centred(t, 1), opts.max_f0 * 1.01);
  }
}

TEST(OnlinePitch, ShortAndEmptyInput) {
  PitchExtractionOptions opts;
  Matrix<BaseFloat> out(3, 3);
  ComputeKaldiPitch(opts, Vector<BaseFloat>(), &out);
  EXPECT_EQ(out.NumRows(), 0);
  ComputeKaldiPitch(opts, Waves()[0].Range(0, 300), &out);  // < one frame
  EXPECT_EQ(out.NumRows(), 0);

  OnlinePitchFeature pitch(opts);
  EXPECT_EQ(pitch.Dim(), 2);
  EXPECT_FLOAT_EQ(pitch.FrameShiftInSeconds(), 0.01);
  EXPECT_EQ(pitch.NumFramesReady(), 0);
  EXPECT_FALSE(pitch.IsLastFrame(-1));
  pitch.InputFinished();
  EXPECT_EQ(pitch.NumFramesReady(), 0);
  EXPECT_TRUE(pitch.IsLastFrame(-1));
}

TEST(OnlinePitch, FrameAndSizeChecks) {
  PitchExtractionOptions opts;
  OnlinePitchFeature pitch(opts);
  pitch.AcceptWaveform(16000, Waves()[0].Range(0, 8000));
  int32 ready = pitch.NumFramesReady();
  ASSERT_GT(ready, 0);
  Vector<BaseFloat> good(2), bad(3);
  pitch.GetFrame(ready - 1, &good);
  EXPECT_THROW(pitch.GetFrame(ready, &good), KaldiFatalError);
  EXPECT_THROW(pitch.GetFrame(-1, &good), KaldiFatalError);
  EXPECT_THROW(pitch.GetFrame(0, &bad), KaldiFatalError);
  EXPECT_THROW(pitch.IsLastFrame(ready), KaldiFatalError);
}

TEST(PitchOptions, BadValuesRefused) {
  std::vector<std::function<void(PitchExtractionOptions *)> > bad = {
      [](PitchExtractionOptions *o) { o->min_f0 = 0; },
      [](PitchExtractionOptions *o) { o->min_f0 = -50; },
      [](PitchExtractionOptions *o) { o->max_f0 = 50; },
      [](PitchExtractionOptions *o) { o->max_f0 = 40; },
      [](PitchExtractionOptions *o) { o->resample_freq = 2000; },
      [](PitchExtractionOptions *o) { o->lowpass_cutoff = 3000; },
      [](PitchExtractionOptions *o) { o->frame_length_ms = 0; },
      [](PitchExtractionOptions *o) { o->frame_shift_ms = -10; },
      [](PitchExtractionOptions *o) { o->frame_shift_ms = 0.1; },
      [](PitchExtractionOptions *o) { o->delta_pitch = 0; },
      [](PitchExtractionOptions *o) { o->delta_pitch = 1e-9; },
      [](PitchExtractionOptions *o) { o->samp_freq = 0; },
      [](PitchExtractionOptions *o) { o->upsample_filter_width = 0; },
      [](PitchExtractionOptions *o) { o->max_f0 = 3000; },
  };
  for (size_t i = 0; i < bad.size(); i++) {
    PitchExtractionOptions opts;
    bad[i](&opts);
    EXPECT_THROW(OnlinePitchFeature pitch(opts), KaldiFatalError) << i;
  }
  // Chunked extraction needs chunks of samples.
  PitchExtractionOptions opts;
  Matrix<BaseFloat> out;
  opts.frames_per_chunk = -1;
  EXPECT_THROW(ComputeKaldiPitch(opts, Waves()[0], &out), KaldiFatalError);
  opts.frames_per_chunk = 0;
  opts.simulate_first_pass_online = true;
  EXPECT_THROW(ComputeKaldiPitch(opts, Waves()[0], &out), KaldiFatalError);
}

TEST(ProcessPitch, SourceAndOptionChecks) {
  Matrix<BaseFloat> three(10, 3), two(10, 2);
  two.Set(100.0);
  Matrix<BaseFloat> out;
  ProcessPitchOptions opts;
  EXPECT_THROW(ProcessPitch(opts, three, &out), KaldiFatalError);
  ProcessPitch(opts, two, &out);
  EXPECT_EQ(out.NumRows(), 10);
  EXPECT_EQ(out.NumCols(), 3);

  ProcessPitchOptions none;
  none.add_pov_feature = none.add_normalized_log_pitch = none.add_delta_pitch =
      false;
  EXPECT_THROW(ProcessPitch(none, two, &out), KaldiFatalError);
  none.add_raw_log_pitch = true;
  ProcessPitch(none, two, &out);
  EXPECT_EQ(out.NumCols(), 1);
  EXPECT_FLOAT_EQ(out(0, 0), std::log(100.0));

  ProcessPitchOptions negative;
  negative.normalization_right_context = -1;
  EXPECT_THROW(ProcessPitch(negative, two, &out), KaldiFatalError);

  Matrix<BaseFloat> zero_pitch(two);
  zero_pitch(4, 1) = 0.0;
  EXPECT_THROW(ProcessPitch(opts, zero_pitch, &out), KaldiFatalError);
}

// Online processing of the online extractor: frames appear once the
// normalisation window to their right is available, the delay shifts them.
TEST(OnlineProcessPitch, LatencyAndDelay) {
  PitchExtractionOptions pitch_opts;
  ProcessPitchOptions opts;
  opts.delay = 3;
  opts.normalization_right_context = 10;
  OnlinePitchFeature pitch(pitch_opts);
  OnlineProcessPitch processed(opts, &pitch);
  EXPECT_EQ(processed.Dim(), 3);
  const Vector<BaseFloat> &wave = Waves()[0];
  pitch.AcceptWaveform(16000, wave.Range(0, 16000));
  EXPECT_EQ(processed.NumFramesReady(),
            std::max(0, pitch.NumFramesReady() - 10 + 3));
  Vector<BaseFloat> frame(3), bad(2);
  EXPECT_THROW(processed.GetFrame(processed.NumFramesReady(), &frame),
               KaldiFatalError);
  EXPECT_THROW(processed.GetFrame(0, &bad), KaldiFatalError);
  pitch.AcceptWaveform(16000, wave.Range(16000, wave.Dim() - 16000));
  pitch.InputFinished();
  int32 src_frames = pitch.NumFramesReady();
  EXPECT_EQ(processed.NumFramesReady(), src_frames + 3);
  EXPECT_TRUE(processed.IsLastFrame(src_frames + 2));
  EXPECT_FALSE(processed.IsLastFrame(src_frames + 1));
  // The first `delay` frames repeat frame 0.
  Vector<BaseFloat> f0(3), f3(3);
  processed.GetFrame(0, &f0);
  processed.GetFrame(3, &f3);
  EXPECT_EQ(f0(0), f3(0));
  EXPECT_EQ(f0(1), f3(1));
}

// The lag interpolation is shared while the arguments stay, rebuilt when
// they change (the same weights either way), and one too large for the
// cache is built each time without displacing the kept one.
TEST(PitchCaches, LagInterpolationSharedAndBounded) {
  Vector<BaseFloat> points(50);
  for (int32 i = 0; i < 50; i++) points(i) = 0.001 + i * 0.0004;
  std::shared_ptr<const LagInterpolation> a =
      GetLagInterpolation(80, 4000, 2000, points, 5);
  EXPECT_EQ(GetLagInterpolation(80, 4000, 2000, points, 5).get(), a.get());
  std::shared_ptr<const LagInterpolation> other =
      GetLagInterpolation(80, 4000, 2000, points, 3);
  EXPECT_NE(other.get(), a.get());
  EXPECT_NE(other->weights, a->weights);
  std::shared_ptr<const LagInterpolation> again =
      GetLagInterpolation(80, 4000, 2000, points, 5);
  EXPECT_NE(again.get(), a.get());
  EXPECT_EQ(again->first, a->first);
  EXPECT_EQ(again->length, a->length);
  EXPECT_EQ(again->offset, a->offset);
  EXPECT_EQ(again->weights, a->weights);

  Vector<BaseFloat> many(20000);
  for (int32 i = 0; i < 20000; i++) many(i) = 0.0005 + i * 0.00000075;
  std::shared_ptr<const LagInterpolation> big =
      GetLagInterpolation(64, 4000, 2000, many, 64);
  ASSERT_GT(big->weights.size() * sizeof(BaseFloat),
            kMaxCachedLagInterpolationBytes);
  std::shared_ptr<const LagInterpolation> big_again =
      GetLagInterpolation(64, 4000, 2000, many, 64);
  EXPECT_NE(big_again.get(), big.get());
  EXPECT_EQ(big_again->weights, big->weights);
  EXPECT_EQ(GetLagInterpolation(80, 4000, 2000, points, 5).get(), again.get());
}

// Pitch does not depend on what earlier extractors left behind: storage
// handed on within a thread, a fresh thread, other options in between.
TEST(PitchCaches, ResultsIndependentOfEarlierExtractors) {
  PitchExtractionOptions opts, other;
  other.min_f0 = 70;
  other.delta_pitch = 0.01;
  Matrix<BaseFloat> first, second, third, from_thread, scratch;
  ComputeKaldiPitch(opts, Waves()[0], &first);
  ComputeKaldiPitch(other, Waves()[1], &scratch);
  ComputeKaldiPitch(opts, Waves()[2], &scratch);
  ComputeKaldiPitch(opts, Waves()[0], &second);
  ComputeKaldiPitch(other, Waves()[0], &scratch);
  ComputeKaldiPitch(opts, Waves()[0], &third);
  std::thread worker(
      [&]() { ComputeKaldiPitch(opts, Waves()[0], &from_thread); });
  worker.join();
  ASSERT_GT(first.NumRows(), 0);
  for (const Matrix<BaseFloat> *m : {&second, &third, &from_thread}) {
    ASSERT_EQ(m->NumRows(), first.NumRows());
    for (int32 t = 0; t < first.NumRows(); t++)
      EXPECT_EQ(
          std::memcmp(m->RowData(t), first.RowData(t), 2 * sizeof(BaseFloat)),
          0)
          << "frame " << t;
  }
}

}  // namespace
}  // namespace kaldi
