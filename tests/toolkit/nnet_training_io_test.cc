// The helpers around nnet1 training and decoding: the pdf prior, the
// read-ahead matrix buffer and the frame randomizers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "hmm/posterior.h"
#include "nnet/nnet-matrix-buffer.h"
#include "nnet/nnet-pdf-prior.h"
#include "nnet/nnet-randomizer.h"
#include "util/table-types.h"

namespace kaldi {
namespace nnet1 {
namespace {

// Writes text to a file in the test temp directory and returns its path. The stream is closed when
// the function returns, so the text is on disk before a caller opens the path. Reusing a name
// overwrites the earlier file, which the loop over bad counts relies on.
std::string TempFile(const std::string &name, const std::string &text) {
  std::string path = ::testing::TempDir() + "/zemba_nnet_" + name;
  std::ofstream os(path);
  os << text;
  return path;
}

// Counts 1 and 3 give priors 0.25 and 0.75, and the log prior of each column is subtracted in
// place. Entry (0,0) goes from 0.5 to 0.5 + 1.386 = 1.886, so a rare class gains score. The
// entries that are not assigned start at zero, which is why (0,1) is expected to be just
// -log(0.75).
TEST(PdfPrior, SubtractsScaledLogPriorsAndFloorsRareClasses) {
  PdfPriorOptions opts;
  EXPECT_EQ(opts.prior_scale, 1.0f);
  EXPECT_EQ(opts.prior_floor, 1e-10f);
  opts.class_frame_counts = TempFile("counts13", "[ 1 3 ]\n");
  PdfPrior prior(opts);
  CuMatrix<BaseFloat> llk(2, 2);
  llk(0, 0) = 0.5;
  llk(1, 1) = -1.0;
  prior.SubtractOnLogpost(&llk);
  EXPECT_NEAR(llk(0, 0), 0.5 - std::log(0.25), 1e-6);
  EXPECT_NEAR(llk(0, 1), -std::log(0.75), 1e-6);
  EXPECT_NEAR(llk(1, 1), -1.0 - std::log(0.75), 1e-6);

  // A count of 0 gives a prior below the floor of 1e-10. Such a class gets sqrt(FLT_MAX) in place
  // of its log prior, so with scale 0.5 its score drops to about -9.2e18 and it cannot win, while
  // the value stays finite. The other class has prior 1 and log prior 0, so its score does not
  // move.
  opts.class_frame_counts = TempFile("counts01", "[ 0 4 ]");
  opts.prior_scale = 0.5;
  PdfPrior floored(opts);
  CuMatrix<BaseFloat> m(1, 2);
  floored.SubtractOnLogpost(&m);
  EXPECT_FLOAT_EQ(m(0, 0), -0.5f * std::sqrt(FLT_MAX));
  EXPECT_NEAR(m(0, 1), 0.0, 1e-6);
}

TEST(PdfPrior, RefusesMissingBadAndMismatchedCounts) {
  PdfPriorOptions opts;
  PdfPrior inactive(opts);  // built, refused when used
  CuMatrix<BaseFloat> llk(1, 2);
  try {
    inactive.SubtractOnLogpost(&llk);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(
        std::string(e.KaldiMessage())
            .find("--class-frame-counts is empty: Cannot initialize priors "
                  "without the counts."),
        std::string::npos);
  }
  // Three counts load without complaint. The mismatch shows only when a matrix with two columns is
  // passed in.
  opts.class_frame_counts = TempFile("counts3", "[ 1 2 3 ]");
  PdfPrior three(opts);
  try {
    three.SubtractOnLogpost(&llk);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage())
                  .find("Dimensionality mismatch, "
                        "class_frame_counts 3 "
                        "pdf_output_llk 2"),
              std::string::npos);
  }
  // In order: a negative count, a token that is not a number, counts summing to zero, a vector
  // without brackets and an empty file. Each has to fail in the constructor, before any scores are
  // touched.
  for (const char *bad : {"[ 1 -2 3 ]", "[ 1 x ]", "[ 0 0 ]", "1 2", ""}) {
    opts.class_frame_counts = TempFile("bad", bad);
    EXPECT_THROW(PdfPrior p(opts), KaldiFatalError) << bad;
  }
  opts.class_frame_counts = "/nonexistent/counts";
  EXPECT_THROW(PdfPrior p(opts), KaldiFatalError);
}

// Writes one matrix per (key, row count) pair, in the given order, with matrix i filled with the
// value i. A matrix with no rows must also have no columns, hence the switch from 3 to 0. The
// writer is closed before the path is returned so that a reader finds the whole archive.
std::string WriteArchive(
    const std::string &name,
    const std::vector<std::pair<std::string, int32> > &rows) {
  std::string path = ::testing::TempDir() + "/zemba_nnet_" + name + ".ark";
  BaseFloatMatrixWriter writer("ark:" + path);
  for (size_t i = 0; i < rows.size(); i++) {
    Matrix<BaseFloat> m(rows[i].second, rows[i].second > 0 ? 3 : 0);
    m.Set(static_cast<BaseFloat>(i));
    writer.Write(rows[i].first, m);
  }
  writer.Close();
  return path;
}

TEST(MatrixBuffer, YieldsEveryPairOnceAndSumsSizes) {
  std::string path = WriteArchive("three", {{"a", 5}, {"b", 7}, {"c", 5}});
  SequentialBaseFloatMatrixReader reader("ark:" + path);
  MatrixBuffer buffer;
  EXPECT_EQ(buffer.NumPairs(), 0u);
  buffer.Init(&reader);
  EXPECT_EQ(buffer.NumPairs(), 3u);
  // 17 rows of 3 four-byte floats make 204 bytes. Row padding is not counted, and the whole
  // megabytes below round down to 0.
  EXPECT_EQ(buffer.SizeInBytes(), (5 + 7 + 5) * 3 * 4u);
  EXPECT_EQ(buffer.SizeInMegaBytes(), 0u);
  // The keys are compared as a multiset because the order of handing out is not part of this test;
  // "a" and "c" have equal row counts.
  std::multiset<std::string> seen;
  while (!buffer.Done()) {
    buffer.Next();
    seen.insert(buffer.Key());
    Matrix<BaseFloat> v = buffer.Value();
    EXPECT_EQ(v.NumCols(), 3);
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"a", "b", "c"}));
}

