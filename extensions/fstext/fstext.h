// The submodule `fstext`.
#ifndef ZEMBA_EXTENSIONS_FSTEXT_FSTEXT_H_
#define ZEMBA_EXTENSIONS_FSTEXT_FSTEXT_H_

#include <pybind11/pybind11.h>

// Creates the submodule `fstext` of `root` and registers its contents.
void init_fstext(pybind11::module &root);

// StdArc.
void pybind_fstext_std_arc(pybind11::module &m);

// SymbolTable.
void pybind_fstext_symbol_table(pybind11::module &m);

// ComposeFilter, MatchType, MapFinalAction, MapSymbolsAction and
// IdentityFunction.
void pybind_fstext_openfst_enums(pybind11::module &m);

// VectorFstBase, VectorFstExpandedBase, VectorMutableFstBase, VectorFst and
// the iterators of VectorFst.
void pybind_fstext_vector_fst(pybind11::module &m);

// ConstFst and its iterators.
void pybind_fstext_const_fst(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_FSTEXT_FSTEXT_H_
