// Regression-tree fMLLR: RegtreeFmllrOptions, RegtreeFmllrDiagGmm and
// RegtreeFmllrDiagGmmAccs.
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
#include "transform/regtree-fmllr-diag-gmm.h"

namespace py = pybind11;
using kaldi::AffineXformStats;
using kaldi::BaseFloat;
using kaldi::RegtreeFmllrDiagGmm;
using kaldi::RegtreeFmllrDiagGmmAccs;
using kaldi::RegtreeFmllrOptions;

namespace {

using SharedStats = std::vector<std::shared_ptr<AffineXformStats>>;

// Runs `change` (which may replace the accumulator's statistics objects);
// handles of the old objects handed out by baseclass_stats keep them.
template <class F>
void ReplacingStats(const RegtreeFmllrDiagGmmAccs &accs, F change) {
  // Copying the vector copies the shared pointers, not the statistics, so the old objects survive
  // whatever the change does to the accumulator's own vector.
  auto old = std::make_unique<SharedStats>(accs.shared_stats());
  change();
  // Shared pointers compare by address, so a change that merely alters numbers inside the same
  // objects compares equal and the copy is dropped. Going from Init(3, 40) to Init(2, 40) leaves
  // vectors of 3 and 2 pointers, which differ, and the three old objects are kept. The address of
  // shared_stats() is the key that baseclass_stats also uses for its handles, and the two must
  // stay the same.
  if (accs.shared_stats() != *old)
    zemba::KeepOldParts(&accs.shared_stats(), std::move(old));
}

}  // namespace

