// RegressionTree.
#include "transform/regression-tree.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"

namespace py = pybind11;
using kaldi::AffineXformStats;
using kaldi::BaseFloat;
using kaldi::RegressionTree;

// Wraps a regression tree that groups the Gaussians of an acoustic model into base classes. The
// tree is made by BuildTree or loaded by Read, both of which need the model, and the lookups
// depend on one of them having run. GetBaseclass and Gauss2BaseclassId go between a class and its
// Gaussians, while GatherStats merges statistics per base class into regression classes with
// enough data. Bad indices surface in Python as IndexError.
void pybind_transform_regression_tree(py::module &m) {
  zemba::BoundClass<RegressionTree>(m, "RegressionTree")
      .def(py::init<>())
      .def("BuildTree", &RegressionTree::BuildTree,
           "Clusters the Gaussians of the model top-down by their means "
           "(weighted by the pdfs' occupancies) into at most "
           "randmax_clusters_prune base classes; the pdfs in sil_indices, "
           "when there are any, get a class of their own under a top-level "
           "split.",
           py::arg("state_occs").none(false), py::arg("sil_indices"),
           py::arg("am").none(false), py::arg("randmax_clusters_prune"))
      .def(
          "GatherStats",
          [](const RegressionTree &self,
             const std::vector<AffineXformStats *> &stats_in,
             double min_count) {
            // pybind11 turns a None inside a list into a null pointer, and none(false) on the
            // argument would not look at the elements. The test must come before the C++ call,
            // which works with these pointers.
            for (AffineXformStats *s : stats_in)
              if (s == nullptr)
                throw py::type_error("GatherStats: None among the statistics");
            std::vector<int32> regclasses;
            std::vector<AffineXformStats *> stats_out;
            // Left unset because the path that does not assign it ends in a rethrow, so it has a
            // value wherever it is read.
            bool ok;
            try {
              ok = self.GatherStats(stats_in, min_count, &regclasses,
                                    &stats_out);
            } catch (...) {
              // GatherStats fills stats_out with new objects that belong to the caller. If it
              // throws halfway, those already made would leak unless they are deleted here before
              // the exception goes on.
              for (AffineXformStats *p : stats_out) delete p;
              throw;
            }
            // From here on the smart pointers are the owners and the raw pointers in stats_out
            // must not be deleted. If building the Python list fails, the objects not yet handed
            // over are still freed.
            std::vector<std::unique_ptr<AffineXformStats>> owned;
            for (AffineXformStats *p : stats_out) owned.emplace_back(p);
            py::list out;
            for (auto &p : owned) out.append(py::cast(std::move(p)));
            // With three base classes of which the first two share a regression class, regclasses
            // could be [0, 0, 1], and out would then hold two statistics objects, indexed by those
            // numbers.
            return py::make_tuple(ok, regclasses, out);
          },
          "Finds the nodes of the tree whose occupancy (from one statistics "
          "object per base class) reaches min_count and that a child needs; "
          "returns whether any did, the regression class of each base class "
          "and new statistics for each regression class.",
          py::arg("stats_in"), py::arg("min_count"))
      .def("Read", &RegressionTree::Read, py::arg("in_stream").none(false),
           py::arg("binary"), py::arg("am").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &RegressionTree::Write, py::arg("out_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("NumBaseclasses", &RegressionTree::NumBaseclasses)
      .def(
          "GetBaseclass",
          [](const RegressionTree &self, int32 bclass) {
            // The upper bound is exclusive: with 4 base classes, 3 is accepted and 4 raises an
            // IndexError naming the range [0, 4).
            if (bclass < 0 || bclass >= self.NumBaseclasses())
              throw py::index_error(
                  "GetBaseclass: base class " + std::to_string(bclass) +
                  " out of range [0, " + std::to_string(self.NumBaseclasses()) +
                  ")");
            return self.GetBaseclass(bclass);
          },
          py::arg("bclass"))
      .def(
          "Gauss2BaseclassId",
          [](const RegressionTree &self, size_t pdf_id, size_t gauss_id) {
            // The C++ lookup signals a bad pair of ids with a fatal error, which is translated so
            // that Python code can catch a plain IndexError with the same text. Negative ids do
            // not get this far, since pybind11 refuses to convert them to size_t.
            try {
              return self.Gauss2BaseclassId(pdf_id, gauss_id);
            } catch (const kaldi::KaldiFatalError &e) {
              throw py::index_error(e.KaldiMessage());
            }
          },
          py::arg("pdf_id"), py::arg("gauss_id"));
}
