// FeatureTransformEstimateOptions, FeatureTransformEstimate and
// FeatureTransformEstimateMulti.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/packed.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/get-feature-transform.h"

namespace py = pybind11;

// Turns statistics gathered through the LdaEstimate base into a feature transform, for all
// dimensions together or separately for lists of them. Python accumulates on the estimator, then
// calls Estimate with an options object and a matrix that receives the result. The classes are
// registered base first, as pybind11 requires, so LdaEstimate must be bound before this function
// runs.
void pybind_nnet2_get_feature_transform(py::module &m) {
  using kaldi::BaseFloat;
  using kaldi::FeatureTransformEstimate;
  using kaldi::FeatureTransformEstimateMulti;
  using kaldi::LdaEstimate;
  using kaldi::Matrix;
  using O = kaldi::FeatureTransformEstimateOptions;
  zemba::BoundClass<O>(m, "FeatureTransformEstimateOptions")
      .def(py::init<>())
      .def_readwrite("remove_offset", &O::remove_offset)
      .def_readwrite("dim", &O::dim)
      .def_readwrite("within_class_factor", &O::within_class_factor)
      .def_readwrite("max_singular_value", &O::max_singular_value);
  // within_cholesky: None, or a FloatMatrix that receives the factor as a
  // square lower-triangular matrix.
  zemba::BoundClass<FeatureTransformEstimate, LdaEstimate>(
      m, "FeatureTransformEstimate")
      .def(py::init<>())
      .def(
          "Estimate",
          [](const FeatureTransformEstimate &self, const O &opts,
             Matrix<BaseFloat> *M, Matrix<BaseFloat> *within_cholesky) {
            // The outputs are checked before the estimation starts, while both still hold their
            // old content.
            zemba::CheckReallocatable(*M, "Estimate");
            if (within_cholesky != nullptr)
              zemba::CheckReallocatable(*within_cholesky, "Estimate");
            // The factor comes in packed form, with only the lower triangle stored: for dimension
            // 3 that is 6 values, which SquareFromPacked spreads over a 3 by 3 matrix.
            kaldi::TpMatrix<BaseFloat> C;
            // A null pointer stands for a factor that was not asked for; C then stays empty and is
            // not used afterwards.
            self.Estimate(opts, M, within_cholesky ? &C : nullptr);
            if (within_cholesky != nullptr)
              *within_cholesky = zemba::SquareFromPacked(C);
          },
          py::arg("opts"), py::arg("M").none(false),
          py::arg("within_cholesky").none(true),
          "Estimates the transform into M: the mean removed (with "
          "opts.remove_offset M has an extra last column, to be applied to "
          "the feature with a 1 appended), the within-class covariance made "
          "the unit matrix, dimensions of little between-class variance "
          "scaled down by within_class_factor and the singular values "
          "limited to max_singular_value. Unless within_cholesky is None it "
          "receives the Cholesky factor of the within-class covariance.");
  // In Python this Estimate hides the inherited one instead of overloading it, so indexes is
  // required and within_cholesky cannot be passed.
  zemba::BoundClass<FeatureTransformEstimateMulti, FeatureTransformEstimate>(
      m, "FeatureTransformEstimateMulti")
      .def(py::init<>())
      .def(
          "Estimate",
          [](const FeatureTransformEstimateMulti &self, const O &opts,
             const std::vector<std::vector<int32_t> > &indexes,
             Matrix<BaseFloat> *M) {
            zemba::CheckReallocatable(*M, "Estimate");
            self.Estimate(opts, indexes, M);
          },
          py::arg("opts"), py::arg("indexes"), py::arg("M").none(false),
          "As FeatureTransformEstimate.Estimate, one transform for each list "
          "of feature indexes estimated on those dimensions alone, their "
          "rows stacked in list order (as nnet-get-feature-transform-multi "
          "does).");
}