// The classes are used in sequence: RegtreeFmllrDiagGmmAccs gathers statistics per base class with
// the help of a RegressionTree, its Update writes transforms into a RegtreeFmllrDiagGmm, and that
// object then transforms features.
void pybind_transform_regtree_fmllr(py::module &m) {
  zemba::OptionsBinder<RegtreeFmllrOptions>(m, "RegtreeFmllrOptions")
      .init()
      .field("update_type", &RegtreeFmllrOptions::update_type)
      .field("min_count", &RegtreeFmllrOptions::min_count)
      .field("num_iters", &RegtreeFmllrOptions::num_iters)
      .field("use_regtree", &RegtreeFmllrOptions::use_regtree);

  // An object needs Init, Read or an accumulator's Update before its transforms mean anything.
  // ComputeLogDets has to be called again after SetParameters, since GetLogDets reports stored
  // values.
  zemba::BoundClass<RegtreeFmllrDiagGmm>(
      m, "RegtreeFmllrDiagGmm",
      "Feature-space MLLR (constrained MLLR) with several affine feature "
      "transforms, one per regression class of a regression tree (the "
      "classes after clustering, fewer than the base classes at its "
      "leaves), and the transform of each base class.")
      .def(py::init<>())
      .def(py::init<const RegtreeFmllrDiagGmm &>(),
           py::arg("other").none(false))
      .def("Init", &RegtreeFmllrDiagGmm::Init, py::arg("num_xforms"),
           py::arg("dim"))
      .def("Validate", &RegtreeFmllrDiagGmm::Validate)
      .def("SetUnit", &RegtreeFmllrDiagGmm::SetUnit)
      .def("ComputeLogDets", &RegtreeFmllrDiagGmm::ComputeLogDets)
      .def(
          "TransformFeature",
          [](const RegtreeFmllrDiagGmm &self,
             const kaldi::VectorBase<BaseFloat> &in) {
            // Receives one transformed copy of the input per transform, so with 3 regression
            // classes a single frame gives 3 vectors.
            std::vector<kaldi::Vector<BaseFloat>> out;
            self.TransformFeature(in, &out);
            // The list is filled by hand so that each element becomes a Vector object owned by
            // Python, in the same order as out.
            py::list list;
            for (auto &v : out)
              list.append(py::cast(
                  std::make_unique<kaldi::Vector<BaseFloat>>(std::move(v))));
            return list;
          },
          "Get the transformed features for each of the transforms.",
          py::arg("in").none(false))
      .def("Read", &RegtreeFmllrDiagGmm::Read, py::arg("in_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Write", &RegtreeFmllrDiagGmm::Write,
           py::arg("out_stream").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Dim", &RegtreeFmllrDiagGmm::Dim)
      .def("NumBaseClasses", &RegtreeFmllrDiagGmm::NumBaseClasses)
      .def("NumRegClasses", &RegtreeFmllrDiagGmm::NumRegClasses)
      .def(
          "GetXformMatrix",
          [](const RegtreeFmllrDiagGmm &self, int32 xform_index,
             kaldi::Matrix<BaseFloat> &out) {
            // The index is signed, so a negative Python number converts without complaint and has
            // to be refused here.
            if (xform_index < 0)
              throw py::index_error("GetXformMatrix: negative transform " +
                                    std::to_string(xform_index));
            // The C++ method gets the Matrix itself and may resize it, so the check has to precede
            // the call.
            zemba::CheckReallocatable(out, "GetXformMatrix");
            self.GetXformMatrix(xform_index, &out);
          },
          py::arg("xform_index"), py::arg("out").none(false))
      .def("GetLogDets", &RegtreeFmllrDiagGmm::GetLogDets,
           py::arg("out").none(false))
      .def(
          "Base2RegClass",
          [](const RegtreeFmllrDiagGmm &self, int32 bclass) {
            // Valid classes run from 0 to NumBaseClasses() - 1: with 5 base classes, both -1 and 5
            // raise an IndexError. The result is the number of a regression class, the kind of
            // index that SetParameters takes.
            if (bclass < 0 || bclass >= self.NumBaseClasses())
              throw py::index_error(
                  "Base2RegClass: base class " + std::to_string(bclass) +
                  " out of range [0, " + std::to_string(self.NumBaseClasses()) +
                  ")");
            return self.Base2RegClass(bclass);
          },
          py::arg("bclass"))
      .def(
          "SetParameters",
          [](RegtreeFmllrDiagGmm &self, const kaldi::MatrixBase<BaseFloat> &mat,
             size_t regclass) {
            // The count is signed while regclass is not. A count of -1 cast to size_t would become
            // the largest possible value and let any index through, so the sign is tested before
            // the cast.
            if (self.NumRegClasses() < 0 ||
                regclass >= static_cast<size_t>(self.NumRegClasses()))
              throw py::index_error(
                  "SetParameters: transform " + std::to_string(regclass) +
                  " out of range [0, " +
                  std::to_string(std::max(0, self.NumRegClasses())) + ")");
            // Reached with a valid index: with 2 transforms, 0 and 1 arrive here, while 2 has
            // raised an IndexError. A negative count is shown as the empty range [0, 0).
            self.SetParameters(mat, regclass);
          },
          py::arg("mat").none(false), py::arg("regclass"))
      .def("set_bclass2xforms", &RegtreeFmllrDiagGmm::set_bclass2xforms,
           py::arg("in"));

  // Init and Read go through ReplacingStats because they can exchange the statistics objects that
  // baseclass_stats has handed out; a new method that does the same must be wrapped likewise.
  zemba::BoundClass<RegtreeFmllrDiagGmmAccs>(
      m, "RegtreeFmllrDiagGmmAccs",
      "Class for computing the accumulators needed for the maximum-likelihood "
      "estimate of FMLLR transforms for an acoustic model that uses diagonal "
      "Gaussian mixture models as emission densities.")
      .def(py::init<>())
      .def(
          "Init",
          [](RegtreeFmllrDiagGmmAccs &self, size_t num_bclass, size_t dim) {
            // Handles taken before this call go on showing the old numbers; baseclass_stats has to
            // be called again to see the new statistics.
            ReplacingStats(self, [&] { self.Init(num_bclass, dim); });
          },
          py::arg("num_bclass"), py::arg("dim"))
      .def("SetZero", &RegtreeFmllrDiagGmmAccs::SetZero)
      .def("AccumulateForGmm", &RegtreeFmllrDiagGmmAccs::AccumulateForGmm,
           "Accumulates the statistics of one frame for the Gaussians of pdf "
           "pdf_index with the given weight, each Gaussian's share to its "
           "base class; returns the frame's log-likelihood under the pdf.",
           py::arg("regtree").none(false), py::arg("am").none(false),
           py::arg("data").none(false), py::arg("pdf_index"), py::arg("weight"))
      .def("AccumulateForGaussian",
           &RegtreeFmllrDiagGmmAccs::AccumulateForGaussian,
           "Accumulate stats for a single Gaussian component in the model.",
           py::arg("regtree").none(false), py::arg("am").none(false),
           py::arg("data").none(false), py::arg("pdf_index"),
           py::arg("gauss_index"), py::arg("weight"))
      .def(
          "Update",
          [](const RegtreeFmllrDiagGmmAccs &self,
             const kaldi::RegressionTree &regtree,
             const RegtreeFmllrOptions &opts, RegtreeFmllrDiagGmm &out_fmllr) {
            // Holds the improvement and the count, returned in that order, while the transforms
            // themselves go into out_fmllr. The statistics are const, so Update can be repeated
            // with other options.
            BaseFloat auxf_impr = 0.0, tot_t = 0.0;
            self.Update(regtree, opts, &out_fmllr, &auxf_impr, &tot_t);
            return std::make_tuple(auxf_impr, tot_t);
          },
          py::arg("regtree").none(false), py::arg("opts").none(false),
          py::arg("out_fmllr").none(false))
      .def(
          "Read",
          [](RegtreeFmllrDiagGmmAccs &self, std::istream &in_stream,
             bool binary, bool add) {
            // The GIL is released inside the callback alone. ReplacingStats copies and compares
            // the pointers and stores the old ones outside it, with the GIL held. An exception
            // from Read also passes through the release object, which takes the GIL back first.
            ReplacingStats(self, [&] {
              py::gil_scoped_release release;
              self.Read(in_stream, binary, add);
            });
          },
          py::arg("in_stream").none(false), py::arg("binary"), py::arg("add"))
      .def("Write", &RegtreeFmllrDiagGmmAccs::Write,
           py::arg("out_stream").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Dim", &RegtreeFmllrDiagGmmAccs::Dim)
      .def("NumBaseClasses", &RegtreeFmllrDiagGmmAccs::NumBaseClasses)
      .def("baseclass_stats", [](py::object self_obj) {
        // The method takes the Python object instead of a C++ reference because MakePart needs the
        // owner of the statistics as well as the pointer.
        const auto &self = self_obj.cast<const RegtreeFmllrDiagGmmAccs &>();
        py::list out;
        // The handles refer to the accumulator's own objects and are not copies, so a change made
        // through one is seen by the next Update. Position i in the list belongs to base class i.
        for (AffineXformStats *p : self.baseclass_stats())
          out.append(zemba::MakePart(p, self_obj, &self.shared_stats()));
        return out;
      });
}
