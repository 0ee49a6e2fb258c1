// 10^3 calls of the main C++ paths: matrices written and read back (binary,
// text, compressed), a table written and read, an FST built, written and
// read, MFCC, filterbank and PLP of 0.1 s of signal. Under the ASan build
// (scripts/sanitize.sh) LeakSanitizer checks at exit that nothing leaked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <string>

#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "fstext/kaldi-fst-io.h"
#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
#include "util/kaldi-table.h"
#include "util/table-types.h"

namespace {

TEST(LeakLoop, ThousandCallsOfTheMainPaths) {
  using namespace kaldi;
  // The process id in the name keeps runs at the same time from sharing a file.
  const std::string ark =
      "/tmp/zemba-leak-loop-" + std::to_string(getpid()) + ".ark";
  Vector<BaseFloat> wave(1600);
  for (int i = 0; i < wave.Dim(); i++) wave(i) = 3000 * std::sin(0.05 * i);
  MfccOptions mo;
  // Dither adds random noise to the signal; at zero the features are the same in each call.
  mo.frame_opts.dither = 0;
  FbankOptions fo;
  fo.frame_opts.dither = 0;
  PlpOptions po;
  po.frame_opts.dither = 0;
  Mfcc mfcc(mo);
  Fbank fbank(fo);
  Plp plp(po);
  Matrix<BaseFloat> m(6, 10);
  m.SetRandn();
  for (int call = 0; call < 1000; call++) {
    for (bool binary : {true, false}) {
      std::ostringstream os;
      m.Write(os, binary);
      // Goes into the same stream right after the plain matrix, so the two reads below must each
      // stop exactly at the end of their own matrix.
      CompressedMatrix(m).Write(os, binary);
      std::istringstream is(os.str());
      Matrix<BaseFloat> back, back2;
      back.Read(is, binary);
      back2.Read(is, binary);
      ASSERT_EQ(back.NumRows(), 6);
    }
    {
      // The block closes the writer, so the archive is complete before it is read.
      BaseFloatMatrixWriter writer("ark:" + ark);
      writer.Write("a", m);
      writer.Write("b", m);
    }
    int n = 0;
    for (SequentialBaseFloatMatrixReader r("ark:" + ark); !r.Done(); r.Next())
      n += r.Value().NumRows();
    RandomAccessBaseFloatMatrixReader random("ark:" + ark);
    ASSERT_TRUE(random.HasKey("b"));
    n += random.Value("b").NumRows();
    // Two matrices of 6 rows read in sequence and "b" once more by key: 6 + 6 + 6 = 18.
    ASSERT_EQ(n, 18);

    fst::VectorFst<fst::StdArc> f;
    for (int s = 0; s < 4; s++) f.AddState();
    f.SetStart(0);
    for (int s = 0; s < 3; s++)
      f.AddArc(s, fst::StdArc(s + 1, s + 2, 0.5, s + 1));
    f.SetFinal(3, 1.0);
    std::ostringstream fos;
    fst::WriteFstKaldi(fos, true, f);
    std::istringstream fis(fos.str());
    fst::VectorFst<fst::StdArc> g;
    fst::ReadFstKaldi(fis, true, &g);
    ASSERT_EQ(g.NumStates(), 4);

    Matrix<BaseFloat> feats;
    mfcc.ComputeFeatures(wave, 16000, 1.0, &feats);
    fbank.ComputeFeatures(wave, 16000, 1.0, &feats);
    plp.ComputeFeatures(wave, 16000, 1.0, &feats);
    // With the default 25 ms window and 10 ms shift, 1600 samples give 1 + (1600 - 400) / 160 = 8
    // whole frames, rounded down. The three extractors write to the same matrix, so this checks
    // the PLP result.
    ASSERT_EQ(feats.NumRows(), 8);
  }
  // Each pass rewrites the same archive, so one removal after the loop is enough.
  unlink(ark.c_str());
}

}  // namespace
