// DecodableAmNnet and DecodableAmNnetParallel.
#include "nnet2/decodable-am-nnet.h"

#include <pybind11/pybind11.h>

#include <memory>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"

namespace py = pybind11;

// Binds two decodables that give a decoder acoustic scores from a neural net, both registered
// under DecodableInterface so that either can be passed where that base is expected. The first
// computes its scores while it is being constructed; the second puts this off until Compute or the
// first score request. That difference decides which constructor arguments must outlive the call.
void pybind_nnet2_decodable_am_nnet(py::module &m) {
  using kaldi::BaseFloat;
  using kaldi::CuMatrix;
  using kaldi::CuMatrixBase;
  using kaldi::DecodableInterface;
  using kaldi::TransitionModel;
  using kaldi::nnet2::AmNnet;
  using kaldi::nnet2::DecodableAmNnet;
  using kaldi::nnet2::DecodableAmNnetParallel;
  const char *kLogLikelihoodDoc =
      "Note, frames are numbered from zero.  But transition_id is numbered "
      "from one (this routine is called by FSTs).";

  // Only the transition model is kept alive: it is consulted at each score lookup, whereas the
  // network and the features are finished with once the constructor returns.
  zemba::BoundClass<DecodableAmNnet, DecodableInterface>(m, "DecodableAmNnet")
      .def(py::init<const TransitionModel &, const AmNnet &,
                    const CuMatrixBase<BaseFloat> &, bool, BaseFloat>(),
           py::arg("trans_model").none(false), py::arg("am_nnet").none(false),
           py::arg("feats").none(false), py::arg("pad_input") = true,
           py::arg("prob_scale") = 1.0f, py::keep_alive<1, 2>())
      .def("LogLikelihood", &DecodableAmNnet::LogLikelihood, py::arg("frame"),
           py::arg("transition_id"), kLogLikelihoodDoc)
      .def("NumFramesReady", &DecodableAmNnet::NumFramesReady)
      .def("NumIndices", &DecodableAmNnet::NumIndices)
      .def("IsLastFrame", &DecodableAmNnet::IsLastFrame, py::arg("frame"));

  // The decodable owns a copy of the features, freed once computed.
  zemba::BoundClass<DecodableAmNnetParallel, DecodableInterface>(
      m, "DecodableAmNnetParallel")
      .def(py::init([](const TransitionModel &trans_model,
                       const AmNnet &am_nnet, const CuMatrix<BaseFloat> &feats,
                       bool pad_input, BaseFloat prob_scale) {
             // The constructor takes over a raw pointer to the features, so it gets a private copy
             // rather than the matrix owned by Python. Until construction succeeds the unique_ptr
             // owns that copy and frees it if the constructor throws.
             auto copy = std::make_unique<CuMatrix<BaseFloat>>(feats);
             auto *d = new DecodableAmNnetParallel(
                 trans_model, am_nnet, copy.get(), pad_input, prob_scale);
             // Ownership passes to the decodable here. Without the release the copy would be
             // deleted twice, and releasing it before the constructor call would leak it on an
             // exception.
             copy.release();
             return d;
           }),
           py::arg("trans_model").none(false), py::arg("am_nnet").none(false),
           py::arg("feats").none(false), py::arg("pad_input") = true,
           py::arg("prob_scale") = 1.0f, py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>())
      .def("Compute", &DecodableAmNnetParallel::Compute)
      .def("LogLikelihood", &DecodableAmNnetParallel::LogLikelihood,
           py::arg("frame"), py::arg("transition_id"), kLogLikelihoodDoc)
      .def("NumFramesReady", &DecodableAmNnetParallel::NumFramesReady)
      .def("NumIndices", &DecodableAmNnetParallel::NumIndices)
      .def("IsLastFrame", &DecodableAmNnetParallel::IsLastFrame,
           py::arg("frame"));
}
