// build_tree: questions compiled against a topology, then the tree built
// and written.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/tree/tree-convert.h"
#include "extensions/tree/tree.h"
#include "hmm/hmm-topology.h"
#include "tree/build-tree.h"

namespace py = pybind11;

// Binds the whole build as one call that returns nothing to Python; the result is the tree file at
// tree_out_filename.
void pybind_tree_build_tree(py::module &m) {
  m.def(
      "build_tree",
      [](const kaldi::HmmTopology &topo,
         const std::vector<std::vector<int32_t> > &questions, py::object stats,
         const std::string &roots_filename,
         const std::string &tree_out_filename, int32_t num_iters_refine,
         int32_t P, int32_t N, kaldi::BaseFloat thresh,
         kaldi::BaseFloat cluster_thresh, int32_t max_leaves,
         bool round_num_leaves) {
        // The list holds plain pointers to clusterables that their Python objects own, so those
        // objects must live until the build ends.
        kaldi::BuildTreeStatsType s = zemba_tree::StatsFromPython(stats);
        // The vector is indexed by phone, with -1 for numbers the topology lacks: phones 1 and 3
        // give four entries, of which 0 and 2 are -1.
        std::vector<int32_t> phone2num_pdf_classes;
        topo.GetPhoneToNumPdfClasses(&phone2num_pdf_classes);
        // Each option set below comes from an argument, so the defaults in the binding apply. N =
        // 3 with P = 1 means a window of three phones with the middle one central.
        kaldi::CompileAndBuildTreeOptions opts;
        opts.num_iters_refine = num_iters_refine;
        opts.P = P;
        opts.N = N;
        opts.thresh = thresh;
        opts.cluster_thresh = cluster_thresh;
        opts.max_leaves = max_leaves;
        opts.round_num_leaves = round_num_leaves;
        kaldi::CompileQuestionsAndBuildTree(
            topo.GetPhones(), phone2num_pdf_classes, questions, s,
            roots_filename, tree_out_filename, opts);
      },
      py::arg("topo"), py::arg("questions"), py::arg("stats"),
      py::arg("roots_filename"), py::arg("tree_out_filename"),
      py::arg("num_iters_refine") = 0, py::arg("P") = 1, py::arg("N") = 3,
      py::arg("thresh") = 300.0, py::arg("cluster_thresh") = -1.0,
      py::arg("max_leaves") = 0, py::arg("round_num_leaves") = true);
}
