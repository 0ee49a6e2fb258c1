// The nnet1 network: the chain of components, its passes, edits, parameter
// supervectors, reading and writing.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet/nnet.h"
#include "extensions/nnet/trampolines.h"
#include "nnet/nnet-nnet.h"

namespace py = pybind11;

// Registers Nnet with its passes, chain edits, parameter access and input and output. A training
// step runs Propagate and then Backpropagate, which relies on the buffers the former filled;
// Feedforward stands apart because it keeps none. Components handed in from Python are not shared
// with the network, and buffers and options handed out are copies, so the network stays the single
// owner of its state.
void pybind_nnet_nnet(py::module &m) {
  using kaldi::BaseFloat;
  using kaldi::CuMatrix;
  using kaldi::CuMatrixBase;
  using kaldi::Vector;
  using kaldi::nnet1::Component;
  using kaldi::nnet1::Nnet;
  using kaldi::nnet1::NnetTrainOptions;

  py::class_<Nnet> nnet(m, "Nnet");
  zemba::RefuseUnconstructed(nnet);
  // Output pointers are declared none(false), so None raises a TypeError in Python instead of
  // arriving as a null pointer. The copy policy on the buffer getters gives Python snapshots that
  // a later pass does not overwrite. The same policy on GetTrainOptions means that changing the
  // returned object has no effect until it is passed to SetTrainOptions. Of the overloads, the two
  // Read forms differ in argument count, while the two Write forms both take two arguments and are
  // told apart by whether the first is a string or a stream.
  nnet.def(py::init<>())
      .def(py::init<const Nnet &>(), py::arg("other"))
      .def("Propagate", &Nnet::Propagate, py::arg("in"),
           py::arg("out").none(false),
           "Forward pass through the chain, keeping the output of every "
           "component for the backward pass.")
      .def("Backpropagate", &Nnet::Backpropagate, py::arg("out_diff"),
           py::arg("in_diff").none(false),
           "Backward pass of the derivative with respect to the output, "
           "through the buffers of the last Propagate; updates the trainable "
           "components on the way.")
      .def("Feedforward", &Nnet::Feedforward, py::arg("in"),
           py::arg("out").none(false),
           "Forward pass that keeps no buffers (for decoding).")
      .def("InputDim", &Nnet::InputDim, "Input dimension of the network.")
      .def("OutputDim", &Nnet::OutputDim, "Output dimension of the network.")
      .def("NumComponents", &Nnet::NumComponents,
           "Number of components in the chain.")
      .def("ReplaceComponent", &Nnet::ReplaceComponent, py::arg("c"),
           py::arg("comp"))
      .def("AppendComponent", &Nnet::AppendComponent, py::arg("comp"))
      .def(
          "AppendComponentPointer",
          [](Nnet &self, const Component *comp) {
            // The network owns a copy; the caller's object stays usable.
            self.AppendComponentPointer(comp->Copy());
          },
          py::arg("dynamically_allocated_comp").none(false))
      .def("AppendNnet", &Nnet::AppendNnet, py::arg("nnet_to_append"))
      .def("RemoveComponent", &Nnet::RemoveComponent, py::arg("c"))
      .def("RemoveLastComponent", &Nnet::RemoveLastComponent)
      .def("PropagateBuffer", &Nnet::PropagateBuffer,
           py::return_value_policy::copy)
      .def("BackpropagateBuffer", &Nnet::BackpropagateBuffer,
           py::return_value_policy::copy)
      .def("NumParams", &Nnet::NumParams)
      .def(
          "GetGradient",
          [](const Nnet &self, Vector<BaseFloat> *gradient) {
            // The guard runs before GetGradient, with the length the result will have: one value
            // per parameter, as counted by NumParams. If it refuses, the vector has not been
            // touched yet.
            zemba::CheckResize(*gradient, self.NumParams());
            self.GetGradient(gradient);
          },
          py::arg("gradient").none(false))
      .def(
          "GetParams",
          [](const Nnet &self, Vector<BaseFloat> *params) {
            // Same order as for GetGradient: guard first, then fill. The vector then has the
            // layout that SetParams takes back.
            zemba::CheckResize(*params, self.NumParams());
            self.GetParams(params);
          },
          py::arg("params").none(false))
      .def("SetParams", &Nnet::SetParams, py::arg("params"))
      .def("SetDropoutRate", &Nnet::SetDropoutRate, py::arg("r"))
      .def("ResetStreams", &Nnet::ResetStreams, py::arg("stream_reset_flag"))
      .def("SetSeqLengths", &Nnet::SetSeqLengths, py::arg("sequence_lengths"))
      .def("Init", &Nnet::Init, py::arg("proto_file"))
      .def("Read", py::overload_cast<const std::string &>(&Nnet::Read),
           py::arg("rxfilename"))
      .def("Read", py::overload_cast<std::istream &, bool>(&Nnet::Read),
           py::arg("in"), py::arg("binary"))
      .def("Write",
           py::overload_cast<const std::string &, bool>(&Nnet::Write,
                                                        py::const_),
           py::arg("wxfilename"), py::arg("binary"))
      .def("Write",
           py::overload_cast<std::ostream &, bool>(&Nnet::Write, py::const_),
           py::arg("out"), py::arg("binary"))
      .def("Info", &Nnet::Info)
      .def("InfoGradient", &Nnet::InfoGradient, py::arg("header") = true)
      .def("InfoPropagate", &Nnet::InfoPropagate, py::arg("header") = true)
      .def("InfoBackPropagate", &Nnet::InfoBackPropagate,
           py::arg("header") = true)
      .def("Check", &Nnet::Check)
      .def("Destroy", &Nnet::Destroy)
      .def("SetTrainOptions", &Nnet::SetTrainOptions, py::arg("opts"))
      .def("GetTrainOptions", &Nnet::GetTrainOptions,
           py::return_value_policy::copy);
}
