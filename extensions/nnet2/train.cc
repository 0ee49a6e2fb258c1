// NnetSimpleTrainerConfig and TrainNnetSimple.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/train-nnet.h"

namespace py = pybind11;

// Binds minibatch training of an nnet2 network to Python: a config class with two read-write
// sizes, and a function that takes such a config, a network and an example reader. The network is
// trained in place, so the caller's Nnet object holds the result and the return value is only a
// count.
void pybind_nnet2_train_nnet(py::module &m) {
  using kaldi::nnet2::Nnet;
  using kaldi::nnet2::NnetSimpleTrainerConfig;
  using kaldi::nnet2::SequentialNnetExampleReader;
  zemba::BoundClass<NnetSimpleTrainerConfig>(m, "NnetSimpleTrainerConfig")
      .def(py::init<>())
      .def_readwrite("minibatch_size", &NnetSimpleTrainerConfig::minibatch_size)
      .def_readwrite("minibatches_per_phase",
                     &NnetSimpleTrainerConfig::minibatches_per_phase);
  // The lock is released: the reading thread asks the network for its
  // dimensions, which a component of a Python class answers under the lock.
  m.def(
      "TrainNnetSimple",
      [](const NnetSimpleTrainerConfig &config, Nnet *nnet,
         SequentialNnetExampleReader *reader, double tot_weight,
         double tot_logprob) {
        // Released after pybind11 has converted the arguments and taken back as the lambda
        // returns, before the count becomes a Python int; code in between may not touch a Python
        // object without taking the lock itself.
        py::gil_scoped_release release;
        return kaldi::nnet2::TrainNnetSimple(config, nnet, reader, &tot_weight,
                                             &tot_logprob);
      },
      py::arg("config"), py::arg("nnet").none(false),
      py::arg("reader").none(false), py::arg("tot_weight") = 0,
      py::arg("tot_logprob") = 0,
      "Train on all the examples it can read from the reader.  This does "
      "training in a single thread, but it uses a separate thread to read in "
      "the examples and format the input data.  Returns the number of "
      "examples processed; the total weight of the examples and the total "
      "log-probability objective are computed as well.");
}
