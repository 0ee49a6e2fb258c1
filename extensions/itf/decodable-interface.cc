/*
 * Registers the abstract kaldi::DecodableInterface as a Python class with four query methods. It
 * has no constructor here, so an instance has to come from C++ code or from the binding of a
 * derived class. The methods are bound by pointers to the interface's own members, so a call from
 * Python reaches the override of the object's real class by virtual dispatch.
 */
#include "extensions/itf/itf.h"
#include "itf/decodable-itf.h"

namespace py = pybind11;
using kaldi::DecodableInterface;

void pybind_itf_decodable_interface(py::module &m) {
  // There is no trampoline class, so overriding these methods in a Python subclass does not change
  // what a C++ caller such as a decoder sees. The holder is pybind11's default, std::unique_ptr,
  // and derived bindings have to keep to a default holder as well.
  py::class_<DecodableInterface>(
      m, "DecodableInterface",
      "\n    DecodableInterface provides a link between the (acoustic-modeling "
      "and feature-processing) code and the decoder: it answers what the "
      "acoustic log-likelihood of an index is on a frame.\n\n"
      "    Offline, a decodable wraps a matrix of features and an acoustic "
      "model; NumFramesReady() is the utterance length and IsLastFrame() "
      "is true on its last frame. Online, decoders call NumFramesReady() "
      "each time more features have arrived and decode up to it, while the "
      "older blocking style loops until IsLastFrame() returns true, which "
      "may wait for input.\n")
      .def("LogLikelihood", &DecodableInterface::LogLikelihood,
           "Returns the log likelihood, which will be negated in the decoder. "
           "The 'frame' starts from zero.  You should verify that "
           "NumFramesReady() > frame before calling this.",
           py::arg("frame"), py::arg("index"))
      .def("IsLastFrame", &DecodableInterface::IsLastFrame,
           "\n    Returns true if this is the last frame.  Frames are "
           "zero-based, so the first frame is zero.  In blocking online use "
           "this may wait until the frame's features arrive; decoders that "
           "use NumFramesReady() never call it.\n",
           py::arg("frame"))
      .def("NumFramesReady", &DecodableInterface::NumFramesReady,
           "\n    The call NumFramesReady() will return the number of frames "
           "currently available for this decodable object.  For offline "
           "decodables this is the number of frames of the utterance; "
           "online ones report how many have arrived so far.\n")
      .def("NumIndices", &DecodableInterface::NumIndices,
           "\n    Returns the number of states in the acoustic model (they "
           "will be indexed one-based, i.e. from 1 to NumIndices(); this is "
           "for compatibility with OpenFst).\n");
}
