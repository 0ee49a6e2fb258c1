// ConstIntegerSet.
#include "util/const-integer-set.h"

#include <pybind11/stl.h>

#include <set>
#include <vector>

#include "extensions/util/util.h"

namespace py = pybind11;

// Exposes the toolkit's fixed set of 32-bit integers. Lists and Python sets are copied in through
// the pybind11/stl.h conversions, so later changes to them do not reach the set. A set built from
// [7, 3, 3] has the members 3 and 7, so begin() is 0 and end() is 2.
void pybind_util_const_integer_set(py::module &m) {
  using PyClass = kaldi::ConstIntegerSet<int32_t>;
  // Read and Write let go of the interpreter lock during the stream work.
  py::class_<PyClass>(m, "ConstIntegerSet")
      .def(py::init<>())
      .def(py::init<const std::vector<int32_t> &>(), py::arg("input"))
      .def(py::init<const std::set<int32_t> &>(), py::arg("input"))
      .def(py::init<const PyClass &>(), py::arg("other").none(false))
      .def("count", &PyClass::count, py::arg("i"))
      // Positions in the sorted members, as indices: 0 and size().
      .def("begin", [](const PyClass &) { return static_cast<size_t>(0); })
      .def("end", [](const PyClass &self) { return self.size(); })
      .def("size", &PyClass::size)
      .def("empty", &PyClass::empty)
      .def("Write", &PyClass::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Read", &PyClass::Read, py::arg("is").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>());
}