TEST(MatrixBuffer, OneMatrixTableAndEmptyMatricesAndMisuse) {
  MatrixBuffer fresh;
  EXPECT_THROW(fresh.Done(), KaldiFatalError);
  EXPECT_THROW(fresh.Next(), KaldiFatalError);
  EXPECT_THROW(fresh.Key(), KaldiFatalError);
  EXPECT_THROW(fresh.Value(), KaldiFatalError);

  std::string one = WriteArchive("one", {{"only", 4}});
  SequentialBaseFloatMatrixReader r1("ark:" + one);
  MatrixBuffer b1;
  b1.Init(&r1);
  EXPECT_THROW(b1.Key(), KaldiFatalError);  // no Next yet
  EXPECT_FALSE(b1.Done());                  // its pair is still to come
  b1.Next();
  EXPECT_EQ(b1.Key(), "only");
  // Done turns true while the last pair is still held, so a loop that tests Done, calls Next and
  // then reads Key and Value does not miss it.
  EXPECT_TRUE(b1.Done());
  // Drops the last pair, then finds nothing left to select.
  EXPECT_THROW(b1.Next(), KaldiFatalError);
  EXPECT_THROW(b1.Key(), KaldiFatalError);
  EXPECT_EQ(b1.NumPairs(), 0u);

  // Matrices without rows are handed out in order, not divided by zero.
  std::string empty = WriteArchive("empty", {{"x", 0}, {"y", 0}});
  SequentialBaseFloatMatrixReader r2("ark:" + empty);
  MatrixBuffer b2;
  b2.Init(&r2);
  std::vector<std::string> keys;
  while (!b2.Done()) {
    b2.Next();
    keys.push_back(b2.Key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y"}));

  // A buffer still holding pairs takes no second reader.
  std::string two = WriteArchive("two", {{"p", 2}, {"q", 3}});
  SequentialBaseFloatMatrixReader r3("ark:" + two), r4("ark:" + two);
  MatrixBuffer b3;
  b3.Init(&r3);
  EXPECT_THROW(b3.Init(&r4), KaldiFatalError);
  // The refused Init leaves the pairs of the first reader in place.
  EXPECT_EQ(b3.NumPairs(), 2u);
}

TEST(RandomizerMask, SameSeedSamePermutations) {
  NnetDataRandomizerOptions conf;
  EXPECT_EQ(conf.randomizer_size, 32768);
  EXPECT_EQ(conf.randomizer_seed, 777);
  EXPECT_EQ(conf.minibatch_size, 256);
  RandomizerMask a(conf), b(conf);
  // Both results are copied into vectors, so pa keeps the first permutation when a generates again
  // below.
  std::vector<int32> pa = a.Generate(100), pb = b.Generate(100);
  EXPECT_EQ(pa, pb);
  std::vector<int32> sorted(pa);
  std::sort(sorted.begin(), sorted.end());
  // Sorting to exactly 0..99 proves that no index is missing or repeated.
  for (int32 i = 0; i < 100; i++) EXPECT_EQ(sorted[i], i);
  EXPECT_NE(a.Generate(100), pa);  // the sequence moves on
  conf.randomizer_seed = 778;
  RandomizerMask c(conf);
  EXPECT_NE(c.Generate(100), pa);
  EXPECT_THROW(c.Generate(-1), KaldiFatalError);
  EXPECT_TRUE(c.Generate(0).empty());
}

// With minibatches of 4, the rounds hold 5, then 1 + 6 = 7, then 3 + 7 = 10 frames, giving 1, 1
// and 2 minibatches and leaving 2 frames at the end. The 10 frames of the last round exceed
// randomizer_size, which is 8, and are still accepted.
TEST(Randomizers, StayAlignedThroughRandomizeAndCarryLeftovers) {
  NnetDataRandomizerOptions conf;
  conf.minibatch_size = 4;
  conf.randomizer_size = 8;
  MatrixRandomizer feats(conf);
  VectorRandomizer weights(conf);
  Int32VectorRandomizer ids(conf);
  PosteriorRandomizer post(conf);
  RandomizerMask mask(conf);
  int32 next = 0;
  std::vector<int32> seen;
  for (int32 round = 0; round < 3; round++) {
    int32 n = 5 + round;  // 5, 6, 7 frames per utterance
    CuMatrix<BaseFloat> m(n, 2);
    Vector<BaseFloat> w(n);
    std::vector<int32> v(n);
    Posterior p(n);
    for (int32 i = 0; i < n; i++, next++) {
      // Each frame carries its running number in all four containers, so any slip in alignment
      // shows as unequal values. The negated second column shows that whole rows move together.
      m(i, 0) = next;
      m(i, 1) = -next;
      w(i) = next;
      v[i] = next;
      p[i].push_back(std::make_pair(next, 0.5f));
    }
    feats.AddData(m);
    weights.AddData(w);
    ids.AddData(v);
    post.AddData(p);
    EXPECT_EQ(feats.NumFrames(), ids.NumFrames());
    // One permutation serves all four randomizers. Its length comes from NumFrames and not from n,
    // since frames left from the previous round are shuffled in with the new ones.
    const std::vector<int32> &perm = mask.Generate(feats.NumFrames());
    feats.Randomize(perm);
    weights.Randomize(perm);
    ids.Randomize(perm);
    post.Randomize(perm);
    for (; !feats.Done();
         feats.Next(), weights.Next(), ids.Next(), post.Next()) {
      ASSERT_FALSE(ids.Done());
      const CuMatrixBase<BaseFloat> &fm = feats.Value();
      const Vector<BaseFloat> &wv = weights.Value();
      const std::vector<int32> &iv = ids.Value();
      const Posterior &pv = post.Value();
      ASSERT_EQ(fm.NumRows(), 4);
      for (int32 i = 0; i < 4; i++) {
        EXPECT_EQ(fm(i, 0), iv[i]);
        EXPECT_EQ(fm(i, 1), -iv[i]);
        EXPECT_EQ(wv(i), iv[i]);
        EXPECT_EQ(pv[i][0].first, iv[i]);
        seen.push_back(iv[i]);
      }
    }
    EXPECT_TRUE(ids.Done());
    // Fewer than 4 frames remain here. They stay stored for the next round but cannot be read as a
    // short minibatch.
    EXPECT_THROW(ids.Value(), KaldiFatalError);
  }
  // 18 frames: 16 handed out, each once.
  EXPECT_EQ(seen.size(), 16u);
  std::set<int32> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), 16u);
}

