// The event-map half of build-tree-utils.h (GetStubMap is in
// build-tree-utils.cc).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <queue>

#include "tree/build-tree-utils.h"
#include "tree/cluster-utils.h"
#include "tree/context-dep.h"
#include "util/stl-utils.h"

namespace kaldi {

namespace {

// Owns the maps of a leaf mapping for the duration of a Copy().
struct MapVector {
  // Slot i holds the replacement for leaf i, and a null slot leaves that leaf as it is. Copy
  // clones the replacements, so these originals are freed here, also when an error is thrown
  // midway.
  std::vector<EventMap *> maps;
  ~MapVector() { DeletePointers(&maps); }
};

// Owns summed statistics, so that early returns and errors release them. Entries may be null.
struct ClusterableVector {
  std::vector<Clusterable *> items;
  ~ClusterableVector() { DeletePointers(&items); }
};

}  // namespace

// Replaces each leaf that has statistics by a table over the values of key seen there. The lowest
// value keeps the old leaf number and the others take fresh numbers from *num_leaves, so the
// counter must start above the leaves in use.
EventMap *DoTableSplit(const EventMap &orig, EventKeyType key,
                       const BuildTreeStatsType &stats, int32 *num_leaves) {
  KALDI_ASSERT(num_leaves != nullptr);
  std::vector<BuildTreeStatsType> split;
  SplitStatsByMap(stats, orig, &split);
  MapVector splits;
  splits.maps.resize(split.size(), nullptr);
  for (size_t leaf = 0; leaf < split.size(); leaf++) {
    // A leaf that no event reaches keeps its null slot and is copied unchanged.
    if (split[leaf].empty()) continue;
    std::vector<EventValueType> vals;
    if (!PossibleValues(key, split[leaf], &vals))
      KALDI_ERR << "DoTableSplit: key " << key
                << " is not defined in every event of leaf " << leaf;
    // The values come back sorted, so the first and last bound them all. The last one also sets
    // the table size, which is why it is limited.
    if (vals.front() < 0 || vals.back() > kMaxSplitIndex)
      KALDI_ERR << "DoTableSplit: key " << key << " has the value "
                << (vals.front() < 0 ? vals.front() : vals.back())
                << " (negative or too large for a table)";
    std::vector<EventMap *> table(static_cast<size_t>(vals.back()) + 1,
                                  nullptr);
    // For leaf 2 with values 1 and 3 and a counter of 5, the table becomes null, 2, null, 5 and
    // the counter ends at 6. Values not seen stay null and have no answer.
    for (size_t idx = 0; idx < vals.size(); idx++)
      table[vals[idx]] = new ConstantEventMap(
          idx == 0 ? static_cast<EventAnswerType>(leaf) : (*num_leaves)++);
    // The table map takes over the entries, so only the table itself needs an owner from here on.
    splits.maps[leaf] = new TableEventMap(key, table);
  }
  return orig.Copy(splits.maps);
}

EventMap *DoTableSplitMultiple(const EventMap &orig,
                               const std::vector<EventKeyType> &keys,
                               const BuildTreeStatsType &stats,
                               int32 *num_leaves) {
  if (keys.empty()) return orig.Copy();
  std::unique_ptr<EventMap> cur;
  // Each round splits the leaves made by the previous one. The new map is complete before reset
  // destroys the old, so *cur stays valid while it is being read.
  for (EventKeyType key : keys)
    cur.reset(DoTableSplit(cur ? *cur : orig, key, stats, num_leaves));
  return cur.release();
}

// Clusters the leaves reached by stats and records in mapping which leaf number each should take;
// the tree itself is not changed. It can be called repeatedly with one mapping for disjoint groups
// of leaves. The return value is the number of leaves merged away.
int32 ClusterEventMapGetMapping(const EventMap &e_in,
                                const BuildTreeStatsType &stats,
                                BaseFloat thresh,
                                std::vector<EventMap *> *mapping) {
  KALDI_ASSERT(mapping != nullptr);
  if (stats.empty()) KALDI_ERR << "ClusterEventMapGetMapping: no statistics";
  std::vector<BuildTreeStatsType> split;
  SplitStatsByMap(stats, e_in, &split);
  ClusterableVector sums;
  SumStatsVec(split, &sums.items);
  std::vector<int32> indexes;
  // Leaves without statistics have no sum and are left out of the clustering. present borrows
  // pointers that sums owns, and indexes leads from a position in present back to the leaf number.
  std::vector<Clusterable *> present;
  size_t max_index = 0;
  for (size_t i = 0; i < sums.items.size(); i++) {
    if (sums.items[i] != nullptr) {
      indexes.push_back(i);
      present.push_back(sums.items[i]);
      max_index = std::max(max_index, i);
    }
  }
  if (present.empty()) {
    KALDI_WARN << "ClusterBottomUp: nothing to cluster.";
    return 0;
  }
  std::vector<int32> assignments;
  BaseFloat normalizer = SumClusterableNormalizer(present);
  BaseFloat change = ClusterBottomUp(present, thresh, 0, nullptr, &assignments);
  KALDI_ASSERT(assignments.size() == present.size());
  // Clusters are numbered from zero, so the largest assignment plus one is their count.
  int32 num_clust =
      *std::max_element(assignments.begin(), assignments.end()) + 1;
  int32 num_combined = present.size() - num_clust;
  KALDI_VLOG(2) << "ClusterBottomUp combined " << num_combined
                << " leaves and gave a likelihood change of " << change
                << ", normalized = " << (change / normalizer)
                << ", normalizer = " << normalizer;
  // Merging cannot raise the objective, so the change should be zero or negative. The small margin
  // absorbs rounding.
  KALDI_ASSERT(change < 0.0001);
  // A filled slot means an earlier call already clustered this leaf. All slots are tested before
  // any is written.
  for (size_t i = 0; i < present.size(); i++)
    if (indexes[i] < static_cast<int32>(mapping->size()) &&
        (*mapping)[indexes[i]] != nullptr)
      KALDI_ERR << "Error: Cluster seems to have been called for different "
                << "parts of the tree with overlapping sets of indices.";
  if (max_index >= mapping->size()) mapping->resize(max_index + 1, nullptr);
  // Cluster c takes the number of the c-th leaf present. With leaves 2, 5, 7 and assignments 0, 0,
  // 1, leaves 2 and 5 become 2 and leaf 7 becomes 5. The numbers stay distinct between clusters,
  // but gaps can appear, which RenumberEventMap closes.
  for (size_t i = 0; i < present.size(); i++)
    (*mapping)[indexes[i]] = new ConstantEventMap(indexes[assignments[i]]);
  return num_combined;
}

EventMap *RenumberEventMap(const EventMap &e_in, int32 *num_leaves) {
  EventType empty;
  std::vector<EventAnswerType> leaves;
  // An event without keys cannot decide any question, so MultiMap follows every branch and
  // collects all the leaves.
  e_in.MultiMap(empty, &leaves);
  if (leaves.empty()) {
    if (num_leaves != nullptr) *num_leaves = 0;
    return e_in.Copy();
  }
  // Sorting makes the new numbers follow the old order: leaves 0, 3, 7 become 0, 1, 2. It also
  // puts the extremes at the ends for the range check.
  SortAndUniq(&leaves);
  if (leaves.front() < 0 || leaves.back() > kMaxSplitIndex)
    KALDI_ERR << "RenumberEventMap: leaf "
              << (leaves.front() < 0 ? leaves.front() : leaves.back())
              << " is negative or too large";
  MapVector mapping;
  mapping.maps.resize(static_cast<size_t>(leaves.back()) + 1, nullptr);
  EventAnswerType next = 0;
  for (EventAnswerType leaf : leaves)
    mapping.maps[leaf] = new ConstantEventMap(next++);
  if (num_leaves != nullptr) *num_leaves = next;
  return e_in.Copy(mapping.maps);
}

EventMap *MapEventMapLeaves(const EventMap &e_in,
                            const std::vector<int32> &mapping_in) {
  MapVector mapping;
  mapping.maps.reserve(mapping_in.size());
  // Position i gives the new number of leaf i. Equal entries merge leaves, and a leaf beyond the
  // end of mapping_in keeps its number.
  for (int32 m : mapping_in) mapping.maps.push_back(new ConstantEventMap(m));
  return e_in.Copy(mapping.maps);
}

EventMap *ClusterEventMap(const EventMap &e_in, const BuildTreeStatsType &stats,
                          BaseFloat thresh, int32 *num_removed) {
  MapVector mapping;
  int32 removed = ClusterEventMapGetMapping(e_in, stats, thresh, &mapping.maps);
  if (num_removed != nullptr) *num_removed = removed;
  // Merged leaves leave unused numbers behind, so the result is not renumbered here.
  return e_in.Copy(mapping.maps);
}

EventMap *ShareEventMapLeaves(
    const EventMap &e_in, EventKeyType key,
    const std::vector<std::vector<EventValueType> > &values,
    int32 *num_leaves) {
  std::vector<std::vector<EventAnswerType> > leaves(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    // One event (key, v) per value: an event that kept the earlier values
    // too would hold the key several times, and lookups would see only one
    // of them (so later values would share nothing).
    for (EventValueType v : values[i]) {
      EventType event(1, std::make_pair(key, v));
      size_t before = leaves[i].size();
      // MultiMap appends to the list, so an unchanged size shows that this value reached no leaf.
      // The event has just one key, so questions about other keys are followed on both sides.
      e_in.MultiMap(event, &leaves[i]);
      if (leaves[i].size() == before)
        KALDI_WARN << "ShareEventMapLeaves: had no leaves for key = " << key
                   << ", value = " << v;
    }
    SortAndUniq(&leaves[i]);
  }
  MapVector remapping;
  for (size_t i = 0; i < values.size(); i++) {
    if (leaves[i].empty()) {
      KALDI_WARN << "ShareEventMapLeaves: no leaves in one bucket.";
      continue;
    }
    // The lowest leaf of the list stands for all of them. With leaves 4, 6, 9 the slots of 6 and 9
    // point to 4, while this loop writes no slot for 4.
    EventAnswerType target = leaves[i][0];
    for (size_t j = 1; j < leaves[i].size(); j++) {
      EventAnswerType leaf = leaves[i][j];
      if (leaf < 0 || leaf > kMaxSplitIndex)
        KALDI_ERR << "ShareEventMapLeaves: leaf " << leaf
                  << " is negative or too large";
      if (remapping.maps.size() <= static_cast<size_t>(leaf))
        remapping.maps.resize(leaf + 1, nullptr);
      if (remapping.maps[leaf] != nullptr)
        KALDI_ERR << "ShareEventMapLeaves: leaf " << leaf
                  << " is reached from more than one list of values";
      remapping.maps[leaf] = new ConstantEventMap(target);
    }
  }
  std::unique_ptr<EventMap> shared(e_in.Copy(remapping.maps));
  // Sharing leaves holes in the numbering, and the renumbering closes them. The intermediate map
  // is freed on return.
  return RenumberEventMap(*shared, num_leaves);
}

// Builds a map from phone to its number of pdf classes, counted from the statistics.
EventMap *GetToLengthMap(const BuildTreeStatsType &stats, int32 P,
                         const std::vector<EventValueType> *phones,
                         int32 default_length) {
  std::vector<BuildTreeStatsType> by_phone;
  // The split throws if an event lacks the key. The catch replaces that general error with one
  // that says what is wrong with the statistics, and still throws.
  try {
    SplitStatsByKey(stats, P, &by_phone);
  } catch (const KaldiFatalError &) {
    KALDI_ERR << "You seem to have provided invalid stats [no central-phone "
              << "key].";
  }
  std::map<EventValueType, EventAnswerType> phone_to_length;
  for (size_t p = 0; p < by_phone.size(); p++) {
    if (by_phone[p].empty()) continue;
    std::vector<BuildTreeStatsType> by_length;
    try {
      SplitStatsByKey(by_phone[p], kPdfClass, &by_length);
    } catch (const KaldiFatalError &) {
      KALDI_ERR << "You seem to have provided invalid stats [no position "
                << "key].";
    }
    // The length is the highest class plus one, which is right just when no class is missing.
    // Classes 0, 1, 2 give 3, while 0 and 2 alone are an error.
    for (size_t i = 0; i < by_length.size(); i++)
      if (by_length[i].empty())
        KALDI_ERR << "There are no stats available for position " << i
                  << " of phone " << p;
    phone_to_length[p] = by_length.size();
  }
  // Phones that have statistics keep their measured length. The default goes just to listed phones
  // that were never seen, which would otherwise have no answer in the map.
  if (phones != nullptr)
    for (EventValueType phone : *phones)
      if (phone_to_length.count(phone) == 0)
        phone_to_length[phone] = default_length;
  return new TableEventMap(P, phone_to_length);
}

namespace {

// Divides the statistics by one key at a time and clusters once no key is left, so leaves are
// merged just within groups that agree on all the keys. keys is passed by value because each level
// removes its own entry.
int32 ClusterRestrictedByKeys(const EventMap &e_in,
                              const BuildTreeStatsType &stats, BaseFloat thresh,
                              std::vector<EventKeyType> keys,
                              std::vector<EventMap *> *mapping) {
  if (keys.empty())
    return ClusterEventMapGetMapping(e_in, stats, thresh, mapping);
  std::vector<BuildTreeStatsType> split;
  SplitStatsByKey(stats, keys.back(), &split);
  keys.pop_back();
  int32 ans = 0;
  // All groups write into the same mapping. A leaf reached from two groups triggers the overlap
  // error, so the tree must already separate the values of these keys. Empty groups are skipped
  // because clustering without statistics is an error.
  for (const auto &part : split)
    if (!part.empty())
      ans += ClusterRestrictedByKeys(e_in, part, thresh, keys, mapping);
  return ans;
}

}  // namespace

EventMap *ClusterEventMapRestrictedByKeys(const EventMap &e_in,
                                          const BuildTreeStatsType &stats,
                                          BaseFloat thresh,
                                          const std::vector<EventKeyType> &keys,
                                          int32 *num_removed) {
  MapVector mapping;
  int32 removed =
      ClusterRestrictedByKeys(e_in, stats, thresh, keys, &mapping.maps);
  if (num_removed != nullptr) *num_removed = removed;
  return e_in.Copy(mapping.maps);
}

EventMap *ClusterEventMapRestrictedByMap(const EventMap &e_in,
                                         const BuildTreeStatsType &stats,
                                         BaseFloat thresh,
                                         const EventMap &e_restrict,
                                         int32 *num_removed) {
  // One mapping collects the results of all parts, so the tree is copied once at the end. e_in
  // must not have a leaf that events from two parts of e_restrict reach.
  MapVector mapping;
  std::vector<BuildTreeStatsType> split;
  SplitStatsByMap(stats, e_restrict, &split);
  int32 removed = 0;
  for (const auto &part : split)
    if (!part.empty())
      removed += ClusterEventMapGetMapping(e_in, part, thresh, &mapping.maps);
  if (num_removed != nullptr) *num_removed = removed;
  return e_in.Copy(mapping.maps);
}

// Merges leaves down to a total number of clusters, without joining leaves from different parts of
// e_restrict. If the target cannot be met, the result is an unchanged copy and zero removed.
EventMap *ClusterEventMapToNClustersRestrictedByMap(
    const EventMap &e_in, const BuildTreeStatsType &stats, int32 num_clusters,
    const EventMap &e_restrict, int32 *num_removed) {
  std::vector<BuildTreeStatsType> split;
  SplitStatsByMap(stats, e_restrict, &split);
  // The size counts every slot of the restricting map, including slots without statistics.
  if (num_clusters < static_cast<int64>(split.size())) {
    KALDI_WARN << "num-clusters-required is less than size of map. Not doing "
               << "anything.";
    if (num_removed != nullptr) *num_removed = 0;
    return e_in.Copy();
  }
  std::vector<std::vector<int32> > indexes(split.size());
  std::vector<std::vector<Clusterable *> > present(split.size());
  // Frees the sums in present on each way out, including the early return and errors.
  struct Owner {
    std::vector<std::vector<Clusterable *> > *p;
    ~Owner() {
      for (auto &v : *p) DeletePointers(&v);
    }
  } owner{&present};
  BaseFloat normalizer = 0.0;
  size_t max_index = 0;
  // A part without statistics cannot supply a cluster, so it lowers the target: 10 clusters over 4
  // parts, one of them empty, leaves 9 to find.
  int32 required = num_clusters;
  int32 non_empty_in_map = 0, non_empty = 0;
  for (size_t i = 0; i < split.size(); i++) {
    if (split[i].empty()) {
      required--;
      continue;
    }
    non_empty_in_map++;
    std::vector<BuildTreeStatsType> split_i;
    SplitStatsByMap(split[i], e_in, &split_i);
    std::vector<Clusterable *> sums_i;
    SumStatsVec(split_i, &sums_i);
    for (size_t j = 0; j < sums_i.size(); j++) {
      if (sums_i[j] != nullptr) {
        non_empty++;
        indexes[i].push_back(j);
        present[i].push_back(sums_i[j]);
        max_index = std::max(max_index, j);
      }
    }
    normalizer += SumClusterableNormalizer(present[i]);
  }
  KALDI_VLOG(1) << "Number of non-empty clusters in map = " << non_empty_in_map;
  KALDI_VLOG(1) << "Number of non-empty clusters = " << non_empty;
  // Clustering can only merge, so it cannot produce more clusters than there are leaves with
  // statistics.
  if (required > non_empty) {
    KALDI_WARN << "Cannot get required num-clusters " << num_clusters
               << " as number of non-empty clusters required is larger than "
               << " number of non-empty clusters: " << required << " > "
               << non_empty;
    if (num_removed != nullptr) *num_removed = 0;
    return e_in.Copy();
  }
  std::vector<std::vector<int32> > assignments;
  // The infinite threshold never stops the merging, so the required count alone decides when it
  // ends.
  BaseFloat change = ClusterBottomUpCompartmentalized(
      present, std::numeric_limits<BaseFloat>::infinity(), required, nullptr,
      &assignments);
  KALDI_ASSERT(assignments.size() == split.size());
  int32 combined = 0;
  for (size_t i = 0; i < split.size(); i++) {
    KALDI_ASSERT(assignments[i].size() == present[i].size());
    if (assignments[i].empty()) continue;
    // Cluster numbers start again at zero in each part, so merges are counted per part: 5 leaves
    // in 2 clusters add 3.
    int32 n =
        *std::max_element(assignments[i].begin(), assignments[i].end()) + 1;
    combined += present[i].size() - n;
  }
  KALDI_VLOG(2) << "ClusterBottomUpCompartmentalized combined " << combined
                << " leaves and gave a likelihood change of " << change
                << ", normalized = " << (change / normalizer)
                << ", normalizer = " << normalizer;
  KALDI_ASSERT(change < 0.0001);
  MapVector mapping;
  mapping.maps.resize(max_index + 1, nullptr);
  for (size_t i = 0; i < split.size(); i++) {
    for (size_t j = 0; j < present[i].size(); j++) {
      int32 index = indexes[i][j];
      // Each leaf must belong to one part alone, since it can have just one replacement.
      if (mapping.maps[index] != nullptr)
        KALDI_ERR << "Error: Cluster seems to have been called for different "
                  << "parts of the tree with overlapping sets of indices.";
      // The cluster number is local to part i, so it is looked up in that part's own leaf list.
      mapping.maps[index] = new ConstantEventMap(indexes[i][assignments[i][j]]);
    }
  }
  if (num_removed != nullptr) *num_removed = combined;
  return e_in.Copy(mapping.maps);
}

// ---------------------------------------------------------------------------
// Decision-tree splitting.

namespace {

// The best initial question for key over the per-value sums (indexed by
// value; entries may be null).
BaseFloat ComputeInitialSplit(const std::vector<Clusterable *> &sums,
                              const Questions &qcfg, EventKeyType key,
                              std::vector<EventValueType> *yes_set) {
  yes_set->clear();
  const QuestionsForKey &opts = qcfg.GetQuestionsOf(key);
  std::unique_ptr<Clusterable> total(SumClusterable(sums));
  if (total == nullptr) return 0.0;
  BaseFloat unsplit = total->Objf();
  const auto &questions = opts.initial_questions;
  // Starting from zero with a strict comparison means a question must improve the objective to be
  // chosen, and the earlier one wins a tie. If none does, the yes set stays empty and the gain is
  // zero.
  int32 best = -1;
  BaseFloat best_change = 0;
  for (size_t q = 0; q < questions.size(); q++) {
    std::vector<int32> assignments(sums.size(), 0);  // 0: no, 1: yes
    for (EventValueType v : questions[q]) {
      if (v < 0)
        KALDI_ERR << "Questions for key " << key << " hold the negative value "
                  << v;
      // Values beyond the sums did not occur in these statistics, so they cannot affect the split.
      if (v < static_cast<EventValueType>(assignments.size()))
        assignments[v] = 1;
    }
    ClusterableVector clusters;
    clusters.items.resize(2, nullptr);
    // Passing the total lets one side be found by subtraction instead of adding up both.
    AddToClustersOptimized(sums, assignments, *total, &clusters.items);
    BaseFloat objf = SumClusterableObjf(clusters.items);
    // A split should not lower the objective, apart from rounding. With unsplit at -1000, a result
    // below -1001 is warned about and one below -1012 fails the assertion.
    if (objf < unsplit - 0.001 * std::abs(unsplit)) {
      KALDI_WARN << "Objective function got worse when building tree: " << objf
                 << " < " << unsplit;
      KALDI_ASSERT(!(objf < unsplit - 0.01 * (200 + std::abs(unsplit))));
    }
    BaseFloat change = objf - unsplit;
    if (change > best_change) {
      best_change = change;
      best = q;
    }
  }
  if (best != -1) *yes_set = questions[best];
  return best_change;
}

}  // namespace

BaseFloat FindBestSplitForKey(const BuildTreeStatsType &stats,
                              const Questions &qcfg, EventKeyType key,
                              std::vector<EventValueType> *yes_set_out) {
  KALDI_ASSERT(yes_set_out != nullptr);
  // A single event cannot be divided.
  if (stats.size() <= 1) {
    yes_set_out->clear();
    return 0.0;
  }
  // A key missing from some event gains nothing and so is not chosen for this leaf. LeafSplitter
  // relies on this when it looks up the key in each event.
  if (!PossibleValues(key, stats, nullptr)) {
    yes_set_out->clear();
    return 0.0;
  }
  ClusterableVector sums;
  {
    // The block releases the divided statistics as soon as their sums exist, before the
    // refinement.
    std::vector<BuildTreeStatsType> split;
    SplitStatsByKey(stats, key, &split);
    SumStatsVec(split, &sums.items);
  }
  std::vector<EventValueType> yes_set;
  BaseFloat improvement = ComputeInitialSplit(sums.items, qcfg, key, &yes_set);
  std::vector<int32> assignments(sums.items.size(), 0);
  for (EventValueType v : yes_set)
    if (v < static_cast<EventValueType>(assignments.size())) assignments[v] = 1;
  ClusterableVector clusters;
  clusters.items.resize(2, nullptr);
  AddToClusters(sums.items, assignments, &clusters.items);
  // The refinement works on objects, not nulls, so values never seen and an empty side get empty
  // statistics.
  EnsureClusterableVectorNotNull(&sums.items);
  EnsureClusterableVectorNotNull(&clusters.items);
  const RefineClustersOptions &refine = qcfg.GetQuestionsOf(key).refine_opts;
  if (refine.num_iters > 0) {
    // Refinement moves single values between the two sides, so the final yes set need not be one
    // of the configured questions.
    BaseFloat refine_impr =
        RefineClusters(sums.items, &clusters.items, &assignments, refine);
    // Refinement may lose a little through rounding. For an improvement of 50 the loss must stay
    // under 5, and for 2 it must stay under 1.
    KALDI_ASSERT(refine_impr > std::min(-1.0, -0.1 * std::fabs(improvement)));
    improvement += refine_impr;
    yes_set.clear();
    // Collecting by index leaves the yes set in ascending order, as the binary search in SplitHere
    // requires.
    for (size_t i = 0; i < assignments.size(); i++)
      if (assignments[i] == 1) yes_set.push_back(i);
  }
  *yes_set_out = yes_set;
  return improvement;
}

namespace {

// One leaf of the tree being grown, or the split it became.
class LeafSplitter {
 public:
  // The search runs during construction, so BestSplit is valid at once.
  LeafSplitter(EventAnswerType leaf, const BuildTreeStatsType &stats,
               const Questions &qcfg)
      : qcfg_(qcfg), leaf_(leaf), stats_(stats) {
    FindBestSplit();
  }

