// Agglomerative clustering and voice-activity detection in the toolkit
// layer: pair keys beyond 16-bit ids, two-pass clustering against one pass
// on separated groups, repeated calls, and the detector's window.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ivector/agglomerative-clustering.h"
#include "ivector/voice-activity-detection.h"

namespace kaldi {
namespace {

TEST(AgglomerativeClusteringTest, PairKeysStayDistinctBeyondSixteenBits) {
  // Packed in 16 bits each, (1, 65537) and (2, 1) would share a key.
  std::set<uint64_t> keys;
  std::vector<int32> ids = {1,     2,     3,     32768, 32769,
                            65535, 65536, 65537, 70000, 2000000};
  for (int32 i : ids)
    for (int32 j : ids)
      if (i < j) {
        uint64_t key = AhcPairKey(i, j);
        EXPECT_EQ(key, AhcPairKey(j, i));
        EXPECT_EQ(AhcDecodePair(key), std::make_pair(i, j));
        EXPECT_TRUE(keys.insert(key).second) << i << " " << j;
      }
  // Keys order pairs by their smaller id, then the larger.
  EXPECT_LT(AhcPairKey(1, 70000), AhcPairKey(2, 3));
  EXPECT_LT(AhcPairKey(2, 3), AhcPairKey(2, 65537));
}

// Costs of points on a line in well-separated groups of `size`.
Matrix<BaseFloat> GroupCosts(int32 groups, int32 size) {
  int32 n = groups * size;
  std::vector<double> x(n);
  for (int32 i = 0; i < n; i++)
    x[i] = 100.0 * ((i * 7) % groups) + 0.01 * (i % 13);
  Matrix<BaseFloat> costs(n, n);
  for (int32 i = 0; i < n; i++)
    for (int32 j = 0; j < n; j++) costs(i, j) = std::abs(x[i] - x[j]);
  return costs;
}

TEST(AgglomerativeClusteringTest, TwoPassesFindTheGroupsOfOnePass) {
  Matrix<BaseFloat> costs = GroupCosts(5, 30);
  std::vector<int32> one, two;
  AgglomerativeCluster(costs, 1.0, 1, 1000, 1.0, &one);
  AgglomerativeClusterer clusterer(costs, 1.0, 1, 40, 1.0, &two);
  clusterer.ClusterTwoPass();
  ASSERT_EQ(one.size(), 150u);
  std::vector<int32> first = two;
  for (int32 i = 0; i < 150; i++)
    for (int32 j = 0; j < 150; j++)
      EXPECT_EQ(one[i] == one[j], two[i] == two[j]);
  EXPECT_EQ(std::set<int32>(one.begin(), one.end()).size(), 5u);
  // Every call starts afresh.
  clusterer.ClusterTwoPass();
  EXPECT_EQ(two, first);
  clusterer.Cluster();
  EXPECT_EQ(two, first);
  clusterer.ClusterSinglePass();
  EXPECT_EQ(two, one);
}

TEST(AgglomerativeClusteringTest, RefusesWhatItCannotCluster) {
  Matrix<BaseFloat> costs(3, 4);
  std::vector<int32> out;
  EXPECT_THROW(AgglomerativeClusterer(costs, 1.0, 1, 10, 1.0, &out),
               KaldiFatalError);
  Matrix<BaseFloat> square(3, 3);
  AgglomerativeClusterer clusterer(square, 1.0, 1, 0, 1.0, &out);
  EXPECT_THROW(clusterer.ClusterTwoPass(), KaldiFatalError);
  square.Resize(2, 2);
  EXPECT_THROW(clusterer.ClusterSinglePass(), KaldiFatalError);
}

TEST(VoiceActivityDetectionTest, ContextBeyondTheUtteranceIsTheWhole) {
  Matrix<BaseFloat> feats(7, 1);
  for (int32 t = 0; t < 7; t++) feats(t, 0) = (t < 4) ? 20.0 : 0.0;
  VadEnergyOptions opts;
  opts.vad_energy_mean_scale = 0.0;
  opts.vad_proportion_threshold = 0.5;
  Vector<BaseFloat> near, far;
  opts.vad_frames_context = 6;
  ComputeVadEnergy(opts, feats, &near);
  opts.vad_frames_context = 2147483647;
  ComputeVadEnergy(opts, feats, &far);
  EXPECT_TRUE(near.ApproxEqual(far, 0.0));
  for (int32 t = 0; t < 7; t++) EXPECT_EQ(far(t), 1.0);
}

}  // namespace
}  // namespace kaldi
