// Pre-determinisation and its symbol helpers.
#include "fstext/pre-determinize.h"

#include <fst/mutable-fst.h>
#include <fst/symbol-table.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;
// Adds disambiguation symbols to FSTs before determinization and provides the helpers that go with
// them. PreDeterminize edits an FST in place and returns the new symbols; AddSelfLoops lets an FST
// composed on the left pass them through, and DeleteISymbols turns them back into epsilons
// afterwards. The wrappers return symbol lists where the C++ functions fill a vector through a
// pointer.
typedef fst::MutableFst<StdArc> MutableFst;

void pybind_fstext_pre_determinize(py::module &m) {
  m.def(
      "PreDeterminize",
      [](MutableFst *fst, int32 first_new_symbol) {
        std::vector<int32> syms;
        fst::PreDeterminize(fst, first_new_symbol, &syms);
        return syms;
      },
      py::arg("fst").none(false), py::arg("first_new_symbol"),
      "PreDeterminize inserts extra symbols on the input side of an FST as "
      "necessary to ensure that, after epsilon removal, it will be compactly "
      "determinizable by the determinize* algorithm. Returns the symbols "
      "added, numbered from first_new_symbol; the FST must be trim.");
  // The symbols are added to the caller's table itself, and the returned list holds their n_sym
  // integer ids.
  m.def(
      "CreateNewSymbols",
      [](fst::SymbolTable *table, int n_sym, const std::string &prefix) {
        std::vector<int32> syms;
        fst::CreateNewSymbols(table, n_sym, prefix, &syms);
        return syms;
      },
      py::arg("inputSymTable").none(false), py::arg("nSym"), py::arg("prefix"),
      "CreateNewSymbols is a helper function used inside PreDeterminize, and "
      "is also useful when you need to add a number of extra symbols to a "
      "different vocabulary from the one modified by PreDeterminize.");
  m.def(
      "AddSelfLoops",
      [](MutableFst *fst, const std::vector<int32> &isyms,
         const std::vector<int32> &osyms) {
        // Labels are paired by index: isyms [7, 8] with osyms [20, 21] describe the loops 7:20 and
        // 8:21. Checking here turns a length mismatch into a ValueError before the FST is touched.
        if (isyms.size() != osyms.size())
          throw py::value_error(
              "AddSelfLoops: isyms and osyms differ in length");
        fst::AddSelfLoops(fst, isyms, osyms);
      },
      py::arg("fst").none(false), py::arg("isyms"), py::arg("osyms"),
      "AddSelfLoops is a function you will probably want to use alongside "
      "PreDeterminize, to add self-loops to any FSTs that you compose on the "
      "left hand side of the one modified by PreDeterminize.");
  // With syms [5], an arc labelled 5:3 becomes 0:3 and counts as one deletion. Output labels are
  // left alone.
  m.def(
      "DeleteISymbols",
      [](MutableFst *fst, const std::vector<int32> &syms) {
        return fst::DeleteISymbols(fst, syms);
      },
      py::arg("fst").none(false), py::arg("symsIn"),
      "DeleteSymbols replaces any instances of symbols in the vector symsIn, "
      "appearing on the input side, with epsilon. It returns the number of "
      "instances of symbols deleted.");
  // The template is fixed to the standard arc because a binding needs a concrete function. The FST
  // is changed in place, and the id of the single final state is returned.
  m.def("CreateSuperFinal", &fst::CreateSuperFinal<StdArc>,
        py::arg("fst").none(false),
        "CreateSuperFinal takes an FST, and creates an equivalent FST with a "
        "single final state with no transitions out and unit final weight, "
        "by inserting epsilon transitions as necessary.");
}
