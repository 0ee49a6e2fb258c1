// IntVectorHolder: the holder of integer-vector tables.
#include <pybind11/stl.h>

#include <string>

#include "extensions/util/util.h"
#include "util/kaldi-holder.h"

namespace py = pybind11;

namespace {

// The holder class over kaldi::BasicVectorHolder<int32>, named `class_name`.
void pybind_int_vector_holder(py::module &m, const std::string &class_name,
                              const std::string &class_doc) {
  using PyClass = kaldi::BasicVectorHolder<int32_t>;
  // IsReadInBinary is static and needs no holder object. The copy policy on Value detaches the
  // result: the Python list stays valid after Clear or another Read.
  py::class_<PyClass>(m, class_name.c_str(), class_doc.c_str())
      .def(py::init<>())
      .def("Clear", &PyClass::Clear)
      .def("Read", &PyClass::Read, py::arg("is").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def_static("IsReadInBinary", &PyClass::IsReadInBinary)
      .def("Value", &PyClass::Value, py::return_value_policy::copy,
           py::call_guard<py::gil_scoped_release>());
}

}  // namespace

// Picks the Python name and leaves the docstring empty; the helper is local to this file, so its
// signature can change without touching other callers.
void pybind_util_int_vector_holder(py::module &m) {
  pybind_int_vector_holder(m, "IntVectorHolder", "");
}
