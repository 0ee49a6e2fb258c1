// The decodables over a diagonal-GMM acoustic model: DecodableAmDiagGmmUnmapped
// (pdf ids), DecodableAmDiagGmm and DecodableAmDiagGmmScaled (transition ids).
#include <pybind11/pybind11.h>

#include <memory>

#include "extensions/common/unconstructed.h"
#include "extensions/gmm/gmm.h"
#include "gmm/decodable-am-diag-gmm.h"

namespace py = pybind11;
using kaldi::AmDiagGmm;
using kaldi::BaseFloat;
using kaldi::DecodableAmDiagGmm;
using kaldi::DecodableAmDiagGmmScaled;
using kaldi::DecodableAmDiagGmmUnmapped;
using kaldi::Matrix;
using kaldi::TransitionModel;

namespace {

// Presents an acoustic model and a feature matrix to a decoder as scores by frame and graph label.
// The base class takes pdf ids plus one and caches the scores of the current frame; two derived
// classes take transition ids and map them to pdfs, one of them also applying an acoustic scale.
// The decodables point to their inputs, so the bindings tie the inputs' lifetimes to the
// decodable. Frames count from zero and labels from one.
const char *kOneBasedDoc =
    "Indices are one-based!  This is for compatibility with OpenFst.";

}  // namespace

// The base class is registered first because pybind11 must know a base before a class derived from
// it. In keep_alive, 1 is the decodable itself and 2 onwards are the constructor arguments in
// order. As an example of the index shift, pdf 0 is asked for as state_index 1; label 0 is left to
// OpenFst as epsilon.
void pybind_gmm_decodable(py::module &m) {
  // The decodables refer to their model, transition model and features:
  // keep_alive holds those Python objects for as long as the decodable.
  zemba::BoundClass<DecodableAmDiagGmmUnmapped, kaldi::DecodableInterface>(
      m, "DecodableAmDiagGmmUnmapped",
      "A decodable over an acoustic model whose indices are pdf ids plus "
      "one, for decoding graphs whose input labels are pdfs rather than "
      "transition ids. It caches the likelihoods of the current frame.")
      .def(py::init<const AmDiagGmm &, const Matrix<BaseFloat> &, BaseFloat>(),
           "log_sum_exp_prune, when above zero, prunes the log-sum-exp over "
           "each pdf's Gaussians: components further than that below the "
           "best one are left out (faster, slightly inexact); zero or less "
           "sums every component.",
           py::arg("am").none(false), py::arg("feats").none(false),
           py::arg("log_sum_exp_prune"), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>())
      .def("LogLikelihood", &DecodableAmDiagGmmUnmapped::LogLikelihood,
           "Note, frames are numbered from zero.  But state_index is numbered "
           "from one (this routine is called by FSTs).",
           py::arg("frame"), py::arg("state_index"))
      .def("NumFramesReady", &DecodableAmDiagGmmUnmapped::NumFramesReady)
      .def("NumIndices", &DecodableAmDiagGmmUnmapped::NumIndices, kOneBasedDoc)
      .def("IsLastFrame", &DecodableAmDiagGmmUnmapped::IsLastFrame,
           py::arg("frame"));

  // LogLikelihood and NumIndices are bound again because their meaning changes: the index is now a
  // transition id, and the count is that of transition ids. NumFramesReady and IsLastFrame are
  // inherited. Many transition ids can share a pdf, so the inherited cache saves work within a
  // frame.
  zemba::BoundClass<DecodableAmDiagGmm, DecodableAmDiagGmmUnmapped>(
      m, "DecodableAmDiagGmm")
      .def(py::init<const AmDiagGmm &, const TransitionModel &,
                    const Matrix<BaseFloat> &, BaseFloat>(),
           py::arg("am").none(false), py::arg("tm").none(false),
           py::arg("feats").none(false), py::arg("log_sum_exp_prune"),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
           py::keep_alive<1, 4>())
      .def("LogLikelihood", &DecodableAmDiagGmm::LogLikelihood,
           "Note, frames are numbered from zero.", py::arg("frame"),
           py::arg("tid"))
      .def("NumIndices", &DecodableAmDiagGmm::NumIndices, kOneBasedDoc)
      // The transition model is kept alive by the decodable, so its Python
      // object is found again from its address.
      .def("TransModel", &DecodableAmDiagGmm::TransModel,
           py::return_value_policy::reference);

  const char *scaled_doc =
      "Note, frames are numbered from zero but transition-ids from one.";
  // The score is the log-likelihood times scale: -60 at a scale of 0.1 gives -6. The two
  // constructors are told apart by their third argument, a matrix or a number. The first refers to
  // the caller's features and so keeps three objects alive. The second gives the decodable a copy
  // that it deletes itself, so only the model and the transition model are kept alive, and later
  // edits to the caller's matrix have no effect on it.
  zemba::BoundClass<DecodableAmDiagGmmScaled, DecodableAmDiagGmmUnmapped>(
      m, "DecodableAmDiagGmmScaled")
      .def(py::init<const AmDiagGmm &, const TransitionModel &,
                    const Matrix<BaseFloat> &, BaseFloat, BaseFloat>(),
           py::arg("am").none(false), py::arg("tm").none(false),
           py::arg("feats").none(false), py::arg("scale"),
           py::arg("log_sum_exp_prune") = -1.0f, py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>())
      .def(py::init([](const AmDiagGmm &am, const TransitionModel &tm,
                       BaseFloat scale, BaseFloat log_sum_exp_prune,
                       const Matrix<BaseFloat> &feats) {
             // The decodable owns its copy of the features.
             return std::make_unique<DecodableAmDiagGmmScaled>(
                 am, tm, scale, log_sum_exp_prune,
                 new Matrix<BaseFloat>(feats));
           }),
           py::arg("am").none(false), py::arg("tm").none(false),
           py::arg("scale"), py::arg("log_sum_exp_prune"),
           py::arg("feats").none(false), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>())
      .def("LogLikelihood", &DecodableAmDiagGmmScaled::LogLikelihood,
           scaled_doc, py::arg("frame"), py::arg("tid"))
      .def("NumIndices", &DecodableAmDiagGmmScaled::NumIndices, kOneBasedDoc)
      .def("TransModel", &DecodableAmDiagGmmScaled::TransModel,
           py::return_value_policy::reference);
}
