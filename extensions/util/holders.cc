// IntVectorHolder and ConstIntegerSet.
#include <pybind11/stl.h>

#include <set>
#include <vector>

#include "extensions/util/util.h"
#include "util/const-integer-set.h"
#include "util/kaldi-holder.h"

namespace py = pybind11;

// Binds an integer-vector holder, under a name and docstring chosen by the caller, and the
// constant integer set, under a fixed name. A holder is first filled by Read from a stream; Value
// then gives the vector out, and Clear empties the holder.
void pybind_int_vector_holder(py::module &m, const std::string &class_name,
                              const std::string &class_doc) {
  using PyClass = kaldi::BasicVectorHolder<int32_t>;
  // Value copies the vector into a new Python list, so changing that list leaves the holder as it
  // was. The lock is released only around the C++ call and is held again when the list is built.
  py::class_<PyClass>(m, class_name.c_str(), class_doc.c_str())
      .def(py::init<>())
      .def("Clear", &PyClass::Clear)
      .def("Read", &PyClass::Read, py::arg("is").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def_static("IsReadInBinary", &PyClass::IsReadInBinary)
      .def("Value", &PyClass::Value, py::return_value_policy::copy,
           py::call_guard<py::gil_scoped_release>());
}

void pybind_util_const_integer_set(py::module &m) {
  using PyClass = kaldi::ConstIntegerSet<int32_t>;
  // The indices satisfy end() - begin() == size(): with the members 2, 5 and 9 they are 0 and 3.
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
