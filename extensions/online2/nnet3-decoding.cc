// The single-utterance nnet3 decoder. Its constructor takes the looped
// network information, a type no Python class binds, so Python cannot
// create one; the class and its methods are there all the same.
#include <pybind11/pybind11.h>

#include "extensions/online2/nnet3-decoder-binding.h"
#include "extensions/online2/online2.h"
#include "online2/online-nnet3-decoding.h"

namespace py = pybind11;

void pybind_online2_nnet3_decoding(py::module &m) {
  using D = kaldi::SingleUtteranceNnet3Decoder;
  auto c = zemba::BindNnet3DecoderSteps<D, kaldi::LatticeFasterDecoderConfig>(
      m, "SingleUtteranceNnet3Decoder");
  c.def("GetLattice", &D::GetLattice,
        "Gets the lattice.  The output lattice has any acoustic scaling in "
        "it (usually wanted when decoding online); scale it by the "
        "inverse of the acoustic weight for an unscaled one. With "
        "end_of_utterance, final probabilities are used where a final "
        "state was reached.",
        py::arg("end_of_utterance"), py::arg("clat").none(false));
  zemba::BindNnet3DecoderResults(c);
}
