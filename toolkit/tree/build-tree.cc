/*
 * Builds phonetic decision trees from accumulated statistics, along with the inputs they need and
 * the checks around them. A tree starts as a stub map of roots, is split by questions on the
 * statistics of splittable phones, and may then have leaves merged and renumbered; the stub stays
 * alive because it limits which leaves may merge. The two-level variant splits a first tree
 * further and maps the finer leaves back to the coarser ones. Other routines cluster phones into
 * questions or classes, generate random statistics, and read symbol tables and roots files. The
 * last function chains roots file, questions, tree building and writing, in that order. Bad input
 * is mostly reported through KALDI_ERR, which throws, so owned pointers sit in holders that free
 * them.
 */
#include "tree/build-tree.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/kaldi-math.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "tree/clusterable-classes.h"
#include "tree/context-dep.h"
#include "util/kaldi-io.h"
#include "util/stl-utils.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {

// Owns the Clusterable pointers in items and deletes them on every exit, including a KALDI_ERR
// thrown halfway. It must not be copied: both copies would delete the same pointers.
struct ClusterableVector {
  std::vector<Clusterable *> items;
  ~ClusterableVector() { DeletePointers(&items); }
};

// Returns, sorted and without repeats, the phones of the sets whose do_split flag is false.
// Callers use the list to drop those phones' statistics before splitting, so no question is ever
// scored on them. do_split must be as long as phone_sets.
std::vector<int32> NonSplitPhones(
    const std::vector<std::vector<int32> > &phone_sets,
    const std::vector<bool> &do_split) {
  std::vector<int32> phones;
  for (size_t i = 0; i < phone_sets.size(); i++)
    if (!do_split[i])
      phones.insert(phones.end(), phone_sets[i].begin(), phone_sets[i].end());
  std::sort(phones.begin(), phones.end());
  if (!IsSortedAndUniq(phones))
    KALDI_ERR << "BuildTree: a phone is in more than one phone set";
  return phones;
}

// The three vectors are parallel, one entry per phone set, and later code indexes them together
// without checking again. Both vectors and statistics must be non-empty.
void CheckBuildTreeArgs(const std::vector<std::vector<int32> > &phone_sets,
                        const std::vector<bool> &share_roots,
                        const std::vector<bool> &do_split,
                        const BuildTreeStatsType &stats) {
  if (stats.empty()) KALDI_ERR << "BuildTree: no statistics (stats is empty)";
  if (phone_sets.empty() || phone_sets.size() != share_roots.size() ||
      phone_sets.size() != do_split.size())
    KALDI_ERR << "BuildTree: need as many share_roots (" << share_roots.size()
              << ") and do_split (" << do_split.size() << ") as phone sets ("
              << phone_sets.size() << "), and at least one set";
}

}  // namespace

