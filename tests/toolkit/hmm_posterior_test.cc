/*
 * Checks posteriors, which hold a list of (id, weight) pairs for each frame, from storage to use
 * with a transition model. A small fixed sample is written and read back in text and binary,
 * directly and through the table holders, and damaged input must be refused. Further tests work
 * out scaling, merging and pruning on numbers small enough to check by hand. The last test maps
 * transition-ids to pdfs, phones and matrix columns, using the monophone model from the test data.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "hmm-test-util.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadFromString;
using testing_util::Slurp;

TransitionModel MonoModel() {
  TransitionModel tm;
  ReadFromString(Slurp(DataPath("hmm/mono_trans.mdl")), &tm);
  return tm;
}

// Has an empty frame and a frame that lists id 5 twice, so a round trip must keep empty frames,
// duplicates and order. The weights are exact in binary floating point, which allows comparison
// with ==.
Posterior Sample() {
  return Posterior{{}, {{3, 1.0f}}, {{5, 0.25f}, {7, 0.5f}, {5, 0.25f}}};
}

TEST(Posterior, WriteReadBothModes) {
  for (bool binary : {false, true}) {
    std::ostringstream os;
    WritePosterior(os, binary, Sample());
    Posterior back;
    std::istringstream is(os.str());
    ReadPosterior(is, binary, &back);
    EXPECT_EQ(back, Sample()) << binary;
  }
  std::ostringstream os;
  WritePosterior(os, false, Sample());
  EXPECT_EQ(os.str(), "[ ] [ 3 1 ] [ 5 0.25 7 0.5 5 0.25 ] \n");
}

TEST(Posterior, BadInputIsRefused) {
  Posterior p;
  // In turn: no opening bracket, an id without a weight, a weight that is not a number, and no
  // input at all.
  for (const char *text : {"3 4\n", "[ 3 ]\n", "[ 3 x ]\n", ""}) {
    std::istringstream is(text);
    EXPECT_THROW(ReadPosterior(is, false, &p), KaldiFatalError) << text;
  }
  std::ostringstream os;
  WritePosterior(os, true, Sample());
  std::string bytes = os.str();
  // Cuts the binary form at every third length, always short of the full size, so each prefix
  // lacks some data.
  for (size_t len = 0; len < bytes.size(); len += 3) {
    std::istringstream is(bytes.substr(0, len));
    EXPECT_THROW(ReadPosterior(is, true, &p), KaldiFatalError) << len;
  }
  // A huge declared frame size with nothing behind it.
  std::string huge("\4\xff\xff\xff\x7f", 5);
  std::istringstream is(huge);
  // The read must end in an error when the data runs out, whatever count was declared.
  EXPECT_THROW(ReadPosterior(is, true, &p), KaldiFatalError);
}

TEST(Posterior, HoldersReportFailureAndRoundTrip) {
  for (bool binary : {false, true}) {
    std::ostringstream os;
    ASSERT_TRUE(PosteriorHolder::Write(os, binary, Sample()));
    PosteriorHolder h;
    std::istringstream is(os.str());
    ASSERT_TRUE(h.Read(is));
    EXPECT_EQ(h.Value(), Sample());
  }
  PosteriorHolder h;
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  std::istringstream bad(std::string("\0Bxx", 4));
  EXPECT_FALSE(h.Read(bad));
  // A failed read leaves no partial frames behind.
  EXPECT_TRUE(h.Value().empty());
  GaussPost gp(2);
  Vector<BaseFloat> v(3);
  v(1) = 0.5;
  gp[1].push_back(std::make_pair(4, v));
  for (bool binary : {false, true}) {
    std::ostringstream os;
    ASSERT_TRUE(GaussPostHolder::Write(os, binary, gp));
    GaussPostHolder g;
    std::istringstream is(os.str());
    ASSERT_TRUE(g.Read(is));
    ASSERT_EQ(g.Value().size(), 2u);
    ASSERT_EQ(g.Value()[1].size(), 1u);
    EXPECT_EQ(g.Value()[1][0].first, 4);
    EXPECT_FLOAT_EQ(g.Value()[1][0].second(1), 0.5);
  }
  GaussPostHolder g;
  std::istringstream bad2(std::string("\0B\4\x05\0\0\0", 7));
  EXPECT_FALSE(g.Read(bad2));
  // A range request on this holder raises an error instead of returning false.
  EXPECT_THROW(g.ExtractRange(g, "[0:1]"), KaldiFatalError);
}

TEST(Posterior, Operations) {
  Posterior p = Sample();
  // The empty frame adds nothing: 1 + (0.25 + 0.5 + 0.25) = 2.
  EXPECT_FLOAT_EQ(TotalPosterior(p), 2.0);
  ScalePosterior(2.0, &p);
  EXPECT_FLOAT_EQ(TotalPosterior(p), 4.0);
  ScalePosterior(0.0, &p);
  // Scaling by zero drops the entries but keeps the three frames; no zero weights are stored.
  EXPECT_EQ(p, Posterior(3));
  EXPECT_TRUE(PosteriorEntriesAreDisjoint({}, {}));
  EXPECT_FALSE(
      PosteriorEntriesAreDisjoint({{1, 1.0f}}, {{2, 1.0f}, {1, 3.0f}}));

  Posterior merged;
  Posterior a{{{1, 1.0f}}, {{2, 1.0f}}}, b{{{1, 2.0f}}, {{3, 1.0f}}};
  // The return value counts the frames whose ids are disjoint. Frame 0 shares id 1, merged to 1 +
  // 2 = 3; frame 1 has 2 against 3 and is the one counted.
  EXPECT_EQ(MergePosteriors(a, b, true, false, &merged), 1);
  EXPECT_EQ(merged, (Posterior{{{1, 3.0f}}, {{2, 1.0f}, {3, 1.0f}}}));
  // Without merging, both entries for id 1 stay side by side, and the drop flag empties the
  // disjoint frame while keeping its place.
  EXPECT_EQ(MergePosteriors(a, b, false, true, &merged), 1);
  EXPECT_EQ(merged, (Posterior{{{1, 1.0f}, {1, 2.0f}}, {}}));
  Posterior c(1);
  // Both inputs must have the same number of frames; here they have 2 and 1.
  EXPECT_THROW(MergePosteriors(a, c, true, false, &merged), KaldiFatalError);

  Posterior from_ali;
  AlignmentToPosterior({5, 5, 7}, &from_ali);
  EXPECT_EQ(from_ali, (Posterior{{{5, 1.0f}}, {{5, 1.0f}}, {{7, 1.0f}}}));
}

TEST(Posterior, VectorToPosteriorEntry) {
  Vector<BaseFloat> ll(4);
  ll(0) = 0.0;
  ll(1) = std::log(3.0);
  ll(2) = -20.0;
  ll(3) = std::log(1.0);
  std::vector<std::pair<int32, BaseFloat> > entry;
  // The likelihoods are 1, 3, nearly 0 and 1. The best two add up to 4, so index 1 gets 3/4 and
  // the returned value is log 4.
  BaseFloat lik = VectorToPosteriorEntry(ll, 2, 0.0, &entry);
  ASSERT_EQ(entry.size(), 2u);
  EXPECT_EQ(entry[0].first, 1);
  EXPECT_NEAR(entry[0].second, 0.75, 1e-6);
  EXPECT_NEAR(lik, std::log(4.0), 1e-5);
  // Asking for 10 of 4 elements is allowed. The shares are about 3/5, 1/5 and 1/5, while index 2
  // falls below the 0.1 threshold and is pruned.
  lik = VectorToPosteriorEntry(ll, 10, 0.1, &entry);
  EXPECT_EQ(entry.size(), 3u);
  // At least one element must be requested, and the threshold must lie from 0 up to but not
  // including 1.
  EXPECT_THROW(VectorToPosteriorEntry(ll, 0, 0.0, &entry), KaldiFatalError);
  EXPECT_THROW(VectorToPosteriorEntry(ll, 1, 1.0, &entry), KaldiFatalError);
  EXPECT_THROW(VectorToPosteriorEntry(ll, 1, -0.1, &entry), KaldiFatalError);
  Vector<BaseFloat> empty;
  EXPECT_THROW(VectorToPosteriorEntry(empty, 1, 0.0, &entry), KaldiFatalError);
}

TEST(Posterior, ModelOperations) {
  TransitionModel tm = MonoModel();
  int32 n = tm.NumTransitionIds();
  // Transition-ids 1 and 2 share a pdf; find one with another pdf.
  int32 other = 1;
  while (tm.TransitionIdToPdf(other) == tm.TransitionIdToPdf(1)) other++;
  Posterior post{{{1, 0.5f}, {other, 0.25f}, {2, 0.25f}}};
  Posterior pdfs;
  ConvertPosteriorToPdfs(tm, post, &pdfs);
  // Transition-ids 1 and 2 fall on one pdf and their weights add up to 0.75; the other pdf keeps
  // 0.25.
  ASSERT_EQ(pdfs[0].size(), 2u);
  EXPECT_FLOAT_EQ(TotalPosterior(pdfs), 1.0);
  Posterior sorted = post;
  SortPosteriorByPdfs(tm, &sorted);
  for (size_t j = 1; j < sorted[0].size(); j++)
    EXPECT_LE(tm.TransitionIdToPdf(sorted[0][j - 1].first),
              tm.TransitionIdToPdf(sorted[0][j].first));
  Posterior phones;
  ConvertPosteriorToPhones(tm, post, &phones);
  EXPECT_FLOAT_EQ(TotalPosterior(phones), 1.0);

  ConstIntegerSet<int32> sil(std::vector<int32>{tm.TransitionIdToPhone(1)});
  Posterior w = post;
  WeightSilencePost(tm, sil, 0.0, &w);
  // Weight zero removes the entries of the silence phone rather than leaving them with weight 0.
  for (const auto &e : w[0])
    EXPECT_NE(tm.TransitionIdToPhone(e.first), tm.TransitionIdToPhone(1));
  Posterior d = post;
  WeightSilencePostDistributed(tm, sil, 1.0, &d);
  EXPECT_EQ(d, post);

  Matrix<BaseFloat> m;
  PosteriorToPdfMatrix(post, tm, &m);
  EXPECT_EQ(m.NumCols(), tm.NumPdfs());
  EXPECT_FLOAT_EQ(m.Sum(), 1.0);
  // Starts at the wrong size, to show that the result is resized to frames by the given dimension,
  // here 2 by 4.
  Matrix<double> md(7, 7);
  PosteriorToMatrix(Posterior{{{2, 1.0f}}, {}}, 4, &md);
  EXPECT_EQ(md.NumRows(), 2);
  EXPECT_EQ(md.NumCols(), 4);
  EXPECT_EQ(md(0, 2), 1.0);
  // With dimension 4 the valid columns are 0 to 3, so both 4 and -1 are refused.
  EXPECT_THROW(PosteriorToMatrix(Posterior{{{4, 1.0f}}}, 4, &md),
               KaldiFatalError);
  EXPECT_THROW(PosteriorToMatrix(Posterior{{{-1, 1.0f}}}, 4, &md),
               KaldiFatalError);

  // The ids run from 1 to n, so n + 1 is the first one out of range.
  Posterior bad{{{n + 1, 1.0f}}};
  EXPECT_THROW(ConvertPosteriorToPdfs(tm, bad, &pdfs), KaldiFatalError);
  EXPECT_THROW(ConvertPosteriorToPhones(tm, bad, &pdfs), KaldiFatalError);
  EXPECT_THROW(SortPosteriorByPdfs(tm, &bad), KaldiFatalError);
  EXPECT_THROW(WeightSilencePost(tm, sil, 0.5, &bad), KaldiFatalError);
  EXPECT_THROW(PosteriorToPdfMatrix(bad, tm, &m), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
