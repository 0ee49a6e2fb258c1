// Factoring and state properties.
#include "fstext/factor.h"

#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;
// Read-only arguments use this general type, so any kind of FST over the standard arc is accepted.
typedef fst::Fst<StdArc> AnyFst;
typedef fst::MutableFst<StdArc> MutableFst;

namespace {

// A depth-first-search visitor with the list it records into.
struct OwnedDfsOrderVisitor {
  // The visitor is given the address of order, so the list has to live as long as the visitor
  // does. Holding both in one object ensures that.
  explicit OwnedDfsOrderVisitor(const std::vector<int32> &) : visitor(&order) {}
  // Declared before the visitor: members are built in this order and destroyed in reverse, so the
  // list exists for the visitor's whole life.
  std::vector<int32> order;
  fst::DfsOrderVisitor<StdArc> visitor;
};

}  // namespace

void pybind_fstext_factor(py::module &m) {
  // The number of arguments selects the overload: with one output FST the sequences are returned,
  // with two they are written as the first of them. A chain reading 5, 6, 7 becomes one arc with a
  // new label k, and entry k of the result is [5, 6, 7].
  m.def(
      "Factor",
      [](const AnyFst &fst, MutableFst *ofst) {
        std::vector<std::vector<int32>> symbols;
        fst::Factor(fst, ofst, &symbols);
        return symbols;
      },
      py::arg("fst"), py::arg("ofst").none(false),
      "Factor identifies linear chains of states with an olabel (if any) "
      "only on the first arc of the chain, and replaces each chain's input "
      "sequence by one new symbol; returns the sequence of each new symbol.");
  m.def(
      "Factor",
      [](const AnyFst &fst, MutableFst *ofst1, MutableFst *ofst2) {
        fst::Factor(fst, ofst1, ofst2);
      },
      py::arg("fst"), py::arg("ofst1").none(false),
      py::arg("ofst2").none(false),
      "This is a more conventional interface of Factor that outputs the "
      "result as two FSTs.");
  // Undoes the first form of Factor, in place: an arc labelled k whose entry is [5, 6, 7] becomes
  // a chain of three arcs. The label is used as an index into sequences, hence the need for an
  // entry for each.
  m.def("ExpandInputSequences", &fst::ExpandInputSequences<StdArc, int32>,
        py::arg("sequences"), py::arg("fst").none(false),
        "ExpandInputSequences expands out the input symbols into sequences of "
        "input symbols. Every input label must have a sequence.");
  // Here fst is purely an output. Composing it on the left of a factored FST has the effect that
  // ExpandInputSequences gets by editing.
  m.def("CreateFactorFst", &fst::CreateFactorFst<StdArc, int32>,
        py::arg("sequences"), py::arg("fst").none(false),
        "The function CreateFactorFst will create an FST that expands out the "
        "new symbols into their sequences.");
  // The index is the old label and the entry the new one: [0, 3, 3] maps both 1 and 2 to 3.
  m.def("CreateMapFst", &fst::CreateMapFst<StdArc, int32>,
        py::arg("symbol_map"), py::arg("fst").none(false),
        "CreateMapFst will create an FST representing this symbol_map.");
  py::enum_<fst::StatePropertiesEnum>(m, "StatePropertiesEnum")
      .value("kStateFinal", fst::kStateFinal)
      .value("kStateInitial", fst::kStateInitial)
      .value("kStateArcsIn", fst::kStateArcsIn)
      .value("kStateMultipleArcsIn", fst::kStateMultipleArcsIn)
      .value("kStateArcsOut", fst::kStateArcsOut)
      .value("kStateMultipleArcsOut", fst::kStateMultipleArcsOut)
      .value("kStateOlabelsOut", fst::kStateOlabelsOut)
      .value("kStateIlabelsOut", fst::kStateIlabelsOut)
      .export_values();
  // max_state is the highest state id, not the number of states: an FST with states 0 to 3 needs
  // 3, and the list then has 4 entries.
  m.def(
      "GetStateProperties",
      [](const AnyFst &fst, int32 max_state) {
        std::vector<fst::StatePropertiesType> props;
        fst::GetStateProperties(fst, max_state, &props);
        // The narrow property type is widened to int, so Python gets plain integers to mask with
        // int() of the enum members.
        return std::vector<int>(props.begin(), props.end());
      },
      py::arg("fst"), py::arg("max_state"),
      "This function works out various properties of the states in the FST, "
      "using the bit properties defined in StatePropertiesEnum.");
  // Python owns the struct, and with it the visitor and its list together.
  py::class_<OwnedDfsOrderVisitor>(m, "DfsOrderVisitor")
      .def(py::init<const std::vector<int32> &>(), py::arg("order"));
}
