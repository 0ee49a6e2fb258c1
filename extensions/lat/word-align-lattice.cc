// Word alignment of compact lattices with word-boundary information.
#include "lat/word-align-lattice.h"

#include <pybind11/pybind11.h>

#include <istream>
#include <string>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/lat/lat.h"

namespace py = pybind11;
using kaldi::CompactLattice;
using kaldi::WordBoundaryInfo;

// Registers the word-alignment step with Python: two option structs, the WordBoundaryInfo built
// from them, and the function that aligns a lattice. A caller fills WordBoundaryInfoNewOpts,
// builds a WordBoundaryInfo from it, supplies the phone types through a word-boundary file or a
// stream passed to Init, then passes the result to WordAlignLattice with a lattice and a
// transition model. The aligned lattice comes back through the caller's own `lat_out` object,
// while the return value reports success.
void pybind_lat_word_align_lattice(py::module &m) {
  {
    using O = kaldi::WordBoundaryInfoOpts;
    // Each options struct sits in its own block so that the short alias O can be declared again
    // for the next one. No constructor bound below accepts this older struct.
    zemba::OptionsBinder<O>(
        m, "WordBoundaryInfoOpts",
        "Phone lists (colon-separated ids) telling word alignment where "
        "words begin and end. Deprecated: newer code uses "
        "WordBoundaryInfoNewOpts with a word-boundary file.")
        .init()
        .field("wbegin_phones", &O::wbegin_phones)
        .field("wend_phones", &O::wend_phones)
        .field("wbegin_and_end_phones", &O::wbegin_and_end_phones)
        .field("winternal_phones", &O::winternal_phones)
        .field("silence_phones", &O::silence_phones)
        .field("silence_label", &O::silence_label)
        .field("partial_word_label", &O::partial_word_label)
        .field("reorder", &O::reorder)
        .field("silence_may_be_word_internal", &O::silence_may_be_word_internal)
        .field("silence_has_olabels", &O::silence_has_olabels);
  }
  {
    using O = kaldi::WordBoundaryInfoNewOpts;
    zemba::OptionsBinder<O>(
        m, "WordBoundaryInfoNewOpts",
        "This structure is to be used for newer code, from s5 scripts on.")
        .init()
        .field("silence_label", &O::silence_label)
        .field("partial_word_label", &O::partial_word_label)
        .field("reorder", &O::reorder);
  }
  py::class_<WordBoundaryInfo> info(m, "WordBoundaryInfo");
  // An instance made by `__new__` alone holds no C++ value; with this set, calling a method on it
  // raises TypeError instead of reaching memory that was not constructed.
  zemba::RefuseUnconstructed(info);
  // The number of arguments picks the overload. After the one-argument form the phone types still
  // have to be loaded with Init; the two-argument form reads them from the named file.
  info.def(py::init<const kaldi::WordBoundaryInfoNewOpts &>(), py::arg("opts"))
      .def(py::init<const kaldi::WordBoundaryInfoNewOpts &, std::string>(),
           py::arg("opts"), py::arg("word_boundary_file"))
      .def("Init", &WordBoundaryInfo::Init, py::arg("stream"))
      .def("TypeOfPhone", &WordBoundaryInfo::TypeOfPhone, py::arg("p"));
  // The enum is scoped to the class, and export_values also copies its names there, so both
  // WordBoundaryInfo.PhoneType.kNoPhone and WordBoundaryInfo.kNoPhone work.
  py::enum_<WordBoundaryInfo::PhoneType>(info, "PhoneType")
      .value("kNoPhone", WordBoundaryInfo::kNoPhone)
      .value("kWordBeginPhone", WordBoundaryInfo::kWordBeginPhone)
      .value("kWordEndPhone", WordBoundaryInfo::kWordEndPhone)
      .value("kWordBeginAndEndPhone", WordBoundaryInfo::kWordBeginAndEndPhone)
      .value("kWordInternalPhone", WordBoundaryInfo::kWordInternalPhone)
      .value("kNonWordPhone", WordBoundaryInfo::kNonWordPhone)
      .export_values();
  m.def(
      "WordAlignLattice",
      [](const CompactLattice &lat, const kaldi::TransitionInformation &tmodel,
         const WordBoundaryInfo &info, int32_t max_states,
         CompactLattice *lat_out) {
        // `lat_out` is the caller's object, changed in place. pybind11 would turn None into a null
        // pointer here, hence none(false) on that argument.
        return kaldi::WordAlignLattice(lat, tmodel, info, max_states, lat_out);
      },
      py::arg("lat"), py::arg("tmodel"), py::arg("info"), py::arg("max_states"),
      py::arg("lat_out").none(false),
      "Aligns the compact lattice `lat` on word boundaries into `lat_out`: "
      "each output arc holds one word (or silence, or a partial word at the "
      "end of an utterance that did not reach a final state) with exactly "
      "that word's transition-ids. Returns False if some word sequence did "
      "not fit the boundary information (the output is still written), or "
      "if, with max_states > 0, the output would exceed max_states states "
      "(lat_out is then empty).");
}