// Returns a new tree that the caller owns. cluster_thresh picks the merging step: negative means
// use the smallest split gain as the threshold, zero means no merging, positive is used as given.
// With round_num_leaves the target leaf count is rounded down to a multiple of 8, independently of
// the merging step.
EventMap *BuildTree(const Questions &qopts,
                    const std::vector<std::vector<int32> > &phone_sets,
                    const std::vector<int32> &phone2num_pdf_classes,
                    const std::vector<bool> &share_roots,
                    const std::vector<bool> &do_split,
                    const BuildTreeStatsType &stats, BaseFloat thresh,
                    int32 max_leaves, BaseFloat cluster_thresh, int32 P,
                    bool round_num_leaves) {
  // At least one stopping rule must be active. Writing the test as a negated "greater than" also
  // refuses a thresh that is NaN when max_leaves is not positive.
  if (!(thresh > 0 || max_leaves > 0))
    KALDI_ERR << "BuildTree: thresh or max_leaves must be positive";
  CheckBuildTreeArgs(phone_sets, share_roots, do_split, stats);
  int32 num_leaves = 0;
  // The stub holds the roots as leaves, before any question is asked. It sets num_leaves, the
  // count that splitting continues from.
  std::unique_ptr<EventMap> stub(GetStubMap(
      P, phone_sets, phone2num_pdf_classes, share_roots, &num_leaves));
  KALDI_LOG << "BuildTree: before building trees, map has " << num_leaves
            << " leaves.";
  BaseFloat impr;
  BaseFloat smallest_split = 1.0e+10;
  std::vector<int32> nonsplit = NonSplitPhones(phone_sets, do_split);
  BuildTreeStatsType filtered;
  // The false flag drops statistics whose phone at position P is in nonsplit. Roots of non-split
  // sets thus have no data to gain from splitting and stay single leaves.
  FilterStatsByKey(stats, P, nonsplit, false, &filtered);
  // num_leaves goes in as the stub's count and comes back as the total after splitting.
  // smallest_split comes back as the gain of the weakest split, which the default clustering
  // threshold below relies on.
  std::unique_ptr<EventMap> split(
      SplitDecisionTree(*stub, filtered, qopts, thresh, max_leaves, &num_leaves,
                        &impr, &smallest_split));
  // With this default, a merge costs less likelihood than the weakest split gained. It has to be
  // resolved before the zero test further down.
  if (cluster_thresh < 0.0) {
    KALDI_LOG << "Setting clustering threshold to smallest split "
              << smallest_split;
    cluster_thresh = smallest_split;
  }
  // The improvement comes from the split phones alone but is reported over two frame counts. A
  // gain of 500 with 1000 frames in total, 250 of them in split phones, gives 0.5 and 2.0 per
  // frame.
  BaseFloat normalizer = SumNormalizer(stats),
            impr_normalized = impr / normalizer,
            normalizer_filt = SumNormalizer(filtered),
            impr_normalized_filt = impr / normalizer_filt;
  KALDI_VLOG(1) << "After decision tree split, num-leaves = " << num_leaves
                << ", like-impr = " << impr_normalized << " per frame over "
                << normalizer << " frames.";
  KALDI_VLOG(1) << "Including just phones that were split, improvement is "
                << impr_normalized_filt << " per frame over " << normalizer_filt
                << " frames.";

  // Logs the objective change per frame from before to the final map. The objective is recomputed
  // over all statistics, so before must also come from all of them and not from filtered.
  auto report = [&](BaseFloat before, const EventMap &after, int32 leaves) {
    BaseFloat objf_after = ObjfGivenMap(stats, after);
    KALDI_VLOG(1) << "Objf change due to clustering "
                  << ((objf_after - before) / normalizer) << " per frame.";
    KALDI_VLOG(1) << "Normalizing over only split phones, this is: "
                  << ((objf_after - before) / normalizer_filt) << " per frame.";
    KALDI_VLOG(1) << "Num-leaves is now " << leaves;
  };

  if (cluster_thresh != 0.0) {
    // Taken before merging, as the baseline for report; the change reported covers both clustering
    // and rounding.
    BaseFloat objf_before = ObjfGivenMap(stats, *split);
    int32 num_removed = 0;
    // Restricting by the stub lets leaves merge only if they lie under the same root. Without it,
    // phones given separate roots could end up sharing a pdf.
    std::unique_ptr<EventMap> clustered(ClusterEventMapRestrictedByMap(
        *split, stats, cluster_thresh, *stub, &num_removed));
    KALDI_LOG << "BuildTree: removed " << num_removed << " leaves.";
    int32 num_leaves_out = 0;
    std::unique_ptr<EventMap> renumbered;
    if (round_num_leaves) {
      // Integer division rounds down. With 203 leaves and 20 removed, 183 / 8 gives 22, so
      // required is 176 and rounding has 7 more leaves to remove.
      int32 required = ((num_leaves - num_removed) / 8) * 8;
      int32 removed_rounding = 0;
      std::unique_ptr<EventMap> rounded(
          ClusterEventMapToNClustersRestrictedByMap(*clustered, stats, required,
                                                    *stub, &removed_rounding));
      if (removed_rounding > 0)
        KALDI_LOG << "BuildTree: Rounded num leaves to multiple of 8 by"
                  << " removing " << removed_rounding << " leaves.";
      // The restriction to the stub can prevent reaching the target, so a mismatch is a warning
      // and the tree is still used.
      if (num_leaves - num_removed - removed_rounding != required)
        KALDI_WARN << "Did not get expected number of leaves: " << num_leaves
                   << " - " << num_removed << " - " << removed_rounding
                   << " != " << required;
      // Merging leaves gaps in the leaf numbers. Renumbering makes them consecutive from zero, and
      // num_leaves_out then counts the leaves actually left.
      renumbered.reset(RenumberEventMap(*rounded, &num_leaves_out));
      if (num_leaves_out != required)
        KALDI_WARN << "num-leaves-out != num-leaves-required: "
                   << num_leaves_out << " != " << required;
    } else {
      renumbered.reset(RenumberEventMap(*clustered, &num_leaves_out));
    }
    report(objf_before, *renumbered, num_leaves_out);
    return renumbered.release();
  }
  // Reached only when no threshold clustering was done, so rounding starts from the split tree
  // itself.
  if (round_num_leaves) {
    BaseFloat objf_before = ObjfGivenMap(stats, *split);
    // For 45 leaves this gives 40, so 5 are to be removed.
    int32 required = (num_leaves / 8) * 8;
    int32 removed_rounding = 0;
    std::unique_ptr<EventMap> rounded(ClusterEventMapToNClustersRestrictedByMap(
        *split, stats, required, *stub, &removed_rounding));
    if (removed_rounding > 0)
      KALDI_LOG << "BuildTree: Rounded num leaves to multiple of 8 by"
                << " removing " << removed_rounding << " leaves.";
    // required is at most 7 below num_leaves, so removing 8 or more would mean merging past the
    // target.
    KALDI_ASSERT(removed_rounding < 8);
    int32 num_leaves_out = 0;
    std::unique_ptr<EventMap> renumbered(
        RenumberEventMap(*rounded, &num_leaves_out));
    report(objf_before, *renumbered, num_leaves_out);
    return renumbered.release();
  }
  // Nothing was merged, so the leaf numbers have no gaps to close and the split tree is returned
  // as it is.
  return split.release();
}

namespace {

// For each leaf of big_tree, the leaf of small_tree that its statistics map
// to.
void ComputeTreeMapping(const EventMap &small_tree, const EventMap &big_tree,
                        const BuildTreeStatsType &stats,
                        std::vector<int32> *leaf_map) {
  // Leaves are numbered from zero, so the highest result plus one bounds the leaf index of each
  // tree.
  int32 num_big = big_tree.MaxResult() + 1,
        num_small = small_tree.MaxResult() + 1;
  // Group i collects the statistics that small_tree sends to leaf i. Passing each group through
  // big_tree then shows which big leaves lie under i.
  std::vector<BuildTreeStatsType> split_small;
  SplitStatsByMap(stats, small_tree, &split_small);
  KALDI_ASSERT(static_cast<int32>(split_small.size()) <= num_small);
  // -1 marks a big leaf that no statistics have reached yet.
  leaf_map->assign(num_big, -1);
  // Small leaves without data, kept as candidates for big leaves that also turn out to have no
  // data.
  std::vector<int32> unseen_small;
  // Runs to num_small rather than to the size of split_small, which may be shorter when the
  // highest leaves have no statistics; those count as unseen too.
  for (int32 i = 0; i < num_small; i++) {
    if (static_cast<size_t>(i) >= split_small.size() ||
        split_small[i].empty()) {
      KALDI_WARN << "No stats mapping to " << i << " in small tree. "
                 << "Continuing but this is a serious error.";
      unseen_small.push_back(i);
      continue;
    }
    for (const auto &s : split_small[i]) {
      int32 leaf = 0;
      if (!big_tree.Map(s.first, &leaf))
        KALDI_ERR << "Could not map stats with big tree: probable code error.";
      if (leaf < 0 || leaf >= num_big)
        KALDI_ERR << "Leaf out of range: " << leaf << " vs. " << num_big;
      // The big tree must refine the small one: all statistics in one big leaf have to come from
      // the same small leaf. Merging across first-level leaves would break this and stop here.
      if ((*leaf_map)[leaf] != -1 && (*leaf_map)[leaf] != i)
        KALDI_ERR << "Inconsistent mapping for big tree: " << i << " vs. "
                  << (*leaf_map)[leaf];
      (*leaf_map)[leaf] = i;
    }
  }
  // Big leaves without data are paired with unseen small leaves, taken from the back. If small
  // leaves 2 and 5 are unseen and big leaves 7 and 9 are unmapped, 7 gets 5 and 9 gets 2. This is
  // a guess, hence the warnings; once the candidates run out, the leaf maps to 0.
  for (int32 leaf = 0; leaf < num_big; leaf++) {
    int32 small = (*leaf_map)[leaf];
    if (small == -1) {
      KALDI_WARN << "In ComputeTreeMapping, could not get mapping from leaf "
                 << leaf;
      if (!unseen_small.empty()) {
        small = unseen_small.back();
        KALDI_WARN << "Assigning it to unseen small-tree leaf " << small;
        unseen_small.pop_back();
        (*leaf_map)[leaf] = small;
      } else {
        KALDI_WARN << "Could not find any unseen small-tree leaf to assign "
                   << "it to.  Making it zero, but this is bad. ";
        (*leaf_map)[leaf] = 0;
      }
    } else if (small < 0 || small >= num_small) {
      KALDI_ERR << "Leaf in leaf mapping out of range: for big-map leaf "
                << leaf << ", mapped to " << small << ", vs. " << num_small;
    }
  }
}

}  // namespace

