// OpenFst's enumerations used by the FST algorithms of this submodule.
#include <fst/arc-map.h>
#include <fst/compose.h>
#include <fst/fst.h>
#include <pybind11/pybind11.h>

#include "extensions/fstext/fstext.h"
#include "fstext/fstext-utils.h"

namespace py = pybind11;

// The identity map on labels that the toolkit's label-class routines take
// (fst::IdentityFunction over 32-bit labels); it has no state.
typedef fst::IdentityFunction<int32> IdentityFunction;

// Registers the OpenFst enumerations that select composition filters, matching sides, and the
// handling of final states and symbol tables in arc mapping. Other topics take these values as
// arguments or option fields, so init_fstext runs this routine ahead of the options topic.
void pybind_fstext_openfst_enums(py::module &m) {
  // export_values also places the names directly in the module, so fstext.AUTO_FILTER and
  // fstext.ComposeFilter.AUTO_FILTER are the same value. The names of all the enumerations here
  // therefore share one namespace and must not clash.
  py::enum_<fst::ComposeFilter>(m, "ComposeFilter")
      .value("AUTO_FILTER", fst::AUTO_FILTER)
      .value("NULL_FILTER", fst::NULL_FILTER)
      .value("TRIVIAL_FILTER", fst::TRIVIAL_FILTER)
      .value("SEQUENCE_FILTER", fst::SEQUENCE_FILTER)
      .value("ALT_SEQUENCE_FILTER", fst::ALT_SEQUENCE_FILTER)
      .value("MATCH_FILTER", fst::MATCH_FILTER)
      .value("NO_MATCH_FILTER", fst::NO_MATCH_FILTER)
      .export_values();
  py::enum_<fst::MatchType>(m, "MatchType")
      .value("MATCH_INPUT", fst::MATCH_INPUT)
      .value("MATCH_OUTPUT", fst::MATCH_OUTPUT)
      .value("MATCH_BOTH", fst::MATCH_BOTH)
      .value("MATCH_NONE", fst::MATCH_NONE)
      .value("MATCH_UNKNOWN", fst::MATCH_UNKNOWN)
      .export_values();
  py::enum_<fst::MapFinalAction>(m, "MapFinalAction")
      .value("MAP_NO_SUPERFINAL", fst::MAP_NO_SUPERFINAL)
      .value("MAP_ALLOW_SUPERFINAL", fst::MAP_ALLOW_SUPERFINAL)
      .value("MAP_REQUIRE_SUPERFINAL", fst::MAP_REQUIRE_SUPERFINAL)
      .export_values();
  py::enum_<fst::MapSymbolsAction>(m, "MapSymbolsAction")
      .value("MAP_CLEAR_SYMBOLS", fst::MAP_CLEAR_SYMBOLS)
      .value("MAP_COPY_SYMBOLS", fst::MAP_COPY_SYMBOLS)
      .value("MAP_NOOP_SYMBOLS", fst::MAP_NOOP_SYMBOLS)
      .export_values();
  // Python can construct this object and pass it along, but no call operator is bound.
  py::class_<IdentityFunction>(m, "IdentityFunction").def(py::init<>());
}
