/*
 * Registers kaldi::TransitionInformation, an interface that answers questions about
 * transition-ids: their phone, their pdf and their place in the topology. It is exposed through
 * member pointers and without a constructor, so Python works on objects whose real class is a
 * derived one. Queries on a single id exchange plain values, and stl.h turns a std::vector result
 * into a new Python list.
 */
#include "itf/transition-information.h"

#include <pybind11/stl.h>

#include "extensions/itf/itf.h"

namespace py = pybind11;
using kaldi::TransitionInformation;

void pybind_itf_transition_information(py::module &m) {
  // TransitionIdToPdf crosses from Python to C++ for one id at a time, so a loop over many ids is
  // cheaper on the result of one TransitionIdToPdfArray call. Keep that list in a variable rather
  // than calling again inside the loop, since converting a vector takes time in proportion to its
  // length.
  py::class_<TransitionInformation>(m, "TransitionInformation")
      .def("TransitionIdsEquivalent",
           &TransitionInformation::TransitionIdsEquivalent,
           "Returns true if trans_id1 and trans_id2 can correspond to the "
           "same phone when trans_id1 immediately precedes trans_id2 "
           "(possibly with epsilons between them), or when trans_id1 comes "
           "before trans_id2 with only transition-ids equivalent to "
           "trans_id1 between them. A transition-id is always equivalent to "
           "itself.",
           py::arg("trans_id1"), py::arg("trans_id2"))
      .def("TransitionIdIsStartOfPhone",
           &TransitionInformation::TransitionIdIsStartOfPhone,
           "Returns true if this trans_id corresponds to the start of a "
           "phone.",
           py::arg("trans_id"))
      .def("TransitionIdToPhone", &TransitionInformation::TransitionIdToPhone,
           "Phone is a historical term, and should be understood in a wider "
           "sense that also includes graphemes, word pieces, etc.: any "
           "minimal unit of the task that the model represents by a sequence "
           "of transitions, each with a pdf. Returns that unit for trans_id.",
           py::arg("trans_id"))
      .def("IsFinal", &TransitionInformation::IsFinal,
           "Returns true if the destination of any edge with this trans_id "
           "as its ilabel is a final state (or if a final state is "
           "epsilon-reachable from its destination state).",
           py::arg("trans_id"))
      .def("IsSelfLoop", &TransitionInformation::IsSelfLoop,
           "Returns true if *all* of the FST edge labeled by this trans_id "
           "have the same start and end states.",
           py::arg("trans_id"))
      .def("TransitionIdToPdf", &TransitionInformation::TransitionIdToPdf,
           py::arg("trans_id"))
      .def("TransitionIdToPdfArray",
           &TransitionInformation::TransitionIdToPdfArray)
      .def("NumTransitionIds", &TransitionInformation::NumTransitionIds)
      .def("NumPdfs", &TransitionInformation::NumPdfs);
}
