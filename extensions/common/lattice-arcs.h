// Registration template of the lattice arc classes (fst::ArcTpl over a
// lattice or compact-lattice weight, whose class must be registered first).
#ifndef ZEMBA_EXTENSIONS_COMMON_LATTICE_ARCS_H_
#define ZEMBA_EXTENSIONS_COMMON_LATTICE_ARCS_H_

#include <pybind11/pybind11.h>

#include <sstream>
#include <string>

namespace zemba {

namespace py = pybind11;

// "(ilabel: I, olabel: O, weight: W, nextstate: S)", the weight in the
// toolkit's text form.
template <class Arc>
std::string ArcText(const Arc &arc) {
  std::ostringstream os;
  os << "(ilabel: " << arc.ilabel << ", "
     << "olabel: " << arc.olabel << ", "
     << "weight: " << arc.weight << ", "
     << "nextstate: " << arc.nextstate << ")";
  return os.str();
}

// The class of `Arc` under `name` in `m`. Reading `weight` gives a view of
// the arc's weight that keeps the arc alive; assigning copies.
template <class Arc>
py::class_<Arc> pybind_arc(py::module &m, const char *name, const char *doc) {
  using Weight = typename Arc::Weight;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  py::class_<Arc> cls(m, name, doc);
  cls.def(py::init([]() { return Arc(0, 0, Weight::One(), 0); }))
      .def(py::init<Label, Label, const Weight &, StateId>(), py::arg("ilabel"),
           py::arg("olabel"), py::arg("weight").none(false),
           py::arg("nextstate"))
      .def(py::init<const Arc &>(), py::arg("weight").none(false))
      .def_readwrite("ilabel", &Arc::ilabel)
      .def_readwrite("olabel", &Arc::olabel)
      .def_property(
          "weight",
          py::cpp_function([](Arc &arc) -> Weight & { return arc.weight; },
                           py::return_value_policy::reference_internal,
                           py::is_method(cls)),
          py::cpp_function([](Arc &arc, const Weight &w) { arc.weight = w; },
                           py::is_method(cls), py::arg("weight").none(false)))
      .def_readwrite("nextstate", &Arc::nextstate)
      .def("__str__", &ArcText<Arc>)
      .def_static("Type", []() { return Arc::Type(); });
  return cls;
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_LATTICE_ARCS_H_
