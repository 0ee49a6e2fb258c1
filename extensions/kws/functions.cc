// Interval, CompareInterval, ClusterLattice and the arc mapper between the
// index's weight types.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/kws/kws.h"
#include "kws/kws-functions.h"

namespace py = pybind11;
using kaldi::Interval;

void pybind_kws_functions(py::module &m) {
  zemba::BoundClass<Interval>(m, "Interval")
      .def(py::init<>())
      .def(py::init<int32, int32>(), py::arg("start"), py::arg("end"))
      .def(py::init<const Interval &>(), py::arg("interval").none(false))
      .def("Overlap", &Interval::Overlap, py::arg("interval").none(false))
      .def("Start", &Interval::Start)
      .def("End", &Interval::End);

  m.def("CompareInterval", &kaldi::CompareInterval,
        "True if interval i1 comes before interval i2: it starts earlier, "
        "or at the same frame and ends earlier.",
        py::arg("i1").none(false), py::arg("i2").none(false));
  m.def("ClusterLattice", &kaldi::ClusterLattice,
        "Clusters the arcs of the same word whose time spans overlap: each "
        "word arc gets as output label the number of its cluster (1, 2, "
        "...), the word staying on the input label. Arcs 0 1 a a (0.1 s to "
        "0.5 s) and 2 3 a a (0.2 s to 0.4 s) share a cluster; an arc of "
        "another word, or of the same word at another time, does not. "
        "Returns false if state_times does not give one frame per state.",
        py::arg("clat").none(false), py::arg("state_times"));

  using Mapper = kaldi::KwsProductFstToKwsLexicographicFstMapper;
  zemba::BoundClass<Mapper>(
      m, "KwsProductFstToKwsLexicographicFstMapper",
      "Maps arcs of the keyword-search product weight (log, tropical, "
      "arctic) to the lexicographic weight of the index.")
      .def(py::init<>())
      .def("FinalAction", &Mapper::FinalAction)
      .def("InputSymbolsAction", &Mapper::InputSymbolsAction)
      .def("OutputSymbolsAction", &Mapper::OutputSymbolsAction)
      .def("Properties", &Mapper::Properties, py::arg("props"));
}
