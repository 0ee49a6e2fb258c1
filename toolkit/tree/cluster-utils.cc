/*
 * Clusters statistics objects by three routes: merging the closest clusters bottom-up, moving
 * points between existing clusters, and splitting clusters top-down. The routes build on each
 * other: TreeCluster looks for each split with ClusterKMeans, which deals the points out along a
 * random stride and then improves the result with RefineClusters, while the two bottom-up mergers
 * work alone. The public clustering functions check their arguments first and then hand over to a
 * class or helper that holds the working state of a single call. Points are only read, and
 * clusters created for an output list belong to the caller. Results are changes in the objective
 * function, so a merge subtracts its distance and a split or move adds its gain.
 */
#include "tree/cluster-utils.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

#include "base/kaldi-math.h"
#include "util/stl-utils.h"

namespace kaldi {

namespace {

// Reports the index of the first null entry, so that the code behind the public functions can
// dereference every point without testing it again.
void CheckNoNullPoints(const std::vector<Clusterable *> &points,
                       const char *what) {
  for (size_t i = 0; i < points.size(); i++)
    if (points[i] == nullptr)
      KALDI_ERR << what << ": point " << i << " is null (None)";
}

// A negative num_clusters switches off the upper bound; AddToClusters and AddToClustersOptimized
// pass -1 because they grow the cluster list to fit the largest id. Otherwise ids must lie in 0 to
// num_clusters - 1. A length that differs from the item count is an error as well, so callers may
// index both lists together.
void CheckAssignments(const std::vector<int32> &assignments, size_t count,
                      int32 num_clusters, const char *what) {
  if (assignments.size() != count)
    KALDI_ERR << what << ": " << assignments.size() << " assignments given for "
              << count << " items";
  for (size_t i = 0; i < assignments.size(); i++) {
    if (assignments[i] < 0 ||
        (num_clusters >= 0 && assignments[i] >= num_clusters))
      KALDI_ERR << what << ": assignment " << assignments[i] << " of item " << i
                << " is out of range"
                << (num_clusters >= 0
                        ? " [0, " + std::to_string(num_clusters) + ")"
                        : std::string(" (negative)"));
  }
}

// Index of the pair (i, j), j < i, in a packed lower triangle.
inline size_t PairIndex(int32 i, int32 j) {
  // Row i starts after the i * (i - 1) / 2 entries of the rows before it, so (3, 1) gives 3 + 1 =
  // 4, and PairIndex(n, 0) equals the number of pairs among n items. The cast has to come before
  // the multiplication, since the product passes the int32 range from i = 46342 on.
  return (static_cast<size_t>(i) * (i - 1)) / 2 + j;
}

}  // namespace

// Null entries count as nothing. A NaN is left out with a warning, because adding it would make
// the whole sum NaN. An empty list gives 0.
BaseFloat SumClusterableObjf(const std::vector<Clusterable *> &vec) {
  BaseFloat ans = 0.0;
  for (Clusterable *c : vec) {
    if (c == nullptr) continue;
    BaseFloat objf = c->Objf();
    if (std::isnan(objf))
      KALDI_WARN << "SumClusterableObjf, NaN objf";
    else
      ans += objf;
  }
  return ans;
}

// Treats null and NaN entries as SumClusterableObjf does.
BaseFloat SumClusterableNormalizer(const std::vector<Clusterable *> &vec) {
  BaseFloat ans = 0.0;
  for (Clusterable *c : vec) {
    if (c == nullptr) continue;
    BaseFloat norm = c->Normalizer();
    if (std::isnan(norm))
      KALDI_WARN << "SumClusterableNormalizer, NaN normalizer";
    else
      ans += norm;
  }
  return ans;
}

// Copies the first non-null entry and adds the others to that copy, so the inputs stay as they
// are. The result is null if the list is empty or holds only nulls; otherwise the caller owns it.
Clusterable *SumClusterable(const std::vector<Clusterable *> &vec) {
  std::unique_ptr<Clusterable> ans;  // freed if an Add throws
  for (Clusterable *c : vec) {
    if (c == nullptr) continue;
    if (ans == nullptr)
      ans.reset(c->Copy());
    else
      ans->Add(*c);
  }
  return ans.release();
}

// Replaces each null by a zeroed copy of an existing entry. Whoever owns the vector's pointers
// then owns the new objects too.
void EnsureClusterableVectorNotNull(std::vector<Clusterable *> *stats) {
  KALDI_ASSERT(stats != nullptr);
  if (stats->empty()) return;
  const Clusterable *example = nullptr;
  for (Clusterable *c : *stats) {
    if (c != nullptr) {
      example = c;
      break;
    }
  }
  // A zero object can only be made from an example, so a non-empty list of nulls is an error,
  // while an empty list was accepted above.
  if (example == nullptr) KALDI_ERR << "All stats are NULL.";
  std::unique_ptr<Clusterable> zero(example->Copy());
  zero->SetZero();
  // The loop variable is a reference to the pointer, so the assignment changes the vector itself.
  // Every gap gets its own copy and no object is shared between two slots.
  for (Clusterable *&c : *stats)
    if (c == nullptr) c = zero->Copy();
}

// Accumulates into whatever the clusters already hold, and creates a cluster by copying when its
// slot is null. Slots that receive no statistics keep their old value, which is null for new ones:
// assignments {0, 3} on an empty list give four slots, with 1 and 2 null.
void AddToClusters(const std::vector<Clusterable *> &stats,
                   const std::vector<int32> &assignments,
                   std::vector<Clusterable *> *clusters) {
  CheckAssignments(assignments, stats.size(), -1, "AddToClusters");
  // Must come before max_element, whose result cannot be dereferenced for an empty range. It also
  // means that clusters may be null when there are no statistics.
  if (stats.empty()) return;
  KALDI_ASSERT(clusters != nullptr);
  int32 max_assignment =
      *std::max_element(assignments.begin(), assignments.end());
  if (static_cast<int32>(clusters->size()) <= max_assignment)
    clusters->resize(max_assignment + 1, nullptr);
  for (size_t i = 0; i < stats.size(); i++) {
    if (stats[i] == nullptr) continue;
    Clusterable *&dest = (*clusters)[assignments[i]];
    if (dest == nullptr)
      dest = stats[i]->Copy();
    else
      dest->Add(*stats[i]);
  }
}

// Gives the result of AddToClusters with fewer operations when one cluster dominates. The caller
// must pass as total the sum of all non-null stats, because the dominant cluster is found as total
// minus everything assigned elsewhere.
void AddToClustersOptimized(const std::vector<Clusterable *> &stats,
                            const std::vector<int32> &assignments,
                            const Clusterable &total,
                            std::vector<Clusterable *> *clusters) {
  CheckAssignments(assignments, stats.size(), -1, "AddToClustersOptimized");
  if (stats.empty()) return;
  KALDI_ASSERT(clusters != nullptr);
  int32 num_clust =
      1 + *std::max_element(assignments.begin(), assignments.end());
  if (static_cast<int32>(clusters->size()) < num_clust)
    clusters->resize(num_clust, nullptr);
  // Counts only non-null entries, since null ones cost no addition or subtraction. The list has
  // already been sized from all assignments, including those of null entries.
  std::vector<int32> per_cluster(num_clust, 0);
  int32 num_stats = 0;
  for (size_t i = 0; i < stats.size(); i++) {
    if (stats[i] != nullptr) {
      num_stats++;
      per_cluster[assignments[i]]++;
    }
  }
  if (num_stats == 0) return;
  // At most one cluster can hold more than half of the items: it is cheaper
  // to start it from the total and subtract the others.
  int32 subtracted = -1;
  for (int32 c = 0; c < num_clust; c++) {
    // With counts {1, 5, 2}, cluster 1 passes since 5 > 3: it needs three subtractions from the
    // total instead of five additions. A cluster with exactly half of the items is not chosen, as
    // nothing would be saved.
    if (per_cluster[c] > num_stats - per_cluster[c]) {
      subtracted = c;
      if ((*clusters)[c] == nullptr)
        (*clusters)[c] = total.Copy();
      else
        (*clusters)[c]->Add(total);
      break;
    }
  }
  for (size_t i = 0; i < stats.size(); i++) {
    if (stats[i] == nullptr) continue;
    int32 a = assignments[i];
    if (a != subtracted) {
      Clusterable *&dest = (*clusters)[a];
      if (dest == nullptr)
        dest = stats[i]->Copy();
      else
        dest->Add(*stats[i]);
      // Each item outside the dominant cluster is handled twice, added to its own cluster and
      // taken out of the total. Items of the dominant cluster are skipped, as the total already
      // contains them.
      if (subtracted != -1) (*clusters)[subtracted]->Sub(*stats[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Bottom-up clustering.

namespace {

// Merges clusters greedily, lowest distance first.  Distances are cached in
// a packed triangle; queue entries whose distance no longer matches the
// cache are stale and skipped.
class BottomUpMerger {
 public:
  // Keeps a reference to points, so that vector must outlive the merger.
  BottomUpMerger(const std::vector<Clusterable *> &points, BaseFloat thresh,
                 int32 min_clust)
      : points_(points),
        thresh_(thresh),
        min_clust_(min_clust),
        npoints_(points.size()),
        nclusters_(points.size()) {}

  ~BottomUpMerger() { DeletePointers(&clusters_); }

  // Runs once per object. It copies the points into single-item clusters, fills the distance
  // triangle, merges until min_clust clusters are left or no queued pair remains, and then
  // renumbers the survivors. Returns the negated sum of the distances of the merges made. Either
  // output may be null.
  BaseFloat Run(std::vector<Clusterable *> *clusters_out,
                std::vector<int32> *assignments_out) {
    clusters_.resize(npoints_);
    assignments_.resize(npoints_);
    for (int32 i = 0; i < npoints_; i++) {
      clusters_[i] = points_[i]->Copy();
      assignments_[i] = i;
    }
    dist_.resize(npoints_ > 1 ? PairIndex(npoints_, 0) : 0);
    for (int32 i = 0; i < npoints_; i++) {
      for (int32 j = 0; j < i; j++) {
        BaseFloat d = clusters_[i]->Distance(*clusters_[j]);
        dist_[PairIndex(i, j)] = d;
        // Pairs above the threshold stay out of the queue but are still stored in the triangle, so
        // that it holds a distance for every pair of live clusters.
        if (d <= thresh_) queue_.push(Entry(d, i, j));
      }
    }
    // With min_clust 0 the loop still ends with one cluster, since no pair is left to queue.
    while (nclusters_ > min_clust_ && !queue_.empty()) {
      Entry e = queue_.top();
      queue_.pop();
      BaseFloat d = std::get<0>(e);
      int32 i = std::get<1>(e), j = std::get<2>(e);
      // A merge leaves old entries for the two clusters in the queue, so each entry has to be
      // checked when it comes out.
      if (Current(i, j, d)) Merge(i, j);
    }
    std::vector<BaseFloat>().swap(dist_);
    // Number the surviving clusters contiguously and resolve the chains of
    // merged points.
    std::vector<int32> renumber(npoints_, -1);
    std::vector<Clusterable *> kept;
    kept.reserve(nclusters_);
    for (int32 i = 0; i < npoints_; i++) {
      if (clusters_[i] != nullptr) {
        renumber[i] = kept.size();
        kept.push_back(clusters_[i]);
      }
    }
    KALDI_ASSERT(static_cast<int32>(kept.size()) == nclusters_);
    // Follows each point to the cluster that finally absorbed it. If 0 was merged into 1 and then
    // 1 into 2, assignments_ is {1, 2, 2}, and point 0 goes through 1 to 2, which becomes cluster
    // 0. Links lead to a higher index, as Merge keeps the larger one, so the walk ends.
    std::vector<int32> final_assignments(npoints_);
    for (int32 i = 0; i < npoints_; i++) {
      int32 c = i;
      while (assignments_[c] != c) c = assignments_[c];
      KALDI_ASSERT(renumber[c] >= 0);
      final_assignments[i] = renumber[c];
    }
    // Ownership has passed to kept, so the list is emptied before the destructor could delete the
    // same objects.
    clusters_.clear();
    if (clusters_out != nullptr)
      clusters_out->swap(kept);
    else
      DeletePointers(&kept);
    if (assignments_out != nullptr) assignments_out->swap(final_assignments);
    return ans_;
  }

 private:
  // Tuples compare element by element, so equal distances are resolved by the smaller i and then
  // the smaller j.
  typedef std::tuple<BaseFloat, int32, int32> Entry;

  // An entry is valid if both clusters are alive and its distance agrees with the cached one
  // within a relative 1.0e-05, which for a distance of 100 is 0.001. A distance of 0 must match
  // exactly.
  bool Current(int32 i, int32 j, BaseFloat d) const {
    if (clusters_[i] == nullptr || clusters_[j] == nullptr) return false;
    BaseFloat cached = dist_[PairIndex(i, j)];
    return std::fabs(cached - d) <= 1.0e-05 * std::fabs(d);
  }

  // Requires i > j, as in every queue entry. Cluster i absorbs j, and then all distances from i to
  // live clusters are computed anew, since i has changed. The null in slot j marks it as gone for
  // Current, Update's callers and Rebuild.
  void Merge(int32 i, int32 j) {
    clusters_[i]->Add(*clusters_[j]);
    delete clusters_[j];
    clusters_[j] = nullptr;
    assignments_[j] = i;
    // Read before the loop below; the slot of this pair is not rewritten after j has become null.
    ans_ -= dist_[PairIndex(i, j)];
    nclusters_--;
    for (int32 k = 0; k < npoints_; k++) {
      if (k == i || clusters_[k] == nullptr) continue;
      // The triangle stores only pairs with the larger index first, hence the two argument orders.
      if (k < i)
        Update(i, k);
      else
        Update(k, i);
    }
  }

  void Update(int32 i, int32 j) {
    BaseFloat d = clusters_[i]->Distance(*clusters_[j]);
    dist_[PairIndex(i, j)] = d;
    if (d < thresh_) queue_.push(Entry(d, i, j));
    // Bounds the memory used by stale entries. At most npoints * (npoints - 1) / 2 pairs can be
    // live, so a queue of npoints squared entries is at least half stale.
    if (queue_.size() >= static_cast<size_t>(npoints_) * npoints_) Rebuild();
  }

  // Drops the stale entries.
  void Rebuild() {
    // Uses the cached distances, so no Distance call is repeated. When called in the middle of
    // Merge, some pairs of the merged cluster still carry old values; their later Update
    // overwrites the cache and makes those entries stale.
    Queue fresh;
    for (int32 i = 0; i < npoints_; i++) {
      if (clusters_[i] == nullptr) continue;
      for (int32 j = 0; j < i; j++) {
        if (clusters_[j] == nullptr) continue;
        BaseFloat d = dist_[PairIndex(i, j)];
        if (d <= thresh_) fresh.push(Entry(d, i, j));
      }
    }
    std::swap(fresh, queue_);
  }

  typedef std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry> >
      Queue;

  // The points are not owned; Run works on copies.
  const std::vector<Clusterable *> &points_;
  BaseFloat thresh_;
  int32 min_clust_;
  int32 npoints_;
  int32 nclusters_;
  BaseFloat ans_ = 0.0;
  std::vector<Clusterable *> clusters_;  // owned; null once merged away
  std::vector<int32> assignments_;       // point -> point it merged into
  std::vector<BaseFloat> dist_;
  Queue queue_;
};

// The compartmentalised form: one triangle per compartment, one queue.
class CompartmentMerger {
 public:
  // min_clust is compared with the number of clusters summed over all compartments, not with the
  // number in each.
  CompartmentMerger(const std::vector<std::vector<Clusterable *> > &points,
                    BaseFloat thresh, int32 min_clust)
      : points_(points), thresh_(thresh), min_clust_(min_clust) {
    ncomp_ = points.size();
    nclusters_ = 0;
    for (const auto &p : points) nclusters_ += p.size();
  }

  ~CompartmentMerger() {
    for (auto &c : clusters_) DeletePointers(&c);
  }

  // Follows the same steps as BottomUpMerger::Run, but pairs are formed only inside a compartment.
  // Because all compartments share one queue, the cheapest merge anywhere is made first and the
  // compartments compete for the remaining reductions. Returns the negated sum of the merge
  // distances.
  BaseFloat Run(std::vector<std::vector<Clusterable *> > *clusters_out,
                std::vector<std::vector<int32> > *assignments_out) {
    clusters_.resize(ncomp_);
    assignments_.resize(ncomp_);
    dist_.resize(ncomp_);
    for (int32 c = 0; c < ncomp_; c++) {
      int32 n = points_[c].size();
      clusters_[c].resize(n);
      assignments_[c].resize(n);
      for (int32 i = 0; i < n; i++) {
        clusters_[c][i] = points_[c][i]->Copy();
        assignments_[c][i] = i;
      }
    }
    for (int32 c = 0; c < ncomp_; c++) {
      int32 n = points_[c].size();
      dist_[c].resize(n > 1 ? PairIndex(n, 0) : 0);
      for (int32 i = 0; i < n; i++)
        for (int32 j = 0; j < i; j++) Update(c, i, j);
    }
    BaseFloat total = 0;
    while (nclusters_ > min_clust_ && !queue_.empty()) {
      Entry e = queue_.top();
      queue_.pop();
      if (Current(e.comp, e.i, e.j, e.dist)) total += Merge(e.comp, e.i, e.j);
    }
    Queue().swap(queue_);
    // Must precede the swaps below, because it turns the sparse lists and merge chains into the
    // contiguous form that the caller gets.
    for (int32 c = 0; c < ncomp_; c++) Renumber(c);
    if (clusters_out != nullptr) clusters_out->swap(clusters_);
    if (assignments_out != nullptr) assignments_out->swap(assignments_);
    return total;
  }

 private:
  // Ordered on the distance alone; among equal distances the queue's own
  // order decides.
  struct Entry {
    BaseFloat dist;
    int32 comp, i, j;
    Entry(BaseFloat d, int32 c, int32 a, int32 b)
        : dist(d), comp(c), i(a), j(b) {}
  };
  struct Greater {
    bool operator()(const Entry &a, const Entry &b) const {
      return a.dist > b.dist;
    }
  };
  typedef std::priority_queue<Entry, std::vector<Entry>, Greater> Queue;

  bool Current(int32 c, int32 i, int32 j, BaseFloat d) const {
    if (clusters_[c][i] == nullptr || clusters_[c][j] == nullptr) return false;
    BaseFloat cached = dist_[c][PairIndex(i, j)];
    return std::fabs(cached - d) <= 1.0e-05 * std::fabs(d);
  }

  // Returns the objective change of the merge, which is minus the cached distance, and refreshes
  // the pairs of cluster i within compartment c. Other compartments are unaffected. As in
  // BottomUpMerger, i > j holds and i survives.
  BaseFloat Merge(int32 c, int32 i, int32 j) {
    clusters_[c][i]->Add(*clusters_[c][j]);
    delete clusters_[c][j];
    clusters_[c][j] = nullptr;
    assignments_[c][j] = i;
    BaseFloat change = -dist_[c][PairIndex(i, j)];
    nclusters_--;
    int32 n = points_[c].size();
    for (int32 k = 0; k < n; k++) {
      if (k == i || clusters_[c][k] == nullptr) continue;
      if (k < i)
        Update(c, i, k);
      else
        Update(c, k, i);
    }
    // The limit shrinks with the number of live clusters: at 10 clusters left, over all
    // compartments, a queue of 100 entries is rebuilt. The test comes after the loop, when the
    // distances of the merged cluster are up to date.
    if (queue_.size() >= static_cast<size_t>(nclusters_) * nclusters_)
      Rebuild();
    return change;
  }

  void Update(int32 c, int32 i, int32 j) {
    BaseFloat d = clusters_[c][i]->Distance(*clusters_[c][j]);
    dist_[c][PairIndex(i, j)] = d;
    if (d < thresh_) queue_.push(Entry(d, c, i, j));
  }

  // Starts from an empty queue and calls Update for every live pair, so distances are computed
  // again and not taken from the cache.
  void Rebuild() {
    Queue().swap(queue_);
    for (int32 c = 0; c < ncomp_; c++) {
      int32 n = points_[c].size();
      for (int32 i = 0; i < n; i++) {
        if (clusters_[c][i] == nullptr) continue;
        for (int32 j = 0; j < i; j++)
          if (clusters_[c][j] != nullptr) Update(c, i, j);
      }
    }
  }

  // Cluster numbers start at 0 in every compartment. The chain of merges is followed as in
  // BottomUpMerger::Run.
  void Renumber(int32 c) {
    int32 n = points_[c].size();
    std::vector<int32> renumber(n, -1);
    std::vector<Clusterable *> kept;
    for (int32 i = 0; i < n; i++) {
      if (clusters_[c][i] != nullptr) {
        renumber[i] = kept.size();
        kept.push_back(clusters_[c][i]);
      }
    }
    std::vector<int32> final_assignments(n);
    for (int32 i = 0; i < n; i++) {
      int32 k = i;
      while (assignments_[c][k] != k) k = assignments_[c][k];
      KALDI_ASSERT(renumber[k] >= 0);
      final_assignments[i] = renumber[k];
    }
    clusters_[c].swap(kept);
    assignments_[c].swap(final_assignments);
  }

  const std::vector<std::vector<Clusterable *> > &points_;
  BaseFloat thresh_;
  int32 min_clust_;
  int32 ncomp_;
  int32 nclusters_;
  std::vector<std::vector<Clusterable *> > clusters_;
  std::vector<std::vector<int32> > assignments_;
  std::vector<std::vector<BaseFloat> > dist_;
  Queue queue_;
};

}  // namespace

// The threshold test is written as a negation so that NaN is rejected too. A non-empty output list
// is an error, because its pointers would otherwise be swapped away.
BaseFloat ClusterBottomUp(const std::vector<Clusterable *> &points,
                          BaseFloat thresh, int32 min_clust,
                          std::vector<Clusterable *> *clusters_out,
                          std::vector<int32> *assignments_out) {
  if (!(thresh >= 0.0) || min_clust < 0)
    KALDI_ERR << "ClusterBottomUp: need thresh >= 0 and min_clust >= 0, got "
              << thresh << " and " << min_clust;
  CheckNoNullPoints(points, "ClusterBottomUp");
  if (points.size() > static_cast<size_t>(std::numeric_limits<int32>::max()))
    KALDI_ERR << "ClusterBottomUp: too many points";
  if (clusters_out != nullptr && !clusters_out->empty())
    KALDI_ERR << "ClusterBottomUp: the output cluster list must be empty";
  BottomUpMerger merger(points, thresh, min_clust);
  return merger.Run(clusters_out, assignments_out);
}

// Unlike ClusterBottomUp, it deletes the clusters already in the output list. The minimum must be
// at least the number of non-empty compartments, since each of them keeps one cluster at the end:
// three non-empty compartments can never give two clusters.
BaseFloat ClusterBottomUpCompartmentalized(
    const std::vector<std::vector<Clusterable *> > &points, BaseFloat thresh,
    int32 min_clust, std::vector<std::vector<Clusterable *> > *clusters_out,
    std::vector<std::vector<int32> > *assignments_out) {
  if (!(thresh >= 0.0) || min_clust < 0)
    KALDI_ERR << "ClusterBottomUpCompartmentalized: need thresh >= 0 and "
              << "min_clust >= 0, got " << thresh << " and " << min_clust;
  int32 non_empty = 0;
  for (const auto &p : points) {
    CheckNoNullPoints(p, "ClusterBottomUpCompartmentalized");
    if (!p.empty()) non_empty++;
  }
  if (min_clust < non_empty)
    KALDI_ERR << "ClusterBottomUpCompartmentalized: min_clust " << min_clust
              << " is below the number of non-empty compartments " << non_empty
              << " (compartments are never merged)";
  if (clusters_out != nullptr) {
    for (auto &c : *clusters_out) DeletePointers(&c);
    clusters_out->clear();
  }
  CompartmentMerger merger(points, thresh, min_clust);
  return merger.Run(clusters_out, assignments_out);
}

// ---------------------------------------------------------------------------
// Refinement.

namespace {

// Each point keeps top_n candidate clusters (its own one last at first) with
// the cached objective of that cluster plus the point (own cluster: minus
// the point) and the time of the cache, compared with the time each cluster
// last changed.
class Refiner {
 public:
  // Holds references to clusters and assignments and changes both in place. top_n is cut to the
  // number of clusters before info_ is sized, since a point cannot have more candidates than there
  // are clusters.
  Refiner(const std::vector<Clusterable *> &points,
          std::vector<Clusterable *> *clusters, std::vector<int32> *assignments,
          RefineClustersOptions cfg)
      : points_(points),
        clusters_(*clusters),
        assignments_(*assignments),
        cfg_(cfg) {
    num_points_ = points.size();
    num_clust_ = clusters->size();
    if (cfg_.top_n > num_clust_) cfg_.top_n = num_clust_;
    own_index_.resize(num_points_);
    clust_time_.assign(num_clust_, 0);
    clust_objf_.resize(num_clust_);
    for (int32 c = 0; c < num_clust_; c++)
      clust_objf_[c] = clusters_[c]->Objf();
    info_.resize(static_cast<size_t>(num_points_) * cfg_.top_n);
    for (int32 p = 0; p < num_points_; p++) InitPoint(p);
  }

  // Passes over all points until a whole pass makes no move or num_iters is reached, and returns
  // the summed improvement. With a single cluster top_n has been cut to 1 and there is nowhere to
  // move.
  BaseFloat Refine() {
    if (cfg_.top_n <= 1) return 0.0;
    for (int32 iter = 0; iter < cfg_.num_iters; iter++) {
      int32 t_before = t_;
      for (int32 p = 0; p < num_points_; p++) {
        if (t_ + 1 == 0) {
          KALDI_WARN << "Stopping iterating at int32 moves";
          return ans_;
        }
        ProcessPoint(p);
      }
      if (t_ == t_before) break;
    }
    return ans_;
  }

 private:
  struct Candidate {
    int32 clust;
    int32 time;
    BaseFloat objf;
  };

  Candidate &Info(int32 point, int32 idx) {
    return info_[static_cast<size_t>(point) * cfg_.top_n + idx];
  }

  // Picks the top_n - 1 other clusters that lose least by taking the point, and puts its own
  // cluster in the last slot. The choice is made once: later moves go only between these clusters,
  // however the clusters change.
  void InitPoint(int32 point) {
    int32 own = assignments_[point];
    std::vector<std::pair<BaseFloat, int32> > dists;
    dists.reserve(num_clust_ > 0 ? num_clust_ - 1 : 0);
    for (int32 c = 0; c < num_clust_; c++) {
      if (c == own) continue;
      BaseFloat plus = clusters_[c]->ObjfPlus(*points_[point]);
      dists.push_back(std::make_pair(clust_objf_[c] - plus, c));
    }
    // A partial ordering is enough, because the candidates only have to be the best ones, not
    // sorted among themselves. The position is within range since top_n is at most num_clust_.
    if (cfg_.top_n - 2 >= 0)
      std::nth_element(dists.begin(), dists.begin() + (cfg_.top_n - 2),
                       dists.end());
    for (int32 idx = 0; idx + 1 < cfg_.top_n; idx++) {
      Candidate &cand = Info(point, idx);
      cand.clust = dists[idx].second;
      cand.time = 0;
      // Recovers the objective of the cluster with the point added: the stored value is objf -
      // plus, so the negated difference is plus again.
      cand.objf = -(dists[idx].first - clust_objf_[cand.clust]);
    }
    if (cfg_.top_n < 1) return;
    Candidate &self = Info(point, cfg_.top_n - 1);
    self.clust = own;
    self.time = 0;
    self.objf = clusters_[own]->ObjfMinus(*points_[point]);
    own_index_[point] = cfg_.top_n - 1;
  }

  // Recomputes the cached objective only if the cluster has changed since it was stored. The work
  // is done on a copy, so the cluster itself is untouched.
  void Refresh(int32 point, int32 idx) {
    Candidate &cand = Info(point, idx);
    if (cand.time >= clust_time_[cand.clust]) return;
    std::unique_ptr<Clusterable> tmp(clusters_[cand.clust]->Copy());
    if (idx == own_index_[point])
      tmp->Sub(*points_[point]);
    else
      tmp->Add(*points_[point]);
    cand.time = t_;
    cand.objf = tmp->Objf();
  }

  // Moves the point to the first candidate that gives a gain, which need not be the best one, and
  // then stops, because the values read here no longer hold after a move.
  void ProcessPoint(int32 point) {
    int32 self_idx = own_index_[point];
    Candidate &self = Info(point, self_idx);
    int32 self_clust = self.clust;
    Refresh(point, self_idx);
    BaseFloat own_objf = clust_objf_[self_clust];
    BaseFloat own_minus_me = self.objf;
    for (int32 idx = 0; idx < cfg_.top_n; idx++) {
      if (idx == self_idx) continue;
      Refresh(point, idx);
      Candidate &other = Info(point, idx);
      BaseFloat other_objf = clust_objf_[other.clust];
      BaseFloat other_plus_me = other.objf;
      // Compares both clusters after and before the move. With own -10, own without the point -6,
      // other -8 and other with the point -9, the gain is -9 - 6 + 8 + 10 = 3.
      BaseFloat impr = other_plus_me + own_minus_me - other_objf - own_objf;
      if (impr > 0) {
        ans_ += impr;
        Move(point, idx);
        return;
      }
    }
  }

  void Move(int32 point, int32 new_idx) {
    // The time advances before the clusters are stamped, so every cached value for them becomes
    // older than the change. This matters for the point itself too: its two entries swap between
    // plus and minus, and must be recomputed.
    t_++;
    int32 old_idx = own_index_[point];
    int32 old_clust = Info(point, old_idx).clust;
    int32 new_clust = Info(point, new_idx).clust;
    own_index_[point] = new_idx;
    KALDI_ASSERT(assignments_[point] == old_clust);
    assignments_[point] = new_clust;
    clusters_[old_clust]->Sub(*points_[point]);
    clusters_[new_clust]->Add(*points_[point]);
    Touch(old_clust);
    Touch(new_clust);
  }

  // Must follow the Add or Sub, as it stores the new objective along with the time of the change.
  void Touch(int32 clust) {
    clust_objf_[clust] = clusters_[clust]->Objf();
    clust_time_[clust] = t_;
  }

  const std::vector<Clusterable *> &points_;
  std::vector<Clusterable *> &clusters_;
  std::vector<int32> &assignments_;
  RefineClustersOptions cfg_;
  int32 num_points_;
  int32 num_clust_;
  int32 t_ = 0;
  BaseFloat ans_ = 0;
  std::vector<Candidate> info_;  // num_points_ x top_n
  std::vector<int32> own_index_;
  std::vector<int32> clust_time_;
  std::vector<BaseFloat> clust_objf_;
};

}  // namespace

// Changes clusters and assignments in place and returns the total gain. The clusters must already
// be the sums of the points assigned to them, since moves subtract a point from its old cluster.
// With num_iters at 0 or below it returns before any argument is checked.
BaseFloat RefineClusters(const std::vector<Clusterable *> &points,
                         std::vector<Clusterable *> *clusters,
                         std::vector<int32> *assignments,
                         RefineClustersOptions cfg) {
  if (cfg.num_iters <= 0) return 0.0;
  KALDI_ASSERT(clusters != nullptr && assignments != nullptr);
  if (cfg.top_n < 2)
    KALDI_ERR << "RefineClusters: top_n must be at least 2, got " << cfg.top_n;
  CheckNoNullPoints(points, "RefineClusters");
  for (size_t i = 0; i < clusters->size(); i++)
    if ((*clusters)[i] == nullptr)
      KALDI_ERR << "RefineClusters: cluster " << i << " is null (None)";
  CheckAssignments(*assignments, points.size(), clusters->size(),
                   "RefineClusters");
  Refiner refiner(points, clusters, assignments, cfg);
  return refiner.Refine();
}

// ---------------------------------------------------------------------------
// K-means.

namespace {

// Makes one random start and refines it. Needs at least one point and no more clusters than
// points, which ClusterKMeans checks; dealing in turn then gives every cluster a point. Returns
// the gain over a single cluster holding everything.
BaseFloat KMeansOnce(const std::vector<Clusterable *> &points, int32 num_clust,
                     std::vector<Clusterable *> *clusters_out,
                     std::vector<int32> *assignments_out,
                     const ClusterKMeansOptions &cfg) {
  int32 num_points = points.size();
  clusters_out->assign(num_clust, nullptr);
  assignments_out->resize(num_points);
  // Visit the points with a stride coprime to their number, dealing them to
  // the clusters in turn.
  int32 skip = 1;
  if (num_points > 1) {
    // The stride starts between 1 and num_points - 1 and is raised until coprime, wrapping to 1
    // after the largest value, so that every point is visited exactly once. For 6 points a start
    // of 4 becomes 5, giving the order 0, 5, 4, 3, 2, 1; with 3 clusters these go to 0, 1, 2, 0,
    // 1, 2.
    skip = 1 + (Rand() % (num_points - 1));
    while (Gcd(skip, num_points) != 1) {
      if (skip == num_points - 1) skip = 0;
      skip++;
    }
  }
  for (int32 i = 0, j = 0, count = 0; count != num_points;
       i = (i + skip) % num_points, j = (j + 1) % num_clust, count++) {
    Clusterable *&c = (*clusters_out)[j];
    if (c == nullptr)
      c = points[i]->Copy();
    else
      c->Add(*points[i]);
    (*assignments_out)[i] = j;
  }
  BaseFloat normalizer = SumClusterableNormalizer(*clusters_out);
  BaseFloat ans;
  {
    std::unique_ptr<Clusterable> all(SumClusterable(*clusters_out));
    // The base from which the refinement gains are added up: a single-cluster objective of -100
    // and a dealt one of -90 give 10.
    ans = SumClusterableObjf(*clusters_out) - all->Objf();
    if (ans < -0.01 && ans < -0.01 * std::fabs(all->Objf()))
      KALDI_WARN << "ClusterKMeans: objective function after random "
                 << "assignment to clusters is worse than in single cluster: "
                 << all->Objf() << " changed by " << ans
                 << ".  Perhaps your stats class has the wrong properties?";
  }
  for (int32 iter = 0; iter < cfg.num_iters; iter++) {
    BaseFloat before = cfg.verbose ? SumClusterableObjf(*clusters_out) : 0;
    BaseFloat impr =
        RefineClusters(points, clusters_out, assignments_out, cfg.refine_cfg);
    ans += impr;
    if (cfg.verbose) {
      BaseFloat after = SumClusterableObjf(*clusters_out);
      KALDI_LOG << "ClusterKMeans: on iteration " << iter
                << ", objf before = " << before << ", impr = " << impr
                << ", objf after = " << after << ", normalized by "
                << normalizer << " = " << (after / normalizer);
    }
    // No move was made, so another call would start from the same clusters and find nothing
    // either.
    if (impr == 0) break;
  }
  return ans;
}

}  // namespace

// Makes num_tries random starts and keeps the one with the largest gain. Empty input gives 0 and
// an empty assignment list, whatever num_clust is. Either output may be null.
BaseFloat ClusterKMeans(const std::vector<Clusterable *> &points,
                        int32 num_clust,
                        std::vector<Clusterable *> *clusters_out,
                        std::vector<int32> *assignments_out,
                        ClusterKMeansOptions cfg) {
  if (clusters_out != nullptr && !clusters_out->empty())
    KALDI_ERR << "ClusterKMeans: the output cluster list must be empty";
  if (points.empty()) {
    if (assignments_out != nullptr) assignments_out->clear();
    return 0.0;
  }
  if (cfg.num_tries < 1 || cfg.num_iters < 1)
    KALDI_ERR << "ClusterKMeans: num_tries and num_iters must be positive, "
              << "got " << cfg.num_tries << " and " << cfg.num_iters;
  CheckNoNullPoints(points, "ClusterKMeans");
  if (num_clust < 1 || num_clust > static_cast<int32>(points.size()))
    KALDI_ERR << "ClusterKMeans: cannot make " << num_clust << " clusters of "
              << points.size() << " points";
  if (cfg.refine_cfg.num_iters > 0 && cfg.refine_cfg.top_n < 2)
    KALDI_ERR << "RefineClusters: top_n must be at least 2, got "
              << cfg.refine_cfg.top_n;
  BaseFloat best = 0.0;
  std::vector<Clusterable *> best_clusters;
  std::vector<int32> best_assignments;
  for (int32 t = 0; t < cfg.num_tries; t++) {
    std::vector<Clusterable *> clusters;
    std::vector<int32> assignments;
    BaseFloat ans;
    // The clusters are held as raw pointers, so both the current and the best set are deleted
    // before the error is passed on.
    try {
      ans = KMeansOnce(points, num_clust, &clusters, &assignments, cfg);
    } catch (...) {
      DeletePointers(&clusters);
      DeletePointers(&best_clusters);
      throw;
    }
    // The first try is kept whatever its value, since a gain can be negative and best starts at 0.
    if (t == 0 || ans > best) {
      best = ans;
      DeletePointers(&best_clusters);
      best_clusters.swap(clusters);
      best_assignments.swap(assignments);
    }
    DeletePointers(&clusters);
  }
  if (clusters_out != nullptr)
    clusters_out->swap(best_clusters);
  else
    DeletePointers(&best_clusters);
  if (assignments_out != nullptr) assignments_out->swap(best_assignments);
  return best;
}

// ---------------------------------------------------------------------------
// Top-down tree clustering.

namespace {

class TopDownSplitter {
 public:
  // Makes the root with all points and already looks for its best split, so the queue is ready
  // when Run starts.
  TopDownSplitter(const std::vector<Clusterable *> &points, int32 max_clust,
                  const TreeClusterOptions &cfg)
      : points_(points), max_clust_(max_clust), cfg_(cfg) {
    nodes_.emplace_back(new Node);
    Node *root = nodes_.back().get();
    root->id = 0;
    root->index = 0;
    leaves_.push_back(root);
    root->points = points;
    root->total.reset(SumClusterable(points));
    root->point_indices.resize(points.size());
    for (size_t i = 0; i < points.size(); i++) root->point_indices[i] = i;
    FindBestSplit(root);
  }

  // Frees the proposed splits of nodes that were never divided; a split node has handed its
  // clusters to its children. The totals are freed by their unique_ptr unless Run released them.
  ~TopDownSplitter() {
    for (auto &n : nodes_) DeletePointers(&n->clusters);
  }

  // Takes the split with the largest gain until max_clust leaves are reached or no split is
  // queued, and returns the summed gains. The outputs list the leaves first and then the inner
  // nodes. It releases the totals, so it can run only once.
  BaseFloat Run(std::vector<Clusterable *> *clusters_out,
                std::vector<int32> *assignments_out,
                std::vector<int32> *parents_out, int32 *num_leaves_out) {
    BaseFloat ans = 0.0;
    while (static_cast<int32>(leaves_.size()) < max_clust_ && !queue_.empty()) {
      std::pair<BaseFloat, int32> top = queue_.top();
      queue_.pop();
      ans += top.first;
      Split(nodes_[top.second].get());
    }
    int32 num_leaves = leaves_.size(), num_inner = inner_.size();
    if (num_leaves_out != nullptr) *num_leaves_out = num_leaves;
    if (assignments_out != nullptr) {
      assignments_out->assign(points_.size(), -1);
      for (int32 l = 0; l < num_leaves; l++) {
        for (int32 p : leaves_[l]->point_indices) {
          KALDI_ASSERT((*assignments_out)[p] == -1);
          (*assignments_out)[p] = l;
        }
      }
    }
    // The root is its own parent, which marks the top. If nothing was split, the root is leaf 0
    // and its parent is 0.
    if (parents_out != nullptr) {
      parents_out->resize(num_leaves + num_inner);
      for (int32 l = 0; l < num_leaves; l++) {
        const Node *parent = leaves_[l]->parent;
        (*parents_out)[l] = parent == nullptr ? 0 : OutputIndex(parent->index);
      }
      for (int32 k = 0; k < num_inner; k++) {
        const Node *parent = inner_[k]->parent;
        (*parents_out)[OutputIndex(k)] =
            parent == nullptr ? OutputIndex(k) : OutputIndex(parent->index);
      }
    }
    if (clusters_out != nullptr) {
      clusters_out->resize(num_leaves + num_inner);
      for (int32 l = 0; l < num_leaves; l++)
        (*clusters_out)[l] = leaves_[l]->total.release();
      for (int32 k = 0; k < num_inner; k++)
        (*clusters_out)[OutputIndex(k)] = inner_[k]->total.release();
    }
    return ans;
  }

 private:
  struct Node {
    int32 id = 0;
    int32 index = 0;  // in leaves_ or inner_
    bool is_leaf = true;
    Node *parent = nullptr;
    std::unique_ptr<Clusterable> total;
    std::vector<Clusterable *> points;
    std::vector<int32> point_indices;
    BaseFloat best_split = 0;
    std::vector<Clusterable *> clusters;  // owned: the k-means split
    std::vector<int32> assignments;
    std::vector<Node *> children;
  };

  // Inner nodes are output in the reverse order of their splitting, so the
  // root comes last.
  int32 OutputIndex(int32 inner_index) const {
    return leaves_.size() + inner_.size() - 1 - inner_index;
  }

  // Turns a leaf into an inner node with the split that FindBestSplit stored, so k-means is not
  // repeated for it. Its points go to the children, and each child is then examined for a split of
  // its own.
  void Split(Node *node) {
    KALDI_ASSERT(node->is_leaf && node->best_split > cfg_.thresh * 0.999);
    node->children.resize(cfg_.branch_factor);
    for (int32 b = 0; b < cfg_.branch_factor; b++) {
      nodes_.emplace_back(new Node);
      Node *child = nodes_.back().get();
      child->id = nodes_.size() - 1;
      child->parent = node;
      // Ownership of the cluster moves to the child, and the null below keeps the destructor from
      // deleting it twice.
      child->total.reset(node->clusters[b]);
      node->clusters[b] = nullptr;
      // The first child takes over the parent's slot and the others are appended, so leaves_ has
      // no gaps: splitting A in {A, B} in two gives {A0, B, A1}.
      if (b == 0) {
        child->index = node->index;
        leaves_[child->index] = child;
      } else {
        child->index = leaves_.size();
        leaves_.push_back(child);
      }
      node->children[b] = child;
    }
    node->clusters.clear();
    for (size_t i = 0; i < node->points.size(); i++) {
      int32 b = node->assignments[i];
      KALDI_ASSERT(b >= 0 && b < cfg_.branch_factor);
      node->children[b]->points.push_back(node->points[i]);
      // Carries along the positions in the caller's list, from which Run fills the assignments.
      node->children[b]->point_indices.push_back(node->point_indices[i]);
    }
    node->points.clear();
    node->point_indices.clear();
    node->assignments.clear();
    node->is_leaf = false;
    node->index = inner_.size();
    inner_.push_back(node);
    for (Node *child : node->children) FindBestSplit(child);
  }

  // Stores the proposed k-means split in the node and queues the node only if the gain exceeds the
  // threshold. Nodes with fewer than two points cannot be divided and stay leaves.
  void FindBestSplit(Node *node) {
    if (node->points.empty()) {
      KALDI_WARN << "Warning: tree clustering: leaf with no data";
      node->best_split = 0;
      return;
    }
    if (node->points.size() <= 1) {
      node->best_split = 0;
      return;
    }
    BaseFloat impr =
        ClusterKMeans(node->points, cfg_.branch_factor, &node->clusters,
                      &node->assignments, cfg_.kmeans_cfg);
    node->best_split = impr;
    if (impr > cfg_.thresh) queue_.push(std::make_pair(impr, node->id));
  }

  // Only the size is used after construction, since the nodes have their own lists of pointers.
  const std::vector<Clusterable *> &points_;
  int32 max_clust_;
  TreeClusterOptions cfg_;
  std::vector<std::unique_ptr<Node> > nodes_;  // every node, by id
  std::vector<Node *> leaves_;
  std::vector<Node *> inner_;
  // The largest gain comes out first, and for equal gains the higher id. A node enters at most
  // once, when it is created, so no stale entries arise.
  std::priority_queue<std::pair<BaseFloat, int32> > queue_;  // leaves by gain
};

}  // namespace

// The cluster list covers leaves and inner nodes, and clust_assignments_out gives the parent of
// each by number. Empty input clears the assignment lists and reports 0 leaves. Each output may be
// null.
BaseFloat TreeCluster(const std::vector<Clusterable *> &points, int32 max_clust,
                      std::vector<Clusterable *> *clusters_out,
                      std::vector<int32> *assignments_out,
                      std::vector<int32> *clust_assignments_out,
                      int32 *num_leaves_out, TreeClusterOptions cfg) {
  if (clusters_out != nullptr && !clusters_out->empty())
    KALDI_ERR << "TreeCluster: the output cluster list must be empty";
  if (points.empty()) {
    if (assignments_out != nullptr) assignments_out->clear();
    if (clust_assignments_out != nullptr) clust_assignments_out->clear();
    if (num_leaves_out != nullptr) *num_leaves_out = 0;
    return 0.0;
  }
  if (cfg.branch_factor < 2)
    KALDI_ERR << "TreeCluster: branch_factor must be at least 2, got "
              << cfg.branch_factor;
  CheckNoNullPoints(points, "TreeCluster");
  TopDownSplitter splitter(points, max_clust, cfg);
  return splitter.Run(clusters_out, assignments_out, clust_assignments_out,
                      num_leaves_out);
}

// Runs TreeCluster and keeps only the leaves. These come first in the list, so the inner nodes
// after position num_leaves are deleted before the list is cut; the assignments refer to leaves
// and stay valid.
BaseFloat ClusterTopDown(const std::vector<Clusterable *> &points,
                         int32 max_clust,
                         std::vector<Clusterable *> *clusters_out,
                         std::vector<int32> *assignments_out,
                         TreeClusterOptions cfg) {
  int32 num_leaves = 0;
  BaseFloat ans = TreeCluster(points, max_clust, clusters_out, assignments_out,
                              nullptr, &num_leaves, cfg);
  if (clusters_out != nullptr) {
    for (size_t j = num_leaves; j < clusters_out->size(); j++)
      delete (*clusters_out)[j];
    clusters_out->resize(num_leaves);
  }
  return ans;
}

// Read expects the same tokens and the same order of fields, so the two must be changed together.
void RefineClustersOptions::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<RefineClustersOptions>");
  WriteBasicType(os, binary, num_iters);
  WriteBasicType(os, binary, top_n);
  WriteToken(os, binary, "</RefineClustersOptions>");
}

void RefineClustersOptions::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<RefineClustersOptions>");
  ReadBasicType(is, binary, &num_iters);
  ReadBasicType(is, binary, &top_n);
  ExpectToken(is, binary, "</RefineClustersOptions>");
}

}  // namespace kaldi
