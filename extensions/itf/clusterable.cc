/*
 * Exposes the toolkit's abstract interface for statistics that can be merged and scored, so that
 * Python code can handle any concrete kind through one base type. No constructor is bound, so
 * objects come from derived classes or from Copy and ReadNew. Calls go through virtual functions,
 * and each derived type supplies the real work.
 */
#include <pybind11/stl.h>

#include "extensions/itf/itf.h"
#include "itf/clusterable-itf.h"

namespace py = pybind11;
using kaldi::Clusterable;

void pybind_itf_clusterable(py::module &m) {
  // Marks an argument as refusing None, so that a bad call ends in a TypeError at argument
  // matching and never reaches C++.
  auto no_none = [](const char *name) { return py::arg(name).none(false); };
  // Copy and ReadNew return newly allocated objects, so take_ownership makes Python delete them.
  // As the class is polymorphic, the result appears as its actual derived type if that type is
  // registered.
  py::class_<Clusterable>(m, "Clusterable")
      .def("Copy", &Clusterable::Copy, "Return a copy of this object.",
           py::return_value_policy::take_ownership)
      .def("Objf", &Clusterable::Objf,
           "Return the objective function associated with the stats")
      .def("Normalizer", &Clusterable::Normalizer,
           "Return the normalizer (typically, count) associated with the "
           "stats")
      .def("SetZero", &Clusterable::SetZero, "Set stats to empty.")
      .def("Add", &Clusterable::Add, "Add other stats.", no_none("other"),
           py::call_guard<py::gil_scoped_release>())
      .def("Sub", &Clusterable::Sub, "Subtract other stats", no_none("other"))
      .def("Scale", &Clusterable::Scale,
           "Scale the stats by a positive number f [not mandatory to supply "
           "this].",
           py::arg("f"))
      .def("Type", &Clusterable::Type,
           "Return a string that describes the inherited type.")
      .def("Write", &Clusterable::Write, "Write data to stream.", no_none("os"),
           py::arg("binary"))
      .def("ReadNew", &Clusterable::ReadNew,
           "Read data from a stream and return the corresponding object "
           "(const function; it's a class member because we need access to "
           "the vtable so generic code can read derived types).",
           no_none("os"), py::arg("binary"),
           py::return_value_policy::take_ownership)
      .def("ObjfPlus", &Clusterable::ObjfPlus,
           "Return the objective function of the combined object this + "
           "other.",
           no_none("other"))
      .def("ObjfMinus", &Clusterable::ObjfMinus,
           "Return the objective function of the subtracted object this - "
           "other.",
           no_none("other"))
      .def("Distance", &Clusterable::Distance,
           "Return the objective function decrease from merging the two "
           "clusters, negated to be a positive number (or zero).",
           no_none("other"));
}
