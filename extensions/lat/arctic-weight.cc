// ArcticWeight: the max-plus semiring weight over 32-bit floats.
#include "lat/arctic-weight.h"

#include "extensions/common/unconstructed.h"
#include "extensions/lat/lat.h"

namespace py = pybind11;

void pybind_lat_arctic_weight(py::module &m) {
  using W = fst::ArcticWeight;
  // The semiring constants are static functions called on the class. In a max-plus semiring Zero()
  // is minus infinity and One() is 0.0, so ArcticWeight(0.0) equals One() and not Zero().
  zemba::BoundClass<W>(m, "ArcticWeight")
      .def(py::init<>())
      .def(py::init<float>(), py::arg("f"))
      .def(py::init<const W &>(), py::arg("w"))
      .def_static("Zero", &W::Zero)
      .def_static("One", &W::One)
      .def_static("Type", &W::Type)
      .def_static("NoWeight", &W::NoWeight)
      .def("Member", &W::Member)
      .def("Quantize", &W::Quantize, py::arg("delta"))
      .def_static("Properties", &W::Properties)
      .def("Reverse", &W::Reverse);
}
