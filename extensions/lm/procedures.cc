// arpa_to_fst and arpa_to_const_arpa: arpa2fst with a symbol table of the
// OpenFst Python wrapper, and the constant ARPA builder with fixed options.
#include <fst/arcsort.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "base/kaldi-error.h"
#include "extensions/common/fst-wrapper.h"
#include "extensions/lm/lm.h"
#include "lm/arpa-lm-compiler.h"
#include "lm/const-arpa-lm.h"
#include "util/kaldi-io.h"

namespace py = pybind11;
using kaldi::ArpaParseOptions;

namespace {

std::unique_ptr<fst::StdVectorFst> ArpaToFst(const std::string &arpa_rxfilename,
                                             py::object symbols,
                                             const std::string &disambig_symbol,
                                             const std::string &bos_symbol,
                                             const std::string &eos_symbol,
                                             bool ilabel_sort) {
  // Only the mutable tables: the boundary symbols are added to it. (The
  // module is held until the call ends.)
  py::module wrapper = py::module::import("pywrapfst");
  if (!zemba::IsWrapperInstance(
          wrapper, symbols,
          {"SymbolTable", "_MutableSymbolTable", "_MutableFstSymbolTable"}))
    throw py::type_error(
        "arpa_to_fst: symbols must be a mutable symbol table of pywrapfst, "
        "got " +
        zemba::PythonTypeName(symbols));
  // A native copy of the caller's table, read through its iteration.
  std::unique_ptr<fst::SymbolTable> copy =
      zemba::GetSymbolTableFromWrapper(symbols, "arpa_to_fst");
  fst::SymbolTable &native = *copy;

  ArpaParseOptions options;
  options.oov_handling = ArpaParseOptions::kSkipNGram;
  options.max_warnings = -1;
  int64 sub_eps = 0;
  if (!disambig_symbol.empty()) {
    sub_eps = native.Find(disambig_symbol);
    if (sub_eps == fst::kNoSymbol)
      KALDI_ERR << "Symbol table has no symbol for " << disambig_symbol;
  }
  // The boundary symbols go into the caller's table, and under the same ids
  // into the copy.
  for (const std::string *sym : {&bos_symbol, &eos_symbol}) {
    int64 id = symbols.attr("add_symbol")(*sym).cast<int64>();
    native.AddSymbol(*sym, id);
    (sym == &bos_symbol ? options.bos_symbol : options.eos_symbol) = id;
  }

  kaldi::ArpaLmCompiler compiler(options, sub_eps, &native);
  {
    kaldi::Input ki(arpa_rxfilename);
    compiler.Read(ki.Stream());
  }
  fst::StdVectorFst *compiled = compiler.MutableFst();
  if (ilabel_sort) fst::ArcSort(compiled, fst::StdILabelCompare());
  // As arpa2fst writes it when it read a table: without symbol tables. The
  // result shares the compiled states, which the compiler then lets go of.
  compiled->SetInputSymbols(nullptr);
  compiled->SetOutputSymbols(nullptr);
  std::unique_ptr<fst::StdVectorFst> result(new fst::StdVectorFst(*compiled));
  return result;
}

bool ArpaToConstArpa(const std::string &arpa_rxfilename,
                     const std::string &const_arpa_wxfilename,
                     fst::SymbolTable *, int32 unk_symbol, int32 bos_symbol,
                     int32 eos_symbol) {
  ArpaParseOptions options;
  options.bos_symbol = bos_symbol;
  options.eos_symbol = eos_symbol;
  options.unk_symbol = unk_symbol;
  options.oov_handling = ArpaParseOptions::kRaiseError;
  options.max_warnings = 30;
  return kaldi::BuildConstArpaLm(options, arpa_rxfilename,
                                 const_arpa_wxfilename);
}

}  // namespace

void pybind_lm_procedures(py::module &m) {
  m.def("arpa_to_fst", &ArpaToFst, py::arg("arpa_rxfilename"),
        py::arg("symbols"), py::arg("disambig_symbol") = "#0",
        py::arg("bos_symbol") = "<s>", py::arg("eos_symbol") = "</s>",
        py::arg("ilabel_sort") = true);
  m.def("arpa_to_const_arpa", &ArpaToConstArpa, py::arg("arpa_rxfilename"),
        py::arg("const_arpa_wxfilename"), py::arg("symbols"),
        py::arg("unk_symbol"), py::arg("bos_symbol"), py::arg("eos_symbol"));
}
