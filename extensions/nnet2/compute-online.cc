// NnetOnlineComputer: a network over features that arrive chunk by chunk.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-compute-online.h"

namespace py = pybind11;

// Binds a stateful evaluator that carries context from one call to the next. Compute is called
// once per chunk in time order, then Flush once to end the stream, and both write into a matrix
// that the caller supplies. Another utterance needs a new object.
void pybind_nnet2_nnet_compute_online(py::module &m) {
  using kaldi::nnet2::Nnet;
  using kaldi::nnet2::NnetOnlineComputer;
  py::class_<NnetOnlineComputer> computer(m, "NnetOnlineComputer");
  zemba::RefuseUnconstructed(computer);
  // The computer refers to the caller's network without copying it, so keep_alive holds argument 2
  // (nnet) for as long as argument 1 (the new computer) lives.
  computer
      .def(py::init<const Nnet &, bool>(), py::arg("nnet"),
           py::arg("pad_input"), py::keep_alive<1, 2>())
      .def("Compute", &NnetOnlineComputer::Compute, py::arg("input"),
           py::arg("output").none(false),
           "Takes 'input' as the frames that follow all the input given so "
           "far and sets 'output' to every output frame that can now be "
           "computed: fewer than the input frames at the start, as many in "
           "the middle. No frame is output twice.")
      .def("Flush", &NnetOnlineComputer::Flush, py::arg("output").none(false),
           "Sets 'output' to the last output frames once all input has been "
           "given (none if no input was given). Neither Compute nor Flush may "
           "be called afterwards.");
}
