// MleFullGmmOptions, AccumFullGmm, MleFullGmmUpdate and the full-covariance
// MlObjective. The second-order statistics are returned as square matrices
// (extensions/common/packed.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/packed.h"
#include "extensions/common/unconstructed.h"
#include "extensions/gmm/gmm.h"
#include "gmm/diag-gmm.h"
#include "gmm/full-gmm.h"
#include "gmm/mle-full-gmm.h"

namespace py = pybind11;
using kaldi::AccumFullGmm;
using kaldi::BaseFloat;
using kaldi::FullGmm;
using kaldi::GmmFlagsType;
using kaldi::Matrix;
using kaldi::Vector;

// Exposes maximum-likelihood training of a full-covariance Gaussian mixture to Python. A training
// pass sizes an accumulator by component count, dimension and flags, feeds it frames through one
// of the Accumulate methods, and hands it with the options to MleFullGmmUpdate, which rewrites the
// model in place. MlObjective measures a model against the same statistics and changes neither.
// The accumulator carries the sums from frame to frame, and statistics written by separate passes
// can be joined by reading them back with add set.
void pybind_gmm_accum_full_gmm(py::module &m) {
  using Mle = kaldi::MleFullGmmOptions;
  // The two eigenvalue limits work together in the update. With a largest eigenvalue of 10 and a
  // max_condition of 1e5, an eigenvalue below 10 / 1e5 = 1e-4 breaks the condition limit even when
  // it is above variance_floor.
  zemba::OptionsBinder<Mle>(m, "MleFullGmmOptions")
      .init()
      .field("min_gaussian_weight", &Mle::min_gaussian_weight,
             "Minimum weight below which a Gaussian is removed")
      .field("min_gaussian_occupancy", &Mle::min_gaussian_occupancy,
             "Minimum occupancy count below which a Gaussian is removed")
      .field("variance_floor", &Mle::variance_floor,
             "Floor on eigenvalues of covariance matrices")
      .field("max_condition", &Mle::max_condition,
             "Maximum condition number of covariance matrices (apply floor to "
             "eigenvalues if they pass this).")
      .field("remove_low_count_gaussians", &Mle::remove_low_count_gaussians);

  // The flags given to a constructor or to Resize decide which statistics get storage, so they
  // must cover whatever the later update is asked to re-estimate. Resize is overloaded in C++,
  // hence the casts; from Python the first argument, a count or a model, selects the form.
  zemba::BoundClass<AccumFullGmm>(m, "AccumFullGmm")
      .def(py::init<>())
      .def(py::init<int32, int32, GmmFlagsType>(), py::arg("num_comp"),
           py::arg("dim"), py::arg("flags"))
      .def(py::init<const FullGmm &, GmmFlagsType>(),
           py::arg("gmm").none(false), py::arg("flags"))
      .def(py::init<const AccumFullGmm &>(), py::arg("other").none(false))
      .def("Read", &AccumFullGmm::Read, py::arg("is").none(false),
           py::arg("binary"), py::arg("add"),
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &AccumFullGmm::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Resize",
           py::overload_cast<int32, int32, GmmFlagsType>(&AccumFullGmm::Resize),
           "Allocates memory for accumulators", py::arg("num_components"),
           py::arg("dim"), py::arg("flags"))
      .def("Resize",
           py::overload_cast<const FullGmm &, GmmFlagsType>(
               &AccumFullGmm::Resize),
           "Calls ResizeAccumulators with arguments based on gmm",
           py::arg("gmm").none(false), py::arg("flags"))
      .def("ResizeVarAccumulator", &AccumFullGmm::ResizeVarAccumulator,
           py::arg("num_comp"), py::arg("dim"))
      .def("NumGauss", &AccumFullGmm::NumGauss,
           "Returns the number of mixture components")
      .def("Dim", &AccumFullGmm::Dim,
           "Returns the dimensionality of the feature vectors")
      .def("SetZero", &AccumFullGmm::SetZero, py::arg("flags"))
      .def("Scale", &AccumFullGmm::Scale, py::arg("f"), py::arg("flags"))
      .def("AccumulateForComponent", &AccumFullGmm::AccumulateForComponent,
           "Accumulate for a single component, given the posterior",
           py::arg("data").none(false), py::arg("comp_index"),
           py::arg("weight"))
      .def("AccumulateFromPosteriors", &AccumFullGmm::AccumulateFromPosteriors,
           "Accumulate for all components, given the posteriors.",
           py::arg("data").none(false), py::arg("gauss_posteriors").none(false))
      .def("AccumulateFromFull", &AccumFullGmm::AccumulateFromFull,
           "Accumulate for all components given a full-covariance GMM. "
           "Computes posteriors and returns log-likelihood",
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("frame_posterior"))
      .def("AccumulateFromDiag", &AccumFullGmm::AccumulateFromDiag,
           "Accumulate for all components given a diagonal-covariance GMM. "
           "Computes posteriors and returns log-likelihood",
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("frame_posterior"))
      .def("Flags", &AccumFullGmm::Flags)
      .def("occupancy",
           [](const AccumFullGmm &self) {
             // A copy has its own memory, so it stays valid after the accumulator is resized or
             // freed, and editing it in Python leaves the statistics alone.
             return Vector<double>(self.occupancy());
           })
      .def("mean_accumulator",
           [](const AccumFullGmm &self) {
             // Row i is a weighted sum of frames, not yet a mean: one-dimensional frames 1 and 3
             // with weights 0.5 and 1 give 3.5, to be divided by the occupancy 1.5.
             return Matrix<double>(self.mean_accumulator());
           })
      .def("covariance_accumulator", [](const AccumFullGmm &self) {
        // Each component's symmetric matrix is stored as one triangle and expanded here: dimension
        // 3 means 6 stored values and 9 in the returned square.
        return zemba::SquaresFromPacked<double>(self.covariance_accumulator());
      });

  // The two output values are taken by value, which gives the lambda its own floats to point the
  // toolkit at; a float passed from Python is not modified.
  m.def(
      "MleFullGmmUpdate",
      [](const kaldi::MleFullGmmOptions &config,
         const AccumFullGmm &fullgmm_acc, GmmFlagsType flags, FullGmm *gmm,
         BaseFloat obj_change_out, BaseFloat count_out) {
        // The flags may name only parameters whose statistics were accumulated; the toolkit raises
        // an error otherwise.
        kaldi::MleFullGmmUpdate(config, fullgmm_acc, flags, gmm,
                                &obj_change_out, &count_out);
        // The change is a total over the data, so dividing it by the count gives the gain per
        // frame.
        return py::make_tuple(obj_change_out, count_out);
      },
      "for computing the maximum-likelihood estimates of the parameters of a "
      "Gaussian mixture model.  Update using the FullGmm exponential form. "
      "Re-estimates gmm in place from the statistics for the parameters that "
      "flags names; returns the objective-function change and the count.",
      py::arg("config").none(false), py::arg("fullgmm_acc").none(false),
      py::arg("flags"), py::arg("gmm").none(false),
      py::arg("obj_change_out") = 0.0f, py::arg("count_out") = 0.0f);
  // The cast picks the full-covariance form, since the toolkit has a function of the same name for
  // diagonal models.
  m.def("MlObjective",
        py::overload_cast<const FullGmm &, const AccumFullGmm &>(
            &kaldi::MlObjective),
        "Calc using the DiagGMM exponential form", py::arg("gmm").none(false),
        py::arg("fullgmm_acc").none(false));
}
