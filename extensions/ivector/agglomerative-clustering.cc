// AhcCluster, AgglomerativeClusterer and AgglomerativeCluster. The clusterer
// keeps its cost matrix and the caller's list alive; the labels replace the
// list's contents after each successful call.
#include "ivector/agglomerative-clustering.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/ivector/ivector.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Matrix;

namespace {

// Reads the items through pybind11's casts, so a non-integer item or one beyond 32 bits raises
// before clustering starts. An empty list gives an empty vector.
std::vector<int32> IntsOf(const py::list &list) {
  std::vector<int32> out;
  out.reserve(list.size());
  for (py::handle item : list) out.push_back(item.cast<int32>());
  return out;
}

// Replaces the contents of `list` by `values`.
void Fill(const py::list &list, const std::vector<int32> &values) {
  // The values become a separate list first, so a failure in the conversion leaves the caller's
  // list as it was.
  py::list fresh = py::cast(values);
  // Assigning the slice changes the caller's list object itself, where binding a new list to the
  // parameter would be invisible to Python. The upper bound is cut to the list's length, so all
  // old items go: [7, 7] with labels 1, 1, 2 becomes [1, 1, 2]. On failure CPython has already set
  // the exception that error_already_set picks up.
  if (PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, fresh.ptr()) != 0)
    throw py::error_already_set();
}

// The Python object of a clusterer: the caller's list, the output sequence
// the toolkit writes and the toolkit's clusterer over the caller's matrix
// (kept alive by the binding).
struct Clusterer {
  py::list assignments_out;
  // The toolkit's clusterer is given the address of this vector, so a Clusterer must stay where it
  // was built. Declared before clusterer, the vector is also destroyed after it.
  std::vector<int32> assignments;
  std::unique_ptr<kaldi::AgglomerativeClusterer> clusterer;

  // Taking the member pointer as a template argument gives each toolkit method its own ordinary
  // Run member that pybind11 can bind.
  template <void (kaldi::AgglomerativeClusterer::*run)()>
  void Run() {
    (clusterer.get()->*run)();
    // Reached only if the run returned without throwing. It needs the interpreter lock, which Run
    // holds from start to end.
    Fill(assignments_out, assignments);
  }
};

const char *kClusterDoc =
    "Agglomerative clustering of the points of a square cost matrix (row "
    "and column i for point i), writing one cluster label (1, 2, ...) per "
    "point into assignments_out. While there are more than min_clusters "
    "clusters and the lowest average cost between two clusters is at most "
    "threshold, the two clusters of lowest average cost are merged, unless "
    "the merged cluster would hold more than max_cluster_fraction of the "
    "points. The average cost of two clusters is the mean of the costs of "
    "all pairs of their points, kept as sums over the merged parents. With "
    "more points than first_pass_max_points, clustering runs in two "
    "passes: contiguous subsets of at most that many points are clustered "
    "down to 10 * min_clusters clusters each, then their clusters "
    "together.";

}  // namespace

void pybind_ivector_agglomerative_clustering(py::module &m) {
  zemba::BoundClass<kaldi::AhcCluster>(m, "AhcCluster")
      .def(py::init<int32, int32, int32, std::vector<int32>>(), py::arg("id"),
           py::arg("p1"), py::arg("p2"), py::arg("utts"));

  // In keep_alive<1, 2>, 1 is the new object and 2 its first argument, costs; moving costs to
  // another position means changing the 2.
  zemba::BoundClass<Clusterer>(m, "AgglomerativeClusterer")
      .def(py::init([](const Matrix<BaseFloat> &costs, BaseFloat threshold,
                       int32 min_clusters, int32 first_pass_max_points,
                       BaseFloat max_cluster_fraction,
                       py::list assignments_out) {
             auto c = std::make_unique<Clusterer>();
             c->assignments = IntsOf(assignments_out);
             c->assignments_out = assignments_out;
             // The labels vector must be in its final place on the heap before its address is
             // passed here. Returning the unique_ptr moves just the pointer, so the address stays
             // good.
             c->clusterer = std::make_unique<kaldi::AgglomerativeClusterer>(
                 costs, threshold, min_clusters, first_pass_max_points,
                 max_cluster_fraction, &c->assignments);
             return c;
           }),
           py::arg("costs").none(false), py::arg("threshold"),
           py::arg("min_clusters"), py::arg("first_pass_max_points"),
           py::arg("max_cluster_fraction"), py::arg("assignments_out"),
           py::keep_alive<1, 2>())
      .def("Cluster", &Clusterer::Run<&kaldi::AgglomerativeClusterer::Cluster>,
           "Clusters the points: in two passes if there are more than "
           "first_pass_max_points of them, else in one.")
      .def("ClusterSinglePass",
           &Clusterer::Run<&kaldi::AgglomerativeClusterer::ClusterSinglePass>,
           "Clusters all points in one pass.")
      .def("ClusterTwoPass",
           &Clusterer::Run<&kaldi::AgglomerativeClusterer::ClusterTwoPass>,
           "Clusters the points in two passes: subsets of at most "
           "first_pass_max_points points first, then their clusters.");

  m.def(
      "AgglomerativeCluster",
      [](const Matrix<BaseFloat> &costs, BaseFloat threshold,
         int32 min_clusters, int32 first_pass_max_points,
         BaseFloat max_cluster_fraction, const py::list &assignments_out) {
        // A local vector serves here, since no clusterer object outlives the call. If the toolkit
        // throws, the caller's list is unchanged.
        std::vector<int32> assignments = IntsOf(assignments_out);
        kaldi::AgglomerativeCluster(costs, threshold, min_clusters,
                                    first_pass_max_points, max_cluster_fraction,
                                    &assignments);
        Fill(assignments_out, assignments);
      },
      kClusterDoc, py::arg("costs").none(false), py::arg("threshold"),
      py::arg("min_clusters"), py::arg("first_pass_max_points"),
      py::arg("max_cluster_fraction"), py::arg("assignments_out"));
}
