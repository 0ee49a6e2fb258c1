// FullGmm. Covariances cross as square matrices (extensions/common/packed.h);
// the index lists the toolkit fills (selections, split and merge histories)
// are returned.
#include "gmm/full-gmm.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>
#include <vector>

#include "extensions/common/packed.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/gmm/gmm.h"
#include "gmm/diag-gmm.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::FullGmm;
using kaldi::Matrix;
using kaldi::MatrixBase;
using kaldi::SpMatrix;
using kaldi::Vector;
using kaldi::VectorBase;

namespace {

// The float (first) and double (second) overloads of the setters and
// getters that exchange weights, means and covariances.
template <typename Real>
void DefinePrecision(py::class_<FullGmm> &cls) {
  using Squares = std::vector<const Matrix<Real> *>;
  // Vectors and matrices of float and double are distinct types, so the arguments select the
  // precision. An empty list of squares fits both and goes to the float form when nothing else
  // decides. These setters leave the constant terms out of date: ComputeGconsts has to be called
  // after the last of them and before any likelihood is computed.
  cls.def(
         "SetWeights",
         [](FullGmm &self, const Vector<Real> &w) { self.SetWeights(w); },
         py::arg("w").none(false))
      .def(
          "SetMeans",
          [](FullGmm &self, const Matrix<Real> &m) { self.SetMeans(m); },
          "Use SetMeans to update only the Gaussian means (and not variances)",
          py::arg("m").none(false))
      .def(
          "SetInvCovarsAndMeans",
          [](FullGmm &self, const Squares &invcovars,
             const Matrix<Real> &means) {
            // Kaldi takes symmetric matrices in packed form, where a 3 by 3 square shrinks from 9
            // numbers to 6. The squares must be inverse covariances, whereas GetCovars returns
            // covariances, so its result has to be inverted before it is given back here.
            self.SetInvCovarsAndMeans(
                zemba::PackedFromSquares(invcovars, "SetInvCovarsAndMeans"),
                means);
          },
          "Use SetInvCovarsAndMeans if updating both means and (inverse) "
          "variances",
          py::arg("invcovars"), py::arg("means").none(false))
      .def(
          "SetInvCovarsAndMeansInvCovars",
          [](FullGmm &self, const Squares &invcovars,
             const Matrix<Real> &means_invcovars) {
            // The second argument is stored as it is, so each row must already be the mean times
            // the inverse covariance. In one dimension, mean 3 and variance 2 are passed as 1.5
            // and 0.5.
            self.SetInvCovarsAndMeansInvCovars(
                zemba::PackedFromSquares(invcovars,
                                         "SetInvCovarsAndMeansInvCovars"),
                means_invcovars);
          },
          "Use this if setting both, in the class's native format.",
          py::arg("invcovars"), py::arg("means_invcovars").none(false))
      .def(
          "SetInvCovars",
          [](FullGmm &self, const Squares &v) {
            // The means survive this call because their products are recomputed. With mean 3 and
            // the inverse going from 0.5 to 0.25, the stored product goes from 1.5 to 0.75.
            self.SetInvCovars(zemba::PackedFromSquares(v, "SetInvCovars"));
          },
          "Set the (inverse) covariances and recompute means_invcovars_",
          py::arg("v"));
}

template <typename Real>
void DefineCovars(py::class_<FullGmm> &cls) {
  cls.def(
      "GetCovars",
      [](const FullGmm &self) {
        std::vector<SpMatrix<Real>> covars;
        // The model stores inverses, so each call inverts every component's matrix; callers in a
        // loop should keep the result.
        self.GetCovars(&covars);
        return zemba::SquaresFromPacked<Real>(covars);
      },
      "Accessor for covariances.");
}

template <typename Real>
void DefineMeans(py::class_<FullGmm> &cls) {
  cls.def(
      "GetMeans",
      [](const FullGmm &self, Matrix<Real> *m) {
        // The shape given here must be the one GetMeans resizes m to, a row per component and a
        // column per dimension. The check comes first because afterwards the storage of m may
        // already have been replaced.
        zemba::CheckResize(*m, self.NumGauss(), self.Dim());
        self.GetMeans(m);
      },
      "Accessor for means.", py::arg("m").none(false));
}

template <typename Real>
void DefineCovarsAndMeans(py::class_<FullGmm> &cls) {
  cls.def(
      "GetCovarsAndMeans",
      [](const FullGmm &self, Matrix<Real> *m) {
        zemba::CheckResize(*m, self.NumGauss(), self.Dim());
        // The two outputs travel differently: the means are written into the caller's m, while the
        // packed covariances are filled into this local list and returned as new squares.
        std::vector<SpMatrix<Real>> covars;
        self.GetCovarsAndMeans(&covars, m);
        return zemba::SquaresFromPacked<Real>(covars);
      },
      "Accessor for covariances and means", py::arg("m").none(false));
}

template <typename Real>
void DefineComponentMean(py::class_<FullGmm> &cls) {
  // Needs no CheckResize because out is never resized: it must already have Dim() elements, and
  // gauss must be below NumGauss().
  cls.def("GetComponentMean", &FullGmm::GetComponentMean<Real>,
          "Accessor for single component mean", py::arg("gauss"),
          py::arg("out").none(false));
}

}  // namespace

