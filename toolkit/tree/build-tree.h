// Top-level tree building: the decision trees over phone sets, questions
// found by clustering phones, roots files and random statistics.
#ifndef KALDI_TREE_BUILD_TREE_H_
#define KALDI_TREE_BUILD_TREE_H_

#include <istream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "tree/build-tree-questions.h"
#include "tree/build-tree-utils.h"
#include "tree/cluster-utils.h"
#include "tree/event-map.h"

namespace kaldi {

// Builds the tree over all phone sets: the stub map of GetStubMap, then
// decision-tree splitting of the sets with do_split (while the gain exceeds
// thresh and, if max_leaves > 0, below max_leaves leaves), then clustering
// of the leaves within each root (cluster_thresh; negative: the smallest
// split gain; 0: none), optionally down to a multiple of 8 leaves.  Returns
// the renumbered tree; the caller owns it.
EventMap *BuildTree(const Questions &qopts,
                    const std::vector<std::vector<int32> > &phone_sets,
                    const std::vector<int32> &phone2num_pdf_classes,
                    const std::vector<bool> &share_roots,
                    const std::vector<bool> &do_split,
                    const BuildTreeStatsType &stats, BaseFloat thresh,
                    int32 max_leaves, BaseFloat cluster_thresh, int32 P,
                    bool round_num_leaves = true);

// A first tree of at most max_leaves_first leaves, then a second, bigger
// one grown from it (optionally with its leaves clustered); returns the
// second and, in leaf_map, the first-level leaf of each of its leaves.
EventMap *BuildTreeTwoLevel(const Questions &qopts,
                            const std::vector<std::vector<int32> > &phone_sets,
                            const std::vector<int32> &phone2num_pdf_classes,
                            const std::vector<bool> &share_roots,
                            const std::vector<bool> &do_split,
                            const BuildTreeStatsType &stats,
                            int32 max_leaves_first, int32 max_leaves_second,
                            bool cluster_leaves, int32 P,
                            std::vector<int32> *leaf_map);

// Random Gaussian statistics of about num_stats contexts of width N (for
// testing); the clusterables are new.
void GenRandStats(int32 dim, int32 num_stats, int32 N, int32 P,
                  const std::vector<int32> &phone_ids,
                  const std::vector<int32> &hmm_lengths,
                  const std::vector<bool> &is_ctx_dep,
                  bool ensure_all_phones_covered,
                  BuildTreeStatsType *stats_out);

// The integer ids of a symbol table file ("symbol id" lines), sorted,
// without 0 unless include_eps.
void ReadSymbolTableAsIntegers(std::string filename, bool include_eps,
                               std::vector<int32> *syms);

// Question sets from clustering the phone sets top-down on the statistics
// of the pdf-classes all_pdf_classes_in at position P: every node of the
// cluster tree gives the union of its sets; the input sets are appended.
void AutomaticallyObtainQuestions(
    const BuildTreeStatsType &stats,
    const std::vector<std::vector<int32> > &phone_sets_in,
    const std::vector<int32> &all_pdf_classes_in, int32 P,
    std::vector<std::vector<int32> > *questions_out);

// The phone sets clustered by k-means into num_classes sets.
void KMeansClusterPhones(const BuildTreeStatsType &stats,
                         const std::vector<std::vector<int32> > &phone_sets_in,
                         const std::vector<int32> &all_pdf_classes_in, int32 P,
                         int32 num_classes,
                         std::vector<std::vector<int32> > *sets_out);

// Reads a roots file: lines "shared|not-shared split|not-split phone...".
// The outputs must be empty.
void ReadRootsFile(std::istream &is,
                   std::vector<std::vector<int32> > *phone_sets,
                   std::vector<bool> *is_shared_root,
                   std::vector<bool> *is_split_root);

// Options of CompileQuestionsAndBuildTree.
struct CompileAndBuildTreeOptions {
  int32 num_iters_refine = 0;     // question refinement iterations
  int32 P = 1;                    // central position of the window
  int32 N = 3;                    // context width
  BaseFloat thresh = 300.0;       // splitting threshold
  BaseFloat cluster_thresh = -1;  // leaf clustering; < 0: smallest split
  int32 max_leaves = 0;           // 0: no maximum
  bool round_num_leaves = true;   // leaves to a multiple of 8
};

// The whole procedure of compiling phone questions against a topology
// (given by its sorted phones and its pdf-class count per phone) and
// building a context-dependency tree from the statistics with the roots
// file, written in binary to tree_wxfilename.  Checks the questions
// (duplicate phones, phones the topology lacks) before building and the
// roots against the topology and statistics after writing.
void CompileQuestionsAndBuildTree(
    const std::vector<int32> &topo_phones,
    const std::vector<int32> &phone2num_pdf_classes,
    std::vector<std::vector<int32> > questions, const BuildTreeStatsType &stats,
    const std::string &roots_rxfilename, const std::string &tree_wxfilename,
    const CompileAndBuildTreeOptions &opts);

}  // namespace kaldi

#endif  // KALDI_TREE_BUILD_TREE_H_
