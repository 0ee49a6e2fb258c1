// MatcherBase, TableMatcher and TableComposeCache; TableCompose and the
// tool fst_table_compose.
#include "fstext/table-matcher.h"

#include <fst/arc.h>
#include <fst/arcsort.h>
#include <fst/fst.h>
#include <fst/matcher.h>
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "base/kaldi-error.h"
#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"
#include "fstext/table-compose-options.h"

namespace py = pybind11;
using fst::StdArc;

namespace {

typedef fst::Fst<StdArc> AnyFst;
typedef fst::MatcherBase<StdArc> MatcherBase;
typedef fst::TableMatcher<AnyFst> TableMatcher;
typedef fst::TableComposeCache<AnyFst> TableComposeCache;

// Composes fst1 with fst2 into a new FST that the caller owns. The output labels of fst1 meet the
// input labels of fst2, which decides both the match types and the sort orders below.
std::unique_ptr<fst::VectorFst<StdArc>> FstTableCompose(
    const AnyFst &fst1, const AnyFst &fst2, const std::string &match_side,
    const std::string &compose_filter, TableComposeCache *cache) {
  fst::TableComposeOptions opts;
  // The side names the FST whose arcs are looked up by table: "left" is fst1, matched on its
  // output labels, and "right" is fst2, matched on its input labels.
  if (match_side == "left") {
    opts.table_match_type = fst::MATCH_OUTPUT;
  } else if (match_side == "right") {
    opts.table_match_type = fst::MATCH_INPUT;
  } else {
    // KALDI_ERR throws, so an unknown name ends the call before any composition.
    KALDI_ERR << "Invalid match-side option: " << match_side;
  }
  // The names are compared exactly, in lower case.
  if (compose_filter == "alt_sequence") {
    opts.filter_type = fst::ALT_SEQUENCE_FILTER;
  } else if (compose_filter == "auto") {
    opts.filter_type = fst::AUTO_FILTER;
  } else if (compose_filter == "match") {
    opts.filter_type = fst::MATCH_FILTER;
  } else if (compose_filter == "sequence") {
    opts.filter_type = fst::SEQUENCE_FILTER;
  } else {
    KALDI_ERR << "Invalid compose-filter option: " << compose_filter;
  }
  // Unsorted inputs are composed through sorted copies: the matchers would
  // fail on them (or miss arcs).
  std::unique_ptr<fst::VectorFst<StdArc>> sorted1, sorted2;
  // The pointers start at the caller's FSTs and move to a sorted copy only where one is made. The
  // copies are declared outside the branches because f1 and f2 must stay valid until TableCompose
  // returns.
  const AnyFst *f1 = &fst1, *f2 = &fst2;
  // Passing true makes OpenFst compute the property if it is not known yet; otherwise a sorted FST
  // of unknown status would look unsorted and be copied for nothing.
  if (fst1.Properties(fst::kOLabelSorted, true) == 0) {
    KALDI_WARN << "The first FST is not olabel sorted.";
    // Sorting works in place, so it is done on a copy and the caller's FST keeps its arc order.
    sorted1 = std::make_unique<fst::VectorFst<StdArc>>(fst1);
    fst::ArcSort(sorted1.get(), fst::OLabelCompare<StdArc>());
    f1 = sorted1.get();
  }
  if (fst2.Properties(fst::kILabelSorted, true) == 0) {
    KALDI_WARN << "The second FST is not ilabel sorted.";
    sorted2 = std::make_unique<fst::VectorFst<StdArc>>(fst2);
    fst::ArcSort(sorted2.get(), fst::ILabelCompare<StdArc>());
    f2 = sorted2.get();
  }
  auto composed = std::make_unique<fst::VectorFst<StdArc>>();
  // A cache brings its own options, so opts is passed only without one. With a cache, match_side
  // and compose_filter are still checked for valid names but do not steer the composition.
  if (cache != nullptr)
    fst::TableCompose(*f1, *f2, composed.get(), cache);
  else
    fst::TableCompose(*f1, *f2, composed.get(), opts);
  return composed;
}

}  // namespace

// MatcherBase is registered first because pybind11 needs a base class to be known before a class
// that names it.
void pybind_fstext_table_matcher(py::module &m) {
  // Matchers are held by shared pointers: a TableMatcher read from a cache
  // shares the cache's matcher.
  py::class_<MatcherBase, std::shared_ptr<MatcherBase>>(m, "MatcherBase");
  zemba::BoundClass<TableMatcher, MatcherBase, std::shared_ptr<TableMatcher>>(
      m, "TableMatcher")
      .def(py::init<const AnyFst &, fst::MatchType,
                    const fst::TableMatcherOptions &>())
      .def("SetState", &TableMatcher::SetState, py::arg("s"))
      .def("Find", &TableMatcher::Find, py::arg("match_label"))
      .def("Next", &TableMatcher::Next)
      .def("Done", &TableMatcher::Done);
  zemba::BoundClass<TableComposeCache>(m, "TableComposeCache")
      .def(py::init<const fst::TableComposeOptions &>())
      .def_property(
          "matcher",
          [](const TableComposeCache &c) -> py::object {
            // The return type is spelled out because the two returns have different types.
            if (c.matcher == nullptr) return py::none();
            return py::cast(c.matcher);
          },
          // Only None: the cache keeps one owner for its matcher, and a
          // TableMatcher that Python holds stays valid after the drop.
          [](TableComposeCache &c, py::none) { c.matcher.reset(); })
      .def_property(
          "opts",
          [](TableComposeCache &c) -> fst::TableComposeOptions & {
            // Returns a reference, so setting a field of cache.opts from Python changes the cache
            // itself; reference_internal keeps the cache alive as long as that reference.
            return c.opts;
          },
          [](TableComposeCache &c, const fst::TableComposeOptions &opts) {
            // Replaces the options only. A matcher already in the cache stays as it is until
            // matcher is set to None.
            c.opts = opts;
          },
          py::return_value_policy::reference_internal);
}

void pybind_fstext_table_compose(py::module &m) {
  // The type of the fourth argument selects the overload, and leaving it out selects this one. The
  // default is converted to a Python object during registration, so TableComposeOptions must be
  // bound before this function runs.
  m.def(
      "TableCompose",
      [](const AnyFst &ifst1, const AnyFst &ifst2,
         fst::MutableFst<StdArc> *ofst, const fst::TableComposeOptions &opts) {
        // Writes into the caller's ofst. The inputs are passed on as they are, without the sorting
        // that fst_table_compose does.
        fst::TableCompose(ifst1, ifst2, ofst, opts);
      },
      py::arg("ifst1"), py::arg("ifst2"), py::arg("ofst").none(false),
      py::arg("opts") = fst::TableComposeOptions());
  // Here the cache is required and None is refused.
  m.def(
      "TableCompose",
      [](const AnyFst &ifst1, const AnyFst &ifst2,
         fst::MutableFst<StdArc> *ofst, TableComposeCache *cache) {
        fst::TableCompose(ifst1, ifst2, ofst, cache);
      },
      py::arg("ifst1"), py::arg("ifst2"), py::arg("ofst").none(false),
      py::arg("cache").none(false));
  // The None default arrives as nullptr, which FstTableCompose takes as "no cache".
  m.def("fst_table_compose", &FstTableCompose, py::arg("fst1"), py::arg("fst2"),
        py::arg("match_side") = "left", py::arg("compose_filter") = "sequence",
        py::arg("cache") = py::none());
}
