// Generic clustering of Clusterable statistics: sums, bottom-up, k-means,
// refinement and top-down tree clustering.
//
// Ownership: points and clusters given by the caller stay the caller's;
// clusters that a routine creates in an output vector belong to the caller.
#ifndef KALDI_TREE_CLUSTER_UTILS_H_
#define KALDI_TREE_CLUSTER_UTILS_H_

#include <istream>
#include <ostream>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/clusterable-itf.h"

namespace kaldi {

// Total Objf() of the non-null items (NaN objectives are skipped).
BaseFloat SumClusterableObjf(const std::vector<Clusterable *> &vec);

// Total Normalizer() of the non-null items.
BaseFloat SumClusterableNormalizer(const std::vector<Clusterable *> &vec);

// A new object holding the sum of the non-null items; null if there are none.
Clusterable *SumClusterable(const std::vector<Clusterable *> &vec);

// Replaces each null item by a new zeroed copy of the first non-null one.
// A non-empty vector without any non-null item is an error.
void EnsureClusterableVectorNotNull(std::vector<Clusterable *> *stats);

// Adds stats[i] into (*clusters)[assignments[i]], extending clusters with
// nulls as needed and creating copies where an entry is null.  assignments
// has one non-negative entry per item of stats.
void AddToClusters(const std::vector<Clusterable *> &stats,
                   const std::vector<int32> &assignments,
                   std::vector<Clusterable *> *clusters);

// As AddToClusters; total must be the sum of stats.  A cluster that receives
// most of the items is formed by subtracting the others from total.
void AddToClustersOptimized(const std::vector<Clusterable *> &stats,
                            const std::vector<int32> &assignments,
                            const Clusterable &total,
                            std::vector<Clusterable *> *clusters);

// Greedy bottom-up clustering: merges the closest pair while its distance
// is at most thresh and more than min_clust clusters remain.  Returns the
// objective change (<= 0) relative to one cluster per point.  Outputs (each
// optional) are the clusters, new objects, and the cluster of each point.
// Quadratic in the number of points.
BaseFloat ClusterBottomUp(const std::vector<Clusterable *> &points,
                          BaseFloat thresh, int32 min_clust,
                          std::vector<Clusterable *> *clusters_out,
                          std::vector<int32> *assignments_out);

// As ClusterBottomUp, merging only within each compartment (points[c]);
// min_clust counts the clusters over all compartments and must be at least
// the number of non-empty compartments.
BaseFloat ClusterBottomUpCompartmentalized(
    const std::vector<std::vector<Clusterable *> > &points, BaseFloat thresh,
    int32 min_clust, std::vector<std::vector<Clusterable *> > *clusters_out,
    std::vector<std::vector<int32> > *assignments_out);

struct RefineClustersOptions {
  int32 num_iters;  // passes over the points; 0 does nothing
  int32 top_n;      // a point may move only to its top_n closest clusters
  RefineClustersOptions() : num_iters(100), top_n(5) {}
  RefineClustersOptions(int32 num_iters_in, int32 top_n_in)
      : num_iters(num_iters_in), top_n(top_n_in) {}
  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);
};

// Moves points between the given clusters (changed in place) while that
// improves the objective; returns the improvement.  assignments holds the
// current cluster of each point and is updated.
BaseFloat RefineClusters(const std::vector<Clusterable *> &points,
                         std::vector<Clusterable *> *clusters,
                         std::vector<int32> *assignments,
                         RefineClustersOptions cfg = RefineClustersOptions());

struct ClusterKMeansOptions {
  RefineClustersOptions refine_cfg;  // options of each refinement pass
  int32 num_iters;                   // refinement passes per try
  int32 num_tries;                   // random starts; the best one is kept
  bool verbose;                      // log the progress
  ClusterKMeansOptions()
      : refine_cfg(), num_iters(20), num_tries(2), verbose(true) {}
};

// K-means into exactly num_clust clusters (1 <= num_clust <= #points),
// starting from a pseudo-random assignment drawn from Rand().  Returns the
// improvement relative to a single cluster.  clusters_out must be empty.
BaseFloat ClusterKMeans(const std::vector<Clusterable *> &points,
                        int32 num_clust,
                        std::vector<Clusterable *> *clusters_out,
                        std::vector<int32> *assignments_out,
                        ClusterKMeansOptions cfg = ClusterKMeansOptions());

struct TreeClusterOptions {
  ClusterKMeansOptions kmeans_cfg;  // the k-means that finds each split
  int32 branch_factor;              // children per split (> 1)
  BaseFloat thresh;                 // least improvement of a split
  TreeClusterOptions() : branch_factor(2), thresh(0) {
    kmeans_cfg.verbose = false;
  }
};

// Top-down clustering: repeatedly splits the leaf with the best k-means
// split until max_clust leaves exist or no split improves by more than
// cfg.thresh.  Returns the improvement relative to one cluster.  Outputs
// (each optional): the clusters (leaves first, then the inner nodes with the
// root last), the leaf of each point, the parent of each cluster (the root
// is its own parent) and the number of leaves.
BaseFloat TreeCluster(const std::vector<Clusterable *> &points, int32 max_clust,
                      std::vector<Clusterable *> *clusters_out,
                      std::vector<int32> *assignments_out,
                      std::vector<int32> *clust_assignments_out,
                      int32 *num_leaves_out,
                      TreeClusterOptions cfg = TreeClusterOptions());

// TreeCluster returning only the leaf clusters.
BaseFloat ClusterTopDown(const std::vector<Clusterable *> &points,
                         int32 max_clust,
                         std::vector<Clusterable *> *clusters_out,
                         std::vector<int32> *assignments_out,
                         TreeClusterOptions cfg = TreeClusterOptions());

}  // namespace kaldi

#endif  // KALDI_TREE_CLUSTER_UTILS_H_