  BaseFloat BestSplit() const { return best_impr_; }

  EventMap *GetMap() const {
    if (!yes_) return new ConstantEventMap(leaf_);
    // Both halves are held by owners until each exists, so an error in the second does not leak
    // the first. The split map then takes both over.
    std::unique_ptr<EventMap> yes(yes_->GetMap()), no(no_->GetMap());
    EventMap *y = yes.release(), *n = no.release();
    return new SplitEventMap(key_, yes_set_, y, n);
  }

  // Carries out the one split that BestSplit announced. A node already split passes the request to
  // the child with the larger gain, then refreshes its own value from both, so the maximum holds
  // on the way back up.
  void DoSplit(int32 *next_leaf) {
    if (!yes_) {
      SplitHere(next_leaf);
    } else {
      (yes_->BestSplit() >= no_->BestSplit() ? yes_ : no_)->DoSplit(next_leaf);
      best_impr_ = std::max(yes_->BestSplit(), no_->BestSplit());
    }
  }

 private:
  void SplitHere(int32 *next_leaf) {
    KALDI_ASSERT(best_impr_ > 0);
    // The yes side keeps the leaf number and the no side takes the next free one: splitting leaf 3
    // with a counter of 10 gives 3 and 10, and the counter becomes 11.
    EventAnswerType yes_leaf = leaf_, no_leaf = (*next_leaf)++;
    leaf_ = -1;
    BuildTreeStatsType yes_stats, no_stats;
    yes_stats.reserve(stats_.size());
    no_stats.reserve(stats_.size());
    for (const auto &s : stats_) {
      EventValueType val;
      if (!EventMap::Lookup(s.first, key_, &val))
        KALDI_ERR << "DoSplitInternal: key has no value.";
      if (std::binary_search(yes_set_.begin(), yes_set_.end(), val))
        yes_stats.push_back(s);
      else
        no_stats.push_back(s);
    }
    yes_.reset(new LeafSplitter(yes_leaf, yes_stats, qcfg_));
    no_.reset(new LeafSplitter(no_leaf, no_stats, qcfg_));
    best_impr_ = std::max(yes_->BestSplit(), no_->BestSplit());
    // The children hold their own copies, and swapping with an empty vector returns the memory,
    // which clear would keep.
    BuildTreeStatsType().swap(stats_);
  }

