// The wave reader and writer: headers of the supported layouts, sample
// order and byte order, truncated and malformed files, and the holders.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/wave-reader.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace {

const std::string kData = ZEMBA_TEST_DATA;

// Byte-level description of a wave file to build.
struct WaveSpec {
  bool big_endian = false;
  bool extensible = false;
  uint16_t format = 1;
  uint16_t channels = 1;
  uint16_t bits = 16;
  uint32_t rate = 16000;
  bool junk_before_fmt = false;
  bool list_before_data = false;
  std::vector<int16_t> samples;      // interleaved
  int64_t declared_data_bytes = -1;  // -1: the true size
};

// Appends the low bytes of v, most significant first when big is set and least significant first
// otherwise: 0x0102 in two bytes becomes 01 02 or 02 01.
void Put(std::string *s, uint64_t v, int bytes, bool big) {
  for (int i = 0; i < bytes; i++) {
    int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
    s->push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

// Builds the body before the outer header, since the outer size field must count it. A plain spec
// gives a 44-byte header: 8 bytes of outer name and size, 4 of WAVE, 24 for the fmt chunk and 8
// for the data chunk's name and size. The tests that cut files or index samples rely on that 44.
std::string MakeWave(const WaveSpec &w) {
  bool be = w.big_endian;
  std::string body = "WAVE";
  if (w.junk_before_fmt) {
    body += "JUNK";
    Put(&body, 6, 4, be);
    body += std::string(6, 'j');
  }
  body += "fmt ";
  // The extensible chunk adds a 2-byte extension length and 22 extension bytes, so 16 + 2 + 22 =
  // 40. A change to the fields below means a change to both sizes.
  Put(&body, w.extensible ? 40 : 16, 4, be);
  Put(&body, w.extensible ? 0xFFFE : w.format, 2, be);
  Put(&body, w.channels, 2, be);
  Put(&body, w.rate, 4, be);
  Put(&body, w.rate * w.channels * w.bits / 8, 4, be);
  Put(&body, w.channels * w.bits / 8, 2, be);
  Put(&body, w.bits, 2, be);
  if (w.extensible) {
    Put(&body, 22, 2, be);
    Put(&body, w.bits, 2, be);
    Put(&body, 0, 4, be);
    Put(&body, 0x00000001, 4, be);
    Put(&body, 0x00100000, 4, be);
    Put(&body, 0xAA000080, 4, be);
    Put(&body, 0x719B3800, 4, be);
  }
  if (w.list_before_data) {
    body += "LIST";
    Put(&body, 4, 4, be);
    body += "INFO";
  }
  std::string data;
  // The cast keeps the two's-complement bits, so -1 is stored as FF FF.
  for (int16_t s : w.samples) Put(&data, static_cast<uint16_t>(s), 2, be);
  body += "data";
  Put(&body, w.declared_data_bytes < 0 ? data.size() : w.declared_data_bytes, 4,
      be);
  std::string ans = be ? "RIFX" : "RIFF";
  Put(&ans, body.size() + data.size(), 4, be);
  return ans + body + data;
}

WaveData ReadWave(const std::string &bytes) {
  std::istringstream is(bytes);
  WaveData wave;
  wave.Read(is);
  return wave;
}

// Lets the tests compare whole messages. A read that succeeds yields a text that matches no
// expected message, and an exception of another type passes through and fails the test.
std::string ReadError(const std::string &bytes) {
  try {
    ReadWave(bytes);
  } catch (const KaldiFatalError &e) {
    return e.KaldiMessage();
  }
  return "(no error)";
}

TEST(WaveData, ReadsTheTestUtterance) {
  std::ifstream is(kData + "/wav/spk01_0001.wav", std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  std::string bytes = os.str();
  std::istringstream info_is(bytes);
  WaveInfo info;
  info.Read(info_is);
  EXPECT_EQ(info.SampFreq(), 16000);
  EXPECT_EQ(info.NumChannels(), 1);
  EXPECT_FALSE(info.IsStreamed());
  EXPECT_FALSE(info.ReverseBytes());
  EXPECT_EQ(info.DataBytes(), bytes.size() - 44);
  // Reading the header must consume exactly the header, leaving the stream at the first sample.
  EXPECT_EQ(static_cast<size_t>(info_is.tellg()), 44u);

  WaveData wave = ReadWave(bytes);
  ASSERT_EQ(wave.Data().NumRows(), 1);
  ASSERT_EQ(static_cast<uint32>(wave.Data().NumCols()), info.SampleCount());
  EXPECT_FLOAT_EQ(wave.Duration(), info.SampleCount() / 16000.0f);
  // Sample 100 straight from the bytes.
  int16_t s100 =
      static_cast<int16_t>(static_cast<uint8_t>(bytes[44 + 200]) |
                           (static_cast<uint8_t>(bytes[44 + 201]) << 8));
  // The data is mono and 16-bit, so sample 100 starts at byte 44 + 2 * 100. The matrix holds the
  // raw integer value, not one scaled to the range -1 to 1.
  EXPECT_EQ(wave.Data()(0, 100), s100);
  EXPECT_EQ(kWaveSampleMax, 32768.0f);
}

TEST(WaveData, SupportedLayouts) {
  // Values whose two bytes differ expose a wrong byte order: 300 is 0x012C and would read as
  // 11265. The negatives and extremes expose sign errors.
  std::vector<int16_t> stereo = {1, -1, 2, -2, 32767, -32768, 300, 400};
  struct Case {
    const char *name;
    WaveSpec spec;
  } cases[] = {
      {"riff", WaveSpec()},       {"rifx", WaveSpec()},
      {"extensible", WaveSpec()}, {"junk and list chunks", WaveSpec()},
      {"streamed", WaveSpec()},
  };
  for (Case &c : cases) c.spec.channels = 2, c.spec.samples = stereo;
  cases[1].spec.big_endian = true;
  cases[2].spec.extensible = true;
  cases[3].spec.junk_before_fmt = cases[3].spec.list_before_data = true;
  // This declared size marks the data length as unknown; the reader then takes samples until the
  // stream ends.
  cases[4].spec.declared_data_bytes = 0xFFFFFFFF;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WaveData wave = ReadWave(MakeWave(c.spec));
    ASSERT_EQ(wave.Data().NumRows(), 2);
    ASSERT_EQ(wave.Data().NumCols(), 4);
    EXPECT_EQ(wave.SampFreq(), 16000);
    // Rows are channels and columns are frames, so the sample at position 2 * i + c lands at (c,
    // i).
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(wave.Data()(0, i), stereo[2 * i]);
      EXPECT_EQ(wave.Data()(1, i), stereo[2 * i + 1]);
    }
  }
  std::string streamed = MakeWave(cases[4].spec);
  std::istringstream is(streamed);
  WaveInfo info;
  info.Read(is);
  EXPECT_TRUE(info.IsStreamed());
}

TEST(WaveData, ShortDataKeepsTheSamplesRead) {
  WaveSpec w;
  w.samples = {5, 6, 7};
  w.declared_data_bytes = 100;  // claims 50 samples
  WaveData wave = ReadWave(MakeWave(w));
  ASSERT_EQ(wave.Data().NumCols(), 3);
  EXPECT_EQ(wave.Data()(0, 2), 7);
  // An odd trailing byte is dropped.
  std::string bytes = MakeWave(w) + "x";
  EXPECT_EQ(ReadWave(bytes).Data().NumCols(), 3);
}

TEST(WaveData, BadFilesGiveTheToolkitMessages) {
  WaveSpec good;
  good.samples = {1, 2, 3};
  std::string ok = MakeWave(good);
  WaveSpec eight = good;
  eight.bits = 8;
  WaveSpec none = good;
  none.channels = 0;
  WaveSpec empty = good;
  empty.samples.clear();
  WaveSpec floats = good;
  floats.format = 3;
  // The cuts of the valid file fall in different fields: 30 is inside the fmt fields, 6 inside the
  // outer size, 10 inside WAVE, and 44 right after the header, where 6 bytes are declared but none
  // follow.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {ok.substr(0, 30), "WaveData: unexpected end of file or read error"},
      {ok.substr(0, 6), "WaveData: unexpected end of file or read error"},
      {ok.substr(0, 10), "WaveData: expected WAVE, failed to read anything"},
      {ok.substr(0, 44), "WaveData: empty file (no data)"},
      {MakeWave(empty), "WaveData: empty file (no data)"},
      {MakeWave(eight), "WaveData: unsupported bits_per_sample = 8"},
      {MakeWave(none), "WaveData: no channels present"},
      {MakeWave(floats),
       "WaveData: can read only PCM data, format id in file is: 3"},
      {"RIFFxxxxWAVE", "WaveData: expected 4-byte chunk-name, got read error"},
      {"OggS" + ok.substr(4), "WaveData: expected RIFF or RIFX, got OggS"},
      {"", "WaveData: expected 4-byte chunk-name, got read error"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ReadError(c.bytes), c.message) << c.bytes.size() << " bytes";
}

TEST(WaveData, HugeSkippedChunkEndsAtEndOfFile) {
  // A chunk that claims 4 GB before "data" must not hang the reader.
  WaveSpec w;
  w.samples = {1};
  std::string bytes = MakeWave(w);
  size_t data_pos = bytes.find("data");
  // Everything before the data chunk is kept, and a chunk with the largest 32-bit length takes its
  // place. Just three bytes follow, so skipping hits the end of the stream and the next chunk name
  // cannot be read.
  std::string bad = bytes.substr(0, data_pos) + "LIST" +
                    std::string("\xff\xff\xff\xff", 4) + "abc";
  EXPECT_EQ(ReadError(bad),
            "WaveData: expected 4-byte chunk-name, got read error");
}

TEST(WaveData, WriteReadRoundTripWithClipping) {
  Matrix<BaseFloat> m(2, 3);
  // Fractions are cut toward zero, so 1.9 gives 1 and -1.9 gives -1, and values outside the 16-bit
  // range become the nearest limit, as 40000 gives 32767.
  m(0, 0) = 1.9;
  m(0, 1) = -1.9;
  m(0, 2) = 40000;
  m(1, 0) = -40000;
  m(1, 1) = 32767;
  m(1, 2) = -32768;
  WaveData wave(8000, m);
  std::ostringstream os;
  wave.Write(os);
  std::string bytes = os.str();
  EXPECT_EQ(bytes.size(), 44u + 12u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  WaveData back = ReadWave(bytes);
  EXPECT_EQ(back.SampFreq(), 8000);
  const BaseFloat expected[2][3] = {{1, -1, 32767}, {-32768, 32767, -32768}};
  for (int c = 0; c < 2; c++)
    for (int i = 0; i < 3; i++) EXPECT_EQ(back.Data()(c, i), expected[c][i]);
  WaveData empty;
  std::ostringstream os2;
  EXPECT_THROW(empty.Write(os2), KaldiFatalError);
}

TEST(WaveData, CopySwapClear) {
  Matrix<BaseFloat> m(1, 5);
  m.Set(3);
  WaveData a(16000, m), b;
  b.CopyFrom(a);
  EXPECT_EQ(b.Data().NumCols(), 5);
  WaveData c;
  c.Swap(&a);
  EXPECT_EQ(a.Data().NumRows(), 0);
  EXPECT_EQ(a.SampFreq(), 0);
  EXPECT_EQ(c.SampFreq(), 16000);
  c.Clear();
  EXPECT_EQ(c.Data().NumCols(), 0);
  EXPECT_EQ(c.SampFreq(), 0);
}

TEST(WaveHolders, ReadWriteValueClearSwap) {
  WaveSpec w;
  w.samples = {9, 8};
  std::string bytes = MakeWave(w);
  WaveHolder h;
  std::istringstream is(bytes);
  EXPECT_TRUE(h.Read(is));
  EXPECT_EQ(h.Value().Data()(0, 1), 8);
  // Twenty bytes end just after the fmt chunk's name and size. The holder reports the failure by
  // returning false where WaveData::Read throws, and h2 can still be swapped afterwards.
  std::istringstream bad(bytes.substr(0, 20));
  WaveHolder h2;
  EXPECT_FALSE(h2.Read(bad));
  h2.Swap(&h);
  EXPECT_EQ(h2.Value().Data().NumCols(), 2);
  EXPECT_EQ(h.Value().Data().NumCols(), 0);
  std::ostringstream os;
  EXPECT_TRUE(WaveHolder::Write(os, true, h2.Value()));
  // The default spec matches the writer's own layout, so the output must equal the input byte for
  // byte.
  EXPECT_EQ(os.str(), bytes);
  std::ostringstream os_text;
  EXPECT_THROW(WaveHolder::Write(os_text, false, h2.Value()), KaldiFatalError);
  // An empty wave gives false here, although WaveData::Write throws for it. os was compared above,
  // so whatever this call leaves in it does not matter.
  EXPECT_FALSE(WaveHolder::Write(os, true, WaveData()));
  h2.Clear();
  EXPECT_EQ(h2.Value().Data().NumCols(), 0);
  EXPECT_TRUE(WaveHolder::IsReadInBinary());

  WaveInfoHolder ih;
  std::istringstream is2(bytes);
  EXPECT_TRUE(ih.Read(is2));
  EXPECT_EQ(ih.Value().SampleCount(), 2u);
  WaveInfoHolder ih2;
  ih2.Swap(&ih);
  EXPECT_EQ(ih2.Value().SampleCount(), 2u);
  EXPECT_EQ(ih.Value().SampleCount(), 0u);
  ih2.Clear();
  EXPECT_EQ(ih2.Value().NumChannels(), 0);
  std::istringstream bad2("RIFF");
  EXPECT_FALSE(ih.Read(bad2));
}

}  // namespace
}  // namespace kaldi
