// AmNnet: a network and the prior of each pdf.
#include "nnet2/am-nnet.h"

#include <pybind11/pybind11.h>

#include <istream>
#include <ostream>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"

namespace py = pybind11;

// Binds the acoustic model so that a network goes in through Init and the priors through a
// separate SetPriors call. That order matters, because Init leaves the priors empty.
void pybind_nnet2_am_nnet(py::module &m) {
  using kaldi::BaseFloat;
  using kaldi::Vector;
  using kaldi::VectorBase;
  using kaldi::nnet2::AmNnet;
  using kaldi::nnet2::Nnet;

  py::class_<AmNnet> am(
      m, "AmNnet",
      "The class AmNnet (AM stands for \"acoustic model\") holds a neural "
      "network whose outputs are the posteriors of the pdfs, together with "
      "the prior of each pdf, so that posteriors can be turned into scaled "
      "likelihoods for decoding; it deals with storing, and dividing by, the "
      "prior of each context-dependent state.");
  zemba::RefuseUnconstructed(am);
  // The overload_cast is needed because &AmNnet::Init alone would be ambiguous; at call time the
  // type of the single argument decides. GetNnet and Priors build new objects from what the C++
  // accessors return, so editing a result leaves the model as it was. To put an edited network
  // back, pass it to Init and then call SetPriors again.
  am.def(py::init<>())
      .def(py::init<const AmNnet &>(), py::arg("other"))
      .def("Init", py::overload_cast<std::istream &>(&AmNnet::Init),
           py::arg("config_is"),
           "Initialize the neural network based acoustic model from a config "
           "file. At this point the priors won't be initialized; you'd have "
           "to do SetPriors for that.")
      .def("Init", py::overload_cast<const Nnet &>(&AmNnet::Init),
           py::arg("nnet"),
           "Initialize from a neural network that's already been set up. "
           "Again, the priors will be empty at this point.")
      .def("NumPdfs", &AmNnet::NumPdfs)
      .def("Read", &AmNnet::Read, py::arg("is"), py::arg("binary"))
      .def("Write", &AmNnet::Write, py::arg("os"), py::arg("binary"))
      .def("GetNnet", [](const AmNnet &self) { return Nnet(self.GetNnet()); })
      .def("SetPriors", &AmNnet::SetPriors, py::arg("priors"))
      .def("Priors",
           [](const AmNnet &self) { return Vector<BaseFloat>(self.Priors()); })
      .def("Info", &AmNnet::Info)
      .def("ResizeOutputLayer", &AmNnet::ResizeOutputLayer,
           py::arg("new_num_pdfs"),
           "This function is used when doing transfer learning to a new "
           "system. It will set the priors to be all the same.");
}
