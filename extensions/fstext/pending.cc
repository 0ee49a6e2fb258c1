// Topics of `fstext` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/fstext/fstext.h"

void pybind_fstext_table_matcher(pybind11::module &) {}
void pybind_fstext_table_compose(pybind11::module &) {}
void pybind_fstext_deterministic_fst(pybind11::module &) {}
void pybind_fstext_context_fst(pybind11::module &) {}
void pybind_fstext_grammar_context_fst(pybind11::module &) {}
void pybind_fstext_fst_tools(pybind11::module &) {}
