// The Speex wrapper (frames coded and decoded whole, pieces kept, the
// caller's samples untouched, the codec's fidelity, refused options and
// calls) and the online timers with the statistics they log.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/timer.h"
#include "matrix/kaldi-vector.h"
#include "online2/online-speex-wrapper.h"
#include "online2/online-timing.h"

namespace kaldi {
namespace {

// Runs f and hands back the text of the KaldiFatalError it raises, so a test can compare messages
// exactly. A normal return gives "(no error)", which matches no expected message, so a call that
// should have been refused fails the comparison. Other exception types pass through.
std::string FatalMessage(const std::function<void()> &f) {
  try {
    f();
  } catch (const KaldiFatalError &e) {
    return e.KaldiMessage();
  }
  return "(no error)";
}

// 8000 sin(440 Hz) + 3000 sin(1234 Hz) at 16 kHz.
Vector<BaseFloat> TwoTones(int32 n) {
  Vector<BaseFloat> v(n);
  for (int32 i = 0; i < n; i++) {
    double t = i / 16000.0;
    // The two amplitudes add up to at most 11000, well inside the 16-bit sample range.
    v(i) = 8000.0 * std::sin(2 * M_PI * 440.0 * t) +
           3000.0 * std::sin(2 * M_PI * 1234.0 * t);
  }
  return v;
}

// One encoder serves the whole wave, and its bytes are collected after each chunk and once more
// after InputFinished(), since a padded last frame can only be coded when the end is known. The
// chunk must be positive or the loop would not advance.
std::vector<char> EncodeInChunks(const Vector<BaseFloat> &wave, int32 chunk) {
  OnlineSpeexEncoder enc{SpeexOptions()};
  std::vector<char> all, part;
  for (int32 start = 0; start < wave.Dim(); start += chunk) {
    // The last chunk may be short: 321 samples in chunks of 160 go in as 160, 160 and 1.
    int32 n = std::min(chunk, wave.Dim() - start);
    enc.AcceptWaveform(16000, SubVector<BaseFloat>(wave, start, n));
    enc.GetSpeexBits(&part);
    all.insert(all.end(), part.begin(), part.end());
  }
  enc.InputFinished();
  enc.GetSpeexBits(&part);
  all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Feeds the bytes to one decoder in pieces that need not line up with frames, collecting the
// samples after each. A piece that completes no frame gives an empty part and adds nothing. The
// piece size must be positive unless there are no bytes at all.
Vector<BaseFloat> DecodeInPieces(const std::vector<char> &bits, size_t piece) {
  OnlineSpeexDecoder dec{SpeexOptions()};
  std::vector<BaseFloat> all;
  Vector<BaseFloat> part;
  for (size_t start = 0; start < bits.size(); start += piece) {
    size_t end = std::min(bits.size(), start + piece);
    dec.AcceptSpeexBits(
        std::vector<char>(bits.begin() + start, bits.begin() + end));
    dec.GetWaveform(&part);
    all.insert(all.end(), part.Data(), part.Data() + part.Dim());
  }
  Vector<BaseFloat> out(all.size());
  for (size_t i = 0; i < all.size(); i++) out(i) = all[i];
  return out;
}

// The frame counts and byte counts expected in the other tests (320 samples, 106 bytes) rest on
// these defaults.
TEST(OnlineSpeex, OptionsDefaults) {
  SpeexOptions o;
  EXPECT_EQ(o.sample_rate, 16000.0);
  EXPECT_EQ(o.speex_quality, 10);
  EXPECT_EQ(o.speex_bits_frame_size, 106);
  EXPECT_EQ(o.speex_wave_frame_size, 320);
}

TEST(OnlineSpeex, EveryCompleteFrameIsCodedAndTheLastPadded) {
  struct Case {
    int32 samples;
    size_t frames;
  };
  // The frame count is the sample count divided by 320, rounded up: 16000 gives exactly 50, 321
  // needs a second, padded frame, and no samples give no frame, not a padded one.
  for (const Case &c : {Case{16000, 50}, Case{320, 1}, Case{321, 2},
                        Case{319, 1}, Case{1, 1}, Case{0, 0}}) {
    std::vector<char> bits = EncodeInChunks(TwoTones(c.samples), 16000);
    EXPECT_EQ(bits.size(), c.frames * 106) << c.samples;
  }
}

TEST(OnlineSpeex, ChunkingDoesNotChangeTheBytes) {
  Vector<BaseFloat> wave = TwoTones(16000);
  std::vector<char> whole = EncodeInChunks(wave, 16000);
  // None of these chunks is a whole number of frames. A chunk of 1000 holds three frames (960
  // samples) and leaves 40, which must be carried into the next call.
  for (int32 chunk : {1, 160, 1000})
    EXPECT_EQ(EncodeInChunks(wave, chunk), whole) << chunk;
}

TEST(OnlineSpeex, BytesGivenInPiecesDecodeAlike) {
  std::vector<char> bits = EncodeInChunks(TwoTones(16000), 16000);
  Vector<BaseFloat> whole = DecodeInPieces(bits, bits.size());
  ASSERT_EQ(whole.Dim(), 50 * 320);
  // Pieces of 1 and 50 bytes are shorter than a frame, and 1000 bytes are nine frames (954 bytes)
  // and 46 bytes over. The tolerance of 0.0 below demands identical samples.
  for (size_t piece : {1, 50, 1000}) {
    Vector<BaseFloat> got = DecodeInPieces(bits, piece);
    ASSERT_EQ(got.Dim(), whole.Dim()) << piece;
    EXPECT_TRUE(got.ApproxEqual(whole, 0.0)) << piece;
  }
}

TEST(OnlineSpeex, DecodedSignalResemblesTheInputAfterTheDelay) {
  Vector<BaseFloat> wave = TwoTones(16000);
  Vector<BaseFloat> out = DecodeInPieces(EncodeInChunks(wave, 16000), 1000);
  // The SNR over the second half at the best small delay.
  double best = -1e9;
  int32 best_delay = -1;
  for (int32 d = 0; d < 400; d++) {
    double sig = 0, err = 0;
    // The largest index read is 14999 + 399 = 15398, inside the 16000 decoded samples, so the
    // bound on i must shrink if larger delays are tried.
    for (int32 i = 8000; i < 15000; i++) {
      sig += wave(i) * wave(i);
      double e = out(i + d) - wave(i);
      err += e * e;
    }
    double snr = 10 * std::log10(sig / err);
    // The strict comparison keeps the smallest delay when two give the same ratio.
    if (snr > best) best = snr, best_delay = d;
  }
  // 19 dB means that the error energy is below about 1/79 of the signal energy.
  EXPECT_GT(best, 19.0) << "delay " << best_delay;
  EXPECT_EQ(best_delay, 3);
}

TEST(OnlineSpeex, TheCallersSamplesAreNotChanged) {
  Vector<BaseFloat> wave = TwoTones(16000), copy(wave);
  OnlineSpeexEncoder enc{SpeexOptions()};
  enc.AcceptWaveform(16000, wave);
  EXPECT_TRUE(wave.ApproxEqual(copy, 0.0));
}

TEST(OnlineSpeex, RefusedCalls) {
  OnlineSpeexEncoder enc{SpeexOptions()};
  Vector<BaseFloat> wave = TwoTones(100);
  EXPECT_EQ(FatalMessage([&] { enc.AcceptWaveform(8000, wave); }),
            "Sampling frequency mismatch, expected 16000, got 8000");
  enc.InputFinished();
  EXPECT_EQ(FatalMessage([&] { enc.AcceptWaveform(16000, wave); }),
            "AcceptWaveform called after InputFinished() was called.");
  // An empty chunk is no audio: accepted even after the end.
  enc.AcceptWaveform(16000, Vector<BaseFloat>());
  SpeexOptions low;
  low.speex_quality = 8;  // 70-byte frames, where 106 are expected
  // The 320 samples given below are exactly one frame, so it is coded, and its size checked,
  // within AcceptWaveform itself.
  OnlineSpeexEncoder mismatched(low);
  EXPECT_EQ(
      FatalMessage([&] { mismatched.AcceptWaveform(16000, TwoTones(320)); }),
      "The number of bytes of Speex encoded frame mismatch,expected "
      "106, got 70");
}

TEST(OnlineSpeex, UnusableFrameSizesAreRefused) {
  struct Case {
    int32 wave_frame, bits_frame;
  };
  // Each case spoils one of the two sizes and keeps the other at its default, so neither check can
  // hide behind the other. Encoder and decoder must both refuse in their constructors.
  for (const Case &c : {Case{160, 106}, Case{640, 106}, Case{0, 106},
                        Case{-320, 106}, Case{320, 0}, Case{320, -1}}) {
    SpeexOptions o;
    o.speex_wave_frame_size = c.wave_frame;
    o.speex_bits_frame_size = c.bits_frame;
    EXPECT_THROW(OnlineSpeexEncoder e(o), KaldiFatalError) << c.wave_frame;
    EXPECT_THROW(OnlineSpeexDecoder d(o), KaldiFatalError) << c.wave_frame;
  }
}

TEST(OnlineSpeex, DecoderBuffersAndEmptiesItsSamples) {
  OnlineSpeexDecoder dec{SpeexOptions()};
  // Starts with five elements so that the empty result shows the vector was resized, not left as
  // it was.
  Vector<BaseFloat> out(5);
  dec.GetWaveform(&out);
  EXPECT_EQ(out.Dim(), 0);
  // One byte short of a frame. The bytes are filler, as only the number of samples is checked.
  dec.AcceptSpeexBits(std::vector<char>(105, 'x'));
  dec.GetWaveform(&out);
  EXPECT_EQ(out.Dim(), 0);
  dec.AcceptSpeexBits(std::vector<char>(1, 'x'));  // completes a frame
  dec.GetWaveform(&out);
  EXPECT_EQ(out.Dim(), 320);
  dec.GetWaveform(&out);
  EXPECT_EQ(out.Dim(), 0);
}

// Kept at namespace scope because the log handler is a plain function pointer and cannot capture a
// local vector.
std::vector<std::string> logged;
void Record(const LogMessageEnvelope &, const char *msg) {
  logged.push_back(msg);
}

TEST(OnlineTiming, WaitUntilCountsWithoutSleeping) {
  Timer real;
  OnlineTimer t("u");
  t.WaitUntil(5.0);
  double e = t.Elapsed();
  EXPECT_GE(e, 5.0);
  EXPECT_LT(e, 5.5);
  // The second timer shows that the five seconds were only added to the count and not spent.
  EXPECT_LT(real.Elapsed(), 0.5);
  // The expected text contains the asserted expression itself, so rewording that assertion breaks
  // this test.
  EXPECT_EQ(FatalMessage([&] { t.SleepUntil(6.0); }),
            "Assertion failed: (waited_ == 0 && \"Do not mix SleepUntil with "
            "WaitUntil.\")");
}

TEST(OnlineTiming, SleepUntilSleeps) {
  Timer real;
  OnlineTimer t("u");
  t.SleepUntil(0.05);
  EXPECT_GE(real.Elapsed(), 0.05);
  t.SleepUntil(0.01);  // passed already: returns at once
  EXPECT_LT(real.Elapsed(), 1.0);
}

TEST(OnlineTiming, StatsAccumulateAndPrint) {
  OnlineTimingStats stats;
  OnlineTimer a("first"), b("second");
  a.WaitUntil(2.0);
  a.OutputStats(&stats);
  b.WaitUntil(3.0);
  b.OutputStats(&stats);
  // The handler is swapped only around the two Print calls and put back before the first ASSERT,
  // which could otherwise return early and leave Record installed.
  LogHandler old = SetLogHandler(&Record);
  logged.clear();
  stats.Print();
  stats.Print(false);
  SetLogHandler(old);
  // Print() logs the first four lines and Print(false) the single offline line.
  ASSERT_EQ(logged.size(), 5u);
  // Both timers waited their whole audio: real-time factor about one, the
  // idle share about 100%.
  EXPECT_EQ(logged[0].rfind("Timing stats: real-time factor was 1", 0), 0u)
      << logged[0];
  EXPECT_NE(logged[0].find("(note: this cannot be less than one.)"),
            std::string::npos);
  EXPECT_EQ(logged[1].rfind("Average delay was ", 0), 0u);
  const std::string idle = "Percentage of time spent idling was ";
  ASSERT_EQ(logged[2].rfind(idle, 0), 0u) << logged[2];
  EXPECT_NEAR(std::stod(logged[2].substr(idle.size())), 100.0, 1.0);
  EXPECT_EQ(logged[3].rfind("Longest delay was ", 0), 0u);
  EXPECT_NE(logged[3].find("for utterance '"), std::string::npos);
  EXPECT_EQ(logged[4].rfind("Timing stats: real-time factor for offline "
                            "decoding was ",
                            0),
            0u);
  // The total is the audio of both timers, 2 + 3 seconds.
  EXPECT_NE(logged[4].find(" seconds  / 5 seconds."), std::string::npos)
      << logged[4];
}

}  // namespace
}  // namespace kaldi
