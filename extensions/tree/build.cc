// Tree building, question finding, phone clustering, roots files, symbol
// tables and random statistics.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/tree/tree-convert.h"
#include "extensions/tree/tree.h"
#include "tree/build-tree.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::BuildTreeStatsType;
using kaldi::Questions;
using zemba_tree::StatsFromPython;
typedef std::vector<std::vector<int32_t> > Sets;

namespace {

// Held in one constant because two bindings of the same toolkit function use it, which keeps their
// help texts identical.
const char kObtainQuestionsDoc[] =
    "Finds question sets by clustering the phone sets top-down on the "
    "statistics of the pdf-classes all_pdf_classes_in at position P: each "
    "node of the cluster tree gives the union of its sets, and the input "
    "sets are appended. The k-means inside draws from the toolkit's random "
    "generator.";

}  // namespace

// Where a toolkit function delivers results through pointers, the lambda passes it local variables
// and returns those, as a tuple if there are several. Statistics arrive as a plain py::object
// because StatsFromPython converts them; phone sets, flags and index vectors go through the stl
// casters.
void pybind_tree_build(py::module &m) {
  m.def(
      "BuildTree",
      [](const Questions &qopts, const Sets &phone_sets,
         const std::vector<int32_t> &phone2num_pdf_classes,
         const std::vector<bool> &share_roots,
         const std::vector<bool> &do_split, py::object stats, BaseFloat thresh,
         int32_t max_leaves, BaseFloat cluster_thresh, int32_t P,
         bool round_num_leaves) {
        // share_roots and do_split run parallel to phone_sets, while phone2num_pdf_classes is
        // indexed by phone. With phone_sets [[1], [2, 3]], share_roots [True, False] and do_split
        // [False, True], phone 1 gets a single root for its pdf-classes and stays unsplit, while
        // phones 2 and 3 together get one root per pdf-class, which may be split. The value
        // StatsFromPython returns lasts until the end of the full expression, so it covers the
        // whole tree building.
        return zemba_tree::MapToPython(kaldi::BuildTree(
            qopts, phone_sets, phone2num_pdf_classes, share_roots, do_split,
            StatsFromPython(stats), thresh, max_leaves, cluster_thresh, P,
            round_num_leaves));
      },
      "Builds the decision tree over all phone sets: the stub map (one root "
      "per set, shared or per pdf-class), splitting of the sets with "
      "do_split while the gain exceeds thresh and below max_leaves leaves "
      "(if positive), clustering of the leaves within each root with "
      "cluster_thresh (negative: the smallest split gain; 0: none) and, if "
      "round_num_leaves (the toolkit's default is true), to a multiple of 8 "
      "leaves.",
      py::arg("qopts"), py::arg("phone_sets"), py::arg("phone2num_pdf_classes"),
      py::arg("share_roots"), py::arg("do_split"), py::arg("stats"),
      py::arg("thresh"), py::arg("max_leaves"), py::arg("cluster_thresh"),
      py::arg("P"), py::arg("round_num_leaves"));
  m.def(
      "BuildTreeTwoLevel",
      [](const Questions &qopts, const Sets &phone_sets,
         const std::vector<int32_t> &phone2num_pdf_classes,
         const std::vector<bool> &share_roots,
         const std::vector<bool> &do_split, py::object stats,
         int32_t max_leaves_first, int32_t max_leaves_second,
         bool cluster_leaves, int32_t P) {
        std::vector<int32_t> leaf_map;
        // leaf_map is filled during this call, so it holds nothing useful before it. A result of
        // [0, 0, 1] means that leaves 0 and 1 of the second tree both come from leaf 0 of the
        // first, and leaf 2 from leaf 1.
        kaldi::EventMap *map = kaldi::BuildTreeTwoLevel(
            qopts, phone_sets, phone2num_pdf_classes, share_roots, do_split,
            StatsFromPython(stats), max_leaves_first, max_leaves_second,
            cluster_leaves, P, &leaf_map);
        return py::make_tuple(zemba_tree::MapToPython(map), leaf_map);
      },
      "Builds a first tree of at most max_leaves_first leaves and from it a "
      "second of at most max_leaves_second (its leaves clustered if "
      "cluster_leaves); returns the second tree and, for each of its "
      "leaves, the leaf of the first (leaf_map).",
      py::arg("qopts"), py::arg("phone_sets"), py::arg("phone2num_pdf_classes"),
      py::arg("share_roots"), py::arg("do_split"), py::arg("stats"),
      py::arg("max_leaves_first"), py::arg("max_leaves_second"),
      py::arg("cluster_leaves"), py::arg("P"));
  m.def(
      "GenRandStats",
      [](int32_t dim, int32_t num_stats, int32_t N, int32_t P,
         const std::vector<int32_t> &phone_ids,
         const std::vector<int32_t> &hmm_lengths,
         const std::vector<bool> &is_ctx_dep, bool ensure_all_phones_covered) {
        BuildTreeStatsType stats;
        // Both per-phone vectors are indexed by the phone id itself, not by its place in
        // phone_ids. For phone_ids [1, 3] they need at least four entries, of which those at 0 and
        // 2 belong to no phone in use.
        kaldi::GenRandStats(dim, num_stats, N, P, phone_ids, hmm_lengths,
                            is_ctx_dep, ensure_all_phones_covered, &stats);
        return zemba_tree::StatsToPython(stats);
      },
      "Random Gaussian statistics of about num_stats contexts of width N for "
      "the phones given (hmm_lengths and is_ctx_dep indexed by phone), for "
      "trying out tree building.",
      py::arg("dim"), py::arg("num_stats"), py::arg("N"), py::arg("P"),
      py::arg("phone_ids"), py::arg("hmm_lengths"), py::arg("is_ctx_dep"),
      py::arg("ensure_all_phones_covered"));
  m.def(
      "ReadSymbolTableAsIntegers",
      [](const std::string &filename, bool include_eps) {
        std::vector<int32_t> syms;
        // For a table with the ids 2, 0 and 1 the result is [0, 1, 2] with include_eps and [1, 2]
        // without it.
        kaldi::ReadSymbolTableAsIntegers(filename, include_eps, &syms);
        return syms;
      },
      "Reads the integer ids of a symbol table file, sorted, with the "
      "epsilon symbol's 0 only if include_eps.",
      py::arg("filename"), py::arg("include_eps"));
  m.def(
      "AutomaticallyObtainQuestions",
      [](py::object stats, const Sets &phone_sets_in,
         const std::vector<int32_t> &all_pdf_classes_in, int32_t P) {
        Sets questions;
        // The interpreter lock stays held for the whole call here, unlike in the binding that
        // follows. For input sets [[1], [2], [3]] the questions can include a union such as [1, 2]
        // beside the input sets themselves.
        kaldi::AutomaticallyObtainQuestions(StatsFromPython(stats),
                                            phone_sets_in, all_pdf_classes_in,
                                            P, &questions);
        return questions;
      },
      kObtainQuestionsDoc, py::arg("stats"), py::arg("phone_sets_in"),
      py::arg("all_pdf_classes_in"), py::arg("P"));
  m.def(
      "automatically_obtain_questions",
      [](py::object stats, const Sets &phone_sets_in,
         const std::vector<int32_t> &all_pdf_classes_in, int32_t P) {
        // Converted in a statement of its own, before the lock is released, because reading Python
        // objects requires holding it.
        BuildTreeStatsType s = StatsFromPython(stats);
        Sets questions;
        {
          // The clustering works on C++ values only, so other Python threads can run meanwhile.
          // The inner braces end the release before questions is returned, since building the
          // Python result needs the lock again.
          py::gil_scoped_release release;
          kaldi::AutomaticallyObtainQuestions(
              s, phone_sets_in, all_pdf_classes_in, P, &questions);
        }
        return questions;
      },
      kObtainQuestionsDoc, py::arg("stats"), py::arg("phone_sets_in"),
      py::arg("all_pdf_classes_in"), py::arg("P"));
  m.def(
      "KMeansClusterPhones",
      [](py::object stats, const Sets &phone_sets_in,
         const std::vector<int32_t> &all_pdf_classes_in, int32_t P,
         int32_t num_classes) {
        Sets sets;
        // Unlike the question search above, this gives one flat partition: the sets in the result
        // are unions of input sets, and an input set is not divided between two of them.
        kaldi::KMeansClusterPhones(StatsFromPython(stats), phone_sets_in,
                                   all_pdf_classes_in, P, num_classes, &sets);
        return sets;
      },
      "Clusters the phone sets into num_classes sets by k-means on the "
      "statistics of the pdf-classes all_pdf_classes_in at position P.",
      py::arg("stats"), py::arg("phone_sets_in"), py::arg("all_pdf_classes_in"),
      py::arg("P"), py::arg("num_classes"));
  m.def(
      "ReadRootsFile",
      [](std::istream &is) {
        Sets phone_sets;
        std::vector<bool> is_shared_root, is_split_root;
        // The three outputs are parallel, one entry per line of the file. The lines "shared split
        // 1 2" and "not-shared not-split 3" give phone sets [[1, 2], [3]], shared flags [True,
        // False] and split flags [True, False], which fit the phone_sets, share_roots and do_split
        // arguments of BuildTree.
        kaldi::ReadRootsFile(is, &phone_sets, &is_shared_root, &is_split_root);
        return py::make_tuple(phone_sets, is_shared_root, is_split_root);
      },
      "Reads a roots file (lines \"shared|not-shared split|not-split "
      "phone...\"): the phone sets, whether each set shares one root, and "
      "whether it is split.",
      py::arg("is").none(false));
}
