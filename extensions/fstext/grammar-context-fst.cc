// The nonterminal values and the left-biphone context of grammar FSTs.
#include "fstext/grammar-context-fst.h"

#include <fst/arc.h>
#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/tropical-weight.h"
#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;

namespace {
// Gives Python the nonterminal constants, a left-biphone composition function and an on-demand
// inverse context FST for grammar decoding graphs. Composition fills an output FST supplied by the
// caller, while the class answers queries about one state and label at a time. Both deliver the
// ilabel info as a vector of vectors, which pybind11 copies into nested lists, so editing such a
// list in Python changes nothing in C++. The class names DeterministicOnDemandFst as its base, and
// init_fstext runs that topic before this one.
typedef std::vector<std::vector<int32>> ILabelInfo;
}  // namespace

void pybind_fstext_grammar_context_fst(py::module &m) {
  py::enum_<fst::NonterminalValues>(m, "NonterminalValues")
      .value("kNontermBos", fst::kNontermBos)
      .value("kNontermBegin", fst::kNontermBegin)
      .value("kNontermEnd", fst::kNontermEnd)
      .value("kNontermReenter", fst::kNontermReenter)
      .value("kNontermUserDefined", fst::kNontermUserDefined)
      .value("kNontermMediumNumber", fst::kNontermMediumNumber)
      .value("kNontermBigNumber", fst::kNontermBigNumber)
      .export_values();
  // An offset of 999 gives 1000, while 1000 gives 2000, because the multiple has to be strictly
  // greater.
  m.def("GetEncodingMultiple", &fst::GetEncodingMultiple,
        py::arg("nonterm_phones_offset"),
        "Returns the smallest multiple of 1000 that is strictly greater than "
        "nonterm_phones_offset. The special symbols of grammar FSTs are "
        "kNontermBigNumber + nonterminal * this multiple + phone.");
  m.def(
      "ComposeContextLeftBiphone",
      [](int32 nonterm_phones_offset, const std::vector<int32> &disambig_syms,
         const fst::VectorFst<StdArc> &ifst, fst::VectorFst<StdArc> *ofst) {
        ILabelInfo ilabels;
        // The composed graph goes into the caller's ofst and the info into the local vector, which
        // is why only the latter is returned.
        fst::ComposeContextLeftBiphone(nonterm_phones_offset, disambig_syms,
                                       ifst, ofst, &ilabels);
        return ilabels;
      },
      py::arg("nonterm_phones_offset"), py::arg("disambig_syms"),
      py::arg("ifst"), py::arg("ofst").none(false),
      "This is a variant of the function ComposeContext() which is to be used "
      "with our \"grammar FST\" framework: it composes the left-biphone "
      "context FST, with the special symbols of nonterminals, on the left of "
      "ifst into ofst and returns the ilabel info; ifst is not changed.");

  typedef fst::InverseLeftBiphoneContextFst T;
  zemba::BoundClass<T, fst::DeterministicOnDemandFst<StdArc>> cls(
      m, "InverseLeftBiphoneContextFst");
  cls.def(py::init<StdArc::Label, const std::vector<int32> &,
                   const std::vector<int32> &>(),
          py::arg("nonterm_phones_offset"), py::arg("phones"),
          py::arg("disambig_syms"))
      .def("Start", &T::Start)
      .def("Final", &T::Final, py::arg("s"))
      .def(
          "GetArc",
          [](T &f, StdArc::StateId s, StdArc::Label ilabel, StdArc *arc) {
            // The arc is written into the object Python passed in, and the return value reports
            // whether there was one to write.
            return f.GetArc(s, ilabel, arc);
          },
          py::arg("s"), py::arg("ilabel"), py::arg("arc").none(false))
      .def(
          "IlabelInfo", [](const T &f) { return f.IlabelInfo(); },
          "Returns a reference to a vector<vector<int32> > with information "
          "about all the input symbols of C (i.e. all the output symbols of "
          "this InverseLeftBiphoneContextFst); here a copy.")
      .def(
          "SwapIlabelInfo",
          [](T &f, ILabelInfo vec) {
            // vec starts as a converted copy of the caller's list and holds the FST's former info
            // after the swap. Passing an empty list therefore returns the info and leaves the FST
            // with an empty table; the caller's own list stays as it was.
            f.SwapIlabelInfo(&vec);
            return vec;
          },
          py::arg("vec"),
          "A way to destructively obtain the ilabel-info.  Only do this if you "
          "are just about to destroy this object.");
}
