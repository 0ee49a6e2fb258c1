// Nnet: the network read from a stream, its components by index and name.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <string>
#include <utility>

#include "extensions/common/parts.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet3/nnet3.h"
#include "nnet3/nnet-nnet.h"

namespace py = pybind11;

using kaldi::nnet3::Component;
using kaldi::nnet3::Nnet;

namespace {

// Turns a bad index into a Python IndexError before the toolkit sees it. With 3 components, 0 to 2
// pass while 3 and -1 raise; negative values do not count from the end, and an empty network
// rejects every index.
void CheckComponentIndex(const Nnet &nnet, int32_t c) {
  if (c < 0 || c >= nnet.NumComponents())
    throw py::index_error("component index " + std::to_string(c) +
                          " is out of range for a network of " +
                          std::to_string(nnet.NumComponents()) + " components");
}

}  // namespace

void pybind_nnet3_nnet(py::module &m) {
  zemba::BoundClass<Nnet> nnet(
      m, "Nnet",
      "This function can be used either to initialize a new Nnet from a "
      "config file, or to add to an existing Nnet, possibly replacing "
      "certain parts of it.  It reads the config lines of the stream and "
      "adds the nodes and components they describe to the network (it's "
      "made a non-member because it doesn't need special access).");
  nnet.def(py::init<>())
      .def(
          "Read",
          [](Nnet &self, std::istream &is, bool binary) {
            // Reading into a local network means that a failed Read leaves self as it was.
            Nnet read;
            read.Read(is, binary);
            // Components handed out before keep the old network's.
            auto old = std::make_unique<Nnet>();
            // After this swap self holds the new network and `read` the old one; the next swap
            // moves the old one into `old`. Swapping exchanges the contents without copying
            // components, so pointers already handed out stay valid.
            self.Swap(&read);
            old->Swap(&read);
            // Keyed by the address of the Nnet, as in GetComponent. The old network must outlive
            // this call because Python may still hold its components.
            zemba::KeepOldParts(&self, std::move(old));
          },
          py::arg("is"), py::arg("binary"))
      .def("GetComponentNames", &Nnet::GetComponentNames,
           "returns vector of component names (needed by some parsing code, "
           "for instance).")
      .def(
          "GetComponentName",
          [](const Nnet &self, int32_t component_index) {
            CheckComponentIndex(self, component_index);
            return self.GetComponentName(component_index);
          },
          py::arg("component_index"))
      .def("Info", &Nnet::Info,
           "returns some human-readable information about the network, "
           "mostly for debugging purposes. Also see function NnetInfo() in "
           "nnet-utils, which prints out more extensive infoformation.")
      .def("NumComponents", &Nnet::NumComponents)
      .def("NumNodes", &Nnet::NumNodes)
      .def(
          "GetComponent",
          [](py::object self, int32_t c) {
            // Takes the Python object and not just an Nnet reference, since the part returned
            // below has to be tied to its owner.
            Nnet &n = self.cast<Nnet &>();
            CheckComponentIndex(n, c);
            // The network owns the component, so the pointer must not be given to Python as an
            // object to delete.
            return zemba::MakePart(n.GetComponent(c), self, &n);
          },
          py::arg("c"));
}
