// The submodule `lat`: lattice classes and lattice procedures. init_lat
// registers the topics in the order declared here.
#ifndef ZEMBA_EXTENSIONS_LAT_LAT_H_
#define ZEMBA_EXTENSIONS_LAT_LAT_H_

#include <pybind11/pybind11.h>

// Fills the submodule `lat` (created by the root module body).
void init_lat(pybind11::module &m);

// ArcticWeight.
void pybind_lat_arctic_weight(pybind11::module &m);
// ComposeLatticePrunedOptions and pruned lattice composition.
void pybind_lat_compose_lattice_pruned(pybind11::module &m);
// SentenceLevelConfidence (compact-lattice form, then lattice form).
void pybind_lat_confidence(pybind11::module &m);
// The lattice arcs, FST classes and iterators, lattice reading and writing,
// holders and tables.
void pybind_lat_lattice_classes(pybind11::module &m);
// Pruned lattice determinisation.
void pybind_lat_determinize_lattice_pruned(pybind11::module &m);
// Lattice MMI and pronunciations.
void pybind_lat_lattice_mmi_and_prons(pybind11::module &m);
// The toolkit's lattice functions.
void pybind_lat_lattice_functions(pybind11::module &m);
// MinimizeCompactLattice.
void pybind_lat_minimize_lattice(pybind11::module &m);
// Phone alignment of lattices.
void pybind_lat_phone_align_lattice(pybind11::module &m);
// PushCompactLatticeStrings, PushCompactLatticeWeights.
void pybind_lat_push_lattice(pybind11::module &m);
// Minimum Bayes risk.
void pybind_lat_minimum_bayes_risk(pybind11::module &m);
// ReadLexiconForWordAlign, WordAlignLatticeLexiconInfo,
// WordAlignLatticeLexiconOpts, WordAlignLatticeLexicon.
void pybind_lat_word_align_lattice_lexicon(pybind11::module &m);
// Word alignment of lattices.
void pybind_lat_word_align_lattice(pybind11::module &m);
// linear_to_lattice, word_align_lattice_lexicon, lattice_best_path,
// lattice_to_post, lattice_determinize_pruned, lm_rescore, lm_rescore_carpa,
// load_fst_for_subtract, load_fst_for_add.
void pybind_lat_procedures(pybind11::module &m);
// linear_to_lattice, the first of the procedures.
void pybind_lat_linear_to_lattice(pybind11::module &m);
// word_align_lattice_lexicon, the second of the procedures.
void pybind_lat_word_align_lattice_lexicon_procedure(pybind11::module &m);
// lattice_best_path, lattice_to_post, lattice_determinize_pruned, lm_rescore.
void pybind_lat_lattice_procedures(pybind11::module &m);
// lm_rescore_carpa.
void pybind_lat_lm_rescore_carpa(pybind11::module &m);
// load_fst_for_subtract, load_fst_for_add.
void pybind_lat_lm_fst_procedures(pybind11::module &m);

// The steps of pybind_lat_lattice_classes, in its order.
// LatticeArc.
void pybind_lat_lattice_arc(pybind11::module &m);
// LatticeBase, LatticeExpandedBase, LatticeMutableBase, Lattice and the
// Lattice iterators.
void pybind_lat_lattice_fsts(pybind11::module &m);
// CompactLatticeArc.
void pybind_lat_compact_lattice_arc(pybind11::module &m);
// The same classes over the compact lattice arc.
void pybind_lat_compact_lattice_fsts(pybind11::module &m);
// WriteLattice, WriteCompactLattice, ReadLattice, ReadCompactLattice,
// LatticeHolder and CompactLatticeHolder.
void pybind_lat_lattice_io(pybind11::module &m);
// SequentialLatticeReader, RandomAccessLatticeReader, LatticeWriter, then the
// same three over compact lattices.
void pybind_lat_lattice_tables(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_LAT_LAT_H_
