#include "extensions/fstext/fstext.h"

#include "extensions/fstext/fst-tables.h"
#include "extensions/fstext/weights-arcs.h"
#include "fstext/fst-error.h"

namespace py = pybind11;

void init_fstext(py::module &root) {
  // OpenFst reports errors through the FST's error property instead of
  // ending the process; the bindings turn that property into
  // KaldiFatalError.
  fst::SetFstErrorsNonFatal();

  py::module m = root.def_submodule("fstext", "fstext pybind for Kaldi");

  // pybind_fstext_kaldi_fst_io(m);
  pybind_fstext_lattice_weights(m);

  pybind_fstext_std_arc(m);
  pybind_fstext_symbol_table(m);
  pybind_fstext_openfst_enums(m);

  pybind_fstext_vector_fst(m);
  pybind_fstext_const_fst(m);

  // Option classes: TableMatcherOptions, CacheOptions, ArcMapFstOptions,
  // LmMappedFst, TableComposeOptions.
  // Topic registrations: pybind_fstext_table_matcher,
  // pybind_fstext_table_compose, pybind_fstext_deterministic_fst,
  // pybind_fstext_determinize_lattice, pybind_fstext_context_fst,
  // pybind_fstext_determinize_star, pybind_fstext_epsilon_property,
  // pybind_fstext_factor, pybind_fstext_fstext_utils,
  // pybind_fstext_grammar_context_fst, pybind_fstext_lattice_utils,
  // pybind_fstext_pre_determinize, pybind_fstext_prune_push_special,
  // pybind_fstext_rand_fst, pybind_fstext_remove_eps_local.
  pybind_fstext_tables(m);
  // The fst_ tools.
}
