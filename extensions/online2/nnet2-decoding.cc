// The single-utterance nnet2 decoder and its configuration.
#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/online2/online2.h"
#include "online2/online-nnet2-decoding.h"

namespace py = pybind11;

// Binds the options first and then the decoder that is built from them. Python constructs the
// decoder over models, graph and feature pipeline, calls AdvanceDecoding as audio arrives, and
// reads results through GetLattice or GetBestPath. In keep_alive the new decoder counts as 1 and
// the constructor arguments start at 2, so config is 2 and feature_pipeline is 6; an argument
// added in the middle shifts these numbers. The Decoder accessor returns an object inside this
// one, so its Python wrapper keeps the whole decoder alive.
void pybind_online2_nnet2_decoding(py::module &m) {
  using Config = kaldi::OnlineNnet2DecodingConfig;
  zemba::OptionsBinder<Config>(m, "OnlineNnet2DecodingConfig")
      .init()
      .field("decoder_opts", &Config::decoder_opts)
      .field("decodable_opts", &Config::decodable_opts);

  using Decoder = kaldi::SingleUtteranceNnet2Decoder;
  // The toolkit object refers to all five arguments for its whole life.
  zemba::BoundClass<Decoder>(m, "SingleUtteranceNnet2Decoder")
      .def(py::init<const Config &, const kaldi::TransitionModel &,
                    const kaldi::nnet2::AmNnet &, const fst::Fst<fst::StdArc> &,
                    kaldi::OnlineFeatureInterface *>(),
           py::arg("config"), py::arg("tmodel"), py::arg("model"),
           py::arg("fst"), py::arg("feature_pipeline").none(false),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
           py::keep_alive<1, 4>(), py::keep_alive<1, 5>(),
           py::keep_alive<1, 6>())
      .def("AdvanceDecoding", &Decoder::AdvanceDecoding,
           "advance the decoding as far as we can.")
      .def("FinalizeDecoding", &Decoder::FinalizeDecoding,
           "Finalizes the decoding. Cleans up and prunes remaining tokens, so "
           "the GetLattice() call will return faster.  You must not call this "
           "before calling (TerminateDecoding() or InputIsFinished()) and "
           "then Wait().")
      .def("NumFramesDecoded", &Decoder::NumFramesDecoded)
      .def(
          "GetLattice",
          [](const Decoder &self, bool end_of_utterance,
             kaldi::CompactLattice *clat) {
            // The result goes into the lattice that the caller passes in, and Python gets no
            // return value. None is refused during argument conversion, so clat is not null when
            // this call is reached.
            self.GetLattice(end_of_utterance, clat);
          },
          py::arg("end_of_utterance"), py::arg("clat").none(false),
          "Gets the lattice.  The output lattice has any acoustic scaling in "
          "it; to have it unscaled, scale it by the inverse of the acoustic "
          "scale. With end_of_utterance the final probabilities are "
          "included.")
      .def(
          "GetBestPath",
          [](const Decoder &self, bool end_of_utterance,
             kaldi::Lattice *best_path) {
            // Same calling pattern as GetLattice, but the output is a plain Lattice, so a
            // CompactLattice object does not convert here.
            self.GetBestPath(end_of_utterance, best_path);
          },
          py::arg("end_of_utterance"), py::arg("best_path").none(false),
          "Outputs an FST corresponding to the single best path through the "
          "current lattice. With end_of_utterance, and once a final state "
          "was reached, the final probabilities are included.")
      .def("EndpointDetected", &Decoder::EndpointDetected, py::arg("config"),
           "This function calls EndpointDetected from online-endpoint, with "
           "the required arguments.")
      .def("Decoder", &Decoder::Decoder,
           py::return_value_policy::reference_internal);
}
