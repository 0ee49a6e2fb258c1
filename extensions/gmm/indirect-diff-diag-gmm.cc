// GetStatsDerivative and DoRescalingUpdate, the discriminative training
// steps that go through the statistics of an acoustic model.
#include "gmm/indirect-diff-diag-gmm.h"

#include <pybind11/pybind11.h>

#include "extensions/gmm/gmm.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/mle-am-diag-gmm.h"

namespace py = pybind11;
using kaldi::AccumAmDiagGmm;

// init_gmm calls this before pybind_gmm_accum_am_diag_gmm. That order works because pybind11 looks
// argument types up when a function is called, and no argument here has a default value to convert
// at registration.
void pybind_gmm_indirect_diff_diag_gmm(py::module &m) {
  m.def("GetStatsDerivative", &kaldi::GetStatsDerivative,
        "Computes into out_accs the derivative of the discriminative "
        "objective (numerator minus denominator statistics) with respect to "
        "the maximum-likelihood statistics ml_accs, taken through the "
        "rescaling update of the model gmm (DoRescalingUpdate: variances "
        "floored at min_variance, Gaussians below min_gaussian_occupancy left "
        "alone); "
        "out_accs takes the shape of the model and must be none of the "
        "inputs.",
        py::arg("gmm").none(false), py::arg("num_accs").none(false),
        py::arg("den_accs").none(false), py::arg("ml_accs").none(false),
        py::arg("min_variance"), py::arg("min_gaussian_occupancy"),
        py::arg("out_accs").none(false));
  // Example: if the ML mean goes from 1.0 to 1.2, a model mean of 0.5 becomes 0.7; if the ML
  // variance goes from 1.0 to 1.5, a model variance of 2.0 becomes 3.0. The model is changed in
  // place, and none(false) keeps None from arriving as a null pointer.
  m.def("DoRescalingUpdate", &kaldi::DoRescalingUpdate,
        "Moves each Gaussian of gmm by the change that the maximum-likelihood "
        "estimate undergoes from old_ml_accs to new_ml_accs (means shifted and "
        "variances scaled accordingly, variances floored at min_variance, "
        "Gaussians below min_gaussian_occupancy left alone).",
        py::arg("old_ml_accs").none(false), py::arg("new_ml_accs").none(false),
        py::arg("min_variance"), py::arg("min_gaussian_occupancy"),
        py::arg("gmm").none(false));
}