// Builds a tree of up to about max_leaves_first leaves, then splits those leaves further towards
// max_leaves_second. Returns the larger tree, owned by the caller, and fills leaf_map so that
// leaf_map[big leaf] is the first-level leaf above it.
EventMap *BuildTreeTwoLevel(const Questions &qopts,
                            const std::vector<std::vector<int32> > &phone_sets,
                            const std::vector<int32> &phone2num_pdf_classes,
                            const std::vector<bool> &share_roots,
                            const std::vector<bool> &do_split,
                            const BuildTreeStatsType &stats,
                            int32 max_leaves_first, int32 max_leaves_second,
                            bool cluster_leaves, int32 P,
                            std::vector<int32> *leaf_map) {
  KALDI_ASSERT(leaf_map != nullptr);
  KALDI_LOG << "****BuildTreeTwoLevel: building first level tree";
  // Split threshold and clustering threshold are both 0, so the leaf limit alone stops the
  // splitting and no threshold merging follows. max_leaves_first must therefore be positive, or
  // BuildTree refuses the call.
  std::unique_ptr<EventMap> first(
      BuildTree(qopts, phone_sets, phone2num_pdf_classes, share_roots, do_split,
                stats, 0.0, max_leaves_first, 0.0, P));
  KALDI_LOG << "****BuildTreeTwoLevel: done building first level tree";
  std::vector<int32> nonsplit = NonSplitPhones(phone_sets, do_split);
  BuildTreeStatsType filtered;
  // The same filter as inside BuildTree, repeated because the second round of splitting starts
  // afresh from the statistics.
  FilterStatsByKey(stats, P, nonsplit, false, &filtered);
  // The first tree acts as the stub here, and its leaf count is where the numbering of new leaves
  // goes on.
  int32 num_leaves = first->MaxResult() + 1, old_num_leaves = num_leaves;
  BaseFloat smallest_split = 0.0, impr;
  std::unique_ptr<EventMap> tree(
      SplitDecisionTree(*first, filtered, qopts, 0.0, max_leaves_second,
                        &num_leaves, &impr, &smallest_split));
  KALDI_LOG << "Building second-level tree: increased #leaves from "
            << old_num_leaves << " to " << num_leaves << ", smallest split was "
            << smallest_split;
  BaseFloat normalizer = SumNormalizer(stats);
  KALDI_LOG << "After second decision tree split, num-leaves = " << num_leaves
            << ", like-impr = " << (impr / normalizer) << " per frame over "
            << normalizer << " frames.";
  if (cluster_leaves) {
    KALDI_LOG << "Clustering leaves of larger tree.";
    BaseFloat objf_before = ObjfGivenMap(stats, *tree);
    int32 num_removed = 0;
    // Merging is restricted by the first-level tree, not by the original roots. Each surviving
    // leaf thus stays under one first-level leaf, which ComputeTreeMapping insists on.
    std::unique_ptr<EventMap> clustered(ClusterEventMapRestrictedByMap(
        *tree, stats, smallest_split, *first, &num_removed));
    KALDI_LOG << "BuildTreeTwoLevel: removed " << num_removed << " leaves.";
    int32 n = 0;
    // Must precede the mapping below: leaf_map is sized by the highest leaf number, so gaps left
    // by merging would show up as leaves without data.
    tree.reset(RenumberEventMap(*clustered, &n));
    BaseFloat objf_after = ObjfGivenMap(stats, *tree);
    KALDI_LOG << "Objf change due to clustering "
              << ((objf_after - objf_before) / normalizer) << " per frame.";
    KALDI_LOG << "Num-leaves now " << n;
  }
  ComputeTreeMapping(*first, *tree, stats, leaf_map);
  // Renumber the big tree so that its leaves are ordered by their
  // first-level leaf.
  std::vector<std::pair<int32, int32> > pairs;
  // Each pair is (first-level leaf, second-level leaf), so that sorting groups by the former and
  // keeps the old order within a group.
  for (size_t i = 0; i < leaf_map->size(); i++)
    pairs.push_back(std::make_pair((*leaf_map)[i], static_cast<int32>(i)));
  std::sort(pairs.begin(), pairs.end());
  std::vector<int32> old2new(leaf_map->size()), new_leaf_map(leaf_map->size());
  // Position in the sorted list becomes the new leaf number. For leaf_map {1, 0, 1, 0} the pairs
  // sort to (0,1), (0,3), (1,0), (1,2), so old2new is {2, 0, 3, 1} and the new leaf_map is {0, 0,
  // 1, 1}.
  for (size_t i = 0; i < pairs.size(); i++) {
    old2new[pairs[i].second] = i;
    new_leaf_map[i] = (*leaf_map)[pairs[i].second];
  }
  *leaf_map = new_leaf_map;
  // The tree must be renumbered with the same permutation as leaf_map, or the two would no longer
  // agree.
  return MapEventMapLeaves(*tree, old2new);
}

