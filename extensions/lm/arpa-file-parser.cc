// ArpaParseOptions with OovHandling, NGram and ArpaFileParser (subclassed in
// Python through its trampoline).
#include "lm/arpa-file-parser.h"

#include <fst/symbol-table.h>
#include <pybind11/stl.h>

#include <istream>

#include "extensions/common/unconstructed.h"
#include "extensions/lm/lm.h"
#include "extensions/lm/py-arpa-file-parser.h"

namespace py = pybind11;
using kaldi::ArpaFileParser;
using kaldi::ArpaParseOptions;
using kaldi::NGram;

// Exposes the ARPA reader so that a Python subclass can receive the n-grams of a language model.
// Read runs the C++ parsing loop without the interpreter lock, and for each n-gram the trampoline
// PyArpaFileParser takes the lock back and calls the Python ConsumeNGram. The options are passed
// at construction, and Options returns a copy, so changing that copy does not affect the parser.
void pybind_lm_arpa_file_parser(py::module &m) {
  zemba::BoundClass<ArpaParseOptions> opts(m, "ArpaParseOptions");
  // Registered before the fields, so the type of `oov_handling` is already known when that
  // property is defined.
  py::enum_<ArpaParseOptions::OovHandling>(opts, "OovHandling")
      .value("kRaiseError", ArpaParseOptions::kRaiseError)
      .value("kAddToSymbols", ArpaParseOptions::kAddToSymbols)
      .value("kReplaceWithUnk", ArpaParseOptions::kReplaceWithUnk)
      .value("kSkipNGram", ArpaParseOptions::kSkipNGram)
      .export_values();
  opts.def(py::init<>())
      .def_readwrite("bos_symbol", &ArpaParseOptions::bos_symbol)
      .def_readwrite("eos_symbol", &ArpaParseOptions::eos_symbol)
      .def_readwrite("unk_symbol", &ArpaParseOptions::unk_symbol)
      .def_readwrite("oov_handling", &ArpaParseOptions::oov_handling)
      .def_readwrite("max_warnings", &ArpaParseOptions::max_warnings);

  // `words` crosses as a Python list copied on each access: appending to ngram.words changes only
  // the copy, so assign a whole list to change the field.
  zemba::BoundClass<NGram>(m, "NGram")
      .def(py::init<>())
      .def_readwrite("words", &NGram::words)
      .def_readwrite("logprob", &NGram::logprob)
      .def_readwrite("backoff", &NGram::backoff);

  // init_alias builds the trampoline even when the class is not subclassed, so ConsumeNGram has an
  // implementation to dispatch from. In keep_alive<1, 3>, 1 is the parser and 3 is `symbols`,
  // which the parser holds by pointer.
  zemba::BoundClass<ArpaFileParser, zemba_lm::PyArpaFileParser>(
      m, "ArpaFileParser",
      "Abstract reader of ARPA n-gram language models. Read parses a whole "
      "file and calls ConsumeNGram once per n-gram, all (k-1)-grams before "
      "the first k-gram; ConstArpaLmBuilder and ArpaLmCompiler are its "
      "toolkit users.")
      .def(py::init_alias<const ArpaParseOptions &, fst::SymbolTable *>(),
           py::arg("options"), py::arg("symbols"), py::keep_alive<1, 3>())
      .def(
          "Read", [](ArpaFileParser &p, std::istream &is) { p.Read(is); },
          "Reads an ARPA language model from a stream.", py::arg("is"),
          py::call_guard<py::gil_scoped_release>())
      .def(
          "Options", [](const ArpaFileParser &p) { return p.Options(); },
          "The parser's options (a copy).");
}
