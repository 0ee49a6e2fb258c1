// NnetComputation and NnetComputationChunked: a network over an utterance.
#include <pybind11/pybind11.h>

#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-compute.h"

namespace py = pybind11;

// Binds two free functions that run a network over a whole utterance and write into a matrix the
// caller has already sized. They keep no state between calls, and None is refused for the output
// because it is passed as a pointer.
void pybind_nnet2_nnet_compute(py::module &m) {
  using kaldi::BaseFloat;
  using kaldi::CuMatrixBase;
  using kaldi::nnet2::Nnet;
  m.def("NnetComputation", &kaldi::nnet2::NnetComputation, py::arg("nnet"),
        py::arg("input"), py::arg("pad_input"), py::arg("output").none(false),
        "Does the basic neural net computation, on a sequence of data (e.g. "
        "an utterance). If pad_input is true, the first and last input rows "
        "are repeated for the context the network needs and 'output' has as "
        "many rows as 'input'; otherwise it has the left plus right context "
        "fewer. 'output' must already have that size and the network's "
        "output dimension as its number of columns.");
  // With 250 input rows and a chunk_size of 100, the pieces yield 100, 100 and 50 output rows,
  // which together fill the 250 rows of the output.
  m.def("NnetComputationChunked", &kaldi::nnet2::NnetComputationChunked,
        py::arg("nnet"), py::arg("input"), py::arg("chunk_size"),
        py::arg("output").none(false),
        "Does the basic neural net computation, on a sequence of data (e.g. "
        "an utterance). This variant of NnetComputation chunks the input "
        "into pieces of chunk_size output frames, each computed with its own "
        "context, so that memory use stays bounded; the input is padded as "
        "with pad_input, and 'output' must have a row per input row.");
}
