#include "extensions/fstext/fstext.h"

#include "fstext/fst-error.h"

void init_fstext(pybind11::module &m) {
  // OpenFst reports errors through the FST's error property instead of
  // ending the process; the bindings turn that property into
  // KaldiFatalError.
  fst::SetFstErrorsNonFatal();

  pybind_fstext_kaldi_fst_io(m);
  pybind_fstext_lattice_weights(m);
  pybind_fstext_std_arc(m);
  pybind_fstext_symbol_table(m);
  pybind_fstext_openfst_enums(m);
  pybind_fstext_vector_fst(m);
  pybind_fstext_const_fst(m);
  pybind_fstext_options(m);
  pybind_fstext_table_matcher(m);
  pybind_fstext_table_compose(m);
  pybind_fstext_deterministic_fst(m);
  pybind_fstext_determinize_lattice(m);
  pybind_fstext_context_fst(m);
  pybind_fstext_determinize_star(m);
  pybind_fstext_epsilon_property(m);
  pybind_fstext_factor(m);
  pybind_fstext_fstext_utils(m);
  pybind_fstext_grammar_context_fst(m);
  pybind_fstext_lattice_utils(m);
  pybind_fstext_pre_determinize(m);
  pybind_fstext_prune_push_special(m);
  pybind_fstext_rand_fst(m);
  pybind_fstext_remove_eps_local(m);
  pybind_fstext_tables(m);
  pybind_fstext_fst_tools(m);
}
