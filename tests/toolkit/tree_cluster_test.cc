/*
 * Checks clustering of scalar points, storage of tree questions and splitting of tree statistics
 * against small results worked out by hand, and checks that bad input raises KaldiFatalError.
 * Points frees the inputs and Owned frees the clusters that the calls allocate, so the same raw
 * pointers can be lent to several calls in a test. Within a test, outputs such as assignments,
 * split and num_leaves are reused from call to call, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "tree/build-tree-questions.h"
#include "tree/build-tree-utils.h"
#include "tree/cluster-utils.h"
#include "tree/clusterable-classes.h"

namespace kaldi {
namespace {

// Scalar points owned by the test.
struct Points {
  // Cluster calls and statistics lists hold these raw pointers without owning them, so a Points
  // must outlive whatever refers to it.
  std::vector<Clusterable *> p;
  explicit Points(const std::vector<BaseFloat> &xs) {
    for (BaseFloat x : xs) p.push_back(new ScalarClusterable(x));
  }
  ~Points() { DeletePointers(&p); }
};

// Frees clusters returned through an output vector. Null entries are fine, since deleting null
// does nothing, and AddToClusters leaves such gaps.
struct Owned {
  std::vector<Clusterable *> c;
  ~Owned() {
    for (Clusterable *x : c) delete x;
  }
};

TEST(ClusterUtils, SumsAndAddToClusters) {
  Points pts({1, 2, 4});
  EXPECT_EQ(SumClusterable({}), nullptr);
  // A list of nulls gives null just as an empty one does: there is no object to start the sum
  // from.
  EXPECT_EQ(SumClusterable({nullptr, nullptr}), nullptr);
  std::unique_ptr<Clusterable> sum(SumClusterable(pts.p));
  EXPECT_FLOAT_EQ(sum->Normalizer(), 3);
  EXPECT_FLOAT_EQ(SumClusterableNormalizer({pts.p[0], nullptr}), 1);
  Owned clusters;
  // Points 1 and 4 go to cluster 0 and point 2 to cluster 2. The vector grows to the highest index
  // plus one, and index 1, which no point uses, stays null.
  AddToClusters(pts.p, {0, 2, 0}, &clusters.c);
  ASSERT_EQ(clusters.c.size(), 3u);
  EXPECT_FLOAT_EQ(clusters.c[0]->Normalizer(), 2);
  EXPECT_EQ(clusters.c[1], nullptr);
  EXPECT_FLOAT_EQ(clusters.c[2]->Normalizer(), 1);
  // The optimised form gives the same sums.
  Owned opt;
  // The extra argument must be the total of these same points, here the sum over 1, 2 and 4.
  AddToClustersOptimized(pts.p, {0, 2, 0}, *sum, &opt.c);
  ASSERT_EQ(opt.c.size(), 3u);
  EXPECT_FLOAT_EQ(opt.c[0]->Objf(), clusters.c[0]->Objf());
  EXPECT_FLOAT_EQ(opt.c[2]->Objf(), clusters.c[2]->Objf());
  Owned bad;
  // There must be one assignment for each point, and none may be negative.
  EXPECT_THROW(AddToClusters(pts.p, {0, 1}, &bad.c), KaldiFatalError);
  EXPECT_THROW(AddToClusters(pts.p, {0, -1, 0}, &bad.c), KaldiFatalError);
  std::vector<Clusterable *> with_null{pts.p[0], nullptr};
  // The null is replaced by a new, empty object that the test must delete, while entry 0 keeps its
  // pointer and still belongs to pts.
  EnsureClusterableVectorNotNull(&with_null);
  EXPECT_EQ(with_null[0], pts.p[0]);
  EXPECT_FLOAT_EQ(with_null[1]->Normalizer(), 0);
  delete with_null[1];
  // With no object present there is nothing to show which type the empty ones should have.
  std::vector<Clusterable *> all_null{nullptr};
  EXPECT_THROW(EnsureClusterableVectorNotNull(&all_null), KaldiFatalError);
}

TEST(ClusterUtils, BottomUpAndKMeansAndTree) {
  Points pts({0, 0.1, 0.2, 10, 10.1, 20});
  Owned clusters;
  std::vector<int32> assignments;
  // A minimum of 0 clusters leaves the threshold of 1.0 to stop the merging. Joining 0, 0.1 and
  // 0.2 costs about 0.02 and joining 10 and 10.1 costs 0.005, but the next cheapest merge, with
  // 20, costs about 66, so three clusters remain.
  BaseFloat change = ClusterBottomUp(pts.p, 1.0, 0, &clusters.c, &assignments);
  EXPECT_LE(change, 0);
  EXPECT_EQ(clusters.c.size(), 3u);
  EXPECT_EQ(assignments, (std::vector<int32>{0, 0, 0, 1, 1, 2}));
  // K-means starts from random choices, hence the fixed seed. The checks below compare labels with
  // each other, because the numbering of the clusters is arbitrary.
  srand(5);
  Owned km;
  ClusterKMeans(pts.p, 3, &km.c, &assignments);
  EXPECT_EQ(km.c.size(), 3u);
  EXPECT_EQ(assignments[0], assignments[2]);
  EXPECT_EQ(assignments[3], assignments[4]);
  EXPECT_NE(assignments[0], assignments[5]);
  Owned tree;
  std::vector<int32> parents;
  int32 num_leaves;
  // The tree lists its leaves first and its root last, with one parent entry for each cluster,
  // inner nodes included.
  TreeCluster(pts.p, 3, &tree.c, &assignments, &parents, &num_leaves);
  EXPECT_EQ(num_leaves, 3);
  EXPECT_EQ(parents.size(), tree.c.size());
  // The root is its own parent, so the loop below stops one short of it. Every other node must
  // come before its parent.
  EXPECT_EQ(parents.back(), static_cast<int32>(parents.size()) - 1);
  for (size_t i = 0; i + 1 < parents.size(); i++)
    EXPECT_GT(parents[i], static_cast<int32>(i));
  // Preconditions.
  Owned none;
  // The six points allow from one to six clusters, so both seven and zero are refused.
  EXPECT_THROW(ClusterKMeans(pts.p, 7, &none.c, nullptr), KaldiFatalError);
  EXPECT_THROW(ClusterKMeans(pts.p, 0, &none.c, nullptr), KaldiFatalError);
  std::vector<Clusterable *> with_null{pts.p[0], nullptr};
  EXPECT_THROW(ClusterBottomUp(with_null, 1.0, 0, nullptr, nullptr),
               KaldiFatalError);
  EXPECT_THROW(ClusterKMeans(with_null, 1, &none.c, nullptr), KaldiFatalError);
  // Label 5 names no cluster, as two.c will hold only clusters 0 and 1.
  std::vector<int32> asg{0, 0, 0, 1, 1, 5};
  Owned two;
  // Cluster 1 starts with the misplaced point 0.1 next to 10, 10.1 and 20. The assignments passed
  // to the refinement that succeeds must describe exactly these sums.
  AddToClusters(pts.p, {0, 1, 0, 1, 1, 1}, &two.c);
  EXPECT_THROW(RefineClusters(pts.p, &two.c, &asg), KaldiFatalError);
  asg = {0, 0, 0, 1, 1};
  EXPECT_THROW(RefineClusters(pts.p, &two.c, &asg), KaldiFatalError);
  asg = {0, 1, 0, 1, 1, 1};
  // With top_n at 1 a point would have no second cluster to be compared with.
  EXPECT_THROW(RefineClusters(pts.p, &two.c, &asg, RefineClustersOptions(3, 1)),
               KaldiFatalError);
  // Moving 0.1 to cluster 0 cuts the total squared deviation from about 198 to about 66, which is
  // the positive gain returned.
  BaseFloat impr = RefineClusters(pts.p, &two.c, &asg);
  EXPECT_GT(impr, 0);
  EXPECT_EQ(asg, (std::vector<int32>{0, 0, 0, 1, 1, 1}));
  // Clusters are not merged across compartments, so two compartments can't be brought down to the
  // minimum of one cluster asked for here.
  std::vector<std::vector<Clusterable *> > comps{pts.p, pts.p};
  EXPECT_THROW(
      ClusterBottomUpCompartmentalized(comps, 1.0, 1, nullptr, nullptr),
      KaldiFatalError);
}

TEST(ClusterUtils, RefineClustersOptionsIo) {
  for (bool binary : {false, true}) {
    std::ostringstream os;
    RefineClustersOptions(3, 7).Write(os, binary);
    RefineClustersOptions opts;
    std::istringstream is(os.str());
    opts.Read(is, binary);
    EXPECT_EQ(opts.num_iters, 3);
    EXPECT_EQ(opts.top_n, 7);
    // Without its last three characters the record is incomplete, and both modes must notice.
    std::istringstream cut(os.str().substr(0, os.str().size() - 3));
    EXPECT_THROW(opts.Read(cut, binary), KaldiFatalError);
  }
}

TEST(Questions, StoreWriteReadAndErrors) {
  Questions q;
  EXPECT_FALSE(q.HasQuestionsForKey(0));
  // The exact message matters here, not just the type. FAIL returns from the test and throws
  // nothing, so the catch can't swallow it.
  try {
    q.GetQuestionsOf(4);
    FAIL();
  } catch (const KaldiFatalError &e) {
    EXPECT_EQ(std::string(e.KaldiMessage()), "Questions: no options for key 4");
  }
  QuestionsForKey k;
  k.initial_questions = {{1, 2}, {3}};
  // Key 0 is set twice and the keys come in no order, yet they must be listed once each and
  // sorted, the negative one first.
  for (int32 key : {2, -1, 0, 1, 0}) q.SetQuestionsOf(key, k);
  std::vector<EventKeyType> keys;
  q.GetKeysWithQuestions(&keys);
  EXPECT_EQ(keys, (std::vector<EventKeyType>{-1, 0, 1, 2}));
  QuestionsForKey unsorted;
  // The values of a question must be sorted. SetQuestionsOf refuses the same set that Check does.
  unsorted.initial_questions = {{2, 1}};
  EXPECT_THROW(unsorted.Check(), KaldiFatalError);
  EXPECT_THROW(q.SetQuestionsOf(5, unsorted), KaldiFatalError);
  for (bool binary : {false, true}) {
    std::ostringstream os;
    q.Write(os, binary);
    Questions r;
    std::istringstream is(os.str());
    r.Read(is, binary);
    // The two objects are compared through the bytes they write.
    std::ostringstream os2;
    r.Write(os2, binary);
    EXPECT_EQ(os.str(), os2.str());
    std::istringstream cut(os.str().substr(0, os.str().size() / 2));
    EXPECT_THROW(r.Read(cut, binary), KaldiFatalError);
    // A failed read leaves the object as it was.
    std::ostringstream os3;
    r.Write(os3, binary);
    EXPECT_EQ(os.str(), os3.str());
  }
  std::ostringstream a, b;
  QuestionsForKey().Write(a, true);
  // Equal bytes show that leaving out the argument means 5.
  QuestionsForKey(5).Write(b, true);
  EXPECT_EQ(a.str(), b.str());
}

TEST(BuildTreeUtils, SplitsAndErrors) {
  Points pts({1, 2, 3, 4});
  // Value i under key 0 is different for each point, while key -1 alternates between 0 and 1. The
  // statistics borrow the points from pts.
  BuildTreeStatsType stats;
  for (int32 i = 0; i < 4; i++)
    stats.push_back(std::make_pair(EventType{{-1, i % 2}, {0, i}}, pts.p[i]));
  int32 num_leaves = 0;
  std::unique_ptr<EventMap> trivial(TrivialTree(&num_leaves));
  EXPECT_EQ(num_leaves, 1);
  // The count goes from 1 to 4, not 5, because the leaf being split does not survive beside the
  // four new values.
  std::unique_ptr<EventMap> table(
      DoTableSplit(*trivial, 0, stats, &num_leaves));
  EXPECT_EQ(num_leaves, 4);
  std::vector<BuildTreeStatsType> split;
  SplitStatsByMap(stats, *table, &split);
  EXPECT_EQ(split.size(), 4u);
  // The list given is extended, never shortened.
  std::vector<BuildTreeStatsType> longer(6);
  // This entry was there before the split, so it must stay in front of the one that the split
  // appends.
  longer[0].push_back(stats[3]);
  SplitStatsByMap(stats, *table, &longer);
  EXPECT_EQ(longer.size(), 6u);
  EXPECT_EQ(longer[0].size(), 2u);
  EXPECT_EQ(longer[0][0].second, pts.p[3]);
  // A key that some event lacks.
  BuildTreeStatsType missing(stats);
  missing.push_back(std::make_pair(EventType{{-1, 0}}, pts.p[0]));
  // The calls above left 4 here; the count has to match the one-leaf map again.
  num_leaves = 1;
  EXPECT_THROW(DoTableSplit(*trivial, 0, missing, &num_leaves),
               KaldiFatalError);
  EXPECT_THROW(DoTableSplitMultiple(*trivial, {-1, 0}, missing, &num_leaves),
               KaldiFatalError);
  // Negative values cannot index a split.
  BuildTreeStatsType negative{{EventType{{0, -2}}, pts.p[0]}};
  EXPECT_THROW(SplitStatsByKey(negative, 0, &split), KaldiFatalError);
  // Values far above any phone or leaf would index an enormous vector.
  BuildTreeStatsType huge{{EventType{{0, 1 << 30}}, pts.p[0]}};
  EXPECT_THROW(SplitStatsByKey(huge, 0, &split), KaldiFatalError);
  EXPECT_THROW(DoTableSplit(*trivial, 0, huge, &num_leaves), KaldiFatalError);
  bool all;
  std::vector<EventValueType> values;
  // False reports that one event lacks key 0, but the values of the other events are still
  // collected.
  all = PossibleValues(0, missing, &values);
  EXPECT_FALSE(all);
  EXPECT_EQ(values, (std::vector<EventValueType>{0, 1, 2, 3}));
  std::vector<EventKeyType> keys;
  // Key 0 is missing from one event, so it drops out of the intersection, stays in the union and
  // makes the strict mode throw.
  FindAllKeys(missing, kAllKeysIntersection, &keys);
  EXPECT_EQ(keys, (std::vector<EventKeyType>{-1}));
  FindAllKeys(missing, kAllKeysUnion, &keys);
  EXPECT_EQ(keys, (std::vector<EventKeyType>{-1, 0}));
  EXPECT_THROW(FindAllKeys(missing, kAllKeysInsistIdentical, &keys),
               KaldiFatalError);
  int32 n;
  // The leaves are already numbered 0 to 3 without gaps, so the count stays at 4.
  std::unique_ptr<EventMap> renumbered(RenumberEventMap(*table, &n));
  EXPECT_EQ(n, 4);
  BuildTreeStatsType copy(stats);
  // Statistics gathered with a context width of 1 can't be widened to 3, which is reported by
  // false and not by an exception.
  EXPECT_FALSE(ConvertStats(1, 0, 3, 1, &copy));
}

}  // namespace
}  // namespace kaldi
