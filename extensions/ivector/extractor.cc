// IvectorEstimationOptions, IvectorExtractorUtteranceStats,
// IvectorExtractorOptions and IvectorExtractor, then the online estimation
// and training classes in their places. i-vector variances and quadratic
// terms cross as square DoubleMatrix objects (extensions/common/packed.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "extensions/common/options.h"
#include "extensions/common/packed.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/ivector/ivector.h"
#include "ivector/ivector-extractor.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::IvectorExtractor;
using kaldi::IvectorExtractorUtteranceStats;
using kaldi::Matrix;
using kaldi::MatrixBase;
using kaldi::SpMatrix;
using kaldi::VectorBase;

namespace {

using Stats = IvectorExtractorUtteranceStats;

// The optional variance of the objective functions: null, or the symmetric
// matrix of the lower triangle of a square matrix.
std::unique_ptr<SpMatrix<double>> OptionalVariance(const Matrix<double> *var,
                                                   const char *what) {
  // None travels on as a null SpMatrix pointer, which the objective functions take as a point
  // estimate without spread.
  if (var == nullptr) return nullptr;
  // The result owns a packed copy, so the caller must keep the unique_ptr while the toolkit uses
  // its raw pointer. A packed symmetric matrix stores n(n+1)/2 numbers: 5050 rather than 10000 for
  // dimension 100.
  return std::make_unique<SpMatrix<double>>(
      zemba::PackedFromSquare(*var, what));
}

// Runs add(&sp) on the symmetric form of `quadratic` (a square matrix that
// the toolkit adds to), then writes the result back, both triangles.
template <class F>
void AddToQuadratic(Matrix<double> *quadratic, const char *what, F add) {
  // The bindings let None through for quadratic, so that this check can raise a TypeError that
  // names the method.
  if (quadratic == nullptr)
    throw py::type_error(std::string(what) +
                         ": quadratic must be a DoubleMatrix, not None");
  // A packed working copy is needed because the toolkit adds to an SpMatrix while Python holds a
  // full Matrix. It starts from the present values, so the terms of successive calls accumulate in
  // the same quadratic.
  SpMatrix<double> sp = zemba::PackedFromSquare(*quadratic, what);
  add(&sp);
  // Comes after add, so an exception there leaves quadratic unchanged. Both triangles are written
  // from the packed form, so a matrix that came in asymmetric goes out symmetric. The size is the
  // same as before and no storage is reallocated.
  quadratic->CopyFromSp(sp);
}

}  // namespace

