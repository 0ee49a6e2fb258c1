// OnlineDecodableDiagGmmScaled.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/online/online.h"
#include "online/online-decodable.h"

namespace py = pybind11;
using kaldi::OnlineDecodableDiagGmmScaled;

// DecodableInterface has to be registered before this runs, as pybind11 rejects a class with an
// unknown base.
void pybind_online_decodable(py::module &m) {
  using D = OnlineDecodableDiagGmmScaled;
  // The keep_alive numbers count self as 1, so 2, 3 and 5 are am, trans_model and input_feats: the
  // decodable uses these objects after construction, and Python must not free them first. Number 4
  // is scale, a plain float with no lifetime to guard.
  zemba::BoundClass<D, kaldi::DecodableInterface>(
      m, "OnlineDecodableDiagGmmScaled",
      "A decodable, taking input from an OnlineFeatureInput object on-demand")
      .def(py::init<const kaldi::AmDiagGmm &, const kaldi::TransitionModel &,
                    const float, kaldi::OnlineFeatureMatrix *>(),
           py::arg("am").none(false), py::arg("trans_model").none(false),
           py::arg("scale"), py::arg("input_feats").none(false),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
           py::keep_alive<1, 5>())
      .def("LogLikelihood", &D::LogLikelihood,
           "Returns the log likelihood, which will be negated in the decoder.",
           py::arg("frame"), py::arg("index"))
      .def("IsLastFrame", &D::IsLastFrame, py::arg("frame"))
      .def("NumIndices", &D::NumIndices,
           "Indices are one-based!  This is for compatibility with OpenFst.");
}
