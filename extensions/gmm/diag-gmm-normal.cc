// DiagGmmNormal: a diagonal GMM as plain weights, means and variances.
#include "gmm/diag-gmm-normal.h"

#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/gmm/gmm.h"
#include "gmm/diag-gmm.h"

namespace py = pybind11;
using kaldi::DiagGmm;
using kaldi::DiagGmmNormal;

// Offers a diagonal mixture in its plain form, where means and variances can be worked on
// directly, whereas DiagGmm keeps inverse variances and means multiplied by them. Values are
// copied in from a DiagGmm and copied back for the parameters that flags names. The target must
// already have the same size.
void pybind_gmm_diag_gmm_normal(py::module &m) {
  zemba::BoundClass<DiagGmmNormal>(m, "DiagGmmNormal")
      .def(py::init<>())
      .def(py::init<const DiagGmm &>(), py::arg("gmm").none(false))
      .def("Resize", &DiagGmmNormal::Resize,
           "Resizes arrays to this dim. Does not initialize data.",
           py::arg("nMix"), py::arg("dim"))
      .def("CopyFromDiagGmm", &DiagGmmNormal::CopyFromDiagGmm,
           "Copies from given DiagGmm", py::arg("diaggmm").none(false))
      .def("CopyToDiagGmm", &DiagGmmNormal::CopyToDiagGmm,
           "Copies to DiagGmm the requested parameters",
           py::arg("diaggmm").none(false), py::arg("flags"))
      .def("NumGauss", &DiagGmmNormal::NumGauss)
      .def("Dim", &DiagGmmNormal::Dim);
}
