// DiagGmm, with the module's own procedures mle_update, generate_post,
// gaussian_selection, init_from_random_frames and train_one_iter.
#include "gmm/diag-gmm.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/gmm/gmm.h"
#include "gmm/diag-gmm-normal.h"
#include "gmm/full-gmm.h"
#include "gmm/mle-diag-gmm.h"
#include "hmm/posterior.h"
#include "tree/clusterable-classes.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::DiagGmm;
using kaldi::GmmFlagsType;
using kaldi::Matrix;
using kaldi::MatrixBase;
using kaldi::Vector;
using kaldi::VectorBase;

namespace {

// The weighted models of the merging constructor; every model must be a
// DiagGmm (None is refused).
std::vector<std::pair<BaseFloat, const DiagGmm *>> WeightedModels(
    const std::vector<std::pair<BaseFloat, py::object>> &gmms) {
  // The result borrows pointers into the Python objects, so gmms has to stay alive for as long as
  // the returned vector is used.
  std::vector<std::pair<BaseFloat, const DiagGmm *>> out;
  out.reserve(gmms.size());
  for (size_t i = 0; i < gmms.size(); i++) {
    // Items come in as plain objects so that each can be tested here and an error can name its
    // position in the list.
    const DiagGmm *gmm = zemba::ConstructedValue<DiagGmm>(gmms[i].second.ptr());
    if (gmm == nullptr)
      throw py::type_error("DiagGmm: item " + std::to_string(i) +
                           " of gmms does not hold a DiagGmm");
    out.emplace_back(gmms[i].first, gmm);
  }
  return out;
}

// Sets every variance to the global variance of the rows of `feats`, every
// mean to a distinct row drawn with the toolkit's generator and every weight
// to 1/NumGauss. Raises before changing the model when there are fewer rows
// than components (a distinct row each could never be drawn) or none.
void InitFromRandomFrames(const Matrix<BaseFloat> &feats, DiagGmm *gmm) {
  // The number of components comes from the model, which therefore has to be sized before this
  // call; dim comes from the features and must equal the model's dimension, or the row copies
  // below fail.
  int32 num_gauss = gmm->NumGauss(), num_frames = feats.NumRows(),
        dim = feats.NumCols();
  // The test for zero rows is not redundant: with no components either, 0 < 0 is false and the
  // division by num_frames would follow.
  if (num_frames == 0 || num_frames < num_gauss)
    KALDI_ERR << "init_from_random_frames: " << num_frames
              << " feature rows for " << num_gauss
              << " Gaussians (each needs a distinct row)";
  // Both vectors start at zero. Double precision matters because many small terms are added and
  // two close numbers are subtracted afterwards.
  Vector<double> mean(dim), var(dim);
  // Scaling each term by 1 / num_frames makes the sums averages as they grow, so no division is
  // needed after the loop.
  double scale = 1.0 / num_frames;
  for (int32 t = 0; t < num_frames; t++) {
    mean.AddVec(scale, feats.Row(t));
    var.AddVec2(scale, feats.Row(t));
  }
  // The variance is the mean square minus the squared mean. For the values 1 and 3 the mean square
  // is 5 and the mean 2, which leaves 5 - 4 = 1.
  var.AddVec2(-1.0, mean);
  if (var.Max() <= 0.0) {
    // The vector is written in text form so that the error message shows the value of each
    // dimension.
    std::ostringstream text;
    var.Write(text, false);
    KALDI_ERR << "Features do not have positive variance " << text.str();
  }
  kaldi::DiagGmmNormal normal;
  // This is done for the array sizes: every weight, mean and variance copied here is overwritten
  // in the loop.
  normal.CopyFromDiagGmm(*gmm);
  std::set<int32> used;
  for (int32 g = 0; g < num_gauss; g++) {
    int32 r;
    // Draws again until it hits an unused row. The loop ends because there are at least as many
    // rows as components. With 4 rows for 4 components, the last draw succeeds one time in four on
    // average.
    do {
      // Both ends of the range are included, hence the - 1.
      r = kaldi::RandInt(0, num_frames - 1);
    } while (used.count(r) != 0);
    used.insert(r);
    // Equal weights keep the sum at one: four components get 0.25 each.
    normal.weights_(g) = 1.0 / num_gauss;
    normal.means_.Row(g).CopyFromVec(feats.Row(r));
    // All components start with the same spread, so at first only their means tell them apart.
    normal.vars_.Row(g).CopyFromVec(var);
  }
  // CopyFromNormal converts back to inverse variances and scaled means; it does not resize, which
  // is fine as normal took its size from this model.
  gmm->CopyFromNormal(normal);
  // Likelihoods use these constants, which have to match the parameters just set.
  gmm->ComputeGconsts();
}

// One EM iteration over every row of `feats` with unit frame weights.
void TrainOneIter(const Matrix<BaseFloat> &feats,
                  const kaldi::MleDiagGmmOptions &opts, int32 iter,
                  int32 num_threads, DiagGmm *gmm) {
  kaldi::AccumDiagGmm acc;
  // The accumulator must have the model's shape, and kGmmAll gives storage to every statistic that
  // the update below asks for.
  acc.Resize(gmm->NumGauss(), gmm->Dim(), kaldi::kGmmAll);
  // The accumulation expects one weight per row.
  Vector<BaseFloat> weights(feats.NumRows());
  weights.Set(1.0);
  // Likelihoods are computed under the model as it stands on entry, so the value logged next
  // describes the previous iteration's result and not the one produced here.
  double tot_like =
      acc.AccumulateFromDiagMultiThreaded(*gmm, feats, weights, num_threads);
  // A total of -45000 over 1000 rows is logged as -45.
  KALDI_LOG << "Likelihood per frame on iteration " << iter << " was "
            << (tot_like / feats.NumRows()) << " over " << feats.NumRows()
            << " frames.";
  BaseFloat objf_change = 0.0, count = 0.0;
  // The model is overwritten here. It may end with fewer components than it began with if opts
  // allows low-count Gaussians to be removed.
  kaldi::MleDiagGmmUpdate(opts, acc, kaldi::kGmmAll, gmm, &objf_change, &count);
  KALDI_LOG << "Objective-function change on iteration " << iter << " was "
            << (objf_change / count) << " over " << count << " frames.";
}

// Shared by the three selection bindings. For the matrix forms the selection is made row by row
// and the returned value is summed over the rows as well.
const char *kGaussianSelectionDoc =
    "Selects the num_gselect components of highest log-likelihood for the "
    "data (at most NumGauss()), best first, and returns the log-likelihood "
    "of the data summed over the selected components.";

}  // namespace