// Fills stats_out with random statistics for num_stats random contexts of N phones with the
// central one at P. Each context gives one entry per HMM position, and equal events are summed, so
// the number of entries differs from num_stats. The caller owns the Clusterable objects.
void GenRandStats(int32 dim, int32 num_stats, int32 N, int32 P,
                  const std::vector<int32> &phone_ids,
                  const std::vector<int32> &phone2hmm_length,
                  const std::vector<bool> &is_ctx_dep,
                  bool ensure_all_phones_covered,
                  BuildTreeStatsType *stats_out) {
  KALDI_ASSERT(stats_out != nullptr);
  if (dim <= 0 || num_stats <= 0 || N <= 0 || P < 0 || P >= N)
    KALDI_ERR << "GenRandStats: need dim > 0, num_stats > 0 and "
              << "0 <= P < N, got dim " << dim << ", num_stats " << num_stats
              << ", N " << N << ", P " << P;
  if (phone_ids.empty()) KALDI_ERR << "GenRandStats: no phones";
  if (!stats_out->empty())
    KALDI_ERR << "GenRandStats: the output statistics must be empty";
  {
    // Sorting a copy leaves the caller's order alone. A shorter result means there were repeats,
    // and the front is the smallest id, which must not be negative because ids are used as
    // indices.
    std::vector<int32> tmp(phone_ids);
    SortAndUniq(&tmp);
    if (tmp.size() != phone_ids.size() || tmp.front() < 0)
      KALDI_ERR << "GenRandStats: phone ids must be unique and non-negative";
  }
  int32 max_phone = *std::max_element(phone_ids.begin(), phone_ids.end());
  // Both vectors are indexed directly by phone id, so they need max_phone + 1 entries even if the
  // ids have gaps.
  if (phone2hmm_length.size() < static_cast<size_t>(max_phone) + 1 ||
      is_ctx_dep.size() < static_cast<size_t>(max_phone) + 1)
    KALDI_ERR << "GenRandStats: hmm_lengths and is_ctx_dep must cover phone "
              << max_phone;
  for (int32 p : phone_ids)
    if (phone2hmm_length[p] <= 0)
      KALDI_ERR << "GenRandStats: phone " << p << " has HMM length "
                << phone2hmm_length[p];
  size_t num_phones = phone_ids.size();
  // One random vector per phone id, including unused ids. Its spread falls with the dimension:
  // standard deviation 2 in dimension 0, 1 in dimension 1, about 0.67 in dimension 2, so the early
  // dimensions tell phones apart best.
  Matrix<BaseFloat> phone_vecs(max_phone + 1, dim);
  for (int32 i = 0; i < max_phone + 1; i++)
    for (int32 j = 0; j < dim; j++)
      phone_vecs(i, j) = RandGauss() * (2.0 / (j + 1));
  // Keyed by event so that a context drawn twice adds to one entry instead of creating a second.
  std::map<EventType, Clusterable *> stats_tmp;
  // Deletes the map's objects if something throws before they are handed to the caller; released
  // turns this off.
  struct Owner {
    std::map<EventType, Clusterable *> *m;
    bool released = false;
    ~Owner() {
      if (!released)
        for (auto &kv : *m) delete kv.second;
    }
  } owner{&stats_tmp};
  std::vector<bool> covered(1 + max_phone, false);
  bool all_covered = false;
  // When full coverage is asked for, the loop may run past num_stats until each phone has been
  // drawn at position P. Being drawn as a context phone does not count.
  for (int32 i = 0;
       i < num_stats || (ensure_all_phones_covered && !all_covered); i++) {
    std::vector<int32> phone_vec(N);
    for (int32 n = 0; n < N; n++) phone_vec[n] = phone_ids[Rand() % num_phones];
    int32 hmm_length = phone2hmm_length[phone_vec[P]];
    covered[phone_vec[P]] = true;
    for (int32 j = 0; j < hmm_length; j++) {
      EventType event;
      // The pdf-class key comes first and the positions follow in rising order. kPdfClass is
      // negative, so the event's keys are sorted, as event map lookups expect.
      event.push_back(
          std::make_pair(kPdfClass, static_cast<EventValueType>(j)));
      // For a context-independent central phone the neighbours are left out of the event, so its
      // draws all fall into the same few events and are summed.
      for (int32 pos = 0; pos < N; pos++)
        if (pos == P || is_ctx_dep[phone_vec[P]])
          event.push_back(
              std::make_pair(static_cast<EventKeyType>(pos), phone_vec[pos]));
      Vector<BaseFloat> mean(dim);
      std::unique_ptr<GaussClusterable> this_stats(
          new GaussClusterable(dim, 0.1));
      Vector<BaseFloat> weights(N);
      // Early HMM positions lean towards the left context and late ones towards the right, with 1
      // added for the central phone. With N = 3, P = 1, hmm_length = 3 and j = 0, the weights are
      // about 0.72, 1.5 and 0.28, which scale to 0.29, 0.6 and 0.11.
      for (int32 k = 0; k < N; k++) {
        BaseFloat k_pos = (N - 0.5 - k) / N;
        BaseFloat j_pos = (hmm_length - 0.5 - j) / hmm_length;
        BaseFloat weight = j_pos * k_pos + (1.0 - j_pos) * (1.0 - k_pos);
        if (k == P) weight += 1.0;
        weights(k) = weight;
      }
      KALDI_ASSERT(weights.Sum() != 0);
      weights.Scale(1.0 / weights.Sum());
      // Uses the neighbours' vectors even when they are missing from the event; for
      // context-independent phones they then act as unexplained variation.
      for (int32 k = 0; k < N; k++)
        mean.AddVec(weights(k), phone_vecs.Row(phone_vec[k]));
      // Half of the entries get a count of up to 1000 and half up to 100, so the data mixes
      // well-trained and sparse contexts.
      BaseFloat count;
      if (Rand() % 2 == 0)
        count = 1000.0 * RandUniform();
      else
        count = 100.0 * RandUniform();
      // The count is spread evenly over ten samples with unit-variance noise around the mean,
      // which gives the entry a real variance while its total stays at count.
      const int32 num_samples = 10;
      for (int32 s = 0; s < num_samples; s++) {
        Vector<BaseFloat> sample(mean);
        for (int32 d = 0; d < dim; d++) sample(d) += RandGauss();
        this_stats->AddStats(sample, count / num_samples);
      }
      // On a repeat the existing object absorbs the new one, which this_stats then frees.
      // Otherwise ownership moves into the map.
      auto it = stats_tmp.find(event);
      if (it != stats_tmp.end())
        it->second->Add(*this_stats);
      else
        stats_tmp[event] = this_stats.release();
    }
    // Recomputed after each context; it influences the loop only once num_stats contexts have been
    // drawn.
    all_covered = true;
    for (int32 p : phone_ids)
      if (!covered[p]) all_covered = false;
  }
  // From here the pointers belong to stats_out, so the guard must not delete them.
  owner.released = true;
  CopyMapToVector(stats_tmp, stats_out);
}

