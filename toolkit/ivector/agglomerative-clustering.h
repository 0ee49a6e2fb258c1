// Agglomerative (bottom-up) clustering of points given a matrix of pairwise
// costs: the two clusters of lowest average cost are merged while that cost
// is at most a threshold, more than a minimum number of clusters remain and
// the merged cluster would not exceed a largest size. Many points are
// clustered in two passes: contiguous subsets first, then the clusters of
// all subsets together.
#ifndef KALDI_IVECTOR_AGGLOMERATIVE_CLUSTERING_H_
#define KALDI_IVECTOR_AGGLOMERATIVE_CLUSTERING_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/matrix-lib.h"

namespace kaldi {

// A cluster: its id, the ids of the two clusters merged into it (-1 for a
// point), its size and the indices of its points.
struct AhcCluster {
  int32 id, parent1, parent2, size;
  std::vector<int32> utt_ids;
  AhcCluster(int32 id, int32 p1, int32 p2, std::vector<int32> utts)
      : id(id),
        parent1(p1),
        parent2(p2),
        size(utts.size()),
        utt_ids(std::move(utts)) {}
};

// The key of the unordered pair of cluster ids {i, j} (ids are positive and
// below 2^31): the smaller id in the high 32 bits. Keys order pairs as
// (smaller id, larger id).
inline uint64_t AhcPairKey(int32 i, int32 j) {
  if (j < i) std::swap(i, j);
  return (static_cast<uint64_t>(static_cast<uint32_t>(i)) << 32) |
         static_cast<uint32_t>(j);
}
inline std::pair<int32, int32> AhcDecodePair(uint64_t key) {
  return std::make_pair(static_cast<int32>(key >> 32),
                        static_cast<int32>(key & 0xFFFFFFFFu));
}

class AgglomerativeClusterer {
 public:
  // `costs` (square, one row and column per point; only the upper triangle
  // is read within a subset, the lower one across subsets) must outlive
  // the clusterer and keep its size; each clustering call writes one label
  // (1, 2, ...) per point into *assignments_out.
  AgglomerativeClusterer(const Matrix<BaseFloat> &costs, BaseFloat threshold,
                         int32 min_clusters, int32 first_pass_max_points,
                         BaseFloat max_cluster_fraction,
                         std::vector<int32> *assignments_out);

  // Two passes if there are more points than first_pass_max_points, else
  // one.
  void Cluster();
  // All points in one pass.
  void ClusterSinglePass();
  // Subsets of at most first_pass_max_points points (which must be
  // positive) clustered down to at most 10 * min_clusters clusters each,
  // then their clusters together.
  void ClusterTwoPass();

 private:
  struct Pass;
  void CheckCosts() const;
  void Assign(const Pass &pass);

  const Matrix<BaseFloat> &costs_;
  BaseFloat threshold_;
  int32 min_clusters_;
  int32 first_pass_max_points_;
  std::vector<int32> *assignments_;
  int32 num_points_;
  int32 max_cluster_size_;
};

// Clusters the points of `costs` (see AgglomerativeClusterer::Cluster);
// min_clusters must be at least 0 and max_cluster_fraction at least
// 1 / min_clusters.
void AgglomerativeCluster(const Matrix<BaseFloat> &costs, BaseFloat threshold,
                          int32 min_clusters, int32 first_pass_max_points,
                          BaseFloat max_cluster_fraction,
                          std::vector<int32> *assignments_out);

}  // namespace kaldi

#endif  // KALDI_IVECTOR_AGGLOMERATIVE_CLUSTERING_H_
