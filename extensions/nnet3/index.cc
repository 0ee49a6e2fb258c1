// Index: the minibatch member, frame and extra index of a row.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet3/nnet3.h"
#include "nnet3/nnet-common.h"

namespace py = pybind11;

void pybind_nnet3_index(py::module &m) {
  using kaldi::nnet3::Index;
  zemba::BoundClass<Index> index(
      m, "Index",
      "struct Index is intended to represent the various indexes by which we "
      "number the rows of the matrices that the components process: 'n' is "
      "the member of the minibatch, 't' the frame and 'x' an extra index for "
      "convolutional or other uses; further indexes may be added.");
  // With x left out, Index(3, 5) gives n=3, t=5, x=0. The three comparisons are not marked as
  // operators, so comparing with a foreign type raises TypeError, whereas the additions return
  // NotImplemented and let Python try the other operand.
  index.def(py::init<>())
      .def(py::init<int32, int32, int32>(), py::arg("n"), py::arg("t"),
           py::arg("x") = 0)
      .def_readwrite("n", &Index::n, "member-index of minibatch, or zero.")
      .def_readwrite("t", &Index::t, "time-frame.")
      .def_readwrite("x", &Index::x,
                     "this may come in useful in convolutional approaches. it "
                     "is possible to add extra index here, if needed.")
      .def(
          "__eq__", [](const Index &a, const Index &b) { return a == b; },
          py::arg("other").none(false), py::pos_only())
      .def(
          "__ne__", [](const Index &a, const Index &b) { return a != b; },
          py::arg("other").none(false), py::pos_only())
      .def(
          "__lt__", [](const Index &a, const Index &b) { return a < b; },
          py::arg("other").none(false), py::pos_only())
      .def(py::self + py::self)
      // The left operand is updated in place and a copy of it returned.
      .def(
          "__iadd__",
          [](Index &a, const Index &b) {
            // Adds member by member: (1, 2, 3) += (0, 5, 0) leaves (1, 7, 3).
            a += b;
            // Python rebinds the left-hand name to this result. After `b = a; a += c` both hold
            // the sum, but they are separate objects, so a later change to a.t does not show in b.
            return Index(a);
          },
          py::is_operator());
}
