// The single-utterance nnet3 decoder over the incremental lattice decoder.
// Its constructor takes the looped network information, a type no Python
// class binds, so Python cannot create one; the class and its methods are
// there all the same.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/online2/online2.h"
#include "online2/online-nnet3-incremental-decoding.h"

namespace py = pybind11;

void pybind_online2_nnet3_incremental_decoding(py::module &m) {
  using D = kaldi::SingleUtteranceNnet3IncrementalDecoder;
  zemba::BoundClass<D>(m, "SingleUtteranceNnet3IncrementalDecoder")
      // No Python class binds kaldi::nnet3::DecodableNnetSimpleLoopedInfo,
      // so every call of this constructor fails to convert its arguments.
      .def(py::init<const kaldi::LatticeIncrementalDecoderConfig &,
                    const kaldi::TransitionModel &,
                    const kaldi::nnet3::DecodableNnetSimpleLoopedInfo &,
                    const fst::Fst<fst::StdArc> &,
                    kaldi::OnlineNnet2FeaturePipeline *>(),
           py::arg("decoder_opts").none(false),
           py::arg("trans_model").none(false), py::arg("info").none(false),
           py::arg("fst").none(false), py::arg("features").none(false),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
           py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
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
      .def("NumFramesDecoded", &D::NumFramesDecoded)
      .def("NumFramesInLattice", &D::NumFramesInLattice)
      .def(
          "GetLattice",
          [](D &self, int32_t num_frames_to_include, bool use_final_probs) {
            return kaldi::CompactLattice(
                self.GetLattice(num_frames_to_include, use_final_probs));
          },
          "Gets the lattice.  The output lattice has any acoustic scaling in "
          "it (usually wanted when decoding online); scale it by the inverse "
          "of the acoustic weight for an unscaled one. num_frames_to_include "
          "must lie in [NumFramesInLattice(), NumFramesDecoded()] (a few "
          "frames fewer than decoded saves much work); use_final_probs must "
          "be false when it is less than NumFramesDecoded(), and true after "
          "FinalizeDecoding().",
          py::arg("num_frames_to_include"), py::arg("use_final_probs") = false)
      .def("GetBestPath", &D::GetBestPath,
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