// Reads lines of the form "symbol id" and returns the ids sorted. Id 0 is left out unless
// include_eps is set. syms is replaced only at the end, so a bad file leaves it unchanged.
void ReadSymbolTableAsIntegers(std::string filename, bool include_eps,
                               std::vector<int32> *syms) {
  KALDI_ASSERT(syms != nullptr);
  std::ifstream is(filename.c_str());
  if (!is.good())
    KALDI_ERR << "ReadSymbolTableAsIntegers: could not open symbol table "
              << filename;
  std::vector<int32> out;
  std::string line;
  while (std::getline(is, line)) {
    std::string sym;
    // Read as 64 bits so that an id too large for int32 can be seen and refused by the range test
    // instead of being narrowed.
    int64 index;
    std::istringstream ss(line);
    // Exactly two fields.  (Skipping the trailing blanks with std::ws and
    // testing for the end fails on a line that ends right after the id.)
    std::string extra;
    ss >> sym >> index;
    // Fails on a missing field, a non-numeric id or a third field; an empty line is an error as
    // well.
    bool bad = ss.fail() || static_cast<bool>(ss >> extra);
    if (bad || index < std::numeric_limits<int32>::min() ||
        index > std::numeric_limits<int32>::max())
      KALDI_ERR << "Bad line in symbol table: " << line
                << ", file is: " << filename;
    if (include_eps || index != 0) out.push_back(index);
    if (index == 0 && sym != "<eps>")
      KALDI_WARN << "Symbol zero is " << sym
                 << ", traditionally <eps> is used.  Make sure this is not a "
                 << "\"real\" symbol.";
  }
  // A size that shrinks after removing repeats reveals an id used twice. Symbol names are not
  // compared.
  size_t sz = out.size();
  SortAndUniq(&out);
  if (out.size() != sz)
    KALDI_ERR << "Symbol table " << filename
              << " seems to contain duplicate symbols.";
  syms->swap(out);
}