TEST(Randomizers, RefuseBadMasksAndMinibatchSizes) {
  NnetDataRandomizerOptions conf;
  conf.minibatch_size = 0;
  EXPECT_THROW(MatrixRandomizer r(conf), KaldiFatalError);
  EXPECT_THROW(Int32VectorRandomizer r(conf), KaldiFatalError);
  // A default-constructed randomizer has no options yet, so the minibatch size is checked in Init.
  VectorRandomizer v;
  EXPECT_THROW(v.Init(conf), KaldiFatalError);
  conf.minibatch_size = 2;
  Int32VectorRandomizer ids(conf);
  ids.AddData({1, 2, 3});
  EXPECT_THROW(ids.Randomize({0, 1}), KaldiFatalError);      // length
  EXPECT_THROW(ids.Randomize({0, 1, 3}), KaldiFatalError);   // past the end
  EXPECT_THROW(ids.Randomize({0, -1, 2}), KaldiFatalError);  // negative
  // The refused masks above left the data as it was: reversing 1, 2, 3 gives 3, 2, 1, and the
  // first minibatch of two is 3, 2.
  ids.Randomize({2, 1, 0});
  EXPECT_EQ(ids.Value(), (std::vector<int32>{3, 2}));
  MatrixRandomizer feats(conf);
  feats.AddData(CuMatrix<BaseFloat>(3, 2));
  // Added matrices must keep the column count of the frames already stored, here 2.
  EXPECT_THROW(feats.AddData(CuMatrix<BaseFloat>(1, 3)), KaldiFatalError);
  EXPECT_THROW(feats.Randomize({0, 1, 5}), KaldiFatalError);
}

}  // namespace
}  // namespace nnet1
}  // namespace kaldi
