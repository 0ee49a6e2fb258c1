// The single-utterance nnet3 decoder over the incremental lattice decoder.
// Its constructor takes the looped network information, a type no Python
// class binds, so Python cannot create one; the class and its methods are
// there all the same.
#include <pybind11/pybind11.h>

#include "extensions/online2/nnet3-decoder-binding.h"
#include "extensions/online2/online2.h"
#include "online2/online-nnet3-incremental-decoding.h"

namespace py = pybind11;

void pybind_online2_nnet3_incremental_decoding(py::module &m) {
  using D = kaldi::SingleUtteranceNnet3IncrementalDecoder;
  auto c =
      zemba::BindNnet3DecoderSteps<D, kaldi::LatticeIncrementalDecoderConfig>(
          m, "SingleUtteranceNnet3IncrementalDecoder");
  c.def("NumFramesInLattice", &D::NumFramesInLattice)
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
          py::arg("num_frames_to_include"), py::arg("use_final_probs") = false);
  zemba::BindNnet3DecoderResults(c);
}
