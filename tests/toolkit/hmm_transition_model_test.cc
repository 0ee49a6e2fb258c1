/*
 * Tests TransitionModel and the helpers around it against stored models, trees, statistics and
 * alignments. The tests load a model through ReadModel or build one from a tree and GoldenTopo,
 * then compare its serialised bytes, its probabilities or the answers to its queries with the
 * stored results. Transition ids and transition states both count from 1, whereas transition
 * indices within a state count from 0, and many of the bounds below depend on that. Updates and
 * failed reads act on a model already in memory, so the order of reading old values, changing the
 * model and checking it matters.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "hmm-test-util.h"
#include "hmm/hmm-topology.h"
#include "hmm/hmm-utils.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "tree/context-dep.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadFromString;
using testing_util::ReadIntArchive;
using testing_util::Slurp;
using testing_util::WriteToString;

HmmTopology GoldenTopo() {
  HmmTopology topo;
  std::istringstream is(Slurp(DataPath("hmm/topo")));
  topo.Read(is, false);
  return topo;
}

// The name is only the prefix of the file: "mono" loads hmm/mono_trans.mdl.
void ReadModel(const std::string &name, TransitionModel *tm) {
  ReadFromString(Slurp(DataPath("hmm/" + name + "_trans.mdl")), tm);
}

void ReadTree(const std::string &name, ContextDependency *ctx) {
  ReadFromString(Slurp(DataPath("tree/" + name + "_tree")), ctx);
}

// The parameter is the model name, which selects both the binary file and its .txt counterpart.
class TransitionModelGolden : public ::testing::TestWithParam<const char *> {};

TEST_P(TransitionModelGolden, BinaryAndTextAsTheToolkitWrites) {
  std::string name = GetParam();
  std::string bytes = Slurp(DataPath("hmm/" + name + "_trans.mdl"));
  TransitionModel tm;
  ReadFromString(bytes, &tm);
  EXPECT_EQ(WriteToString(tm, true), bytes);
  std::string text = Slurp(DataPath("hmm/" + name + "_trans.mdl.txt"));
  EXPECT_EQ(WriteToString(tm, false), text);
  // The text form reads back to the same model.
  TransitionModel from_text;
  ReadFromString(text, &from_text);
  EXPECT_TRUE(from_text.Compatible(tm));
  // Probabilities are compared one by one with a tolerance, since decimal text need not restore
  // the exact floating-point value. Id 0 is skipped because it is not a transition id.
  for (int32 tid = 1; tid <= tm.NumTransitionIds(); tid++)
    ASSERT_NEAR(from_text.GetTransitionLogProb(tid),
                tm.GetTransitionLogProb(tid), 1e-5);
  // Its topology is the golden one.
  EXPECT_TRUE(tm.GetTopo() == GoldenTopo());
}

INSTANTIATE_TEST_SUITE_P(Models, TransitionModelGolden,
                         ::testing::Values("mono", "mono0", "tri1", "tri2",
                                           "tri3"));

// No training data enters here: the tree and the topology alone must determine every byte of the
// initial model.
TEST(TransitionModel, BuiltFromMonophoneTreeEqualsInitialModel) {
  ContextDependency ctx;
  ReadTree("mono", &ctx);
  TransitionModel tm(ctx, GoldenTopo());
  EXPECT_EQ(WriteToString(tm, true), Slurp(DataPath("hmm/mono0_trans.mdl")));
}

class TransitionModelFromTree : public ::testing::TestWithParam<const char *> {
};

// Checks structure only. The trained model has had its probabilities updated, so comparing bytes
// with a freshly built one would be the wrong test.
TEST_P(TransitionModelFromTree, CompatibleWithTrainedModel) {
  ContextDependency ctx;
  ReadTree(GetParam(), &ctx);
  TransitionModel built(ctx, GoldenTopo()), trained;
  ReadModel(GetParam(), &trained);
  EXPECT_TRUE(built.Compatible(trained));
  EXPECT_EQ(built.NumPdfs(), trained.NumPdfs());
  EXPECT_EQ(built.NumPdfs(), ctx.NumPdfs());
}

INSTANTIATE_TEST_SUITE_P(Trees, TransitionModelFromTree,
                         ::testing::Values("tri1", "tri2", "tri3"));

TEST(TransitionModel, MleUpdateReproducesReestimatedModel) {
  TransitionModel tm, expected;
  ReadModel("mono", &tm);
  ReadFromString(Slurp(DataPath("hmm/mono_reestimated_trans.mdl")), &expected);
  Vector<double> stats;
  ReadFromString(Slurp(DataPath("hmm/mono_trans_stats.acc")), &stats);
  // Statistics are indexed by transition id, with slot 0 unused, hence one element more than there
  // are ids.
  ASSERT_EQ(stats.Dim(), tm.NumTransitionIds() + 1);
  BaseFloat objf_impr = 0, count = 0;
  tm.MleUpdate(stats, MleTransitionUpdateConfig(), &objf_impr, &count);
  // The tolerance is relative, a thousandth of the total, because the count comes back as a
  // BaseFloat while the statistics are summed in double.
  EXPECT_NEAR(count, stats.Sum(), 1e-3 * stats.Sum());
  for (int32 tid = 1; tid <= tm.NumTransitionIds(); tid++)
    EXPECT_NEAR(tm.GetTransitionLogProb(tid),
                expected.GetTransitionLogProb(tid), 1e-5)
        << tid;
}

TEST(TransitionModel, MapUpdateMovesTowardsCounts) {
  TransitionModel tm;
  ReadModel("mono", &tm);
  Vector<double> stats;
  tm.InitStats(&stats);
  int32 tstate = 10;
  // The state must have exactly two transitions, so that the counts 90 and 10 added below are its
  // whole total of 100.
  ASSERT_EQ(tm.NumTransitionIndices(tstate), 2);
  int32 t0 = tm.PairToTransitionId(tstate, 0),
        t1 = tm.PairToTransitionId(tstate, 1);
  tm.Accumulate(90.0, t0, &stats);
  tm.Accumulate(10.0, t1, &stats);
  // The old probability has to be taken before MapUpdate, which overwrites it in the model.
  BaseFloat p0 = tm.GetTransitionProb(t0);
  MapTransitionUpdateConfig cfg;
  BaseFloat impr, count;
  tm.MapUpdate(stats, cfg, &impr, &count);
  EXPECT_FLOAT_EQ(count, 100.0);
  // The prior acts like tau extra observations split according to the old probabilities. With p0 =
  // 0.75 and tau = 5, for instance, the result would be 93.75 / 105, about 0.893, between the old
  // value and the observed 0.9.
  EXPECT_NEAR(tm.GetTransitionProb(t0), (90.0 + cfg.tau * p0) / (100 + cfg.tau),
              1e-5);
  // A tau of zero is refused rather than treated as an update without a prior.
  cfg.tau = 0.0;
  EXPECT_THROW(tm.MapUpdate(stats, cfg, &impr, &count), KaldiFatalError);
}

TEST(TransitionModel, QueriesAreConsistent) {
  TransitionModel tm;
  ReadModel("tri1", &tm);
  for (int32 tid = 1; tid <= tm.NumTransitionIds(); tid++) {
    int32 ts = tm.TransitionIdToTransitionState(tid),
          ti = tm.TransitionIdToTransitionIndex(tid);
    // Splitting an id into state and index and joining them again must give the same id; the next
    // check does likewise for a state and its tuple of phone, HMM state and two pdfs.
    ASSERT_EQ(tm.PairToTransitionId(ts, ti), tid);
    ASSERT_EQ(tm.TupleToTransitionState(tm.TransitionStateToPhone(ts),
                                        tm.TransitionStateToHmmState(ts),
                                        tm.TransitionStateToForwardPdf(ts),
                                        tm.TransitionStateToSelfLoopPdf(ts)),
              ts);
    // Compares two truth values, so it also covers ordinary transitions, for which both sides must
    // be false.
    ASSERT_EQ(tm.IsSelfLoop(tid), tm.SelfLoopOf(ts) == tid);
    ASSERT_EQ(tm.TransitionIdToPdf(tid), tm.TransitionIdToPdfArray()[tid]);
    ASSERT_LE(tm.GetTransitionLogProb(tid), 0.0);
  }
  EXPECT_EQ(tm.NumPhones(), 86);
}

TEST(TransitionModel, IdsOutOfRangeThrow) {
  TransitionModel tm;
  ReadModel("mono", &tm);
  int32 n = tm.NumTransitionIds(), s = tm.NumTransitionStates();
  // Valid ids run from 1 to n, so 0 and n + 1 are the closest invalid values on each side.
  // TransitionIdToPdfFast has to check its argument as well.
  for (int32 tid : {0, -1, n + 1}) {
    EXPECT_THROW(tm.TransitionIdToPdf(tid), KaldiFatalError);
    EXPECT_THROW(tm.TransitionIdToPdfFast(tid), KaldiFatalError);
    EXPECT_THROW(tm.TransitionIdToPhone(tid), KaldiFatalError);
    EXPECT_THROW(tm.IsFinal(tid), KaldiFatalError);
    EXPECT_THROW(tm.IsSelfLoop(tid), KaldiFatalError);
    EXPECT_THROW(tm.GetTransitionProb(tid), KaldiFatalError);
    EXPECT_THROW(tm.TransitionIdToHmmState(tid), KaldiFatalError);
  }
  for (int32 ts : {0, s + 1}) {
    EXPECT_THROW(tm.TransitionStateToPhone(ts), KaldiFatalError);
    EXPECT_THROW(tm.SelfLoopOf(ts), KaldiFatalError);
    EXPECT_THROW(tm.NumTransitionIndices(ts), KaldiFatalError);
    EXPECT_THROW(tm.GetNonSelfLoopLogProb(ts), KaldiFatalError);
  }
  // Indices start at 0, which makes the number of indices the first value past the end.
  EXPECT_THROW(tm.PairToTransitionId(1, tm.NumTransitionIndices(1)),
               KaldiFatalError);
  EXPECT_THROW(tm.PairToTransitionId(1, -1), KaldiFatalError);
  // Five slots reach only up to id 4, so id 5 falls outside the vector. Id 0 is refused although
  // slot 0 exists. The same vector is far too short for MleUpdate, which needs one slot per
  // transition id plus slot 0.
  Vector<double> stats(5);
  EXPECT_THROW(tm.Accumulate(1.0, 5, &stats), KaldiFatalError);
  EXPECT_THROW(tm.Accumulate(1.0, 0, &stats), KaldiFatalError);
  EXPECT_THROW(
      tm.MleUpdate(stats, MleTransitionUpdateConfig(), nullptr, nullptr),
      KaldiFatalError);
}

TEST(TransitionModel, BadFilesAreRefusedAndLeaveTheModel) {
  std::string bytes = Slurp(DataPath("hmm/mono_trans.mdl"));
  TransitionModel tm;
  ReadFromString(bytes, &tm);
  // All the failing reads go into the same object, so the comparison at the end covers every one
  // of them.
  for (size_t len : {size_t(30), bytes.size() / 2, bytes.size() - 3}) {
    EXPECT_THROW(ReadFromString(bytes.substr(0, len), &tm), KaldiFatalError);
  }
  // A tuple naming a phone that the topology lacks.
  std::string text = Slurp(DataPath("hmm/mono_trans.mdl.txt"));
  // Finds the first line after the one with the tag and replaces its leading number, up to the
  // first space, with 99. The topology ends at phone 86, so the rest of the file stays well formed
  // and only the phone is wrong.
  size_t pos = text.find("<Triples>");
  pos = text.find('\n', pos) + 1;
  std::string bad =
      text.substr(0, pos) + "99" + text.substr(text.find(' ', pos));
  EXPECT_THROW(ReadFromString(bad, &tm), KaldiFatalError);
  EXPECT_EQ(WriteToString(tm, true), bytes);
}

TEST(TransitionModel, GetPdfsForPhonesAndBack) {
  TransitionModel tm;
  ReadModel("mono", &tm);
  std::vector<int32> pdfs, phones;
  // Silence phones 1-10 share their pdfs in the monophone system.
  std::vector<int32> sil;
  for (int32 p = 1; p <= 10; p++) sil.push_back(p);
  EXPECT_TRUE(GetPdfsForPhones(tm, sil, &pdfs));
  EXPECT_FALSE(pdfs.empty());
  EXPECT_TRUE(GetPhonesForPdfs(tm, pdfs, &phones));
  EXPECT_EQ(phones, sil);
  // Phone 1 alone gives false, because its pdfs are also used by the other silence phones. The
  // full list 1 to 10 is closed under that sharing, which is why it returned true.
  EXPECT_FALSE(GetPdfsForPhones(tm, {1}, &pdfs));
  // The phone list must be sorted; {3, 2} is refused.
  EXPECT_THROW(GetPdfsForPhones(tm, {3, 2}, &pdfs), KaldiFatalError);
}

TEST(TransitionModel, PrintListsTransitionStates) {
  TransitionModel tm;
  ReadModel("mono", &tm);
  // Names are looked up by phone id, so the list needs an entry for slot 0 too. Removing one entry
  // further down makes it too short.
  std::vector<std::string> names(tm.NumPhones() + 1, "x");
  std::ostringstream os;
  tm.Print(os, names);
  // A position of 0 means that the output begins with this text, not merely that it contains it.
  EXPECT_EQ(os.str().find("Transition-state 1: phone = x hmm-state = 0 pdf = "),
            0u);
  EXPECT_NE(os.str().find("[self-loop]"), std::string::npos);
  names.pop_back();
  std::ostringstream os2;
  EXPECT_THROW(tm.Print(os2, names), KaldiFatalError);
}

TEST(TransitionModel, GoldenAlignmentPdfsPosteriorsAndPhones) {
  TransitionModel tm;
  ReadModel("mono", &tm);
  auto ali = ReadIntArchive(DataPath("hmm/mono_ali.txt"));
  auto pdf = ReadIntArchive(DataPath("hmm/mono_pdf.txt"));
  auto phones = ReadIntArchive(DataPath("hmm/mono_phones.txt"));
  // Lines are taken from this stream in step with the loop over utterances, so both files must
  // list the utterances in the same order.
  std::istringstream post_lines(Slurp(DataPath("hmm/mono_post.txt")));
  ASSERT_EQ(ali.size(), 6u);
  ASSERT_EQ(pdf.size(), ali.size());
  ASSERT_EQ(phones.size(), ali.size());
  for (size_t u = 0; u < ali.size(); u++) {
    const std::vector<int32> &a = ali[u].second;
    std::vector<int32> got;
    for (int32 tid : a) got.push_back(tm.TransitionIdToPdf(tid));
    EXPECT_EQ(got, pdf[u].second);

    Posterior post;
    AlignmentToPosterior(a, &post);
    std::ostringstream os;
    os << ali[u].first << ' ';
    WritePosterior(os, false, post);
    std::string line;
    std::getline(post_lines, line);
    // std::getline drops the line break, which WritePosterior does emit, so it is put back for the
    // comparison.
    EXPECT_EQ(os.str(), line + "\n");

    std::vector<std::vector<int32> > split;
    EXPECT_TRUE(SplitToPhones(tm, a, &split));
    std::vector<int32> ph;
    // All transition ids in a piece belong to one phone, so the first is enough to name it.
    for (const auto &piece : split)
      ph.push_back(tm.TransitionIdToPhone(piece[0]));
    EXPECT_EQ(ph, phones[u].second);
  }
}

TEST(TransitionModel, SplitToPhonesFlagsPartialAlignments) {
  TransitionModel tm;
  ReadModel("mono", &tm);
  auto ali = ReadIntArchive(DataPath("hmm/mono_ali.txt"));
  std::vector<int32> a = ali[0].second;
  std::vector<std::vector<int32> > split;
  // Dropping three frames at the front and two at the back leaves the outer phones incomplete. The
  // split then returns false, yet its pieces must still account for every remaining frame.
  std::vector<int32> cut(a.begin() + 3, a.end() - 2);
  EXPECT_FALSE(SplitToPhones(tm, cut, &split));
  size_t total = 0;
  for (const auto &piece : split) total += piece.size();
  EXPECT_EQ(total, cut.size());
  // An empty alignment counts as complete and clears the earlier pieces from the output.
  EXPECT_TRUE(SplitToPhones(tm, {}, &split));
  EXPECT_TRUE(split.empty());
  EXPECT_THROW(SplitToPhones(tm, {0}, &split), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
