/*
 * Tests the gathering of tree-building statistics from alignments and features, the validation of
 * its options, and the reading of phone maps. The main test runs the whole path: each utterance's
 * features are matched with its alignment by key, accumulated into one shared map, and the map is
 * serialised and compared with a stored file. The other tests feed invalid alignments, options and
 * map files and expect KaldiFatalError.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hmm-test-util.h"
#include "hmm/hmm-utils.h"
#include "hmm/transition-model.h"
#include "hmm/tree-accu.h"
#include "tree/build-tree-utils.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadFromString;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

// Owns the GaussClusterable objects that AccumulateTreeStats puts in the map and deletes them at
// the end of the test, including after an early return from a failed ASSERT. It must not be
// copied, as both copies would delete the same pointers.
struct StatsMap {
  std::map<EventType, GaussClusterable *> m;
  ~StatsMap() {
    for (auto &kv : m) delete kv.second;
  }
};

AccumulateTreeStatsOptions GoldenOptions() {
  AccumulateTreeStatsOptions opts;
  opts.ci_phones_str = "1:2:3:4:5:6:7:8:9:10";
  // A window of three phones with the centre at position 1 means one phone of context on each
  // side.
  opts.context_width = 3;
  opts.central_position = 1;
  return opts;
}

TEST(AccumulateTreeStatsOptions, Defaults) {
  AccumulateTreeStatsOptions opts;
  EXPECT_FLOAT_EQ(opts.var_floor, 0.01f);
  EXPECT_FALSE(opts.collapse_pdf_classes);
  EXPECT_EQ(opts.context_width, 3);
  EXPECT_EQ(opts.central_position, 1);
  EXPECT_TRUE(opts.ci_phones_str.empty());
}

TEST(AccumulateTreeStats, GoldenTreeAccBytes) {
  TransitionModel trans;
  ReadFromString(Slurp(DataPath("hmm/mono0_trans.mdl")), &trans);
  AccumulateTreeStatsInfo info(GoldenOptions());
  auto alignments = ReadIntArchive(DataPath("hmm/mono_ali.txt"));
  std::map<std::string, std::vector<int32> > ali(alignments.begin(),
                                                 alignments.end());
  StatsMap stats;
  int32 frames = 0;
  SequentialBaseFloatMatrixReader reader(
      "ark:" + DataPath("nnet1/mono_input_feats.ark"));
  for (; !reader.Done(); reader.Next()) {
    // Checked first because operator[] on the map would silently create an empty alignment for an
    // unknown key.
    ASSERT_EQ(ali.count(reader.Key()), 1u);
    AccumulateTreeStats(trans, info, ali[reader.Key()], reader.Value(),
                        &stats.m);
    frames += reader.Value().NumRows();
  }
  EXPECT_EQ(frames, 1412);
  EXPECT_EQ(stats.m.size(), 198u);
  BuildTreeStatsType vec;
  // The vector only borrows the pointers; the map keeps ownership, so both must stay in scope
  // until the statistics are written.
  for (auto &kv : stats.m) vec.push_back(std::make_pair(kv.first, kv.second));
  // Each frame contributes a count of one, so the total must equal the 1412 frames read.
  EXPECT_FLOAT_EQ(SumNormalizer(vec), 1412.0f);
  std::ostringstream os;
  // Writes the binary header first, as the stored file starts with it.
  InitKaldiOutputStream(os, true);
  WriteBuildTreeStats(os, true, vec);
  EXPECT_TRUE(os.str() == Slurp(DataPath("tree/treeacc")));
}

TEST(AccumulateTreeStats, BadAlignmentAndFeatureRowsRaise) {
  TransitionModel trans;
  ReadFromString(Slurp(DataPath("hmm/mono0_trans.mdl")), &trans);
  AccumulateTreeStatsInfo info(GoldenOptions());
  auto alignments = ReadIntArchive(DataPath("hmm/mono_ali.txt"));
  std::vector<int32> ali = alignments[0].second;
  StatsMap stats;
  // Features one row short.
  Matrix<BaseFloat> feats(ali.size() - 1, 39);
  EXPECT_THROW(AccumulateTreeStats(trans, info, ali, feats, &stats.m),
               KaldiFatalError);
  // An alignment cut inside its first phone: rejected, nothing added.
  std::vector<int32> bad;
  std::vector<std::vector<int32> > pieces;
  // Lengthens the prefix frame by frame until it no longer splits into whole phones. The assertion
  // after the loop is needed because the loop could also end without finding such a prefix.
  for (size_t k = 1; k < ali.size(); k++) {
    bad.assign(ali.begin(), ali.begin() + k);
    if (!SplitToPhones(trans, bad, &pieces)) break;
  }
  ASSERT_FALSE(SplitToPhones(trans, bad, &pieces));
  Matrix<BaseFloat> feats_bad(bad.size(), 39);
  try {
    AccumulateTreeStats(trans, info, bad, feats_bad, &stats.m);
    FAIL() << "no error";
  } catch (const KaldiFatalError &e) {
    EXPECT_NE(std::string(e.KaldiMessage())
                  .find("alignment appears to be bad, not using it"),
              std::string::npos);
  }
  EXPECT_TRUE(stats.m.empty());
  // The empty alignment adds nothing.
  Matrix<BaseFloat> none;
  AccumulateTreeStats(trans, info, std::vector<int32>(), none, &stats.m);
  EXPECT_TRUE(stats.m.empty());
}

TEST(AccumulateTreeStatsInfo, RejectsInvalidOptions) {
  AccumulateTreeStatsOptions opts;
  // With a width of 3 the central position may be 0, 1 or 2, so 3 is just outside the window.
  opts.central_position = 3;
  EXPECT_THROW(AccumulateTreeStatsInfo info(opts), KaldiFatalError);
  opts = AccumulateTreeStatsOptions();
  opts.ci_phones_str = "1:x";
  EXPECT_THROW(AccumulateTreeStatsInfo info(opts), KaldiFatalError);
  opts.ci_phones_str = "0:1";
  EXPECT_THROW(AccumulateTreeStatsInfo info(opts), KaldiFatalError);
  // The phones are given out of order to show that the parsed list comes out sorted.
  opts.ci_phones_str = "3:1:2";
  AccumulateTreeStatsInfo info(opts);
  EXPECT_EQ(info.ci_phones, (std::vector<int32>{1, 2, 3}));
}

// Returns the path of a new file holding the text; the caller has to remove it. The name is a
// local array because mkstemp replaces the X characters in place.
std::string TempFile(const std::string &text) {
  char name[] = "/tmp/zemba_phone_map_XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  fputs(text.c_str(), f);
  fclose(f);
  return name;
}

TEST(ReadPhoneMap, ReadsAndRefuses) {
  std::string good = TempFile("1 1\n3 2\n2 2\n");
  std::vector<int32> map;
  ReadPhoneMap(good, &map);
  // The result is indexed by the first column, whatever the order of the lines: 3 maps to 2 and 2
  // maps to 2. Slot 0 has no line and holds -1.
  EXPECT_EQ(map, (std::vector<int32>{-1, 1, 2, 2}));
  // Covers an empty file, phone 1 given twice, a missing or extra column, zero and negative ids, a
  // non-number and a very large id.
  for (const char *bad : {"", "1 2\n1 3\n", "1\n", "0 1\n", "1 x\n", "1 2 3\n",
                          "-1 2\n", "1000001 2\n"}) {
    std::string name = TempFile(bad);
    EXPECT_THROW(ReadPhoneMap(name, &map), KaldiFatalError) << bad;
    std::remove(name.c_str());
  }
  EXPECT_THROW(ReadPhoneMap("/nonexistent/phone_map", &map), KaldiFatalError);
  std::remove(good.c_str());
}

}  // namespace
}  // namespace kaldi
