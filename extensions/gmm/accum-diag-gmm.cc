// MleDiagGmmOptions, MapDiagGmmOptions, AccumDiagGmm (with the module's own
// accumulate_from_gselect), AugmentGmmFlags(f), MleDiagGmmUpdate,
// MapDiagGmmUpdate and MlObjective.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/pickle.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/gmm/gmm.h"
#include "gmm/diag-gmm.h"
#include "gmm/mle-diag-gmm.h"

namespace py = pybind11;
using kaldi::AccumDiagGmm;
using kaldi::BaseFloat;
using kaldi::DiagGmm;
using kaldi::GmmFlagsType;
using kaldi::Matrix;
using kaldi::Vector;
using kaldi::VectorBase;

namespace {

// Accumulates every row of `features` over the components that `gselect`
// lists for it, with their posteriors among those components; returns the
// summed log-likelihood. Needs a selection for every row.
BaseFloat AccumulateFromGselect(const DiagGmm &gmm,
                                const std::vector<std::vector<int32>> &gselect,
                                const Matrix<BaseFloat> &features,
                                AccumDiagGmm *acc) {
  // The feature rows set the number of frames; surplus entries of gselect are ignored.
  int32 num_frames = features.NumRows();
  // Checked before anything is accumulated, so a failed call leaves acc unchanged. For 4 rows, 5
  // selections are accepted and 3 are refused; without the check, gselect[3] would be read past
  // the end.
  if (static_cast<int32>(gselect.size()) < num_frames)
    KALDI_ERR << "accumulate_from_gselect: Gaussian selection of "
              << gselect.size() << " frames for " << num_frames
              << " feature rows";
  BaseFloat tot_like = 0.0;
  // Declared outside the loop so that its memory can be reused; LogLikelihoodsPreselect resizes it
  // to the length of each selection.
  Vector<BaseFloat> loglikes;
  for (int32 t = 0; t < num_frames; t++) {
    // A view of row t, not a copy, so it is valid only as long as features keeps its storage.
    kaldi::SubVector<BaseFloat> data(features, t);
    const std::vector<int32> &selected = gselect[t];
    // The results follow the order of the selection: loglikes(j) belongs to component selected[j],
    // not to component j. The mixture weights are already included.
    gmm.LogLikelihoodsPreselect(data, selected, &loglikes);
    // Does two things at once: it returns the log of the summed likelihoods and turns loglikes
    // into posteriors in place. Values 0 and 1.0986 (likelihoods 1 and 3) return log 4 = 1.386 and
    // leave 0.25 and 0.75. It must therefore run before the loop below, which needs posteriors and
    // not log-likelihoods.
    tot_like += loglikes.ApplySoftMax();
    // With selected = {7, 2} and posteriors 0.25 and 0.75, component 7 gets 0.25 of the frame and
    // component 2 gets 0.75. The posteriors add up to 1 over the selection, so components left out
    // get nothing. An index listed twice would count twice, both here and in the log-likelihood.
    for (size_t j = 0; j < selected.size(); j++)
      acc->AccumulateForComponent(data, selected[j], loglikes(j));
  }
  // A sum over frames, to be divided by their number for an average; no rows give 0.
  return tot_like;
}

}  // namespace