namespace {

// Keeps the first occurrence of each vector, in order.
void RemoveDuplicates(std::vector<std::vector<int32> > *vecs) {
  std::set<std::vector<int32> > seen;
  std::vector<std::vector<int32> > kept;
  kept.reserve(vecs->size());
  // insert reports whether the vector is new, so the set does the lookup while kept preserves the
  // order.
  for (const auto &v : *vecs)
    if (seen.insert(v).second) kept.push_back(v);
  vecs->swap(kept);
}

// The question sets from the cluster tree: each node's phones (leaves from
// their phone sets, inner nodes the union of their children), the root
// first, then the input sets; duplicates and empty sets removed.
void ObtainSetsOfPhones(const std::vector<std::vector<int32> > &phone_sets,
                        const std::vector<int32> &assignments,
                        const std::vector<int32> &clust_assignments,
                        int32 num_leaves,
                        std::vector<std::vector<int32> > *sets_out) {
  sets_out->clear();
  // One phone list per node of the cluster tree. Leaves have the numbers below num_leaves, and
  // inner nodes follow.
  std::vector<std::vector<int32> > raw(clust_assignments.size());
  KALDI_ASSERT(num_leaves < static_cast<int32>(clust_assignments.size()));
  KALDI_ASSERT(assignments.size() == phone_sets.size());
  // assignments[i] is the leaf that phone set i fell into; several sets may share a leaf.
  for (size_t i = 0; i < assignments.size(); i++) {
    int32 clust = assignments[i];
    KALDI_ASSERT(clust >= 0 && clust < num_leaves);
    raw[clust].insert(raw[clust].end(), phone_sets[i].begin(),
                      phone_sets[i].end());
  }
  // Works upwards in one pass, relying on parents having higher numbers than their children, so a
  // node is complete when it is reached. With num_leaves 3 and parents {3, 3, 4, 4, 4}, node 3
  // receives leaves 0 and 1.
  for (size_t j = 0; j < clust_assignments.size(); j++) {
    int32 parent = clust_assignments[j];
    std::sort(raw[j].begin(), raw[j].end());
    KALDI_ASSERT(IsSortedAndUniq(raw[j]));
    // Nodes directly under the last index pass nothing up. That last node is not a leaf, so its
    // set stays empty and is dropped by the final loop; a question holding every phone could not
    // separate anything.
    if (parent < static_cast<int32>(clust_assignments.size()) - 1)
      raw[parent].insert(raw[parent].end(), raw[j].begin(), raw[j].end());
  }
  // Reversing puts the larger groups near the top of the cluster tree ahead of the leaves. The
  // input sets come last, so each is available as a question even if clustering merged it with
  // others.
  std::reverse(raw.begin(), raw.end());
  raw.insert(raw.end(), phone_sets.begin(), phone_sets.end());
  RemoveDuplicates(&raw);
  for (const auto &s : raw)
    if (!s.empty()) sets_out->push_back(s);
}

// The per-set sums of the statistics at the pdf-classes given, for the
// phone-clustering routines; the sets are sorted in place.
void SumStatsPerPhoneSet(const BuildTreeStatsType &stats,
                         std::vector<std::vector<int32> > *phone_sets,
                         const std::vector<int32> &all_pdf_classes_in, int32 P,
                         std::vector<Clusterable *> *sums_per_set,
                         bool warn_if_mostly_filtered) {
  std::vector<int32> phones;
  // Each set is sorted and checked on its own first; phones gathers all of them for the check
  // across sets.
  for (auto &set : *phone_sets) {
    std::sort(set.begin(), set.end());
    if (set.empty())
      KALDI_ERR << "Empty phone set in AutomaticallyObtainQuestions";
    if (!IsSortedAndUniq(set))
      KALDI_ERR << "Phone set in AutomaticallyObtainQuestions contains "
                << "duplicate phones";
    // Phones serve as vector indices below, so negative ids cannot be used and very large ones
    // would need huge vectors. After sorting, looking at both ends is enough.
    if (set.front() < 0 || set.back() > kMaxSplitIndex)
      KALDI_ERR << "Phone set in AutomaticallyObtainQuestions contains the "
                << "phone " << (set.front() < 0 ? set.front() : set.back())
                << " (negative or too large)";
    phones.insert(phones.end(), set.begin(), set.end());
  }
  std::sort(phones.begin(), phones.end());
  if (!IsSortedAndUniq(phones))
    KALDI_ERR << "Phones are present in more than one phone set.";
  if (phones.empty()) KALDI_ERR << "No phones provided.";
  std::vector<int32> all_pdf_classes(all_pdf_classes_in);
  SortAndUniq(&all_pdf_classes);
  if (all_pdf_classes.empty())
    KALDI_ERR << "No pdf-classes given (all_pdf_classes_in is empty)";
  BuildTreeStatsType retained;
  // Here the flag is true, the opposite of its use in tree building: only statistics whose
  // pdf-class is listed are kept.
  FilterStatsByKey(stats, kPdfClass, all_pdf_classes, true, &retained);
  // Warns when less than a tenth of the entries remain, for example fewer than 500 out of 5000. It
  // counts entries, not frames.
  if (warn_if_mostly_filtered && retained.size() * 10 < stats.size()) {
    std::ostringstream ss;
    for (int32 c : all_pdf_classes) ss << c << ' ';
    KALDI_WARN << "After filtering the tree statistics to retain only stats "
               << "where pdf-class is in the set { " << ss.str()
               << "}, most of your stats disappeared: the size changed from "
               << stats.size() << " to " << retained.size()
               << ".  You might be using a nonstandard topology but forgot "
               << "to modify the --pdf-class-list option (it defaults to { 1 "
               << "} which is the central state in a 3-state left-to-right "
               << "topology). E.g. a 1-state HMM topology would require the "
               << "option --pdf-class-list=0.";
  }
  std::vector<BuildTreeStatsType> split;
  // Afterwards split[p] holds the statistics with phone p at position P, and per_phone has the
  // same indexing.
  SplitStatsByKey(retained, P, &split);
  ClusterableVector per_phone;
  SumStatsVec(split, &per_phone.items);
  int32 max_phone = phones.back();
  // The highest listed phones may have no statistics, yet the loop at the end indexes per_phone by
  // every listed phone.
  if (static_cast<int32>(per_phone.items.size()) < max_phone + 1)
    per_phone.items.resize(max_phone + 1, nullptr);
  // Has to run before the null entries are filled in, because a non-null pointer is what shows
  // that a phone occurred in the statistics.
  for (size_t i = 0; i < per_phone.items.size(); i++)
    if (per_phone.items[i] != nullptr &&
        !std::binary_search(phones.begin(), phones.end(),
                            static_cast<int32>(i)))
      KALDI_WARN << "Phone " << i << " is present in stats but is not in "
                 << "phone list [make sure you intended this].";
  // Replaces the null entries with empty statistics, so phones without data can be copied and
  // added like the others.
  EnsureClusterableVectorNotNull(&per_phone.items);
  // Entry i belongs to phone set i. Starting from null pointers lets the caller's holder free
  // whatever was created if a later step throws.
  sums_per_set->assign(phone_sets->size(), nullptr);
  for (size_t i = 0; i < phone_sets->size(); i++) {
    // A copy is taken as the start of the sum because per_phone deletes its own objects on return;
    // the sums belong to the caller.
    const std::vector<int32> &set = (*phone_sets)[i];
    (*sums_per_set)[i] = per_phone.items[set[0]]->Copy();
    for (size_t j = 1; j < set.size(); j++)
      (*sums_per_set)[i]->Add(*per_phone.items[set[j]]);
  }
}

}  // namespace

// Clusters the phone sets by their summed statistics into a tree and turns its nodes into
// questions. Phones of one input set stay together in each question.
void AutomaticallyObtainQuestions(
    const BuildTreeStatsType &stats,
    const std::vector<std::vector<int32> > &phone_sets_in,
    const std::vector<int32> &all_pdf_classes_in, int32 P,
    std::vector<std::vector<int32> > *questions_out) {
  KALDI_ASSERT(questions_out != nullptr);
  // Copied because the summing step sorts each set in place. The order of the sets is unchanged,
  // so per_set[i] still describes phone_sets[i].
  std::vector<std::vector<int32> > phone_sets(phone_sets_in);
  ClusterableVector per_set;
  SumStatsPerPhoneSet(stats, &phone_sets, all_pdf_classes_in, P, &per_set.items,
                      true);
  size_t num_no_data = 0;
  // Sets without data are still clustered, but where they land carries no information, so they are
  // named in a warning.
  for (size_t i = 0; i < per_set.items.size(); i++) {
    if (per_set.items[i]->Normalizer() == 0.0) {
      num_no_data++;
      std::ostringstream ss;
      ss << "AutomaticallyObtainQuestions: no stats available for phone set: ";
      for (int32 p : phone_sets[i]) ss << p << ' ';
      KALDI_WARN << ss.str();
    }
  }
  // With 40 sets this triggers once 39 of them are empty, since clustering needs at least two sets
  // with data to compare.
  if (num_no_data + 1 >= per_set.items.size())
    KALDI_WARN << "All or all but one of your classes of phones had no data. "
               << "Note that we only consider data where pdf-class is in the "
               << "given set.  If you have an unusual HMM topology this may "
               << "not be what you want.";
  TreeClusterOptions topts;
  topts.kmeans_cfg.num_tries = 10;
  std::vector<int32> assignments, clust_assignments;
  int32 num_leaves;
  // The cluster limit equals the number of sets, so it does not hold the tree back. The null
  // argument means the cluster statistics themselves are not wanted.
  TreeCluster(per_set.items, per_set.items.size(), nullptr, &assignments,
              &clust_assignments, &num_leaves, topts);
  ObtainSetsOfPhones(phone_sets, assignments, clust_assignments, num_leaves,
                     questions_out);
}

