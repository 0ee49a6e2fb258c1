// DecodableDiagGmmScaledOnline: scaled GMM log-likelihoods of an online
// feature source's frames.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/online2/online2.h"
#include "online2/online-gmm-decodable.h"

namespace py = pybind11;
using kaldi::DecodableDiagGmmScaledOnline;

// Exposes a decodable that turns a feature source's frames into scaled acoustic scores on request.
// The two models and the feature source are tied to the new object's lifetime, being arguments 2,
// 3 and 5 counted from self as 1, and they reject None. The scale, argument 4, is a plain number
// and needs no such tie.
void pybind_online2_gmm_decodable(py::module &m) {
  using D = DecodableDiagGmmScaledOnline;
  // Deliberately without the Python base DecodableInterface.
  zemba::BoundClass<D>(m, "DecodableDiagGmmScaledOnline")
      .def(py::init<const kaldi::AmDiagGmm &, const kaldi::TransitionModel &,
                    const kaldi::BaseFloat, kaldi::OnlineFeatureInterface *>(),
           py::arg("am").none(false), py::arg("trans_model").none(false),
           py::arg("scale"), py::arg("input_feats").none(false),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
           py::keep_alive<1, 5>())
      .def("LogLikelihood", &D::LogLikelihood, py::arg("frame"),
           py::arg("index"))
      .def("IsLastFrame", &D::IsLastFrame, py::arg("frame"))
      .def("NumFramesReady", &D::NumFramesReady)
      .def("NumIndices", &D::NumIndices);
}
