#include "ivector/agglomerative-clustering.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace kaldi {

namespace {

// A candidate merge: the average cost of a pair of clusters and the pair's
// key. Lowest cost first, then lowest key.
typedef std::pair<BaseFloat, uint64_t> QueueElement;

// True if `num_active` clusters are more than `min_clusters` (a negative
// minimum counts as larger than any number, as an unsigned comparison
// makes it).
bool MoreThan(size_t num_active, int64 min_clusters) {
  return min_clusters >= 0 && num_active > static_cast<uint64_t>(min_clusters);
}

}  // namespace

// The state of one round of merging: the clusters by slot, the summed
// costs between slots, the ids of the active clusters and the queue of
// candidate merges. A merged cluster takes the slot of the first of its
// two parents.
struct AgglomerativeClusterer::Pass {
  std::vector<AhcCluster> clusters;  // By slot.
  std::vector<int32> slot_of;        // By id; -1 if not active.
  Matrix<BaseFloat> sums;            // Summed costs between slots.
  std::vector<int32> active;         // Ids of active clusters.
  std::vector<int32> position;       // By id: its place in `active`.
  std::vector<QueueElement> queue;   // A heap, lowest first.
  int32 count = 0;                   // The last id given.

  void Reserve(int32 num_clusters) {
    clusters.clear();
    clusters.reserve(num_clusters);
    slot_of.assign(2 * static_cast<size_t>(num_clusters) + 1, -1);
    position.assign(slot_of.size(), -1);
    active.clear();
    queue.clear();
    sums.Resize(num_clusters, num_clusters, kUndefined);
  }
  // Adds a cluster with the next id (count + 1).
  void Add(AhcCluster cluster) {
    int32 id = ++count;
    cluster.id = id;
    slot_of[id] = static_cast<int32>(clusters.size());
    position[id] = static_cast<int32>(active.size());
    active.push_back(id);
    clusters.push_back(std::move(cluster));
  }
  void Deactivate(int32 id) {
    int32 pos = position[id];
    int32 last = active.back();
    active[pos] = last;
    position[last] = pos;
    active.pop_back();
    position[id] = -1;
    slot_of[id] = -1;
  }
  bool IsActive(int32 id) const { return slot_of[id] >= 0; }
  void Push(BaseFloat cost, int32 i, int32 j) {
    queue.emplace_back(cost, AhcPairKey(i, j));
    std::push_heap(queue.begin(), queue.end(), std::greater<QueueElement>());
  }
  // The active ids in increasing order.
  std::vector<int32> SortedActive() const {
    std::vector<int32> ids(active);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

AgglomerativeClusterer::AgglomerativeClusterer(
    const Matrix<BaseFloat> &costs, BaseFloat threshold, int32 min_clusters,
    int32 first_pass_max_points, BaseFloat max_cluster_fraction,
    std::vector<int32> *assignments_out)
    : costs_(costs),
      threshold_(threshold),
      min_clusters_(min_clusters),
      first_pass_max_points_(first_pass_max_points),
      assignments_(assignments_out),
      num_points_(costs.NumRows()) {
  KALDI_ASSERT(assignments_out != nullptr);
  if (costs.NumRows() != costs.NumCols())
    KALDI_ERR << "AgglomerativeClusterer: the cost matrix is "
              << costs.NumRows() << " x " << costs.NumCols()
              << ", it must be square";
  if (std::isnan(max_cluster_fraction))
    KALDI_ERR << "AgglomerativeClusterer: max_cluster_fraction is NaN";
  // The largest cluster allowed, ceil(num_points * fraction) in single
  // precision.
  BaseFloat max_size = std::ceil(num_points_ * max_cluster_fraction);
  if (max_size >= 2147483647.0f)
    max_cluster_size_ = std::numeric_limits<int32>::max();
  else if (max_size <= -2147483648.0f)
    max_cluster_size_ = std::numeric_limits<int32>::min();
  else
    max_cluster_size_ = static_cast<int32>(max_size);
}

void AgglomerativeClusterer::CheckCosts() const {
  if (costs_.NumRows() != num_points_ || costs_.NumCols() != num_points_)
    KALDI_ERR << "AgglomerativeClusterer: the cost matrix was " << num_points_
              << " x " << num_points_ << " at construction and is now "
              << costs_.NumRows() << " x " << costs_.NumCols();
  if (num_points_ == 0) KALDI_ERR << "AgglomerativeClusterer: no points";
}

namespace {

// Merges the active clusters of `pass` while more than `min_clusters` remain
// and the queue holds a merge no larger than `max_size`; the queue holds
// only pairs of cost at most `threshold`.
template <class Pass>
void ComputeClusters(Pass *pass, int64 min_clusters, int32 max_size,
                     BaseFloat threshold) {
  auto &queue = pass->queue;
  while (MoreThan(pass->active.size(), min_clusters) && !queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), std::greater<QueueElement>());
    std::pair<int32, int32> ij = AhcDecodePair(queue.back().second);
    queue.pop_back();
    int32 i = ij.first, j = ij.second;
    if (!pass->IsActive(i) || !pass->IsActive(j)) continue;
    int32 si = pass->slot_of[i], sj = pass->slot_of[j];
    AhcCluster &c1 = pass->clusters[si];
    AhcCluster &c2 = pass->clusters[sj];
    if (static_cast<int64>(c1.size) + c2.size > max_size) continue;
    // The first cluster becomes the merged one, in its slot.
    int32 id = ++pass->count;
    c1.parent1 = i;
    c1.parent2 = j;
    c1.size += c2.size;
    c1.utt_ids.insert(c1.utt_ids.end(), c2.utt_ids.begin(), c2.utt_ids.end());
    c1.id = id;
    std::vector<int32>().swap(c2.utt_ids);
    pass->Deactivate(i);
    pass->Deactivate(j);
    // The summed cost to every other cluster is the sum over the parents
    // (rows si and sj are read in order; the matrix is kept symmetric).
    Matrix<BaseFloat> &sums = pass->sums;
    BaseFloat *row_i = sums.RowData(si);
    const BaseFloat *row_j = sums.RowData(sj);
    const int64 size1 = c1.size;
    for (int32 k : pass->active) {
      int32 sk = pass->slot_of[k];
      BaseFloat new_cost = row_i[sk] + row_j[sk];
      row_i[sk] = new_cost;
      sums(sk, si) = new_cost;
      BaseFloat norm = static_cast<BaseFloat>(size1 * pass->clusters[sk].size);
      if (new_cost / norm <= threshold) pass->Push(new_cost / norm, k, id);
    }
    pass->slot_of[id] = si;
    pass->position[id] = static_cast<int32>(pass->active.size());
    pass->active.push_back(id);
    // Entries of merged clusters would only be popped and dropped: once
    // they outnumber the pairs of active clusters, drop them all at once
    // (the order of the entries that remain is unchanged).
    int64 num_active = pass->active.size();
    if (static_cast<int64>(queue.size()) >
        num_active * (num_active - 1) + 4096) {
      auto stale = [pass](const QueueElement &e) {
        std::pair<int32, int32> ab = AhcDecodePair(e.second);
        return !pass->IsActive(ab.first) || !pass->IsActive(ab.second);
      };
      queue.erase(std::remove_if(queue.begin(), queue.end(), stale),
                  queue.end());
      std::make_heap(queue.begin(), queue.end(), std::greater<QueueElement>());
    }
  }
}

}  // namespace