// Groups the phone sets into a flat list of num_classes classes, in contrast to the nested sets of
// AutomaticallyObtainQuestions. The output has exactly num_classes entries, and a class that
// received no phone set stays empty.
void KMeansClusterPhones(const BuildTreeStatsType &stats,
                         const std::vector<std::vector<int32> > &phone_sets_in,
                         const std::vector<int32> &all_pdf_classes_in, int32 P,
                         int32 num_classes,
                         std::vector<std::vector<int32> > *sets_out) {
  KALDI_ASSERT(sets_out != nullptr);
  std::vector<std::vector<int32> > phone_sets(phone_sets_in);
  ClusterableVector per_set;
  SumStatsPerPhoneSet(stats, &phone_sets, all_pdf_classes_in, P, &per_set.items,
                      false);
  for (size_t i = 0; i < per_set.items.size(); i++) {
    if (per_set.items[i]->Normalizer() == 0.0) {
      std::ostringstream ss;
      ss << "AutomaticallyObtainQuestions: no stats available for phone set: ";
      for (int32 p : phone_sets[i]) ss << p << ' ';
      KALDI_WARN << ss.str();
    }
  }
  ClusterKMeansOptions opts;
  std::vector<int32> assignments;
  BaseFloat objf_impr =
      ClusterKMeans(per_set.items, num_classes, nullptr, &assignments, opts);
  // The total count over all sets turns the improvement into a per-frame figure for the log.
  BaseFloat count = SumClusterableNormalizer(per_set.items);
  KALDI_LOG << "ClusterKMeans: objf change from clustering [versus single "
            << "set] is " << (objf_impr / count) << " over " << count
            << " frames.";
  std::vector<std::vector<int32> > sets(num_classes);
  KALDI_ASSERT(assignments.size() == phone_sets.size());
  // assignments[i] is the class of phone set i, so whole sets move together and their phones are
  // never separated.
  for (size_t i = 0; i < assignments.size(); i++) {
    int32 c = assignments[i];
    KALDI_ASSERT(c >= 0 && c < num_classes);
    sets[c].insert(sets[c].end(), phone_sets[i].begin(), phone_sets[i].end());
  }
  // The input sets were checked to be disjoint, so a repeat within a class would point to an error
  // in the assignment.
  for (auto &s : sets) {
    std::sort(s.begin(), s.end());
    KALDI_ASSERT(IsSortedAndUniq(s));
  }
  sets_out->swap(sets);
}

// Parses lines such as "not-shared split 7 8": two keywords, then the phones of one set. The three
// outputs grow in step, one entry per line, and must be empty at the start. The order of the lines
// becomes the order of the phone sets.
void ReadRootsFile(std::istream &is,
                   std::vector<std::vector<int32> > *phone_sets,
                   std::vector<bool> *is_shared_root,
                   std::vector<bool> *is_split_root) {
  KALDI_ASSERT(phone_sets != nullptr && is_shared_root != nullptr &&
               is_split_root != nullptr);
  if (!phone_sets->empty() || !is_shared_root->empty() ||
      !is_split_root->empty())
    KALDI_ERR << "ReadRootsFile: the output lists must be empty";
  std::string line;
  int line_number = 0;
  while (std::getline(is, line)) {
    line_number++;
    std::istringstream ss(line);
    std::string shared, split;
    ss >> shared >> split;
    // The keywords must match exactly and come in this order. A blank line fails here too, since
    // no keyword can be read.
    if (ss.fail() || (shared != "shared" && shared != "not-shared") ||
        (split != "split" && split != "not-split"))
      KALDI_ERR << "Bad line in roots file: line " << line_number << ": "
                << line;
    std::vector<int32> phones;
    std::string token;
    // Tokens are read as text and converted one by one, so something like "7x" is an error instead
    // of quietly ending the list.
    while (ss >> token) {
      int32 phone;
      if (!ConvertStringToInteger(token, &phone))
        KALDI_ERR << "Bad line in roots file: line " << line_number << ": "
                  << line;
      phones.push_back(phone);
    }
    std::sort(phones.begin(), phones.end());
    // After sorting, the front is the smallest phone, so one test refuses both zero and negative
    // ids. The emptiness test comes before front() is called.
    if (!IsSortedAndUniq(phones) || phones.empty() || phones.front() <= 0)
      KALDI_ERR << "Bad line in roots file [empty, or contains non-positive "
                << " or duplicate phone-ids]: line " << line_number << ": "
                << line;
    is_shared_root->push_back(shared == "shared");
    is_split_root->push_back(split == "split");
    phone_sets->push_back(phones);
  }
  // getline also stops at the normal end of the file; bad() singles out a real read failure, which
  // would otherwise pass for a shorter file.
  if (is.bad()) KALDI_ERR << "ReadRootsFile: read error";
  if (phone_sets->empty()) KALDI_ERR << "Empty roots file ";
}

// ---------------------------------------------------------------------------

namespace {

// Text form of the vector, for use in warnings.
std::string IntegerVectorText(const std::vector<int32> &v) {
  std::ostringstream ss;
  WriteIntegerVector(ss, false, v);
  return ss.str();
}

}  // namespace

