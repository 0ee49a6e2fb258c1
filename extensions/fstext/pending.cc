// Topics of `fstext` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/fstext/fstext.h"

void pybind_fstext_kaldi_fst_io(pybind11::module &) {}
void pybind_fstext_options(pybind11::module &) {}
void pybind_fstext_table_matcher(pybind11::module &) {}
void pybind_fstext_table_compose(pybind11::module &) {}
void pybind_fstext_deterministic_fst(pybind11::module &) {}
void pybind_fstext_determinize_lattice(pybind11::module &) {}
void pybind_fstext_context_fst(pybind11::module &) {}
void pybind_fstext_determinize_star(pybind11::module &) {}
void pybind_fstext_epsilon_property(pybind11::module &) {}
void pybind_fstext_factor(pybind11::module &) {}
void pybind_fstext_fstext_utils(pybind11::module &) {}
void pybind_fstext_grammar_context_fst(pybind11::module &) {}
void pybind_fstext_lattice_utils(pybind11::module &) {}
void pybind_fstext_pre_determinize(pybind11::module &) {}
void pybind_fstext_prune_push_special(pybind11::module &) {}
void pybind_fstext_rand_fst(pybind11::module &) {}
void pybind_fstext_remove_eps_local(pybind11::module &) {}
void pybind_fstext_fst_tools(pybind11::module &) {}