// Adds the constructors and methods to a class that already exists on the module. Registering the
// class separately lets other bindings name FullGmm in their signatures before its methods are
// defined.
void pybind_gmm_full_gmm(py::module &m) {
  // Looks the class up by name, so pybind_gmm_full_gmm_class must have run on the same module;
  // otherwise the attribute lookup raises an error. The borrowed reference leaves the module's own
  // hold on the class intact.
  auto gmm = py::reinterpret_borrow<py::class_<FullGmm>>(m.attr("FullGmm"));
  gmm.def(py::init<>())
      .def(py::init([](const FullGmm &other) {
             // Builds an empty model and copies into it, so the new Python object shares no
             // parameters with the one it came from.
             auto copy = std::make_unique<FullGmm>();
             copy->CopyFromFullGmm(other);
             return copy;
           }),
           py::arg("gmm").none(false))
      .def(py::init<int32, int32>(), py::arg("nMix"), py::arg("dim"))
      .def("Resize", &FullGmm::Resize,
           "Resizes arrays to this dim. Does not initialize data.",
           py::arg("nMix"), py::arg("dim"))
      .def("NumGauss", &FullGmm::NumGauss,
           "Returns the number of mixture components in the GMM")
      .def("Dim", &FullGmm::Dim,
           "Returns the dimensionality of the Gaussian mean vectors")
      .def("CopyFromFullGmm", &FullGmm::CopyFromFullGmm,
           "Copies from given FullGmm", py::arg("fullgmm").none(false))
      .def("CopyFromDiagGmm", &FullGmm::CopyFromDiagGmm,
           "Copies from given DiagGmm", py::arg("diaggmm").none(false))
      .def("LogLikelihood", &FullGmm::LogLikelihood,
           "Returns the log-likelihood of a data point (vector) given the GMM",
           py::arg("data").none(false))
      .def(
          "LogLikelihoods",
          [](const FullGmm &self, const VectorBase<BaseFloat> &data,
             Vector<BaseFloat> *loglikes) {
            // One entry per component, weights included; the log-likelihood of the whole mixture
            // is the log of the sum of their exponentials, not their plain sum.
            zemba::CheckResize(*loglikes, self.NumGauss());
            self.LogLikelihoods(data, loglikes);
          },
          "Outputs the per-component contributions to the log-likelihood",
          py::arg("data").none(false), py::arg("loglikes").none(false))
      .def(
          "LogLikelihoods",
          [](const FullGmm &self, const MatrixBase<BaseFloat> &data,
             Matrix<BaseFloat> *loglikes) {
            // Here the row count follows data, not the model: 200 frames and 8 components need a
            // 200 by 8 matrix.
            zemba::CheckResize(*loglikes, data.NumRows(), self.NumGauss());
            self.LogLikelihoods(data, loglikes);
          },
          "Outputs the per-component contributions to the log-likelihood of "
          "every row of data, one row of loglikes per row of data.",
          py::arg("data").none(false), py::arg("loglikes").none(false))
      .def(
          "LogLikelihoodsPreselect",
          [](const FullGmm &self, const VectorBase<BaseFloat> &data,
             const std::vector<int32> &indices, Vector<BaseFloat> *loglikes) {
            // The size follows the list, not the model. With indices 7 and 2, loglikes has two
            // entries, the first for component 7 and the second for component 2. The cast turns
            // the list's unsigned size into the index type of Kaldi matrices.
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
          [](const FullGmm &self, const VectorBase<BaseFloat> &data,
             int32 num_gselect) {
            std::vector<int32> output;
            // The sum is taken over likelihoods and then logged: two selected components at -1
            // each give -1 + log 2, about -0.31, not -2.
            BaseFloat ans = self.GaussianSelection(data, num_gselect, &output);
            return py::make_tuple(ans, output);
          },
          "Selects the num_gselect components of highest log-likelihood for "
          "the data (at most NumGauss()); returns the log-likelihood of the "
          "data summed over the selected components and the selection, best "
          "first.",
          py::arg("data").none(false), py::arg("num_gselect"))
      .def(
          "GaussianSelectionPreselect",
          [](const FullGmm &self, const VectorBase<BaseFloat> &data,
             const std::vector<int32> &preselect, int32 num_gselect) {
            std::vector<int32> output;
            // The selection holds component numbers of the full model, not positions within
            // preselect, so it can be used as the indices of LogLikelihoodsPreselect.
            BaseFloat ans = self.GaussianSelectionPreselect(
                data, preselect, num_gselect, &output);
            return py::make_tuple(ans, output);
          },
          "Like GaussianSelection, choosing only among the preselected "
          "components; returns the log-likelihood summed over the selection "
          "and the selected components, best first.",
          py::arg("data").none(false), py::arg("preselect"),
          py::arg("num_gselect"))
      .def("ComponentPosteriors", &FullGmm::ComponentPosteriors,
           "Sets posterior (NumGauss() elements) to the posterior of each "
           "component for the data and returns the log-likelihood of the "
           "data.",
           py::arg("data").none(false), py::arg("posterior").none(false))
      .def("ComponentLogLikelihood", &FullGmm::ComponentLogLikelihood,
           "Returns the log-likelihood of the data under one component, its "
           "weight included.",
           py::arg("data").none(false), py::arg("comp_id"))
      .def("ComputeGconsts", &FullGmm::ComputeGconsts,
           "Recomputes the constant term of each component's log-likelihood; "
           "returns the number of components whose constant is invalid.")
      .def(
          "Split",
          [](FullGmm &self, int32 target_components, float perturb_factor) {
            // One entry per split, naming the component that was divided; the new half is appended
            // at the end. Going from 2 components with weights 0.6 and 0.4 to 4 gives 0 and 1:
            // component 2 came from 0, and component 3 from 1.
            std::vector<int32> history;
            self.Split(target_components, perturb_factor, &history);
            return history;
          },
          "Split the components and remember the order in which the "
          "components were split",
          py::arg("target_components"), py::arg("perturb_factor"))
      .def("Perturb", &FullGmm::Perturb,
           "Perturbs the component means with a random vector multiplied by "
           "the pertrub factor.",
           py::arg("perturb_factor"))
      .def(
          "Merge",
          [](FullGmm &self, int32 target_components) {
            // Each recorded merge adds two entries, so going from 4 components to 2 gives a list
            // of four numbers to be read in pairs.
            std::vector<int32> history;
            self.Merge(target_components, &history);
            return history;
          },
          "Merge the components and remember the order in which the "
          "components were merged (flat list of pairs)",
          py::arg("target_components"))
      .def("MergePreselect", &FullGmm::MergePreselect,
           "Merges components down to target_components, considering only "
           "the listed pairs (and the components they merge into); returns "
           "the change of log-likelihood.",
           py::arg("target_components"), py::arg("preselect_pairs"))
      .def("Write", &FullGmm::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Read", &FullGmm::Read, py::arg("is").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Interpolate", &FullGmm::Interpolate,
           "this = rho x source + (1-rho) x this", py::arg("rho"),
           py::arg("source").none(false), py::arg("flags") = kaldi::kGmmAll)
      .def(
          "gconsts",
          [](const FullGmm &self) { return Vector<BaseFloat>(self.gconsts()); })
      .def("weights", [](const FullGmm &self) {
        // Returns a copy, as gconsts does, so editing the result leaves the model alone; new
        // weights have to go through SetWeights.
        return Vector<BaseFloat>(self.weights());
      });
  // Both precisions are registered under the same method names, float first, which is the order
  // pybind11 tries them in.
  DefinePrecision<float>(gmm);
  DefinePrecision<double>(gmm);
  // The double form of GetCovars takes the same (no) arguments, so the
  // float one is always chosen; it is registered for the overload list.
  DefineCovars<float>(gmm);
  DefineCovars<double>(gmm);
  DefineMeans<float>(gmm);
  DefineMeans<double>(gmm);
  // Unlike GetCovars, this method has a matrix argument, so passing a double m does reach the
  // double form and the covariances come back in double too.
  DefineCovarsAndMeans<float>(gmm);
  DefineCovarsAndMeans<double>(gmm);
  // Later components move down by one, so indices kept from before are stale. Removing the first
  // of weights 0.5, 0.25 and 0.25 with renorm_weights leaves 0.5 and 0.5, after which
  // ComputeGconsts is needed again.
  gmm.def("RemoveComponent", &FullGmm::RemoveComponent,
          "Removes single component from model", py::arg("gauss"),
          py::arg("renorm_weights"))
      .def("RemoveComponents", &FullGmm::RemoveComponents,
           "Removes the listed components (no index twice) from the model, "
           "renormalising the remaining weights if renorm_weights.",
           py::arg("gauss"), py::arg("renorm_weights"));
  DefineComponentMean<float>(gmm);
  DefineComponentMean<double>(gmm);
}

// Creates only the Python type, with no methods. It must be called before pybind_gmm_full_gmm,
// which fetches the class from the module under this exact name.
void pybind_gmm_full_gmm_class(py::module &m) {
  zemba::BoundClass<FullGmm>(m, "FullGmm");
}
