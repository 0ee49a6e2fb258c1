// The submodule `fstext`: the FST classes over the standard arc, lattice
// weights, the toolkit's FST algorithms and the fst_ tools. init_fstext
// registers the topics in the order declared here.
#ifndef ZEMBA_EXTENSIONS_FSTEXT_FSTEXT_H_
#define ZEMBA_EXTENSIONS_FSTEXT_FSTEXT_H_

#include <pybind11/pybind11.h>

// Fills the submodule `fstext` (created by the root module body).
void init_fstext(pybind11::module &m);

// FST reading and writing.
void pybind_fstext_kaldi_fst_io(pybind11::module &m);
// LatticeWeight, ScaleTupleWeight, CompactLatticeWeight; before any FST
// class.
void pybind_fstext_lattice_weights(pybind11::module &m);
// StdArc.
void pybind_fstext_std_arc(pybind11::module &m);
// SymbolTable.
void pybind_fstext_symbol_table(pybind11::module &m);
// ComposeFilter, MatchType, MapFinalAction, MapSymbolsAction,
// IdentityFunction.
void pybind_fstext_openfst_enums(pybind11::module &m);
// VectorFstBase, VectorFstExpandedBase, VectorMutableFstBase, VectorFst and
// its iterators.
void pybind_fstext_vector_fst(pybind11::module &m);
// ConstFst and its iterators.
void pybind_fstext_const_fst(pybind11::module &m);
// TableMatcherOptions, CacheOptions, ArcMapFstOptions, LmMappedFst,
// TableComposeOptions.
void pybind_fstext_options(pybind11::module &m);
// MatcherBase, TableMatcher, TableComposeCache.
void pybind_fstext_table_matcher(pybind11::module &m);
// TableCompose, fst_table_compose.
void pybind_fstext_table_compose(pybind11::module &m);
// DeterministicOnDemandFst and its kinds.
void pybind_fstext_deterministic_fst(pybind11::module &m);
// DeterminizeLatticeOptions, DeterminizeLattice.
void pybind_fstext_determinize_lattice(pybind11::module &m);
// ilabel info and context FSTs.
void pybind_fstext_context_fst(pybind11::module &m);
// DeterminizeStar.
void pybind_fstext_determinize_star(pybind11::module &m);
// EpsilonInfo, ComputeStateInfo, EnsureEpsilonProperty.
void pybind_fstext_epsilon_property(pybind11::module &m);
// Factoring and state properties.
void pybind_fstext_factor(pybind11::module &m);
// The toolkit's FST utility functions.
void pybind_fstext_fstext_utils(pybind11::module &m);
// Left-biphone context for grammar FSTs.
void pybind_fstext_grammar_context_fst(pybind11::module &m);
// Lattice conversion and scaling.
void pybind_fstext_lattice_utils(pybind11::module &m);
// Pre-determinisation.
void pybind_fstext_pre_determinize(pybind11::module &m);
// PruneSpecial, PushSpecial.
void pybind_fstext_prune_push_special(pybind11::module &m);
// RandFstOptions, RandFst.
void pybind_fstext_rand_fst(pybind11::module &m);
// RemoveEpsLocal, RemoveEpsLocalSpecial.
void pybind_fstext_remove_eps_local(pybind11::module &m);
// VectorFstWriter, SequentialVectorFstReader, RandomAccessVectorFstReader.
void pybind_fstext_tables(pybind11::module &m);
// The fst_ tools but fst_table_compose.
void pybind_fstext_fst_tools(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_FSTEXT_FSTEXT_H_
