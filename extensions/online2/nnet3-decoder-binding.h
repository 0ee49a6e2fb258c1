// What the two single-utterance nnet3 decoders bind alike: the constructor
// (over the looped network information, a type no Python class binds, so
// Python cannot create either), the decoding steps, and the best path,
// endpoint and decoder accessors. Each decoder binds its own lattice calls
// between the two halves.
#ifndef ZEMBA_EXTENSIONS_ONLINE2_NNET3_DECODER_BINDING_H_
#define ZEMBA_EXTENSIONS_ONLINE2_NNET3_DECODER_BINDING_H_

#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "online2/online-nnet3-decoding.h"

namespace zemba {

// The class `name` of decoder D over decoder options Config, with its
// constructor and decoding steps.
template <class D, class Config>
BoundClass<D> BindNnet3DecoderSteps(pybind11::module &m, const char *name) {
  namespace py = pybind11;
  BoundClass<D> c(m, name);
  // No Python class binds kaldi::nnet3::DecodableNnetSimpleLoopedInfo, so
  // every call of this constructor fails to convert its arguments.
  c.def(py::init<const Config &, const kaldi::TransitionModel &,
                 const kaldi::nnet3::DecodableNnetSimpleLoopedInfo &,
                 const fst::Fst<fst::StdArc> &,
                 kaldi::OnlineNnet2FeaturePipeline *>(),
        py::arg("decoder_opts").none(false), py::arg("trans_model").none(false),
        py::arg("info").none(false), py::arg("fst").none(false),
        py::arg("features").none(false), py::keep_alive<1, 2>(),
        py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
        py::keep_alive<1, 6>())
      .def("InitDecoding", &D::InitDecoding,
           "Initializes the decoding and sets the frame offset of the "
           "underlying decodable object. This method is called by the "
           "constructor; call it again to start over (after an endpoint, "
           "say), keeping the same decodable object.",
           py::arg("frame_offset") = 0)
      .def("AdvanceDecoding", &D::AdvanceDecoding,
           "Advances the decoding as far as we can.")
      .def("FinalizeDecoding", &D::FinalizeDecoding,
           "Finalizes the decoding. Cleans up and prunes remaining tokens, so "
           "the GetLattice() call will return faster.  You must not call "
           "this before calling (TerminateDecoding() or InputIsFinished()) "
           "and then Wait().")
      .def("NumFramesDecoded", &D::NumFramesDecoded);
  return c;
}

// The best path, endpoint and decoder accessors of decoder class `c`.
template <class D>
void BindNnet3DecoderResults(BoundClass<D> &c) {
  namespace py = pybind11;
  c.def("GetBestPath", &D::GetBestPath,
        "Outputs an FST corresponding to the single best path through the "
        "current lattice. With end_of_utterance, final probabilities are "
        "included where a final state was reached.",
        py::arg("end_of_utterance"), py::arg("best_path").none(false))
      .def("EndpointDetected", &D::EndpointDetected,
           "This function calls EndpointDetected from online-endpoint,with "
           "the required arguments.",
           py::arg("config").none(false))
      .def("Decoder", &D::Decoder, py::return_value_policy::reference_internal);
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_ONLINE2_NNET3_DECODER_BINDING_H_
