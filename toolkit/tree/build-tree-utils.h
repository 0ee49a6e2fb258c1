// Utilities for building decision trees: operations on build-tree
// statistics and the construction, splitting and clustering of event maps.
//
// Statistics (BuildTreeStatsType) do not own their clusterables; maps and
// clusterables that these routines return belong to the caller.
#ifndef KALDI_TREE_BUILD_TREE_UTILS_H_
#define KALDI_TREE_BUILD_TREE_UTILS_H_

#include <istream>
#include <ostream>
#include <vector>

#include "base/kaldi-common.h"
#include "tree/build-tree-questions.h"
#include "tree/event-map.h"

namespace kaldi {

// The largest value or answer that may index a split (a vector of that
// size is made): values are phones, pdf-classes and leaves, far below it.
// Larger ones are refused rather than allocated.
const int32 kMaxSplitIndex = 10000000;

// ---- Statistics.

// Deletes the clusterables of stats and sets their pointers to null.
void DeleteBuildTreeStats(BuildTreeStatsType *stats);

// Writes the statistics ("BTS", count, then each event, a non-null flag and
// the clusterable).
void WriteBuildTreeStats(std::ostream &os, bool binary,
                         const BuildTreeStatsType &stats);

// Reads statistics written by WriteBuildTreeStats; example gives the type of
// the clusterables.  stats must be empty; the clusterables read are new.
void ReadBuildTreeStats(std::istream &is, bool binary,
                        const Clusterable &example, BuildTreeStatsType *stats);

// The sorted values key takes in the events (if ans is not null); returns
// whether every event defines key.
bool PossibleValues(EventKeyType key, const BuildTreeStatsType &stats,
                    std::vector<EventValueType> *ans);

// Appends each statistic to (*stats_out)[a], a the (non-negative) answer of
// e to its event; stats_out grows to the largest answer plus one and is
// never shortened.
void SplitStatsByMap(const BuildTreeStatsType &stats_in, const EventMap &e,
                     std::vector<BuildTreeStatsType> *stats_out);

// Splits the statistics by the value of key, which every event must define
// with a value >= 0.
void SplitStatsByKey(const BuildTreeStatsType &stats_in, EventKeyType key,
                     std::vector<BuildTreeStatsType> *stats_out);

// Converts the phone keys of the events from width oldN, central position
// oldP to newN, newP, dropping positions outside the new window.  Returns
// false (changing nothing) when the new window is wider.
bool ConvertStats(int32 oldN, int32 oldP, int32 newN, int32 newP,
                  BuildTreeStatsType *stats);

// Keeps the statistics whose value of key is in values (sorted, unique) if
// include_if_present, else those whose value is not.  Every event must
// define key.
void FilterStatsByKey(const BuildTreeStatsType &stats_in, EventKeyType key,
                      const std::vector<EventValueType> &values,
                      bool include_if_present, BuildTreeStatsType *stats_out);

// A new sum of the clusterables; null if there are none.
Clusterable *SumStats(const BuildTreeStatsType &stats_in);
// Sum of the normalizers (counts) of the clusterables.
BaseFloat SumNormalizer(const BuildTreeStatsType &stats_in);
// Sum of the objective functions of the clusterables.
BaseFloat SumObjf(const BuildTreeStatsType &stats_in);
// SumStats of each list; stats_out must be empty.
void SumStatsVec(const std::vector<BuildTreeStatsType> &stats_in,
                 std::vector<Clusterable *> *stats_out);
// The objective function of the statistics clustered by the leaves of e.
BaseFloat ObjfGivenMap(const BuildTreeStatsType &stats_in, const EventMap &e);

// The keys of the events, combined as keys_type says, sorted.
void FindAllKeys(const BuildTreeStatsType &stats, AllKeysType keys_type,
                 std::vector<EventKeyType> *keys_out);

// ---- Event maps.

// A single leaf numbered *num_leaves, which is advanced.
inline EventMap *TrivialTree(int32 *num_leaves) {
  KALDI_ASSERT(num_leaves != nullptr);
  return new ConstantEventMap((*num_leaves)++);
}

// Splits each leaf of orig that has statistics into a table on key, one
// leaf per value seen (the first keeps the old leaf number, the others are
// numbered from *num_leaves on).  Every event must define key with a
// non-negative value.
EventMap *DoTableSplit(const EventMap &orig, EventKeyType key,
                       const BuildTreeStatsType &stats, int32 *num_leaves);

// DoTableSplit on each key in turn.
EventMap *DoTableSplitMultiple(const EventMap &orig,
                               const std::vector<EventKeyType> &keys,
                               const BuildTreeStatsType &stats,
                               int32 *num_leaves);

// Clusters the leaves of e_in bottom-up while merging costs at most thresh;
// sets (*mapping)[leaf] to the new leaf map of every clustered leaf (the
// entries must be null before).  Returns the number of leaves merged away.
int32 ClusterEventMapGetMapping(const EventMap &e_in,
                                const BuildTreeStatsType &stats,
                                BaseFloat thresh,
                                std::vector<EventMap *> *mapping);

// The map with its leaves clustered as ClusterEventMapGetMapping does.
EventMap *ClusterEventMap(const EventMap &e_in, const BuildTreeStatsType &stats,
                          BaseFloat thresh, int32 *num_removed);

// As ClusterEventMap, clustering only within the classes that splitting the
// statistics on keys gives.
EventMap *ClusterEventMapRestrictedByKeys(const EventMap &e_in,
                                          const BuildTreeStatsType &stats,
                                          BaseFloat thresh,
                                          const std::vector<EventKeyType> &keys,
                                          int32 *num_removed);

// As ClusterEventMap, clustering only leaves whose statistics e_restrict
// maps to the same answer.
EventMap *ClusterEventMapRestrictedByMap(const EventMap &e_in,
                                         const BuildTreeStatsType &stats,
                                         BaseFloat thresh,
                                         const EventMap &e_restrict,
                                         int32 *num_removed);

// Clusters within the classes of e_restrict down to num_clusters clusters.
EventMap *ClusterEventMapToNClustersRestrictedByMap(
    const EventMap &e_in, const BuildTreeStatsType &stats, int32 num_clusters,
    const EventMap &e_restrict, int32 *num_removed);

// The map with its leaves renumbered 0, 1, ... in increasing order;
// *num_leaves gets their number.
EventMap *RenumberEventMap(const EventMap &e_in, int32 *num_leaves);

// The map with leaf i replaced by mapping[i] (leaves beyond mapping kept).
EventMap *MapEventMapLeaves(const EventMap &e_in,
                            const std::vector<int32> &mapping);

// For each list of values, merges all leaves reached by events whose key
// takes one of them into one leaf; then renumbers.
EventMap *ShareEventMapLeaves(
    const EventMap &e_in, EventKeyType key,
    const std::vector<std::vector<EventValueType> > &values, int32 *num_leaves);

// Splits the leaves of orig with the questions of qcfg, best gain first,
// while the gain exceeds thresh and (max_leaves > 0) fewer than max_leaves
// leaves exist.  *num_leaves (> 0) is the leaf counter.  Outputs (optional):
// the total improvement and the smallest gain of a split made.
EventMap *SplitDecisionTree(const EventMap &orig,
                            const BuildTreeStatsType &stats,
                            const Questions &qcfg, BaseFloat thresh,
                            int32 max_leaves, int32 *num_leaves,
                            BaseFloat *objf_impr_out,
                            BaseFloat *smallest_split_change_out);

// The improvement of the best split of the statistics on key (0 when key
// is not defined in every event) and its yes set.
BaseFloat FindBestSplitForKey(const BuildTreeStatsType &stats,
                              const Questions &qcfg, EventKeyType key,
                              std::vector<EventValueType> *yes_set);

// A table on position P giving the number of pdf-classes seen for each
// central phone (default_length for the other given phones).
EventMap *GetToLengthMap(const BuildTreeStatsType &stats, int32 P,
                         const std::vector<EventValueType> *phones,
                         int32 default_length);

// The initial tree over the phone sets (sorted, unique, disjoint, not
// empty): a leaf per set where share_roots is true for it, otherwise a
// table on the pdf-class with one leaf per pdf-class (from
// phone2num_pdf_classes, indexed by phone).  Leaves are numbered from
// *num_leaves_out on, which is advanced.  Sets are told apart on the phone
// at position P.  The caller owns the result.
EventMap *GetStubMap(int32 P,
                     const std::vector<std::vector<int32> > &phone_sets,
                     const std::vector<int32> &phone2num_pdf_classes,
                     const std::vector<bool> &share_roots,
                     int32 *num_leaves_out);

}  // namespace kaldi

#endif  // KALDI_TREE_BUILD_TREE_UTILS_H_
