// StdArc: the standard arc (tropical weight as a float, 32-bit labels).
#include <fst/arc.h>
#include <fst/fst.h>
#include <pybind11/pybind11.h>

#include <sstream>

#include "extensions/common/tropical-weight.h"
#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;

// The constructors differ in their number of arguments (none, four or one), and pybind11 chooses
// among them by that.
void pybind_fstext_std_arc(py::module &m) {
  using Arc = fst::StdArc;
  zemba::BoundClass<Arc> cls(m, "StdArc");
  cls.def(py::init([]() {
       // OpenFst leaves the fields unset; Python sees a defined arc.
       return Arc(0, 0, Arc::Weight::One(), fst::kNoStateId);
     }))
      .def(py::init<int, int, Arc::Weight, int>(), py::arg("ilabel"),
           py::arg("olabel"), py::arg("weight"), py::arg("nextstate"))
      .def(py::init<const Arc &>(), py::arg("weight").none(false))
      .def_readwrite("ilabel", &Arc::ilabel)
      .def_readwrite("olabel", &Arc::olabel)
      .def_readwrite("weight", &Arc::weight)
      .def_readwrite("nextstate", &Arc::nextstate)
      .def("__str__",
           [](const Arc &arc) {
             // Weights print through their own stream operator, so the default arc gives "(ilabel:
             // 0, olabel: 0, weight: 0, nextstate: -1)": One() of the tropical semiring is 0, and
             // kNoStateId is -1.
             std::ostringstream os;
             os << "(ilabel: " << arc.ilabel << ", "
                << "olabel: " << arc.olabel << ", "
                << "weight: " << arc.weight << ", "
                << "nextstate: " << arc.nextstate << ")";
             // The string is returned by value, so Python's copy does not depend on the stream.
             return os.str();
           })
      .def_static("Type", []() { return Arc::Type(); });
}
