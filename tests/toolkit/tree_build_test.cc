/*
 * Checks decision-tree building against stored reference data, from raw statistics through
 * question generation to the bytes of the finished tree file. Helpers load statistics and integer
 * lists from the test data directory. A fixture gathers the inputs of a full build and sends the
 * output to a temporary file, which the tests then read back and compare. Malformed input must end
 * in KaldiFatalError. Code that draws on rand() is seeded in the test itself, so results do not
 * depend on which tests ran before.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hmm-test-util.h"
#include "hmm/hmm-topology.h"
#include "tree/build-tree.h"
#include "tree/clusterable-classes.h"
#include "tree/context-dep.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::Slurp;

// Owns the Clusterable pointers held in s and frees them on scope exit, also when an ASSERT
// returns early. Don't copy it: both copies would delete the same pointers.
struct Stats {
  BuildTreeStatsType s;
  ~Stats() { DeleteBuildTreeStats(&s); }
};

// ASSERT_TRUE needs a void function, and it leaves only this helper, so a caller carries on with
// empty statistics after a failure here.
void ReadGoldenStats(BuildTreeStatsType *stats) {
  std::istringstream is(Slurp(DataPath("tree/treeacc")));
  bool binary;
  ASSERT_TRUE(InitKaldiInputStream(is, &binary));
  // Tells the reader which Clusterable type to create for each entry.
  GaussClusterable example;
  ReadBuildTreeStats(is, binary, example, stats);
}

// Each line becomes one vector, so "3 4 5" gives {3, 4, 5}. A blank line still adds an empty
// vector, which keeps indices equal to line positions.
std::vector<std::vector<int32> > ReadIntLines(const std::string &path) {
  std::vector<std::vector<int32> > out;
  std::istringstream all(Slurp(path));
  std::string line;
  while (std::getline(all, line)) {
    std::istringstream ls(line);
    std::vector<int32> v;
    int32 x;
    while (ls >> x) v.push_back(x);
    out.push_back(v);
  }
  return out;
}

TEST(BuildTreeStats, ReadWriteRoundTrip) {
  Stats stats;
  ReadGoldenStats(&stats.s);
  EXPECT_EQ(stats.s.size(), 198u);
  std::ostringstream os;
  // Writes the binary marker that ReadGoldenStats consumes through InitKaldiInputStream; without
  // it the byte comparison below would fail.
  InitKaldiOutputStream(os, true);
  WriteBuildTreeStats(os, true, stats.s);
  EXPECT_TRUE(os.str() == Slurp(DataPath("tree/treeacc")));
  // Text form round trip.
  std::ostringstream text;
  // No stream header is written here, so the read below passes binary as false itself instead of
  // detecting it.
  WriteBuildTreeStats(text, false, stats.s);
  Stats again;
  std::istringstream is(text.str());
  GaussClusterable example;
  ReadBuildTreeStats(is, false, example, &again.s);
  ASSERT_EQ(again.s.size(), stats.s.size());
  for (size_t i = 0; i < again.s.size(); i++) {
    EXPECT_EQ(again.s[i].first, stats.s[i].first);
    // The text form keeps fewer digits than the sums have.
    EXPECT_FLOAT_EQ(again.s[i].second->Normalizer(),
                    stats.s[i].second->Normalizer());
    // The tolerance is relative plus a constant: an objective of -1000 may differ by 10.5, and one
    // near zero still gets 0.5.
    EXPECT_NEAR(again.s[i].second->Objf(), stats.s[i].second->Objf(),
                1e-2 * std::fabs(stats.s[i].second->Objf()) + 0.5);
  }
}

TEST(BuildTreeStats, TruncatedInputRaises) {
  std::string bytes = Slurp(DataPath("tree/treeacc"));
  // The cuts range from just past the two-byte binary marker to a single missing last byte.
  for (size_t cut :
       {size_t(3), size_t(10), bytes.size() / 2, bytes.size() - 1}) {
    std::istringstream is(bytes.substr(0, cut));
    bool binary;
    if (!InitKaldiInputStream(is, &binary)) continue;
    GaussClusterable example;
    BuildTreeStatsType stats;
    EXPECT_THROW(ReadBuildTreeStats(is, binary, example, &stats),
                 KaldiFatalError);
    // A failed read must leave no partial entries behind, since nothing in this test would free
    // them.
    EXPECT_TRUE(stats.empty());
  }
}

TEST(AutomaticallyObtainQuestions, GoldenAfterSrand1) {
  Stats stats;
  ReadGoldenStats(&stats.s);
  std::vector<std::vector<int32> > sets =
      ReadIntLines(DataPath("tree/sets.int"));
  std::vector<std::vector<int32> > golden =
      ReadIntLines(DataPath("tree/questions.int"));
  srand(1);
  std::vector<std::vector<int32> > questions;
  AutomaticallyObtainQuestions(stats.s, sets, {1}, 1, &questions);
  // Guards golden[i] below. The stored list may be longer, but the generated questions must match
  // its beginning in the same order.
  ASSERT_LE(questions.size(), golden.size());
  EXPECT_GT(questions.size(), sets.size());
  for (size_t i = 0; i < questions.size(); i++)
    EXPECT_EQ(questions[i], golden[i]) << "question " << i;
}

class GoldenTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ReadGoldenStats(&stats_.s);
    std::istringstream is(Slurp(DataPath("hmm/topo")));
    topo_.Read(is, false);
    topo_.GetPhoneToNumPdfClasses(&phone2num_);
    questions_ = ReadIntLines(DataPath("tree/questions.int"));
    // mkstemp overwrites the X characters in place, so this has to be a writable array. It also
    // creates the file; only the name is needed afterwards.
    char name[] = "/tmp/zemba_tree_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    out_ = name;
    opts_.max_leaves = 100;
    opts_.cluster_thresh = -1;
  }
  void TearDown() override { std::remove(out_.c_str()); }

  void Build(const std::vector<std::vector<int32> > &questions,
             const std::string &roots) {
    CompileQuestionsAndBuildTree(topo_.GetPhones(), phone2num_, questions,
                                 stats_.s, roots, out_, opts_);
  }

  Stats stats_;
  HmmTopology topo_;
  std::vector<int32> phone2num_;
  std::vector<std::vector<int32> > questions_;
  std::string out_;
  CompileAndBuildTreeOptions opts_;
};

TEST_F(GoldenTree, TreeBytes) {
  Build(questions_, DataPath("tree/roots.int"));
  EXPECT_TRUE(Slurp(out_) == Slurp(DataPath("tree/built_tree")));
  // Shuffled and repeated questions give the same tree.
  std::vector<std::vector<int32> > shuffled(questions_.rbegin(),
                                            questions_.rend());
  shuffled.push_back(questions_[3]);
  // Also reverses the phones within each question, so {1, 2, 3} becomes {3, 2, 1}: neither the
  // order of questions nor the order inside them may affect the tree.
  for (auto &q : shuffled) std::reverse(q.begin(), q.end());
  Build(shuffled, DataPath("tree/roots.int"));
  EXPECT_TRUE(Slurp(out_) == Slurp(DataPath("tree/built_tree")));
}

TEST_F(GoldenTree, BadQuestionsAndRoots) {
  // Passes only if Build throws KaldiFatalError and its message contains text as a substring.
  auto expect_error = [&](const std::vector<std::vector<int32> > &q,
                          const std::string &roots, const std::string &text) {
    try {
      Build(q, roots);
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const KaldiFatalError &e) {
      EXPECT_NE(std::string(e.KaldiMessage()).find(text), std::string::npos)
          << e.KaldiMessage();
    }
  };
  std::string roots = DataPath("tree/roots.int");
  auto dup = questions_;
  // Repeats a phone inside one question, which is refused, whereas repeating a whole question is
  // accepted in TreeBytes.
  dup[0].push_back(dup[0][0]);
  expect_error(dup, roots, "Questions contain duplicate phones");
  auto extra = questions_;
  extra.push_back({87});
  expect_error(extra, roots,
               "ProcessTopo: phones are asked about that are undefined in the "
               "topology.");
  expect_error(questions_, "/nonexistent/roots", "");
  // A roots file that lacks a phone of the statistics: error after writing.
  char name[] = "/tmp/zemba_roots_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string text = Slurp(roots);
  text = text.substr(text.find('\n') + 1);  // drops phones 1-5
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  close(fd);
  std::remove(out_.c_str());
  // Phone 1 is in the statistics but no longer a root: the stub map cannot
  // place its statistics.
  expect_error(questions_, name, "");
  std::remove(name);
}

TEST(ReadRootsFile, ReadsAndRefuses) {
  // The three outputs run in parallel, one entry per line: the first line yields {1, 2, 3, 4},
  // true, true and the second {5}, false, false.
  std::istringstream is("shared split 1 2 3 4\nnot-shared not-split 5\n");
  std::vector<std::vector<int32> > sets;
  std::vector<bool> shared, split;
  ReadRootsFile(is, &sets, &shared, &split);
  EXPECT_EQ(sets, (std::vector<std::vector<int32> >{{1, 2, 3, 4}, {5}}));
  EXPECT_EQ(shared, (std::vector<bool>{true, false}));
  EXPECT_EQ(split, (std::vector<bool>{true, false}));
  // Covers missing lines, phones or keywords, misspelled keywords, a repeated phone, and phones
  // that are zero, negative or not a number.
  for (const char *bad :
       {"", "\n", "shared split\n", "shard split 1\n", "shared splt 1\n",
        "shared split 1 1\n", "shared split 0 1\n", "shared split 1 x 2\n",
        "shared split 1 -2\n", "shared\n"}) {
    std::istringstream in(bad);
    std::vector<std::vector<int32> > s;
    std::vector<bool> a, b;
    EXPECT_THROW(ReadRootsFile(in, &s, &a, &b), KaldiFatalError) << bad;
  }
}

TEST(GenRandContextDependency, BuildsUsableTrees) {
  srand(3);
  std::vector<int32> phones{1, 2, 3, 4, 5, 7};
  for (int i = 0; i < 5; i++) {
    std::vector<int32> lengths;
    std::unique_ptr<ContextDependency> ctx(
        GenRandContextDependency(phones, true, &lengths));
    // Lengths are indexed by phone id, so the highest phone, 7, needs 8 entries even though 0 and
    // 6 are not in the list.
    EXPECT_EQ(lengths.size(), 8u);
    EXPECT_GE(ctx->ContextWidth(), 2);
    EXPECT_LE(ctx->ContextWidth(), 4);
    EXPECT_GT(ctx->NumPdfs(), 0);
  }
  std::vector<int32> lengths;
  std::unique_ptr<ContextDependency> large(
      GenRandContextDependencyLarge(phones, 3, 1, true, &lengths));
  EXPECT_EQ(large->ContextWidth(), 3);
  EXPECT_EQ(large->CentralPosition(), 1);
  // The central position is zero-based and must lie inside the window: width 3 allows 0 to 2, so 3
  // is refused.
  EXPECT_THROW(GenRandContextDependencyLarge(phones, 3, 3, true, &lengths),
               KaldiFatalError);
  // The phone list has to be in ascending order.
  EXPECT_THROW(GenRandContextDependency({2, 1}, true, &lengths),
               KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
