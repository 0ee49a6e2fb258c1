// DoBackpropParallel and ComputeNnetObjfParallel.
#include <pybind11/pybind11.h>

#include "extensions/nnet2/example-list.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-update-parallel.h"

namespace py = pybind11;

using zemba::nnet2::ExampleList;

// Each call releases the lock around the toolkit's threads, which call
// components of a Python class under the lock.
void pybind_nnet2_nnet_update_parallel(py::module &m) {
  using kaldi::nnet2::Nnet;
  using kaldi::nnet2::SequentialNnetExampleReader;
  // This form takes no thread count: the toolkit uses its global g_num_threads. The sequential
  // reader is consumed, so a second pass over the examples needs a newly opened reader.
  m.def(
      "DoBackpropParallel",
      [](const Nnet &nnet, int32_t minibatch_size,
         SequentialNnetExampleReader *example_reader, double tot_weight,
         Nnet *nnet_to_update) {
        // The calling thread waits for the workers to finish; if it kept the lock, a worker
        // calling a Python component would wait for it forever. The destructor takes the lock back
        // before the result is converted.
        py::gil_scoped_release release;
        return kaldi::nnet2::DoBackpropParallel(
            nnet, minibatch_size, example_reader, &tot_weight, nnet_to_update);
      },
      py::arg("nnet"), py::arg("minibatch_size"),
      py::arg("example_reader").none(false), py::arg("tot_weight"),
      py::arg("nnet_to_update").none(true),
      "Backpropagates every example of the reader, in minibatches, on "
      "several threads. If nnet_to_update is nnet itself the threads update "
      "it together (Hogwild-like); another network receives the summed "
      "gradient; None computes the objective only. Returns the objective "
      "summed over the examples.");
  // Neither overload has default values, so the argument count tells them apart: five for the
  // reader form, six for this one.
  m.def(
      "DoBackpropParallel",
      [](const Nnet &nnet, int32_t minibatch_size, int32_t num_threads,
         const ExampleList &examples, double num_frames, Nnet *nnet_to_update) {
        py::gil_scoped_release release;
        // examples.egs is read while the lock is free, so no other Python thread may change the
        // list or the networks until the call returns.
        return kaldi::nnet2::DoBackpropParallel(nnet, minibatch_size,
                                                num_threads, examples.egs,
                                                &num_frames, nnet_to_update);
      },
      py::arg("nnet"), py::arg("minibatch_size"), py::arg("num_threads"),
      py::arg("examples"), py::arg("num_frames"),
      py::arg("nnet_to_update").none(true),
      "This version of DoBackpropParallel takes a vector of examples, and "
      "will typically be used to compute the exact gradient. ");
  m.def(
      "ComputeNnetObjfParallel",
      [](const Nnet &nnet, int32_t minibatch_size, int32_t num_threads,
         const ExampleList &examples, double num_frames) {
        py::gil_scoped_release release;
        // Only a const network goes in, so no parameters change; the result is a total over the
        // examples, to be divided by their weight for an average.
        return kaldi::nnet2::ComputeNnetObjfParallel(
            nnet, minibatch_size, num_threads, examples.egs, &num_frames);
      },
      py::arg("nnet"), py::arg("minibatch_size"), py::arg("num_threads"),
      py::arg("examples"), py::arg("num_frames"),
      "This is basically to clarify the fact that DoBackpropParallel will "
      "also work with nnet_to_update == NULL, and will compute the objf. "
      "Both versions of the function will support it, but this version "
      "(that takes a vector) is currently the only one we need to do this "
      "with.");
}
