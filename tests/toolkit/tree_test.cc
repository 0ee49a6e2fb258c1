/*
 * Checks that context-dependency trees, event maps and clusterable statistics survive reading and
 * writing, give the right answers and refuse malformed input. Stored trees are read and written
 * back in both formats and compared byte for byte, while short maps written as text have answers
 * that can be traced by hand. Several tests go on using an object after a refused operation, so a
 * failure must not damage it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hmm-test-util.h"
#include "tree/build-tree-utils.h"
#include "tree/clusterable-classes.h"
#include "tree/context-dep.h"
#include "tree/event-map.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadFromString;
using testing_util::Slurp;
using testing_util::WriteToString;

// The parameter is the name of a stored binary tree; its text form lies beside it with .txt added.
class TreeGolden : public ::testing::TestWithParam<const char *> {};

TEST_P(TreeGolden, ReadWriteBytesAndText) {
  std::string name = GetParam();
  std::string bytes = Slurp(DataPath("tree/" + name));
  ContextDependency ctx;
  ReadFromString(bytes, &ctx);
  EXPECT_EQ(WriteToString(ctx, true), bytes);
  std::string text = Slurp(DataPath("tree/" + name + ".txt"));
  EXPECT_EQ(WriteToString(ctx, false), text);
  // Going from text back to the original binary bytes shows that the text form loses nothing.
  ContextDependency from_text;
  ReadFromString(text, &from_text);
  EXPECT_EQ(WriteToString(from_text, true), bytes);
  // Trees whose leaves were clustered share leaves: no tree structure.
  int32 num_leaves = 0;
  std::vector<int32> parents;
  // A false result is accepted for the other trees, but the monophone tree shares no leaves and
  // must have a structure.
  if (GetTreeStructure(ctx.ToPdfMap(), &num_leaves, &parents)) {
    EXPECT_EQ(num_leaves, ctx.NumPdfs());
    ASSERT_FALSE(parents.empty());
    // Children come before their parents, and the root, which is last, is its own parent.
    for (size_t i = 0; i + 1 < parents.size(); i++)
      EXPECT_GT(parents[i], static_cast<int32>(i));
    EXPECT_EQ(parents.back(), static_cast<int32>(parents.size()) - 1);
  } else {
    EXPECT_NE(name, "mono_tree");
  }
  // Copies write the same bytes.
  std::unique_ptr<ContextDependencyInterface> copy(ctx.Copy());
  // The cast is sound because copying a ContextDependency gives another one, seen through its
  // interface.
  EXPECT_EQ(WriteToString(*static_cast<ContextDependency *>(copy.get()), true),
            bytes);
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeGolden,
                         ::testing::Values("mono_tree", "tri1_tree",
                                           "tri2_tree", "tri3_tree",
                                           "built_tree"));

TEST(ContextDependency, ComputeOnTriphoneTree) {
  ContextDependency ctx;
  ReadFromString(Slurp(DataPath("tree/tri1_tree")), &ctx);
  EXPECT_EQ(ctx.ContextWidth(), 3);
  EXPECT_EQ(ctx.CentralPosition(), 1);
  // Starting from -1 exposes a Compute that returns true without setting the pdf.
  int32 pdf = -1;
  EXPECT_TRUE(ctx.Compute({20, 30, 40}, 0, &pdf));
  EXPECT_GE(pdf, 0);
  EXPECT_LT(pdf, ctx.NumPdfs());
  // The window must hold exactly as many phones as the context width, and none may be negative.
  EXPECT_THROW(ctx.Compute({20, 30}, 0, &pdf), KaldiFatalError);
  EXPECT_THROW(ctx.Compute({20, -30, 1}, 0, &pdf), KaldiFatalError);
}

TEST(ContextDependency, WithoutMapRefuses) {
  ContextDependency ctx;
  EXPECT_EQ(ctx.ContextWidth(), 0);
  int32 pdf;
  // An empty window fits the width of 0, so it is the absent map that causes the refusal and not
  // the length.
  EXPECT_THROW(ctx.Compute({}, 0, &pdf), KaldiFatalError);
  EXPECT_THROW(ctx.NumPdfs(), KaldiFatalError);
  EXPECT_THROW(ctx.ToPdfMap(), KaldiFatalError);
  EXPECT_THROW(ctx.Copy(), KaldiFatalError);
  std::ostringstream os;
  EXPECT_THROW(ctx.Write(os, true), KaldiFatalError);
  std::vector<std::vector<std::pair<int32, int32> > > info;
  EXPECT_THROW(ctx.GetPdfInfo({1}, {0, 1}, &info), KaldiFatalError);
}

TEST(ContextDependency, BadFilesAreRefused) {
  std::string bytes = Slurp(DataPath("tree/tri1_tree"));
  ContextDependency ctx;
  ReadFromString(bytes, &ctx);
  // The cuts fall in the opening token, a little further on, in the middle and just before the
  // end.
  for (size_t len :
       {size_t(3), size_t(40), bytes.size() / 2, bytes.size() - 2}) {
    EXPECT_THROW(ReadFromString(bytes.substr(0, len), &ctx), KaldiFatalError)
        << len;
  }
  // The tree from the first, complete read is still there after the failed ones.
  EXPECT_EQ(WriteToString(ctx, true), bytes);
  // The central position counts from 0, so a width of 3 allows 0 to 2 and not 3.
  EXPECT_THROW(ReadFromString("ContextDependency 3 3 ToPdf CE 0 "
                              "EndContextDependency",
                              &ctx),
               KaldiFatalError);
  // X is not a known kind of map.
  EXPECT_THROW(ReadFromString("ContextDependency 1 0 ToPdf X", &ctx),
               KaldiFatalError);
  // Deep nesting is refused rather than exhausting the stack.
  std::string deep = "ContextDependency 1 0 ToPdf ";
  for (int i = 0; i < 100000; i++) deep += "TE 0 1 ( ";
  EXPECT_THROW(ReadFromString(deep, &ctx), KaldiFatalError);
  // A table declaring a huge size with nothing behind it.
  EXPECT_THROW(
      ReadFromString("ContextDependency 1 0 ToPdf TE 0 4000000000 (", &ctx),
      KaldiFatalError);
}

TEST(ContextDependency, Monophone) {
  // Indexed by phone, this gives the number of pdf classes; index 0 is not a phone. Phones 1, 2
  // and 3 have 3, 3 and 5 classes, which makes 11 pdfs.
  std::vector<int32> p2n = {-1, 3, 3, 5};
  std::unique_ptr<ContextDependency> ctx(
      MonophoneContextDependency({1, 2, 3}, p2n));
  EXPECT_EQ(ctx->NumPdfs(), 11);
  int32 pdf;
  // Phones 1 and 2 take pdfs 0 to 5, so phone 3 starts at 6 and its class 4 is pdf 10.
  EXPECT_TRUE(ctx->Compute({3}, 4, &pdf));
  EXPECT_EQ(pdf, 10);
  // Phone 1 has classes 0 to 2 only. A class out of range gives false and no exception.
  EXPECT_FALSE(ctx->Compute({1}, 3, &pdf));
  // Phones 1 and 2 now share three pdfs and phone 3 keeps its five, which makes 8.
  std::unique_ptr<ContextDependency> shared(
      MonophoneContextDependencyShared({{1, 2}, {3}}, p2n));
  EXPECT_EQ(shared->NumPdfs(), 8);
  int32 a, b;
  EXPECT_TRUE(shared->Compute({1}, 2, &a));
  EXPECT_TRUE(shared->Compute({2}, 2, &b));
  EXPECT_EQ(a, b);
  // Phone 4 lies beyond the end of p2n.
  EXPECT_THROW(MonophoneContextDependency({1, 4}, p2n), KaldiFatalError);
  // A phone may belong to only one of the sets.
  EXPECT_THROW(MonophoneContextDependencyShared({{1, 2}, {2}}, p2n),
               KaldiFatalError);
  EXPECT_THROW(MonophoneContextDependencyShared({}, p2n), KaldiFatalError);
}

TEST(EventMap, ReadWriteAndOperations) {
  // Values 1 and 2 of key 0 lead to a table on key -1 with leaves 0 and 1; other values lead to
  // leaf 2. The spaces and newlines are exactly those that Write produces, since the output is
  // compared with this string.
  std::string text = "SE 0 [ 1 2 ]\n{ TE -1 2 ( CE 0 CE 1 ) \nCE 2 } \n";
  std::istringstream is(text);
  std::unique_ptr<EventMap> map(EventMap::Read(is, false));
  ASSERT_NE(dynamic_cast<SplitEventMap *>(map.get()), nullptr);
  std::ostringstream os;
  map->Write(os, false);
  EXPECT_EQ(os.str(), text);
  EventAnswerType ans;
  // Value 2 is in the set, so the table picks leaf 1 for key -1. Value 5 goes to leaf 2, and an
  // event without key 0 has no answer.
  EXPECT_TRUE(map->Map({{-1, 1}, {0, 2}}, &ans));
  EXPECT_EQ(ans, 1);
  EXPECT_TRUE(map->Map({{-1, 1}, {0, 5}}, &ans));
  EXPECT_EQ(ans, 2);
  EXPECT_FALSE(map->Map({{-1, 1}}, &ans));
  std::vector<EventAnswerType> all;
  // An empty event settles no question, so both branches and every table entry are followed.
  map->MultiMap({}, &all);
  EXPECT_EQ(all, (std::vector<EventAnswerType>{0, 1, 2}));
  EXPECT_EQ(map->MaxResult(), 2);
  int32 num_leaves;
  std::vector<int32> parents;
  ASSERT_TRUE(GetTreeStructure(*map, &num_leaves, &parents));
  EXPECT_EQ(num_leaves, 3);
  // Leaves 0 and 1 hang from the table, node 3. Leaf 2 and the table hang from the split, node 4,
  // which is the root and its own parent.
  EXPECT_EQ(parents, (std::vector<int32>{3, 3, 4, 4, 4}));

  // Only key 0 is renamed, so the set {1, 2} becomes {7, 8} while key -1 and the leaves stay as
  // they are. Each value in the set needs a new one, which is why the shorter map below is
  // refused.
  std::unique_ptr<EventMap> mapped(map->MapValues({0}, {{1, 7}, {2, 8}}));
  EXPECT_TRUE(mapped->Map({{-1, 0}, {0, 8}}, &ans));
  EXPECT_EQ(ans, 0);
  EXPECT_THROW(map->MapValues({0}, {{1, 7}}), KaldiFatalError);
  std::unique_ptr<EventMap> leaf(new ConstantEventMap(9));
  // The vector is indexed by leaf. Leaf 1 becomes a copy of the map answering 9, and a null or
  // absent entry keeps the old leaf. The test still owns the replacement.
  std::unique_ptr<EventMap> copied(map->Copy({nullptr, leaf.get()}));
  EXPECT_TRUE(copied->Map({{-1, 1}, {0, 1}}, &ans));
  EXPECT_EQ(ans, 9);

  // A tree structure needs each leaf once and the numbers dense from 0, so neither the repeated 0
  // nor the jump from 0 to 5 has one.
  std::istringstream dup("SE 0 [ 1 ] { CE 0 CE 0 } ");
  std::unique_ptr<EventMap> dup_map(EventMap::Read(dup, false));
  EXPECT_FALSE(GetTreeStructure(*dup_map, &num_leaves, &parents));
  std::istringstream gap("SE 0 [ 1 ] { CE 0 CE 5 } ");
  std::unique_ptr<EventMap> gap_map(EventMap::Read(gap, false));
  EXPECT_FALSE(GetTreeStructure(*gap_map, &num_leaves, &parents));

  std::istringstream null_in("NULL ");
  EXPECT_EQ(EventMap::Read(null_in, false), nullptr);
  std::ostringstream null_out;
  EventMap::Write(null_out, false, nullptr);
  EXPECT_EQ(null_out.str(), "NULL ");
  // A null map can stand alone, as above, but not as a branch of a split.
  std::istringstream bad("SE 0 [ 1 ] { CE 0 NULL } ");
  EXPECT_THROW(EventMap::Read(bad, false), KaldiFatalError);
  // An answer of -1 marks a leaf for removal, and here nothing is left.
  std::unique_ptr<EventMap> pruned(ConstantEventMap(-1).Prune());
  EXPECT_EQ(pruned, nullptr);
}

TEST(Clusterable, FormatsAndArithmetic) {
  GaussClusterable g(2, 0.01);
  Vector<BaseFloat> x(2);
  x(0) = 1.0;
  x(1) = 2.0;
  g.AddStats(x, 1.0);
  x(0) = 3.0;
  g.AddStats(x, 1.0);
  EXPECT_FLOAT_EQ(g.Normalizer(), 2.0);
  // Variance 1 in dimension 0, floored 0.01 in dimension 1.
  double expected = -0.5 * 2 * (1.0 + 0.0 + std::log(0.01) + 2 * M_LOG_2PI);
  // The 1.0 and 0.0 are the raw variance over the floored one in each dimension, and the log of
  // the first variance is 0. The sum is scaled by the count of 2.
  EXPECT_NEAR(g.Objf(), expected, 1e-4);
  for (bool binary : {false, true}) {
    std::ostringstream os;
    g.Write(os, binary);
    std::istringstream is(os.str());
    // ReadNew uses g only to choose the type, and returns a new object that the caller owns.
    std::unique_ptr<Clusterable> back(g.ReadNew(is, binary));
    EXPECT_EQ(back->Type(), "gauss");
    EXPECT_FLOAT_EQ(back->Objf(), g.Objf());
  }
  ScalarClusterable s(2.0), t(4.0);
  // Joining 2 and 4 costs their squared deviation from the mean 3, which is 1 + 1.
  EXPECT_FLOAT_EQ(s.Distance(t), 2.0);
  // Only statistics of the same type, and below of the same dimension, can be added.
  EXPECT_THROW(s.Add(g), KaldiFatalError);
  GaussClusterable other(3, 0.01);
  EXPECT_THROW(g.Add(other), KaldiFatalError);
  VectorClusterable v(x, 2.0);
  std::ostringstream os;
  v.Write(os, false);
  EXPECT_EQ(os.str().substr(0, 13), "VCL <Weight> ");
  std::istringstream is(os.str());
  std::unique_ptr<Clusterable> vb(v.ReadNew(is, false));
  EXPECT_FLOAT_EQ(vb->Normalizer(), 2.0);
  // A single row is too little: Gaussian statistics need one row of sums and one of squares.
  std::istringstream bad_gauss("GCL 1 0.01 [ 1 2 3 ]");
  EXPECT_THROW(g.ReadNew(bad_gauss, false), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
