// RemoveEpsLocal and RemoveEpsLocalSpecial.
#include "fstext/remove-eps-local.h"

#include <fst/mutable-fst.h>
#include <pybind11/pybind11.h>

#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;

// Both functions take the FST by pointer, so None has to be refused with none(false); pybind11
// would otherwise hand it over as nullptr.
void pybind_fstext_remove_eps_local(py::module &m) {
  // The template is named with StdArc because only an instantiation has an address to bind.
  m.def("RemoveEpsLocal", &fst::RemoveEpsLocal<StdArc>,
        py::arg("fst").none(false),
        "RemoveEpsLocal remove some (but not necessarily all) epsilons in an "
        "FST, using an algorithm that is guaranteed to never increase the "
        "number of arcs in the FST (and will also never increase the number "
        "of states).");
  // Bound without template arguments, as its arc type is fixed.
  m.def("RemoveEpsLocalSpecial", &fst::RemoveEpsLocalSpecial,
        py::arg("fst").none(false),
        "As RemoveEpsLocal but takes care to preserve stochasticity when cast "
        "to LogArc.");
}
