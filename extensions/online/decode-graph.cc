// ReadDecodeGraph and PrintPartialResult, registered in `online` and in
// `online2`.
#include <fst/fst.h>
#include <fst/symbol-table.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/online/online.h"
#include "online2/onlinebin-util.h"

namespace py = pybind11;

void pybind_online_decode_graph(py::module &m) {
  // The result is a polymorphic base pointer: the Python object takes the
  // class registered for the FST's dynamic type (VectorFst, ConstFst).
  m.def("ReadDecodeGraph", &kaldi::ReadDecodeGraph, py::arg("filename"),
        py::return_value_policy::take_ownership,
        "Reads a decoding graph from a file");
  // None for word_syms reaches the toolkit as a null table, which it
  // refuses with KaldiFatalError.
  m.def("PrintPartialResult", &kaldi::PrintPartialResult, py::arg("words"),
        py::arg("word_syms"), py::arg("line_break"),
        "Prints a string corresponding to (a possibly partial) decode result "
        "as and adds a \"new line\" character if \"line_break\" argument is "
        "true");
}
