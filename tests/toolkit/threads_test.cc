// The calls that the module runs without the interpreter lock (feature
// computation, table reads, FST reading and writing), run from 8 threads at
// once on objects of their own: every thread's results must equal the serial
// run's. The ThreadSanitizer build (scripts/sanitize.sh) runs this test to
// find races in the shared state under these calls.
#include <fst/fstlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/wave-reader.h"
#include "fstext/kaldi-fst-io.h"
#include "util/kaldi-io.h"
#include "util/kaldi-table.h"
#include "util/table-types.h"

namespace {

const std::string kData = ZEMBA_TEST_DATA;
const int kThreads = 8;

// What one round of the calls produces, compared between threads.
struct Results {
  std::vector<kaldi::Matrix<kaldi::BaseFloat> > features;
  std::vector<std::string> keys;
  std::vector<kaldi::Matrix<kaldi::BaseFloat> > table;
  std::string fst_bytes;
};

kaldi::Vector<kaldi::BaseFloat> ReadWave() {
  kaldi::Input input(kData + "/wav/spk01_0001.wav");
  kaldi::WaveData wave;
  wave.Read(input.Stream());
  kaldi::Vector<kaldi::BaseFloat> samples(wave.Data().Row(0));
  return samples;
}

Results Round(const kaldi::Vector<kaldi::BaseFloat> &wave) {
  using namespace kaldi;
  Results r;
  MfccOptions mfcc_opts;
  mfcc_opts.frame_opts.dither = 0.0;
  FbankOptions fbank_opts;
  fbank_opts.frame_opts.dither = 0.0;
  PlpOptions plp_opts;
  plp_opts.frame_opts.dither = 0.0;
  Mfcc mfcc(mfcc_opts);
  Fbank fbank(fbank_opts);
  Plp plp(plp_opts);
  r.features.resize(3);
  mfcc.ComputeFeatures(wave, 16000, 1.0, &r.features[0]);
  fbank.ComputeFeatures(wave, 16000, 1.0, &r.features[1]);
  plp.ComputeFeatures(wave, 16000, 1.0, &r.features[2]);

  SequentialBaseFloatMatrixReader reader("ark:" + kData +
                                         "/tables/feats_for_scp.ark");
  for (; !reader.Done(); reader.Next()) {
    r.keys.push_back(reader.Key());
    r.table.push_back(reader.Value());
  }
  RandomAccessBaseFloatMatrixReader random("ark:" + kData +
                                           "/tables/feats_for_scp.ark");
  for (const std::string &key : r.keys)
    if (random.HasKey(key)) r.table.push_back(random.Value(key));

  std::unique_ptr<fst::VectorFst<fst::StdArc> > graph(
      fst::CastOrConvertToVectorFst(
          fst::ReadFstKaldiGeneric(kData + "/fst/HCLG_mono.fst")));
  std::ostringstream os;
  fst::WriteFstKaldi(os, true, *graph);
  std::istringstream is(os.str());
  fst::VectorFst<fst::StdArc> again;
  fst::ReadFstKaldi(is, true, &again);
  std::ostringstream os2;
  fst::WriteFstKaldi(os2, false, again);
  r.fst_bytes = os.str() + os2.str();
  return r;
}

void ExpectSame(const Results &a, const Results &b) {
  ASSERT_EQ(a.features.size(), b.features.size());
  for (size_t i = 0; i < a.features.size(); i++) {
    ASSERT_EQ(a.features[i].NumRows(), b.features[i].NumRows());
    ASSERT_EQ(a.features[i].NumCols(), b.features[i].NumCols());
    for (int r = 0; r < a.features[i].NumRows(); r++)
      for (int c = 0; c < a.features[i].NumCols(); c++)
        ASSERT_EQ(a.features[i](r, c), b.features[i](r, c));
  }
  ASSERT_EQ(a.keys, b.keys);
  ASSERT_EQ(a.table.size(), b.table.size());
  for (size_t i = 0; i < a.table.size(); i++)
    ASSERT_TRUE(a.table[i].ApproxEqual(b.table[i], 0.0));
  ASSERT_EQ(a.fst_bytes, b.fst_bytes);
}

TEST(Threads, EightThreadsGiveTheSerialResults) {
  kaldi::Vector<kaldi::BaseFloat> wave = ReadWave();
  Results serial = Round(wave);
  ASSERT_FALSE(serial.keys.empty());
  ASSERT_GT(serial.features[0].NumRows(), 10);
  std::vector<Results> results(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      try {
        for (int round = 0; round < 3; round++) results[t] = Round(wave);
      } catch (const std::exception &e) {
        errors[t] = e.what();
      }
    });
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(errors[t], "");
    ExpectSame(serial, results[t]);
  }
}

}  // namespace
