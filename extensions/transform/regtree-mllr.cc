// Regression-tree MLLR: RegtreeMllrOptions, RegtreeMllrDiagGmm and
// RegtreeMllrDiagGmmAccs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/parts.h"
#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"
#include "transform/regtree-mllr-diag-gmm.h"

namespace py = pybind11;
using kaldi::AffineXformStats;
using kaldi::BaseFloat;
using kaldi::RegtreeMllrDiagGmm;
using kaldi::RegtreeMllrDiagGmmAccs;
using kaldi::RegtreeMllrOptions;

namespace {

using SharedStats = std::vector<std::shared_ptr<AffineXformStats>>;

// Runs `change`; handles of statistics it replaced keep the old ones.
template <class F>
void ReplacingStats(const RegtreeMllrDiagGmmAccs &accs, F change) {
  // The copy shares ownership of each AffineXformStats, so objects that the change drops from the
  // vector stay alive. It lives on the heap because KeepOldParts takes over the whole vector.
  auto old = std::make_unique<SharedStats>(accs.shared_stats());
  change();
  // Shared pointers compare by address, so new numbers in the same objects do not count as a
  // replacement, while another object or another length does. Without a replacement the copy
  // simply goes out of scope. The address of shared_stats() is the key here and in
  // baseclass_stats, so both must name the same vector.
  if (accs.shared_stats() != *old)
    zemba::KeepOldParts(&accs.shared_stats(), std::move(old));
}

}  // namespace

