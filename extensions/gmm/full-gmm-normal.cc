// FullGmmNormal: the full-covariance GMM in its normal parameterisation.
#include "gmm/full-gmm-normal.h"

#include <pybind11/pybind11.h>

#include <memory>

#include "extensions/common/unconstructed.h"
#include "extensions/gmm/gmm.h"
#include "gmm/full-gmm.h"

namespace py = pybind11;
using kaldi::FullGmm;
using kaldi::FullGmmNormal;

// Binds the form that holds means and covariances directly, where FullGmm stores inverse
// covariances and means multiplied by them. Changes made here reach a FullGmm only through
// CopyToFullGmm, whose flags choose which parameters are written.
void pybind_gmm_full_gmm_normal(py::module &m) {
  zemba::BoundClass<FullGmmNormal>(m, "FullGmmNormal")
      .def(py::init<>())
      .def(py::init([](const FullGmm &gmm) {
             // The unique_ptr owns the new object while it is filled, so an exception from
             // CopyFromFullGmm frees it instead of leaking it.
             auto normal = std::make_unique<FullGmmNormal>();
             normal->CopyFromFullGmm(gmm);
             return normal;
           }),
           py::arg("gmm").none(false))
      .def("Resize", &FullGmmNormal::Resize,
           "Resizes arrays to this dim. Does not initialize data.",
           py::arg("nMix"), py::arg("dim"))
      .def("CopyFromFullGmm", &FullGmmNormal::CopyFromFullGmm,
           "Copies from given FullGmm", py::arg("fullgmm").none(false))
      .def("CopyToFullGmm", &FullGmmNormal::CopyToFullGmm, "Copies to FullGmm",
           py::arg("fullgmm").none(false), py::arg("flags") = kaldi::kGmmAll)
      .def("Rand", &FullGmmNormal::Rand,
           "Generates random features from the model.",
           py::arg("feats").none(false));
}
