// ArpaLmCompiler: the ARPA parser that compiles the n-grams into an FST.
#include "lm/arpa-lm-compiler.h"

#include <fst/symbol-table.h>

#include <memory>

#include "extensions/common/unconstructed.h"
#include "extensions/lm/lm.h"

namespace py = pybind11;
using kaldi::ArpaFileParser;
using kaldi::ArpaLmCompiler;
using kaldi::ArpaParseOptions;

// Binds the parser that turns n-grams into an FST; Read is inherited from ArpaFileParser, which
// must be registered first. The symbol table, argument 4 counting self, stays alive as long as the
// compiler.
void pybind_lm_arpa_lm_compiler(py::module &m) {
  zemba::BoundClass<ArpaLmCompiler, ArpaFileParser>(m, "ArpaLmCompiler")
      .def(py::init<const ArpaParseOptions &, int, fst::SymbolTable *>(),
           py::arg("options"), py::arg("sub_eps"), py::arg("symbols"),
           py::keep_alive<1, 4>())
      .def("Fst",
           [](const ArpaLmCompiler &c) {
             // Python owns this copy, which outlives the compiler, whereas MutableFst refers to
             // the compiler's own FST and keeps the compiler alive.
             return std::make_unique<fst::StdVectorFst>(c.Fst());
           })
      .def(
          "MutableFst", [](ArpaLmCompiler &c) { return c.MutableFst(); },
          py::return_value_policy::reference_internal);
}