// Reads the roots, prepares the questions, builds and writes the tree, then compares roots with
// topology and statistics. questions is taken by value because it is sorted and reduced here.
// topo_phones_in should hold each phone once, as it is compared with lists free of repeats.
void CompileQuestionsAndBuildTree(
    const std::vector<int32> &topo_phones_in,
    const std::vector<int32> &phone2num_pdf_classes,
    std::vector<std::vector<int32> > questions, const BuildTreeStatsType &stats,
    const std::string &roots_rxfilename, const std::string &tree_wxfilename,
    const CompileAndBuildTreeOptions &opts) {
  // Roots.
  std::vector<std::vector<int32> > phone_sets;
  std::vector<bool> is_shared_root, is_split_root;
  {
    Input ki;
    if (!ki.OpenTextMode(roots_rxfilename))
      KALDI_ERR << "Error opening input stream "
                << PrintableRxfilename(roots_rxfilename);
    ReadRootsFile(ki.Stream(), &phone_sets, &is_shared_root, &is_split_root);
  }
  // The questions: sorted, without duplicate phones or questions.
  for (auto &q : questions) {
    std::sort(q.begin(), q.end());
    if (!IsSortedAndUniq(q)) KALDI_ERR << "Questions contain duplicate phones";
  }
  size_t nq = questions.size();
  // Each question was sorted first, so the same phones in another order now compare equal and
  // collapse into one.
  SortAndUniq(&questions);
  if (questions.size() != nq)
    KALDI_WARN << (nq - questions.size()) << " duplicate questions present";
  // Against the topology.
  std::vector<int32> topo_phones(topo_phones_in);
  std::sort(topo_phones.begin(), topo_phones.end());
  // All phones mentioned in the questions, to be compared with the topology.
  std::vector<int32> seen;
  for (const auto &q : questions) seen.insert(seen.end(), q.begin(), q.end());
  SortAndUniq(&seen);
  // Topology phones that no question mentions give just a warning. More phones in the questions
  // than in the topology stops the run.
  if (seen != topo_phones) {
    KALDI_WARN << "ProcessTopo: phones seen in questions differ from those "
               << "in topology: " << IntegerVectorText(seen) << " vs. "
               << IntegerVectorText(topo_phones);
    if (seen.size() > topo_phones.size())
      KALDI_ERR << "ProcessTopo: phones are asked about that are undefined "
                << "in the topology.";
  }
  int32 max_num_pdf_classes = 0;
  // The range is checked before phone2num_pdf_classes is indexed. The maximum decides how many
  // pdf-class questions are created.
  for (int32 p : topo_phones) {
    if (p < 0 || static_cast<size_t>(p) >= phone2num_pdf_classes.size())
      KALDI_ERR << "No pdf-class count for topology phone " << p;
    max_num_pdf_classes =
        std::max(max_num_pdf_classes, phone2num_pdf_classes[p]);
  }
  KALDI_LOG << "Max # pdf classes is " << max_num_pdf_classes;
  Questions qo;
  QuestionsForKey phone_opts(opts.num_iters_refine);
  phone_opts.initial_questions = questions;
  // Each context position gets the same phone questions; the positions are told apart by their key
  // n.
  for (int32 n = 0; n < opts.N; n++) {
    KALDI_LOG << "Setting questions for phonetic-context position " << n;
    qo.SetQuestionsOf(n, phone_opts);
  }
  // Without any pdf-class the resize below would receive -1, which turns into an enormous size_t,
  // so the run stops first.
  if (max_num_pdf_classes < 1)
    throw std::length_error("cannot create std::vector larger than max_size()");
  QuestionsForKey pdf_class_opts(opts.num_iters_refine);
  // The questions ask whether the pdf-class is at most i. Three classes give {0} and {0, 1}; the
  // full set is left out because it separates nothing, and a single class gives no questions.
  pdf_class_opts.initial_questions.resize(max_num_pdf_classes - 1);
  for (int32 i = 0; i + 1 < max_num_pdf_classes; i++)
    for (int32 j = 0; j <= i; j++)
      pdf_class_opts.initial_questions[i].push_back(j);
  KALDI_LOG << "Setting questions for hmm-position [hmm-position ranges from "
            << "0 to " << (max_num_pdf_classes - 1) << "]";
  qo.SetQuestionsOf(kPdfClass, pdf_class_opts);

  // The tree.
  std::unique_ptr<EventMap> to_pdf(
      BuildTree(qo, phone_sets, phone2num_pdf_classes, is_shared_root,
                is_split_root, stats, opts.thresh, opts.max_leaves,
                opts.cluster_thresh, opts.P, opts.round_num_leaves));
  // Splitting all statistics again is needed only for these messages, so it is skipped at
  // verbosity 0. It must come before to_pdf is released.
  if (GetVerboseLevel() > 0) {
    std::vector<BuildTreeStatsType> split;
    SplitStatsByMap(stats, *to_pdf, &split);
    for (size_t i = 0; i < split.size(); i++) {
      BaseFloat count = SumNormalizer(split[i]);
      if (count < 100.0)
        KALDI_VLOG(1) << "For pdf-id " << i << ", low count " << count;
    }
  }
  {
    // release() hands the map to ctx_dep, and to_pdf is null afterwards. The block ends the
    // lifetime of both tree and stream before the checks.
    ContextDependency ctx_dep(opts.N, opts.P, to_pdf.release());
    Output ko(tree_wxfilename, true, true);
    ctx_dep.Write(ko.Stream(), true);
    // Buffered data may fail to reach its destination only on closing, so the result is checked
    // here.
    if (!ko.Close())
      KALDI_ERR << "Error writing the tree to " << tree_wxfilename;
  }

  // Checks of the roots.
  std::vector<int32> all_phones;
  // These checks run once the tree has been written. A mismatch with the topology is a warning.
  for (const auto &set : phone_sets)
    all_phones.insert(all_phones.end(), set.begin(), set.end());
  SortAndUniq(&all_phones);
  if (all_phones != topo_phones)
    KALDI_WARN << "Mismatch between phone sets provided in roots file, and "
               << "those in topology: " << IntegerVectorText(all_phones)
               << " vs. " << IntegerVectorText(topo_phones);
  std::vector<int32> phones_seen;
  // Collects the phones that occur at position P in the statistics. Both this list and all_phones
  // are sorted, as the binary searches below require.
  PossibleValues(opts.P, stats, &phones_seen);
  std::vector<int32> unseen;
  for (int32 p : all_phones)
    if (!std::binary_search(phones_seen.begin(), phones_seen.end(), p))
      unseen.push_back(p);
  // A phone with statistics but no root is an error, whereas a listed phone without statistics
  // only leads to the warning at the end.
  for (int32 p : phones_seen)
    if (!std::binary_search(all_phones.begin(), all_phones.end(), p))
      KALDI_ERR << "Phone " << p
                << " appears in stats but is not listed in roots file.";
  if (!unseen.empty()) {
    std::ostringstream ss;
    for (int32 p : unseen) ss << p << ' ';
    KALDI_WARN << "Saw no stats for following phones: " << ss.str();
  }
}

}  // namespace kaldi
