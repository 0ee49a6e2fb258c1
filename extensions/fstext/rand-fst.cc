// RandFstOptions and RandFst.
#include "fstext/rand-fst.h"

#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;

// Binds the size and shape options for random FSTs and a generator that returns a new standard-arc
// FST owned by Python.
void pybind_fstext_rand_fst(py::module &m) {
  using O = fst::RandFstOptions;
  py::class_<O> cls(m, "RandFstOptions");
  zemba::RefuseUnconstructed(cls);
  cls.def(py::init<>())
      .def_readwrite("n_syms", &O::n_syms)
      .def_readwrite("n_states", &O::n_states)
      .def_readwrite("n_arcs", &O::n_arcs)
      .def_readwrite("n_final", &O::n_final)
      .def_readwrite("allow_empty", &O::allow_empty)
      .def_readwrite("acyclic", &O::acyclic)
      .def_readwrite("weight_multiplier", &O::weight_multiplier);
  // The default options object is built once, when this registration runs, and is reused by calls
  // that omit opts. Converting it to a Python object requires RandFstOptions to be registered
  // already, so the class comes first.
  m.def(
      "RandFst",
      [](const O &opts) {
        return std::unique_ptr<fst::VectorFst<StdArc>>(
            fst::RandFst<StdArc>(opts));
      },
      py::arg("opts") = O(),
      "Returns a random FST.  Useful for randomized algorithm testing. Only "
      "works if weight can be constructed from float.");
}