// Registers the options, then the transform, then its accumulators. Where the C++ methods write
// results through pointers, the lambdas take references and pass on their addresses, and
// none(false) makes pybind11 reject None before a lambda would have to bind a reference to it.
void pybind_transform_regtree_mllr(py::module &m) {
  zemba::OptionsBinder<RegtreeMllrOptions>(m, "RegtreeMllrOptions")
      .init()
      .field("min_count", &RegtreeMllrOptions::min_count)
      .field("use_regtree", &RegtreeMllrOptions::use_regtree);

  zemba::BoundClass<RegtreeMllrDiagGmm>(m, "RegtreeMllrDiagGmm")
      .def(py::init<>())
      .def("Init", &RegtreeMllrDiagGmm::Init, py::arg("num_xforms"),
           py::arg("dim"))
      .def("SetUnit", &RegtreeMllrDiagGmm::SetUnit)
      .def(
          "TransformModel",
          [](const RegtreeMllrDiagGmm &self,
             const kaldi::RegressionTree &regtree,
             kaldi::AmDiagGmm &am) { self.TransformModel(regtree, &am); },
          py::arg("regtree").none(false), py::arg("am").none(false))
      .def(
          "GetTransformedMeans",
          [](const RegtreeMllrDiagGmm &self,
             const kaldi::RegressionTree &regtree, const kaldi::AmDiagGmm &am,
             int32 pdf_index, kaldi::MatrixBase<BaseFloat> &out) {
            // The means are written into the caller's matrix and nothing is returned. A MatrixBase
            // cannot be resized, so out must already have the right shape.
            self.GetTransformedMeans(regtree, am, pdf_index, &out);
          },
          "Get all the transformed means for a given pdf.",
          py::arg("regtree").none(false), py::arg("am").none(false),
          py::arg("pdf_index"), py::arg("out").none(false))
      .def("Read", &RegtreeMllrDiagGmm::Read, py::arg("in_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Write", &RegtreeMllrDiagGmm::Write,
           py::arg("out_stream").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def(
          "SetParameters",
          [](RegtreeMllrDiagGmm &self, const kaldi::MatrixBase<BaseFloat> &mat,
             int32 regclass) {
            // The bounds are tested before regclass is used as an index, which turns a bad value
            // into a Python IndexError. With NumRegClasses() equal to 4, 0 to 3 pass, while -1 and
            // 4 raise; with no classes every index raises.
            if (regclass < 0 || regclass >= self.NumRegClasses())
              throw py::index_error("SetParameters: transform " +
                                    std::to_string(regclass) +
                                    " out of range [0, " +
                                    std::to_string(self.NumRegClasses()) + ")");
            self.SetParameters(mat, regclass);
          },
          py::arg("mat").none(false), py::arg("regclass"))
      .def("set_bclass2xforms", &RegtreeMllrDiagGmm::set_bclass2xforms,
           py::arg("in"));

  // Init and Read are wrapped in ReplacingStats because they can put new statistics objects in
  // place of those that baseclass_stats has handed to Python.
  zemba::BoundClass<RegtreeMllrDiagGmmAccs>(
      m, "RegtreeMllrDiagGmmAccs",
      "Class for computing the maximum-likelihood estimates of the parameters "
      "of an acoustic model that uses diagonal Gaussian mixture models as "
      "emission densities.")
      .def(py::init<>())
      .def(
          "Init",
          [](RegtreeMllrDiagGmmAccs &self, int32 num_bclass, int32 dim) {
            // Statistics from an earlier Init may still be held by Python handles, so the old
            // objects are kept if this call replaces them.
            ReplacingStats(self, [&] { self.Init(num_bclass, dim); });
          },
          py::arg("num_bclass"), py::arg("dim"))
      .def("SetZero", &RegtreeMllrDiagGmmAccs::SetZero)
      .def("AccumulateForGmm", &RegtreeMllrDiagGmmAccs::AccumulateForGmm,
           "Accumulates the statistics of one frame for the Gaussians of pdf "
           "pdf_index with the given weight, each to its base class; returns "
           "the frame's log-likelihood under the pdf.",
           py::arg("regtree").none(false), py::arg("am").none(false),
           py::arg("data").none(false), py::arg("pdf_index"), py::arg("weight"))
      .def("AccumulateForGaussian",
           &RegtreeMllrDiagGmmAccs::AccumulateForGaussian,
           "Accumulate stats for a single Gaussian component in the model.",
           py::arg("regtree").none(false), py::arg("am").none(false),
           py::arg("data").none(false), py::arg("pdf_index"),
           py::arg("gauss_index"), py::arg("weight"))
      .def(
          "Update",
          [](const RegtreeMllrDiagGmmAccs &self,
             const kaldi::RegressionTree &regtree,
             const RegtreeMllrOptions &opts, RegtreeMllrDiagGmm &out_mllr) {
            // Update reports its two results through pointers, so they need locals here. Python
            // gets them as the tuple (auxf_impr, t), while the estimated transforms go into the
            // caller's out_mllr.
            BaseFloat auxf_impr = 0.0, t = 0.0;
            self.Update(regtree, opts, &out_mllr, &auxf_impr, &t);
            return std::make_tuple(auxf_impr, t);
          },
          py::arg("regtree").none(false), py::arg("opts").none(false),
          py::arg("out_mllr").none(false))
      .def(
          "Read",
          [](RegtreeMllrDiagGmmAccs &self, std::istream &in_stream, bool binary,
             bool add) {
            // The lock is released inside the change and not by a call guard on the whole method.
            // It is taken again when the inner lambda ends, so the comparison of the pointers and
            // KeepOldParts run with the interpreter lock held.
            ReplacingStats(self, [&] {
              py::gil_scoped_release release;
              self.Read(in_stream, binary, add);
            });
          },
          py::arg("in_stream").none(false), py::arg("binary"), py::arg("add"))
      .def("Write", &RegtreeMllrDiagGmmAccs::Write,
           py::arg("out_stream").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Dim", &RegtreeMllrDiagGmmAccs::Dim)
      .def("NumBaseClasses", &RegtreeMllrDiagGmmAccs::NumBaseClasses)
      .def("baseclass_stats", [](py::object self_obj) {
        // The argument is taken as a Python object because MakePart needs the owner's handle as
        // well as the C++ reference obtained here.
        const auto &self = self_obj.cast<const RegtreeMllrDiagGmmAccs &>();
        py::list out;
        // The list follows the order of the base classes, one entry for each pointer. Every part
        // gets the address of the shared vector, the same key under which ReplacingStats files
        // replaced statistics.
        for (AffineXformStats *p : self.baseclass_stats())
          out.append(zemba::MakePart(p, self_obj, &self.shared_stats()));
        return out;
      });
}