void pybind_gmm_accum_diag_gmm(py::module &m) {
  using Mle = kaldi::MleDiagGmmOptions;
  // The option classes are bound before the update functions, so that pybind11 can show their
  // Python names in the signatures of those functions.
  zemba::OptionsBinder<Mle>(m, "MleDiagGmmOptions")
      .init()
      .def_property(
          "variance_floor_vector",
          [](Mle &self) -> Vector<double> & {
            // Gives Python the member itself, not a copy, so changes to its elements take effect
            // in the options. reference_internal keeps the options object alive meanwhile.
            return self.variance_floor_vector;
          },
          [](Mle &self, const Vector<double> &floor) {
            // The assignment below resizes the vector to floor.Dim(), which can replace its
            // memory, so the check has to come before it.
            zemba::CheckResize(self.variance_floor_vector, floor.Dim());
            // Copies the elements; later changes to the vector that was passed in do not reach the
            // options.
            self.variance_floor_vector = floor;
          },
          py::return_value_policy::reference_internal,
          "Variance floor for each dimension [empty if not supplied]. It is "
          "in double since the variance is computed in double precision.")
      .field("min_gaussian_weight", &Mle::min_gaussian_weight,
             "Minimum weight below which a Gaussian is not updated (and is "
             "removed, if remove_low_count_gaussians == true);")
      .field("min_gaussian_occupancy", &Mle::min_gaussian_occupancy,
             "Minimum count below which a Gaussian is not updated (and is "
             "removed, if remove_low_count_gaussians == true).")
      .field("min_variance", &Mle::min_variance,
             "Minimum allowed variance in any dimension (if no variance "
             "floor) It is in double since the variance is computed in "
             "double precision.")
      .field("remove_low_count_gaussians", &Mle::remove_low_count_gaussians);

  using Map = kaldi::MapDiagGmmOptions;
  // Each tau acts as a count of prior frames. With mean_tau = 10, a component with 30 frames gets
  // a mean made of 30/40 data mean and 10/40 old mean.
  zemba::OptionsBinder<Map>(m, "MapDiagGmmOptions")
      .init()
      .field("mean_tau", &Map::mean_tau, "Tau value for the means.")
      .field("variance_tau", &Map::variance_tau,
             "Tau value for the variances.  (Note: whether or not the "
             "variances are updated at all will be controlled by flags.)")
      .field("weight_tau", &Map::weight_tau,
             "Tau value for the weights-- this tau value is applied per "
             "state, not per Gaussian.");

  // An object made without arguments has no components until Resize or Read gives it a shape. The
  // Resize overloads are told apart by their number of arguments: three give the shape directly,
  // two take it from a GMM.
  zemba::BoundClass<AccumDiagGmm>(m, "AccumDiagGmm")
      .def(py::init<>())
      .def(py::init<const DiagGmm &, GmmFlagsType>(),
           py::arg("gmm").none(false), py::arg("flags"))
      .def(py::init<const AccumDiagGmm &>(), py::arg("other").none(false))
      .def("Read", &AccumDiagGmm::Read, py::arg("is").none(false),
           py::arg("binary"), py::arg("add") = false,
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &AccumDiagGmm::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Resize",
           py::overload_cast<int32, int32, GmmFlagsType>(&AccumDiagGmm::Resize),
           "Allocates memory for accumulators", py::arg("num_gauss"),
           py::arg("dim"), py::arg("flags"))
      .def("Resize",
           py::overload_cast<const DiagGmm &, GmmFlagsType>(
               &AccumDiagGmm::Resize),
           "Calls ResizeAccumulators with arguments based on gmm",
           py::arg("gmm").none(false), py::arg("flags"))
      .def("NumGauss", &AccumDiagGmm::NumGauss,
           "Returns the number of mixture components")
      .def("Dim", &AccumDiagGmm::Dim,
           "Returns the dimensionality of the feature vectors")
      .def("SetZero", &AccumDiagGmm::SetZero, py::arg("flags"))
      .def("Scale", &AccumDiagGmm::Scale, py::arg("f"), py::arg("flags"))
      .def("AccumulateForComponent", &AccumDiagGmm::AccumulateForComponent,
           "Accumulate for a single component, given the posterior",
           py::arg("data").none(false), py::arg("comp_index"),
           py::arg("weight"))
      .def("AccumulateFromPosteriors", &AccumDiagGmm::AccumulateFromPosteriors,
           "Accumulate for all components, given the posteriors.",
           py::arg("data").none(false), py::arg("gauss_posteriors").none(false))
      .def("AccumulateFromDiag", &AccumDiagGmm::AccumulateFromDiag,
           "Accumulate for all components given a diagonal-covariance GMM. "
           "Computes posteriors and returns log-likelihood",
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("frame_posterior"))
      .def("AccumulateFromDiagMultiThreaded",
           &AccumDiagGmm::AccumulateFromDiagMultiThreaded,
           "This does the same job as AccumulateFromDiag, but using multiple "
           "threads.  Returns sum of (log-likelihood times frame weight) over "
           "all frames.",
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("frame_weights").none(false), py::arg("num_threads"))
      .def("AddStatsForComponent", &AccumDiagGmm::AddStatsForComponent,
           "Adds the statistics of one component: its occupancy occ and the "
           "sums x_stats and x2_stats of the data and of its squares, both "
           "already multiplied by their weights.",
           py::arg("comp_id"), py::arg("occ"), py::arg("x_stats").none(false),
           py::arg("x2_stats").none(false))
      .def("Add", &AccumDiagGmm::Add,
           "Increment with stats from this other accumulator (times scale)",
           py::arg("scale"), py::arg("acc").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def("SmoothStats", &AccumDiagGmm::SmoothStats,
           "Smooths the statistics by adding tau extra frames of each "
           "component's own mean and variance (SmoothWithAccum with itself).",
           py::arg("tau"), py::call_guard<py::gil_scoped_release>())
      .def("SmoothWithAccum", &AccumDiagGmm::SmoothWithAccum,
           "Smooths towards another accumulator of the same shape: adds tau "
           "frames of each of its components' means and variances.",
           py::arg("tau"), py::arg("src_acc").none(false))
      .def("SmoothWithModel", &AccumDiagGmm::SmoothWithModel,
           "Smooths towards a model of the same shape: adds tau frames of "
           "each of its components' means and variances.",
           py::arg("tau"), py::arg("src_gmm").none(false))
      .def("Flags", &AccumDiagGmm::Flags)
      .def("occupancy",
           [](const AccumDiagGmm &self) {
             // The accessor returns a reference to a member that Resize can reallocate. The copy
             // keeps its values after that, and writing to it does not change the accumulator. The
             // same holds for the two matrices below.
             return Vector<double>(self.occupancy());
           })
      .def("mean_accumulator",
           [](const AccumDiagGmm &self) {
             // One row per component: the weighted sum of the data, which becomes a mean only when
             // divided by the occupancy. It is empty if the flags left out the means.
             return Matrix<double>(self.mean_accumulator());
           })
      .def("variance_accumulator",
           [](const AccumDiagGmm &self) {
             // Weighted sums of squares, not variances. Data 1 and 3 with weight 1 give occupancy
             // 2, mean sum 4 and square sum 10, so the mean is 4/2 = 2 and the variance 10/2 - 2 *
             // 2 = 1.
             return Matrix<double>(self.variance_accumulator());
           })
      .def("AssertEqual", &AccumDiagGmm::AssertEqual, "used in testing.",
           py::arg("other").none(false))
      .def(
          "accumulate_from_gselect",
          [](AccumDiagGmm &self, const DiagGmm &gmm,
             const std::vector<std::vector<int32>> &gselect,
             const Matrix<BaseFloat> &features) {
            // The nested selection lists are already C++ vectors at this point, so the frame loop
            // needs no GIL. It is taken back on return, or when the size check throws.
            py::gil_scoped_release release;
            return AccumulateFromGselect(gmm, gselect, features, &self);
          },
          py::arg("gmm").none(false), py::arg("gselect"),
          py::arg("features").none(false))
      .def(py::pickle(&zemba::BinaryState<AccumDiagGmm>,
                      &zemba::FromBinaryState<AccumDiagGmm>));

  // For example, kGmmVariances alone comes back as variances, means and weights together, because
  // a variance is computed around the mean and a mean needs the occupancy.
  m.def("AugmentGmmFlags", &kaldi::AugmentGmmFlags,
        "Returns the flags made consistent: variance statistics bring mean "
        "statistics and those bring weight statistics (weights are added to "
        "empty flags too).",
        py::arg("f"));
  // As Python numbers cannot be changed in place, the five outputs are by-value parameters
  // returned as a tuple. Only gmm is modified for the caller.
  m.def(
      "MleDiagGmmUpdate",
      [](const kaldi::MleDiagGmmOptions &config,
         const AccumDiagGmm &diag_gmm_acc, GmmFlagsType flags, DiagGmm *gmm,
         BaseFloat obj_change_out, BaseFloat count_out,
         int32 floored_elements_out, int32 floored_gauss_out,
         int32 removed_gauss_out) {
        // The GIL stays held during this update, so no inner block is needed before the tuple is
        // built.
        kaldi::MleDiagGmmUpdate(
            config, diag_gmm_acc, flags, gmm, &obj_change_out, &count_out,
            &floored_elements_out, &floored_gauss_out, &removed_gauss_out);
        // The last number matters to callers that go on using diag_gmm_acc: if it is 2, gmm has
        // lost two components while the accumulator keeps its old size, so the two no longer
        // match.
        return py::make_tuple(obj_change_out, count_out, floored_elements_out,
                              floored_gauss_out, removed_gauss_out);
      },
      "for computing the maximum-likelihood estimates of the parameters of a "
      "Gaussian mixture model. Re-estimates gmm in place from the statistics "
      "for the parameters that flags names; returns the objective change, "
      "the count, the numbers of variance elements floored, of Gaussians "
      "floored and of Gaussians removed.",
      py::arg("config").none(false), py::arg("diag_gmm_acc").none(false),
      py::arg("flags"), py::arg("gmm").none(false),
      py::arg("obj_change_out") = 0.0f, py::arg("count_out") = 0.0f,
      py::arg("floored_elements_out") = 0, py::arg("floored_gauss_out") = 0,
      py::arg("removed_gauss_out") = 0);
  // Uses gmm both as the prior and as the place for the result, so calling it twice with the same
  // statistics adapts the already adapted model again.
  m.def(
      "MapDiagGmmUpdate",
      [](const kaldi::MapDiagGmmOptions &config,
         const AccumDiagGmm &diag_gmm_acc, GmmFlagsType flags, DiagGmm *gmm,
         BaseFloat obj_change_out, BaseFloat count_out) {
        // There are only two outputs here, since this update reports no floored or removed
        // Gaussians.
        kaldi::MapDiagGmmUpdate(config, diag_gmm_acc, flags, gmm,
                                &obj_change_out, &count_out);
        // The same order as the first two values of MleDiagGmmUpdate, so code that reads only
        // those works with both.
        return py::make_tuple(obj_change_out, count_out);
      },
      "Maximum A Posteriori estimation of the model.",
      py::arg("config").none(false), py::arg("diag_gmm_acc").none(false),
      py::arg("flags"), py::arg("gmm").none(false),
      py::arg("obj_change_out") = 0.0f, py::arg("count_out") = 0.0f);
  // overload_cast selects the version that takes a whole accumulator. Both arguments are const, so
  // the objective can be computed before and after an update to compare the two models on the same
  // statistics.
  m.def("MlObjective",
        py::overload_cast<const DiagGmm &, const AccumDiagGmm &>(
            &kaldi::MlObjective),
        "Calc using the DiagGMM exponential form", py::arg("gmm").none(false),
        py::arg("diaggmm_acc").none(false));
}