  void FindBestSplit() {
    std::vector<EventKeyType> keys;
    qcfg_.GetKeysWithQuestions(&keys);
    if (keys.empty())
      KALDI_WARN << "DecisionTreeSplitter::FindBestSplit(), no keys available "
                 << "to split on (maybe no key covered all of your events, or "
                 << "there was a problem with your questions configuration?)";
    // Without keys, or without a gain, this stays zero and SplitHere must not be called.
    best_impr_ = 0;
    for (EventKeyType key : keys) {
      std::vector<EventValueType> yes_set;
      BaseFloat impr = FindBestSplitForKey(stats_, qcfg_, key, &yes_set);
      // Keys come in ascending order, so a tie goes to the lowest key.
      if (impr > best_impr_) {
        best_impr_ = impr;
        yes_set_ = yes_set;
        key_ = key;
      }
    }
  }

  // A reference, so the questions must outlive the splitter; each new child searches them again.
  const Questions &qcfg_;
  // The largest gain still available anywhere below this node.
  BaseFloat best_impr_ = 0;
  // Both null for a leaf, both set after a split.
  std::unique_ptr<LeafSplitter> yes_, no_;
  EventAnswerType leaf_;
  BuildTreeStatsType stats_;  // clusterables not owned
  EventKeyType key_ = 0;
  std::vector<EventValueType> yes_set_;
};

}  // namespace

// Grows the tree greedily: the split with the largest gain anywhere is made next, until the best
// gain is no longer above thresh or the leaf limit is reached.
EventMap *SplitDecisionTree(const EventMap &orig,
                            const BuildTreeStatsType &stats,
                            const Questions &qcfg, BaseFloat thresh,
                            int32 max_leaves, int32 *num_leaves,
                            BaseFloat *objf_impr_out,
                            BaseFloat *smallest_split_change_out) {
  if (num_leaves == nullptr || *num_leaves <= 0)
    KALDI_ERR << "SplitDecisionTree: the leaf counter must be positive";
  BaseFloat like_impr = 0.0;
  // Stays at this value if no split is made.
  BaseFloat smallest = 1.0e+20;
  std::vector<std::unique_ptr<LeafSplitter> > builders;
  {
    std::vector<BuildTreeStatsType> split;
    SplitStatsByMap(stats, orig, &split);
    if (split.empty()) KALDI_ERR << "SplitDecisionTree: no statistics";
    // A leaf without statistics also gets a splitter, which keeps the position equal to the leaf
    // number and gives a gain of zero.
    for (size_t i = 0; i < split.size(); i++)
      builders.emplace_back(new LeafSplitter(i, split[i], qcfg));
  }
  int32 count = 0;
  // Holds one entry for each original leaf, with the best gain in its subtree. Equal gains are
  // ordered by the higher index.
  std::priority_queue<std::pair<BaseFloat, size_t> > queue;
  for (size_t i = 0; i < builders.size(); i++)
    queue.push(std::make_pair(builders[i]->BestSplit(), i));
  // The queue cannot run empty, since each pop is followed by a push. A max_leaves of zero or less
  // means no limit.
  while (queue.top().first > thresh &&
         (max_leaves <= 0 || *num_leaves < max_leaves)) {
    // The minimum is tracked because gains need not fall steadily: a child can offer more than the
    // split that created it.
    smallest = std::min(smallest, queue.top().first);
    size_t i = queue.top().second;
    like_impr += queue.top().first;
    // This changes the splitter's gain but not the queued value, so the old entry is removed and a
    // new one pushed.
    builders[i]->DoSplit(num_leaves);
    queue.pop();
    queue.push(std::make_pair(builders[i]->BestSplit(), i));
    count++;
  }
  KALDI_LOG << "DoDecisionTreeSplit: split " << count << " times, #leaves now "
            << (*num_leaves);
  if (smallest_split_change_out != nullptr)
    *smallest_split_change_out = smallest;
  MapVector sub_trees;
  // Position i holds the subtree for original leaf i, which Copy puts in place of that leaf.
  for (const auto &b : builders) sub_trees.maps.push_back(b->GetMap());
  if (objf_impr_out != nullptr) *objf_impr_out = like_impr;
  return orig.Copy(sub_trees.maps);
}

}  // namespace kaldi
