// The clustering functions and their option records.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/options.h"
#include "extensions/tree/tree-convert.h"
#include "extensions/tree/tree.h"
#include "tree/cluster-utils.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Clusterable;
using zemba_tree::ClusterablesFromPython;
using zemba_tree::ClusterablesToPython;

namespace {

// Statistics as the toolkit takes them: raw pointers, in which a null entry stands for a None in
// the Python list. The vector itself deletes nothing.
typedef std::vector<Clusterable *> Points;

// Converts clusters grouped by compartment into a list with one item per compartment, in the same
// order, so that the indices in the assignments returned beside it stay valid.
py::list NestedToPython(const std::vector<Points> &v) {
  py::list out;
  for (const auto &p : v) out.append(ClusterablesToPython(p));
  return out;
}

}  // namespace

// The bindings turn lists into Points, call the toolkit and convert the results back. Output
// parameters of the C++ functions become items of a returned tuple, with the objective change
// first where there is one. The option records are registered in order of nesting, each before the
// function that takes it, so that generated signatures can show Python type names.
void pybind_tree_clustering(py::module &m) {
  m.def(
      "SumClusterableObjf",
      [](py::object vec) {
        return kaldi::SumClusterableObjf(ClusterablesFromPython(vec));
      },
      "Returns the total objective function after adding up all the "
      "statistics in the vector (pointers may be NULL).",
      py::arg("vec"));
  m.def(
      "SumClusterableNormalizer",
      [](py::object vec) {
        return kaldi::SumClusterableNormalizer(ClusterablesFromPython(vec));
      },
      "Returns the total normalizer (usually count) of the cluster (pointers "
      "may be NULL).",
      py::arg("vec"));
  m.def(
      "SumClusterable",
      [](py::object vec) {
        // A sum over an empty list, or over one holding only None, is a null pointer, so the
        // conversion has to cope with null as well as with an object.
        return zemba_tree::ClusterableToPython(
            kaldi::SumClusterable(ClusterablesFromPython(vec)));
      },
      "Sums stats (ptrs may be NULL). Returns NULL if no non-NULL stats "
      "present.",
      py::arg("vec"));
  m.def(
      "EnsureClusterableVectorNotNull",
      [](py::object stats) {
        Points s = ClusterablesFromPython(stats);
        // Fills the gaps in the local vector s. The caller's list keeps its None entries, so the
        // result has to be taken from the return value.
        kaldi::EnsureClusterableVectorNotNull(&s);
        return ClusterablesToPython(s);
      },
      "Returns the list with each None replaced by a new, empty statistics "
      "object of the type of its non-None items (of which a non-empty list "
      "needs one).",
      py::arg("stats"));
  m.def(
      "AddToClusters",
      [](py::object stats, const std::vector<int32_t> &assignments,
         py::object clusters) {
        Points s = ClusterablesFromPython(stats);
        Points c = ClusterablesFromPython(clusters);
        // With one cluster and assignments [0, 2, 0], the list grows to three entries: items 0 and
        // 2 are added to cluster 0, entry 1 stays None because nothing was assigned to it, and
        // entry 2 becomes a new object. The growth happens in the local vector c, which is why c
        // is returned.
        kaldi::AddToClusters(s, assignments, &c);
        return ClusterablesToPython(c);
      },
      "Returns the clusters with each statistics item added into the cluster "
      "its assignment names; the list grows to the largest assignment and "
      "None entries receiving statistics become new objects.",
      py::arg("stats"), py::arg("assignments"), py::arg("clusters"));
  m.def(
      "AddToClustersOptimized",
      [](py::object stats, const std::vector<int32_t> &assignments,
         const Clusterable &total, py::object clusters) {
        Points s = ClusterablesFromPython(stats);
        Points c = ClusterablesFromPython(clusters);
        // If 8 of 10 items go to one cluster, that cluster can be had by subtracting the other 2
        // from total instead of adding 8. This is correct only if total is the sum of exactly the
        // items in stats; any other value would end up in that cluster.
        kaldi::AddToClustersOptimized(s, assignments, total, &c);
        return ClusterablesToPython(c);
      },
      "As AddToClusters; total, the sum of all the statistics, lets a "
      "cluster that receives most of them be formed by subtraction.",
      py::arg("stats"), py::arg("assignments"), py::arg("total"),
      py::arg("clusters"));
  m.def(
      "ClusterBottomUp",
      [](py::object points, BaseFloat thresh, int32_t min_clust) {
        Points p = ClusterablesFromPython(points);
        Points clusters;
        std::vector<int32_t> assignments;
        // Whichever limit is met first ends the merging: five points with min_clust 2 can stop
        // anywhere from five clusters down to two, depending on thresh. Assignments of [0, 1, 0]
        // say that points 0 and 2 were merged into cluster 0.
        BaseFloat ans = kaldi::ClusterBottomUp(p, thresh, min_clust, &clusters,
                                               &assignments);
        return py::make_tuple(ans, ClusterablesToPython(clusters), assignments);
      },
      "Bottom-up clustering: merges the closest pair of clusters while its "
      "distance is at most thresh and more than min_clust clusters remain. "
      "Returns the objective change (zero or negative) relative to one "
      "cluster per point, the clusters (clusters_out) and the cluster of "
      "each point (assignments_out).",
      py::arg("points"), py::arg("thresh"), py::arg("min_clust"));
  m.def(
      "ClusterBottomUpCompartmentalized",
      [](py::object points, BaseFloat thresh, int32_t min_clust) {
        // A str passes PySequence_Check, so it needs its own test; without it the characters would
        // be taken as compartments. The check also justifies the unchecked reinterpret_borrow in
        // the loop below.
        if (!PySequence_Check(points.ptr()) || py::isinstance<py::str>(points))
          throw py::type_error("points must be a list of lists");
        std::vector<Points> p;
        for (py::handle comp : py::reinterpret_borrow<py::sequence>(points))
          p.push_back(ClusterablesFromPython(comp));
        std::vector<Points> clusters;
        std::vector<std::vector<int32_t> > assignments;
        // thresh and min_clust apply across the compartments together. Two compartments of 3 and 2
        // points can shrink to one cluster each, so 2 is the smallest possible min_clust. The
        // assignments are nested like the points, and each number indexes the clusters of its own
        // compartment.
        BaseFloat ans = kaldi::ClusterBottomUpCompartmentalized(
            p, thresh, min_clust, &clusters, &assignments);
        return py::make_tuple(ans, NestedToPython(clusters), assignments);
      },
      "As ClusterBottomUp within each compartment (points is a list of "
      "lists); compartments are never merged, so min_clust must be at least "
      "their number.",
      py::arg("points"), py::arg("thresh"), py::arg("min_clust"));

  using R = kaldi::RefineClustersOptions;
  // Read and Write release the interpreter lock while they use the stream, so a stream implemented
  // in Python has to take the lock again for its own work.
  zemba::OptionsBinder<R>(m, "RefineClustersOptions")
      .init()
      .init<int32_t, int32_t>(py::arg("num_iters_in"), py::arg("top_n_in"))
      .field("num_iters", &R::num_iters)
      .field("top_n", &R::top_n)
      .def("Read", &R::Read, py::arg("is").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &R::Write, py::arg("os").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>());
  m.def(
      "RefineClusters",
      [](py::object points, py::object clusters,
         std::vector<int32_t> assignments, const R &cfg) {
        Points p = ClusterablesFromPython(points);
        Points c = ClusterablesFromPython(clusters);
        // assignments holds one cluster index per point and is both input and output. The lambda
        // receives it by value, so the toolkit updates a copy and the caller's list keeps the old
        // numbers; the new ones are in the returned tuple.
        BaseFloat ans = kaldi::RefineClusters(p, &c, &assignments, cfg);
        return py::make_tuple(ans, ClusterablesToPython(c), assignments);
      },
      "Moves points between the given clusters (changed in place) while "
      "that improves the objective; returns the improvement, the clusters "
      "and the new assignments.",
      py::arg("points"), py::arg("clusters"), py::arg("assignments"),
      py::arg("cfg"));

  using K = kaldi::ClusterKMeansOptions;
  // refine_cfg is itself a RefineClustersOptions, which is why that record is registered first.
  zemba::OptionsBinder<K>(m, "ClusterKMeansOptions")
      .init()
      .field("refine_cfg", &K::refine_cfg)
      .field("num_iters", &K::num_iters)
      .field("num_tries", &K::num_tries)
      .field("verbose", &K::verbose);
  m.def(
      "ClusterKMeans",
      [](py::object points, int32_t num_clust, const K &cfg) {
        Points p = ClusterablesFromPython(points);
        Points clusters;
        std::vector<int32_t> assignments;
        // The start is random, so repeated calls on the same points may give different clusters as
        // the generator advances. With num_tries above 1 the toolkit runs the whole procedure that
        // many times and keeps the best result.
        BaseFloat ans =
            kaldi::ClusterKMeans(p, num_clust, &clusters, &assignments, cfg);
        return py::make_tuple(ans, ClusterablesToPython(clusters), assignments);
      },
      "K-means clustering into exactly num_clust clusters (at most the "
      "number of points), from a pseudo-random start drawn from the "
      "toolkit's generator. Returns the objective improvement relative to "
      "one cluster, the clusters (clusters_out) and the cluster of each "
      "point (assignments_out).",
      py::arg("points"), py::arg("num_clust"), py::arg("cfg"));

  using T = kaldi::TreeClusterOptions;
  // kmeans_cfg controls the k-means run behind each split, and branch_factor is the number of
  // children a split aims for.
  zemba::OptionsBinder<T>(m, "TreeClusterOptions")
      .init()
      .field("kmeans_cfg", &T::kmeans_cfg)
      .field("branch_factor", &T::branch_factor)
      .field("thresh", &T::thresh);
  m.def(
      "TreeCluster",
      [](py::object points, int32_t max_clust, const T &cfg) {
        Points p = ClusterablesFromPython(points);
        Points clusters;
        std::vector<int32_t> assignments, parents;
        int32_t num_leaves = 0;
        // Three leaves under binary splits give five clusters: leaves 0 to 2, inner node 3 and
        // root 4. If leaves 0 and 1 share node 3, parents is [3, 3, 4, 4, 4] and num_leaves is 3,
        // so the first num_leaves clusters are the leaves and the entries of assignments are below
        // num_leaves.
        BaseFloat ans = kaldi::TreeCluster(
            p, max_clust, &clusters, &assignments, &parents, &num_leaves, cfg);
        return py::make_tuple(ans, ClusterablesToPython(clusters), assignments,
                              parents, num_leaves);
      },
      "Top-down clustering: repeatedly splits the leaf whose k-means split "
      "gains most, up to max_clust leaves or while a split gains more than "
      "cfg.thresh. Returns the improvement relative to one cluster, the "
      "clusters (clusters_out: the leaves, then the inner nodes with the "
      "root last), the leaf of each point (assignments_out), the parent of "
      "each cluster (clust_assignments_out; the root is its own parent) and "
      "the number of leaves (num_leaves_out).",
      py::arg("points"), py::arg("max_clust"), py::arg("cfg"));
  m.def(
      "ClusterTopDown",
      [](py::object points, int32_t max_clust, const T &cfg) {
        Points p = ClusterablesFromPython(points);
        Points clusters;
        std::vector<int32_t> assignments;
        // Takes the same options as TreeCluster, but clusters holds leaves alone, so there is no
        // leaf count to return: it is the length of the list.
        BaseFloat ans =
            kaldi::ClusterTopDown(p, max_clust, &clusters, &assignments, cfg);
        return py::make_tuple(ans, ClusterablesToPython(clusters), assignments);
      },
      "TreeCluster without the tree structure: the improvement, the leaf "
      "clusters (clusters_out) and the leaf of each point "
      "(assignments_out).",
      py::arg("points"), py::arg("max_clust"), py::arg("cfg"));
}