// Adds constructors and methods to a class that is already registered. Where a name is bound
// twice, for a vector and for a matrix, pybind11 tries the forms in the order of definition and
// takes the first whose arguments fit.
void pybind_gmm_diag_gmm(py::module &m) {
  // The class object is looked up by name, so pybind_gmm_diag_gmm_class must have run on the same
  // module; otherwise this lookup raises an error during import.
  auto gmm = py::reinterpret_borrow<py::class_<DiagGmm>>(m.attr("DiagGmm"));
  // Default arguments are converted to Python objects while the methods are being defined.
  // ClusterKMeansOptions, the default of MergeKmeans, must therefore be registered before this
  // point.
  gmm.def(py::init<>())
      .def(py::init([](const DiagGmm &other) {
             // The new model shares no storage with the original, so either can be changed without
             // affecting the other.
             auto copy = std::make_unique<DiagGmm>();
             copy->CopyFromDiagGmm(other);
             return copy;
           }),
           py::arg("gmm").none(false))
      .def(py::init<const kaldi::GaussClusterable &, BaseFloat>(),
           "Initializer from GaussClusterable initializes the DiagGmm as a "
           "single Gaussian from tree stats.",
           py::arg("gc").none(false), py::arg("var_floor"))
      .def(py::init<int32, int32>(), py::arg("nMix"), py::arg("dim"))
      .def(py::init(
               [](const std::vector<std::pair<BaseFloat, py::object>> &gmms) {
                 // The pointers stay valid because gmms holds the Python objects until the
                 // constructor returns. With model weights 0.25 and 0.75, a component of weight
                 // 0.4 enters the mixture with 0.1 or 0.3.
                 return std::make_unique<DiagGmm>(WeightedModels(gmms));
               }),
           "Builds the mixture of the given models, each (weight, model) pair "
           "contributing its components with their weights multiplied by its "
           "weight. The weights must be positive (checked) and should sum to "
           "one (not checked).",
           py::arg("gmms"))
      .def("CopyFromNormal", &DiagGmm::CopyFromNormal,
           "Copies from DiagGmmNormal; does not resize.",
           py::arg("diag_gmm_normal").none(false))
      .def("Resize", &DiagGmm::Resize,
           "Resizes arrays to this dim. Does not initialize data.",
           py::arg("nMix"), py::arg("dim"))
      .def("CopyFromDiagGmm", &DiagGmm::CopyFromDiagGmm,
           "Copies from given DiagGmm", py::arg("diaggmm").none(false))
      .def("CopyFromFullGmm", &DiagGmm::CopyFromFullGmm,
           "Copies from given FullGmm", py::arg("fullgmm").none(false))
      .def("NumGauss", &DiagGmm::NumGauss,
           "Returns the number of mixture components in the GMM")
      .def("Dim", &DiagGmm::Dim,
           "Returns the dimensionality of the Gaussian mean vectors")
      .def("LogLikelihood", &DiagGmm::LogLikelihood,
           "Returns the log-likelihood of a data point (vector) given the GMM",
           py::arg("data").none(false))
      .def(
          "LogLikelihoods",
          [](const DiagGmm &self, const VectorBase<BaseFloat> &data,
             Vector<BaseFloat> *loglikes) {
            // CheckResize is given the size that the result will have, one entry per component,
            // and must run before the toolkit call that reshapes the output. If the shape of a
            // result changes, the sizes given here have to change with it.
            zemba::CheckResize(*loglikes, self.NumGauss());
            self.LogLikelihoods(data, loglikes);
          },
          "Outputs the per-component log-likelihoods",
          py::arg("data").none(false), py::arg("loglikes").none(false))
      .def(
          "mle_update",
          [](DiagGmm &self, const kaldi::AccumDiagGmm &gmm_accs, int32 mixup,
             BaseFloat perturb_factor, BaseFloat min_gaussian_weight,
             BaseFloat min_gaussian_occupancy, BaseFloat min_variance,
             BaseFloat remove_low_count_gaussians,
             const std::string &update_flags_str) {
            // The GIL can be released for the whole body since the arguments are C++ values by now
            // and nothing is returned to Python.
            py::gil_scoped_release release;
            kaldi::MleDiagGmmOptions opts;
            opts.min_gaussian_weight = min_gaussian_weight;
            opts.min_gaussian_occupancy = min_gaussian_occupancy;
            opts.min_variance = min_variance;
            opts.remove_low_count_gaussians = remove_low_count_gaussians != 0;
            // Parsed before the update, so a bad letter leaves the model as it was. The flags must
            // be covered by those of gmm_accs.
            GmmFlagsType flags = kaldi::StringToGmmFlags(update_flags_str);
            BaseFloat objf_change = 0.0, count = 0.0;
            // The change and the count are not passed on; the caller sees the effect in the model.
            kaldi::MleDiagGmmUpdate(opts, gmm_accs, flags, &self, &objf_change,
                                    &count);
            // Splitting follows the update because the statistics fit the old number of
            // components. mixup is the total wanted, not an increment: 8 on a model of 4 gives 8.
            // It may not be smaller than the current number.
            if (mixup != 0) self.Split(mixup, perturb_factor);
          },
          py::arg("gmm_accs").none(false), py::arg("mixup") = 0,
          py::arg("perturb_factor") = 0.01f,
          py::arg("min_gaussian_weight") = 1e-05f,
          py::arg("min_gaussian_occupancy") = 10.0f,
          py::arg("min_variance") = 0.001f,
          py::arg("remove_low_count_gaussians") = true,
          py::arg("update_flags_str") = "mvw")
      .def(
          "generate_post",
          [](const DiagGmm &self, const MatrixBase<BaseFloat> &feats,
             int32 num_post, BaseFloat min_post) {
            // One entry for each row, created in advance so that the loop can fill post[t] in
            // place.
            kaldi::Posterior post(feats.NumRows());
            double total = 0.0;
            {
              // The block ends before the tuple is built, since creating Python objects requires
              // the GIL.
              py::gil_scoped_release release;
              Matrix<BaseFloat> loglikes;
              // The toolkit's matrix form refuses a matrix without rows.
              if (feats.NumRows() > 0) self.LogLikelihoods(feats, &loglikes);
              // Each row is turned into posteriors, cut to the num_post largest, stripped of those
              // below min_post (at least one stays) and rescaled to sum to one. Posteriors 0.7,
              // 0.2 and 0.1 with num_post 2 become about 0.78 and 0.22. The value added to total
              // is the frame's log-likelihood over all components, before the cut.
              for (int32 t = 0; t < feats.NumRows(); t++)
                total += kaldi::VectorToPosteriorEntry(
                    loglikes.Row(t), num_post, min_post, &post[t]);
            }
            return py::make_tuple(post, total);
          },
          py::arg("feats").none(false), py::arg("num_post") = 50,
          py::arg("min_post") = 0.0f)
      .def(
          "LogLikelihoods",
          [](const DiagGmm &self, const MatrixBase<BaseFloat> &data,
             Matrix<BaseFloat> *loglikes) {
            // One row per frame and one column per component.
            zemba::CheckResize(*loglikes, data.NumRows(), self.NumGauss());
            self.LogLikelihoods(data, loglikes);
          },
          "Outputs the per-component log-likelihoods",
          py::arg("data").none(false), py::arg("loglikes").none(false))
      .def(
          "LogLikelihoodsPreselect",
          [](const DiagGmm &self, const VectorBase<BaseFloat> &data,
             const std::vector<int32> &indices, Vector<BaseFloat> *loglikes) {
            // The output follows the length and order of indices, not the number of components.
            // The cast is from size_t to the toolkit's signed index type.
            zemba::CheckResize(
                *loglikes, static_cast<kaldi::MatrixIndexT>(indices.size()));
            self.LogLikelihoodsPreselect(data, indices, loglikes);
          },
          "Outputs the log-likelihoods of the listed components (weights "
          "included), entry i for component indices[i].",
          py::arg("data").none(false), py::arg("indices"),
          py::arg("loglikes").none(false))
      .def(
          "GaussianSelection",
          [](const DiagGmm &self, const VectorBase<BaseFloat> &data,
             int32 num_gselect) {
            std::vector<int32> output;
            // With component scores -3, -1 and -2 and num_gselect 2, output is [1, 2] and the
            // value is log(e^-1 + e^-2), about -0.69: likelihoods are added, not their logs.
            BaseFloat ans = self.GaussianSelection(data, num_gselect, &output);
            return py::make_tuple(ans, output);
          },
          kGaussianSelectionDoc, py::arg("data").none(false),
          py::arg("num_gselect"))
      .def(
          "gaussian_selection",
          [](const DiagGmm &self, const MatrixBase<BaseFloat> &data,
             int32 num_gselect) {
            // One list of component indices per row.
            std::vector<std::vector<int32>> gselect(data.NumRows());
            double total;
            {
              py::gil_scoped_release release;
              total = self.GaussianSelection(data, num_gselect, &gselect);
            }
            // The order is the selection first and the total second, the reverse of what
            // GaussianSelection returns.
            return py::make_tuple(gselect, total);
          },
          kGaussianSelectionDoc, py::arg("data").none(false),
          py::arg("num_gselect"))
      .def(
          "GaussianSelection",
          [](const DiagGmm &self, const MatrixBase<BaseFloat> &data,
             int32 num_gselect) {
            std::vector<std::vector<int32>> output;
            // The same selection as gaussian_selection, but with the total as a BaseFloat and
            // placed first in the tuple.
            BaseFloat ans = self.GaussianSelection(data, num_gselect, &output);
            return py::make_tuple(ans, output);
          },
          kGaussianSelectionDoc, py::arg("data").none(false),
          py::arg("num_gselect"))
      .def(
          "GaussianSelectionPreselect",
          [](const DiagGmm &self, const VectorBase<BaseFloat> &data,
             const std::vector<int32> &preselect, int32 num_gselect) {
            std::vector<int32> output;
            // The indices returned are those of the model's components and not positions within
            // preselect: choosing from [4, 7, 9] can give [7, 4], never [1, 0].
            BaseFloat ans = self.GaussianSelectionPreselect(
                data, preselect, num_gselect, &output);
            return py::make_tuple(ans, output);
          },
          "Like GaussianSelection, choosing only among the preselected "
          "components; returns the log-likelihood summed over the selection "
          "and the selected components, best first.",
          py::arg("data").none(false), py::arg("preselect"),
          py::arg("num_gselect"))
      .def(
          "ComponentPosteriors",
          [](const DiagGmm &self, const VectorBase<BaseFloat> &data,
             Vector<BaseFloat> *posteriors) {
            // One posterior per component; together they sum to one.
            zemba::CheckResize(*posteriors, self.NumGauss());
            return self.ComponentPosteriors(data, posteriors);
          },
          "Sets posteriors to the posterior of each component for the data "
          "and returns the log-likelihood of the data.",
          py::arg("data").none(false), py::arg("posteriors").none(false))
      .def("ComponentLogLikelihood", &DiagGmm::ComponentLogLikelihood,
           "Returns the log-likelihood of the data under one component, its "
           "weight included.",
           py::arg("data").none(false), py::arg("comp_id"))
      .def("ComputeGconsts", &DiagGmm::ComputeGconsts,
           "Recomputes the constant term of each component's log-likelihood; "
           "returns the number of components whose constant is invalid.")
      .def("Generate", &DiagGmm::Generate,
           "Generates a random data-point from this distribution.",
           py::arg("output").none(false))
      .def(
          "Split",
          [](DiagGmm &self, int32 target_components, float perturb_factor) {
            // Each split appends the index of the component that was divided, so going from 2 to 5
            // components gives three entries.
            std::vector<int32> history;
            self.Split(target_components, perturb_factor, &history);
            return history;
          },
          "Split the components and remember the order in which the "
          "components were split",
          py::arg("target_components"), py::arg("perturb_factor"))
      .def("Perturb", &DiagGmm::Perturb,
           "Perturbs the component means with a random vector multiplied by "
           "the pertrub factor.",
           py::arg("perturb_factor"))
      .def(
          "Merge",
          [](DiagGmm &self, int32 target_components) {
            // Each recorded merge adds two indices: going from 5 components to 2 takes three
            // merges and gives six entries. The indices refer to the model before the merging
            // began.
            std::vector<int32> history;
            self.Merge(target_components, &history);
            return history;
          },
          "Merge the components and remember the order in which the "
          "components were merged (flat list of pairs)",
          py::arg("target_components"))
      .def("MergeKmeans", &DiagGmm::MergeKmeans,
           "Merge the components to a specified target #components: this "
           "version uses a different approach based on K-means.",
           py::arg("target_components"),
           py::arg("cfg") = kaldi::ClusterKMeansOptions())
      .def("Write", &DiagGmm::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Read", &DiagGmm::Read, py::arg("is").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Interpolate",
           py::overload_cast<BaseFloat, const DiagGmm &, GmmFlagsType>(
               &DiagGmm::Interpolate),
           "this = rho x source + (1-rho) x this", py::arg("rho"),
           py::arg("source").none(false), py::arg("flags") = kaldi::kGmmAll)
      .def("Interpolate",
           py::overload_cast<BaseFloat, const kaldi::FullGmm &, GmmFlagsType>(
               &DiagGmm::Interpolate),
           "this = rho x source + (1-rho) x this", py::arg("rho"),
           py::arg("source").none(false), py::arg("flags") = kaldi::kGmmAll)
      .def(
          "gconsts",
          [](const DiagGmm &self) { return Vector<BaseFloat>(self.gconsts()); })
      .def(
          "weights",
          [](const DiagGmm &self) { return Vector<BaseFloat>(self.weights()); })
      .def("means_invvars",
           [](const DiagGmm &self) {
             // A copy of the stored product, not of the means: a mean of 3 with variance 2 appears
             // as 1.5. GetMeans gives the means themselves.
             return Matrix<BaseFloat>(self.means_invvars());
           })
      .def("inv_vars",
           [](const DiagGmm &self) {
             // Also a copy; a variance of 2 appears as 0.5, and changes go back through
             // SetInvVars.
             return Matrix<BaseFloat>(self.inv_vars());
           })
      .def("valid_gconsts", &DiagGmm::valid_gconsts)
      .def("RemoveComponent", &DiagGmm::RemoveComponent,
           "Removes single component from model", py::arg("gauss"),
           py::arg("renorm_weights"))
      .def("RemoveComponents", &DiagGmm::RemoveComponents,
           "Removes the listed components (no index twice) from the model, "
           "renormalising the remaining weights if renorm_weights.",
           py::arg("gauss"), py::arg("renorm_weights"))
      .def("SetWeights", &DiagGmm::SetWeights<BaseFloat>,
           py::arg("w").none(false))
      .def("SetMeans", &DiagGmm::SetMeans<BaseFloat>,
           "Use SetMeans to update only the Gaussian means (and not variances)",
           py::arg("m").none(false))
      .def("SetInvVarsAndMeans", &DiagGmm::SetInvVarsAndMeans<BaseFloat>,
           "Use SetInvVarsAndMeans if updating both means and (inverse) "
           "variances",
           py::arg("invvars").none(false), py::arg("means").none(false))
      .def("SetInvVars", &DiagGmm::SetInvVars<BaseFloat>,
           "Set the (inverse) variances and recompute means_invvars_",
           py::arg("v").none(false))
      .def(
          "GetVars",
          [](const DiagGmm &self, Matrix<BaseFloat> *v) {
            // One row per component and one column per dimension, filled with the inverses of the
            // stored inverse variances.
            zemba::CheckResize(*v, self.NumGauss(), self.Dim());
            self.GetVars(v);
          },
          "Accessor for covariances.", py::arg("v").none(false))
      .def(
          "GetMeans",
          [](const DiagGmm &self, Matrix<BaseFloat> *m) {
            // The means are recovered by division: a stored 1.5 with an inverse variance of 0.5
            // gives 3.
            zemba::CheckResize(*m, self.NumGauss(), self.Dim());
            self.GetMeans(m);
          },
          "Accessor for means.", py::arg("m").none(false))
      .def("SetComponentMean", &DiagGmm::SetComponentMean<BaseFloat>,
           "Set mean for a single component - internally multiplies with "
           "inv(var)",
           py::arg("gauss"), py::arg("in").none(false))
      .def("SetComponentInvVar", &DiagGmm::SetComponentInvVar<BaseFloat>,
           "Set inv-var for single component (recommend to do this before "
           "setting the mean, if doing both, for numerical reasons).",
           py::arg("gauss"), py::arg("in").none(false))
      .def("SetComponentWeight", &DiagGmm::SetComponentWeight,
           "Set weight for single component.", py::arg("gauss"),
           py::arg("weight"))
      .def("GetComponentMean", &DiagGmm::GetComponentMean<BaseFloat>,
           "Accessor for single component mean", py::arg("gauss"),
           py::arg("out").none(false))
      .def("GetComponentVariance", &DiagGmm::GetComponentVariance<BaseFloat>,
           "Accessor for single component variance", py::arg("gauss"),
           py::arg("out").none(false))
      .def(
          "init_from_random_frames",
          [](DiagGmm &self, const Matrix<BaseFloat> &feats) {
            // The model needs its component count and dimension beforehand, for example from the
            // (nMix, dim) constructor; its old parameter values do not influence the result.
            InitFromRandomFrames(feats, &self);
          },
          "We initialize the GMM parameters by setting the variance to the "
          "global variance of the features, and the means to distinct "
          "randomly chosen frames.",
          py::arg("feats").none(false))
      .def(
          "train_one_iter",
          [](DiagGmm &self, const Matrix<BaseFloat> &feats,
             const kaldi::MleDiagGmmOptions &gmm_opts, int32 iter,
             int32 num_threads) {
            // The model carries over from one call to the next, so a training run is a loop over
            // this method, usually after init_from_random_frames. The statistics are rebuilt from
            // scratch on each call.
            TrainOneIter(feats, gmm_opts, iter, num_threads, &self);
          },
          "One maximum-likelihood iteration on the rows of feats: every "
          "statistic accumulated with unit frame weights on num_threads "
          "threads, then re-estimation with gmm_opts; iter only numbers the "
          "iteration in the log.",
          py::arg("feats").none(false), py::arg("gmm_opts").none(false),
          py::arg("iter"), py::arg("num_threads"));
}

// Registers the bare class, without constructors or methods, which pybind_gmm_diag_gmm adds later.
// Bindings defined between the two calls can then already take or return a DiagGmm and show its
// Python name in their signatures.
void pybind_gmm_diag_gmm_class(py::module &m) {
  zemba::BoundClass<DiagGmm>(m, "DiagGmm");
}