void pybind_ivector_extractor(py::module &m) {
  using EstOpts = kaldi::IvectorEstimationOptions;
  zemba::OptionsBinder<EstOpts>(m, "IvectorEstimationOptions")
      .init()
      .field("acoustic_weight", &EstOpts::acoustic_weight)
      .field("max_count", &EstOpts::max_count)
      .pickle();

  // Registered before IvectorExtractor, whose methods take it: pybind11 writes a Python type name
  // into a signature only if the type is already registered at that moment. The last constructor
  // argument decides whether second-order statistics are stored, on which the variance part of the
  // acoustic objective depends.
  zemba::BoundClass<Stats>(m, "IvectorExtractorUtteranceStats")
      .def(py::init<int32, int32, bool>(), py::arg("num_gauss"),
           py::arg("feat_dim"), py::arg("need_2nd_order_stats"))
      .def("AccStats", &Stats::AccStats, py::arg("feats").none(false),
           py::arg("post"))
      .def("Scale", &Stats::Scale, py::arg("scale"))
      .def("NumFrames", &Stats::NumFrames);

  using ExOpts = kaldi::IvectorExtractorOptions;
  // Stands ahead of IvectorExtractor for the same reason as the statistics: the second constructor
  // takes these options.
  zemba::OptionsBinder<ExOpts>(m, "IvectorExtractorOptions")
      .init()
      .field("ivector_dim", &ExOpts::ivector_dim)
      .field("num_iters", &ExOpts::num_iters)
      .field("use_weights", &ExOpts::use_weights)
      .pickle();

  const char *kVarianceDoc =
      "The part of the acoustic objective that comes from the spread of the "
      "statistics (from the second-order statistics if stored, else as the "
      "model predicts it); it does not depend on the i-vector.";
  // Methods without a symmetric-matrix argument are bound by member pointer; the rest go through
  // lambdas that convert between Matrix<double> and SpMatrix<double>. The vector outputs mean and
  // linear are VectorBase pointers, which cannot be resized, so the caller has to pass them in
  // with IvectorDim() elements. Only Read and Write release the interpreter lock.
  zemba::BoundClass<IvectorExtractor>(m, "IvectorExtractor")
      .def(py::init<>())
      .def(py::init<const kaldi::IvectorExtractorOptions &,
                    const kaldi::FullGmm &>(),
           py::arg("opts").none(false), py::arg("fgmm").none(false))
      .def(
          "GetIvectorDistribution",
          [](const IvectorExtractor &self, const Stats &utt_stats,
             VectorBase<double> *mean, Matrix<double> *var) {
            // Without var, a null pointer asks the toolkit for the mean alone, and no packed
            // matrix is allocated.
            if (var == nullptr) {
              self.GetIvectorDistribution(utt_stats, mean, nullptr);
              return;
            }
            int32 dim = self.IvectorDim();
            // Runs before the computation, so that if it throws, neither mean nor var has been
            // touched.
            zemba::CheckResize(*var, dim, dim);
            SpMatrix<double> sp(dim);
            self.GetIvectorDistribution(utt_stats, mean, &sp);
            // CopyFromSp needs a square target of the same dimension and does not resize, so
            // Resize must come first. For dim 100 the copy spreads 5050 packed numbers over 10000
            // entries.
            var->Resize(dim, dim);
            var->CopyFromSp(sp);
          },
          "Gets the posterior distribution of the i-vector (a Gaussian "
          "approximation with i-vector-dependent weights): its mean into "
          "mean, a vector of dimension IvectorDim(), and, unless var is "
          "None, its variance into var, resized to IvectorDim() square.",
          py::arg("utt_stats").none(false), py::arg("mean").none(false),
          py::arg("var").none(true))
      .def("PriorOffset", &IvectorExtractor::PriorOffset)
      .def(
          "GetAuxf",
          [](const IvectorExtractor &self, const Stats &utt_stats,
             const VectorBase<double> &mean, const Matrix<double> *var) {
            // sp owns the packed copy until the return, so the raw pointer stays valid throughout
            // the call; with var None it is empty and get() gives null.
            auto sp = OptionalVariance(var, "GetAuxf");
            return self.GetAuxf(utt_stats, mean, sp.get());
          },
          "Returns the log-likelihood objective, summed over the frames, of "
          "this distribution of i-vectors (a point at mean if var is None).",
          py::arg("utt_stats").none(false), py::arg("mean").none(false),
          py::arg("var").none(true))
      .def(
          "GetAcousticAuxf",
          [](const IvectorExtractor &self, const Stats &utt_stats,
             const VectorBase<double> &mean, const Matrix<double> *var) {
            auto sp = OptionalVariance(var, "GetAcousticAuxf");
            return self.GetAcousticAuxf(utt_stats, mean, sp.get());
          },
          "Returns the data-dependent part of the objective, summed over the "
          "frames; a point estimate at mean if var is None.",
          py::arg("utt_stats").none(false), py::arg("mean").none(false),
          py::arg("var") = py::none())
      .def(
          "GetPriorAuxf",
          [](const IvectorExtractor &self, const VectorBase<double> &mean,
             const Matrix<double> *var) {
            // The prior part needs no utterance statistics, so the mean and the variance are its
            // sole inputs.
            auto sp = OptionalVariance(var, "GetPriorAuxf");
            return self.GetPriorAuxf(mean, sp.get());
          },
          "Returns the prior-related part of the objective; with a variance "
          "it is a probability, without one a likelihood.",
          py::arg("mean").none(false), py::arg("var") = py::none())
      .def("GetAcousticAuxfVariance",
           &IvectorExtractor::GetAcousticAuxfVariance, kVarianceDoc,
           py::arg("utt_stats").none(false))
      .def(
          "GetAcousticAuxfMean",
          [](const IvectorExtractor &self, const Stats &utt_stats,
             const VectorBase<double> &mean, const Matrix<double> *var) {
            auto sp = OptionalVariance(var, "GetAcousticAuxfMean");
            return self.GetAcousticAuxfMean(utt_stats, mean, sp.get());
          },
          kVarianceDoc, py::arg("utt_stats").none(false),
          py::arg("mean").none(false), py::arg("var") = py::none())
      .def("GetAcousticAuxfGconst", &IvectorExtractor::GetAcousticAuxfGconst,
           "The part of the acoustic objective that comes from the Gaussians' "
           "normalising constants.",
           py::arg("utt_stats").none(false))
      .def(
          "GetAcousticAuxfWeight",
          [](const IvectorExtractor &self, const Stats &utt_stats,
             const VectorBase<double> &mean, const Matrix<double> *var) {
            auto sp = OptionalVariance(var, "GetAcousticAuxfWeight");
            return self.GetAcousticAuxfWeight(utt_stats, mean, sp.get());
          },
          "The part of the acoustic objective that comes from the Gaussian "
          "weights (it depends on the i-vector only with "
          "i-vector-dependent weights).",
          py::arg("utt_stats").none(false), py::arg("mean").none(false),
          py::arg("var") = py::none())
      .def(
          "GetIvectorDistMean",
          [](const IvectorExtractor &self, const Stats &utt_stats,
             VectorBase<double> *linear, Matrix<double> *quadratic) {
            // linear is updated in place, while quadratic passes through the packed copy of
            // AddToQuadratic. Starting both at zero and calling the mean, weight and prior methods
            // in turn adds up the whole distribution. Its peak then solves quadratic x = linear:
            // in one dimension, linear 6 and quadratic 3 give x = 2 with variance 1/3.
            AddToQuadratic(quadratic, "GetIvectorDistMean",
                           [&](SpMatrix<double> *sp) {
                             // Capturing by reference is fine because AddToQuadratic calls the
                             // lambda at once and does not keep it.
                             self.GetIvectorDistMean(utt_stats, linear, sp);
                           });
          },
          "Adds the terms that the Gaussian means contribute to the "
          "distribution of the i-vector x, log p(x) = x^T linear - 0.5 x^T "
          "quadratic x + const, to linear and quadratic.",
          py::arg("utt_stats").none(false), py::arg("linear").none(false),
          py::arg("quadratic").none(true))
      .def(
          "GetIvectorDistPrior",
          [](const IvectorExtractor &self, const Stats &utt_stats,
             VectorBase<double> *linear, Matrix<double> *quadratic) {
            AddToQuadratic(quadratic, "GetIvectorDistPrior",
                           [&](SpMatrix<double> *sp) {
                             self.GetIvectorDistPrior(utt_stats, linear, sp);
                           });
          },
          "Adds the terms of the prior to linear and quadratic.",
          py::arg("utt_stats").none(false), py::arg("linear").none(false),
          py::arg("quadratic").none(true))
      .def(
          "GetIvectorDistWeight",
          [](const IvectorExtractor &self, const Stats &utt_stats,
             const VectorBase<double> &mean, VectorBase<double> *linear,
             Matrix<double> *quadratic) {
            // The terms added depend on mean, the point of expansion. When mean moves, they have
            // to be computed again into a fresh linear and quadratic, since a second call adds to
            // the first rather than replacing it.
            AddToQuadratic(
                quadratic, "GetIvectorDistWeight", [&](SpMatrix<double> *sp) {
                  self.GetIvectorDistWeight(utt_stats, mean, linear, sp);
                });
          },
          "Adds the terms of the weights (if they depend on the i-vector) to "
          "linear and quadratic: a quadratic approximation around mean, with "
          "a safeguard that keeps it concave.",
          py::arg("utt_stats").none(false), py::arg("mean").none(false),
          py::arg("linear").none(false), py::arg("quadratic") = py::none())
      .def("FeatDim", &IvectorExtractor::FeatDim)
      .def("IvectorDim", &IvectorExtractor::IvectorDim)
      .def("NumGauss", &IvectorExtractor::NumGauss)
      .def("IvectorDependentWeights",
           &IvectorExtractor::IvectorDependentWeights)
      .def("Read", &IvectorExtractor::Read, py::arg("is").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Write", &IvectorExtractor::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>());

  // The signatures in pybind_ivector_online name IvectorExtractor, so this call has to follow the
  // class's registration for the Python name to appear there.
  pybind_ivector_online(m);
  pybind_ivector_training(m);
}