void AgglomerativeClusterer::ClusterSinglePass() {
  CheckCosts();
  Pass pass;
  pass.Reserve(num_points_);
  for (int32 i = 0; i < num_points_; i++)
    pass.Add(AhcCluster(0, -1, -1, std::vector<int32>(1, i)));
  for (int32 i = 0; i < num_points_; i++) {
    const BaseFloat *row = costs_.RowData(i);
    for (int32 j = i + 1; j < num_points_; j++) {
      BaseFloat cost = row[j];
      pass.sums(i, j) = cost;
      pass.sums(j, i) = cost;
      if (cost <= threshold_)
        pass.queue.emplace_back(cost, AhcPairKey(i + 1, j + 1));
    }
  }
  std::make_heap(pass.queue.begin(), pass.queue.end(),
                 std::greater<QueueElement>());
  ComputeClusters(&pass, min_clusters_, max_cluster_size_, threshold_);
  Assign(pass);
}

void AgglomerativeClusterer::ClusterTwoPass() {
  CheckCosts();
  if (first_pass_max_points_ <= 0)
    KALDI_ERR << "AgglomerativeClusterer: first_pass_max_points is "
              << first_pass_max_points_
              << ", two-pass clustering needs it positive";
  // Equal subsets of at most first_pass_max_points points, as single
  // precision gives them.
  BaseFloat num_points = static_cast<BaseFloat>(num_points_);
  int32 num_subsets =
      static_cast<int32>(std::ceil(num_points / first_pass_max_points_));
  int32 subset_size = static_cast<int32>(std::ceil(num_points / num_subsets));
  if (subset_size < 1) subset_size = 1;
  const int64 first_min = 10 * static_cast<int64>(min_clusters_);

  // The clusters every subset leaves, with their summed costs to the
  // clusters before them (second_sums[c][k] for second-pass ids k+1 < c+1).
  std::vector<AhcCluster> second;
  std::vector<std::vector<BaseFloat>> second_sums;
  Pass pass;
  int32 count = num_points_;  // Ids of merged clusters run on across subsets.
  for (int32 first = 0; first < num_points_; first += subset_size) {
    int32 last = std::min(first + subset_size, num_points_);
    int32 n = last - first;
    // Ids within the subset are 1 + the point's index, as one pass gives
    // them; slots are local to the subset.
    pass.Reserve(n);
    pass.slot_of.assign(2 * static_cast<size_t>(num_points_) + 1, -1);
    pass.position.assign(pass.slot_of.size(), -1);
    for (int32 i = 0; i < n; i++) {
      int32 id = first + i + 1;
      pass.clusters.push_back(
          AhcCluster(id, -1, -1, std::vector<int32>(1, first + i)));
      pass.slot_of[id] = i;
      pass.position[id] = i;
      pass.active.push_back(id);
    }
    pass.count = count;
    for (int32 i = 0; i < n; i++) {
      const BaseFloat *row = costs_.RowData(first + i);
      for (int32 j = i + 1; j < n; j++) {
        BaseFloat cost = row[first + j];
        pass.sums(i, j) = cost;
        pass.sums(j, i) = cost;
        if (cost <= threshold_)
          pass.queue.emplace_back(cost,
                                  AhcPairKey(first + i + 1, first + j + 1));
      }
    }
    std::make_heap(pass.queue.begin(), pass.queue.end(),
                   std::greater<QueueElement>());
    ComputeClusters(&pass, first_min, max_cluster_size_, threshold_);
    count = pass.count;

    // The subset's clusters join the second pass in increasing id order.
    std::vector<int32> ids = pass.SortedActive();
    size_t before = second.size();
    for (size_t a = 0; a < ids.size(); a++) {
      const AhcCluster &c1 = pass.clusters[pass.slot_of[ids[a]]];
      std::vector<BaseFloat> row(before + a);
      // Costs to the clusters of earlier subsets, summed point by point.
      for (size_t k = 0; k < before; k++) {
        const AhcCluster &c2 = second[k];
        BaseFloat cost = 0.0;
        for (int32 u1 : c1.utt_ids) {
          const BaseFloat *r = costs_.RowData(u1);
          for (int32 u2 : c2.utt_ids) cost += r[u2];
        }
        row[k] = cost;
      }
      // Costs within the subset, as the first pass summed them.
      for (size_t b = 0; b < a; b++)
        row[before + b] = pass.sums(pass.slot_of[ids[a]], pass.slot_of[ids[b]]);
      second.push_back(c1);
      second_sums.push_back(std::move(row));
    }
  }

  // The second pass: ids 1 .. M in the order the subsets left them.
  int32 m = static_cast<int32>(second.size());
  Pass final_pass;
  final_pass.Reserve(m);
  for (int32 c = 0; c < m; c++) final_pass.Add(std::move(second[c]));
  for (int32 c = 0; c < m; c++) {
    for (int32 k = 0; k < c; k++) {
      BaseFloat cost = second_sums[c][k];
      final_pass.sums(c, k) = cost;
      final_pass.sums(k, c) = cost;
      BaseFloat norm = static_cast<BaseFloat>(
          static_cast<int64>(final_pass.clusters[c].size) *
          final_pass.clusters[k].size);
      if (cost / norm <= threshold_)
        final_pass.queue.emplace_back(cost / norm, AhcPairKey(c + 1, k + 1));
    }
    std::vector<BaseFloat>().swap(second_sums[c]);
  }
  std::make_heap(final_pass.queue.begin(), final_pass.queue.end(),
                 std::greater<QueueElement>());
  ComputeClusters(&final_pass, min_clusters_, max_cluster_size_, threshold_);
  Assign(final_pass);
}

void AgglomerativeClusterer::Cluster() {
  if (num_points_ > first_pass_max_points_)
    ClusterTwoPass();
  else
    ClusterSinglePass();
}

void AgglomerativeClusterer::Assign(const Pass &pass) {
  assignments_->resize(num_points_);
  int32 label = 0;
  for (int32 id : pass.SortedActive()) {
    ++label;
    for (int32 utt : pass.clusters[pass.slot_of[id]].utt_ids)
      (*assignments_)[utt] = label;
  }
}

void AgglomerativeCluster(const Matrix<BaseFloat> &costs, BaseFloat threshold,
                          int32 min_clusters, int32 first_pass_max_points,
                          BaseFloat max_cluster_fraction,
                          std::vector<int32> *assignments_out) {
  KALDI_ASSERT(min_clusters >= 0);
  KALDI_ASSERT(max_cluster_fraction >= 1.0 / min_clusters);
  AgglomerativeClusterer clusterer(costs, threshold, min_clusters,
                                   first_pass_max_points, max_cluster_fraction,
                                   assignments_out);
  clusterer.Cluster();
}

}  // namespace kaldi
