// Word alignment of compact lattices with a lexicon.
#include "lat/word-align-lattice-lexicon.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <utility>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/lat/lat.h"
#include "hmm/transition-model.h"

namespace py = pybind11;
using kaldi::CompactLattice;
using kaldi::WordAlignLatticeLexiconInfo;
using kaldi::WordAlignLatticeLexiconOpts;
using Lexicon = std::vector<std::vector<int32_t>>;

// Binds the lexicon reader, the lexicon info, the options and the in-place aligner, which are used
// in that order: the entries read from the stream build the info, and the info and options go to
// each alignment call.
void pybind_lat_word_align_lattice_lexicon(py::module &m) {
  m.def(
      "ReadLexiconForWordAlign",
      [](std::istream &is) {
        Lexicon lexicon;
        // A line "7 7 3 4" becomes the entry [7, 7, 3, 4]: word 7 in the lattice, word 7 after
        // alignment, phones 3 and 4.
        bool ok = kaldi::ReadLexiconForWordAlign(is, &lexicon);
        // The entries are handed back whatever ok says, so a caller must check it before building
        // a WordAlignLatticeLexiconInfo from them.
        return py::make_tuple(ok, lexicon);
      },
      py::arg("is"),
      "Reads a word-alignment lexicon from a text stream: one entry per "
      "line, each <word-in-lattice> <word-after-alignment> <phone> ... (two "
      "integers or more). Returns (ok, entries); ok is False on a bad line "
      "or an empty stream.");
  py::class_<WordAlignLatticeLexiconInfo> info(m,
                                               "WordAlignLatticeLexiconInfo");
  zemba::RefuseUnconstructed(info);
  // The lists from Python are converted to a temporary Lexicon that lasts only for the constructor
  // call, so later changes to them have no effect on the info. The argument has no name and can
  // only be given by position. For EquivalenceClassOf, a lexicon whose only entry begins with 5 9
  // puts both words in one class, and either one yields 5.
  info.def(py::init<const Lexicon &>())
      .def("IsValidEntry", &WordAlignLatticeLexiconInfo::IsValidEntry,
           py::arg("entry"),
           "Returns true if this lexicon-entry can appear, intepreted as "
           "(output-word phone1 phone2 ...).  This is just used in testing "
           "code.")
      .def("EquivalenceClassOf",
           &WordAlignLatticeLexiconInfo::EquivalenceClassOf, py::arg("word"),
           "The lowest word of the class of words that the lexicon's two "
           "word fields make equivalent (the word itself when none does).");
  {
    using O = WordAlignLatticeLexiconOpts;
    zemba::OptionsBinder<O>(m, "WordAlignLatticeLexiconOpts")
        .init()
        .field("partial_word_label", &O::partial_word_label)
        .field("reorder", &O::reorder)
        .field("max_expand", &O::max_expand);
  }
  m.def(
      "WordAlignLatticeLexicon",
      [](const CompactLattice &lat, const kaldi::TransitionInformation &tmodel,
         const WordAlignLatticeLexiconInfo &lexicon_info,
         const WordAlignLatticeLexiconOpts &opts, CompactLattice *lat_out) {
        // Fills the lattice supplied by the caller; word_align_lattice_lexicon below runs the same
        // alignment but returns a new lattice.
        return kaldi::WordAlignLatticeLexicon(lat, tmodel, lexicon_info, opts,
                                              lat_out);
      },
      py::arg("lat"), py::arg("tmodel"), py::arg("lexicon_info"),
      py::arg("opts"), py::arg("lat_out").none(false),
      "Word-aligns the compact lattice `lat` with a lexicon into `lat_out`: "
      "each output arc holds one output word of the lexicon with the "
      "transition-ids of its pronunciation, optional silences epsilon arcs "
      "with theirs. Returns False if something did not fit (a lattice "
      "forced out ends in a partial word) or the max_expand limit was "
      "reached (lat_out is then empty).");
}

// Kept apart from the routine above because pybind_lat_procedures calls it between
// linear_to_lattice and the other lattice procedures, which fixes its place in the registration
// order.
void pybind_lat_word_align_lattice_lexicon_procedure(py::module &m) {
  m.def(
      "word_align_lattice_lexicon",
      [](const CompactLattice &clat, const kaldi::TransitionModel &tmodel,
         const WordAlignLatticeLexiconInfo &lexicon_info,
         const WordAlignLatticeLexiconOpts &opts) {
        CompactLattice out;
        // A false result does not discard `out`: it may hold a lattice forced out with a partial
        // word, or be empty when max_expand was reached.
        bool ok = kaldi::WordAlignLatticeLexicon(clat, tmodel, lexicon_info,
                                                 opts, &out);
        // Moved into the pair so that the aligned lattice is not copied on its way to Python.
        return std::make_pair(ok, std::move(out));
      },
      py::arg("clat"), py::arg("tmodel"), py::arg("lexicon_info"),
      py::arg("opts"));
}
