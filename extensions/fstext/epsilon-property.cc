// EpsilonInfo, ComputeStateInfo and EnsureEpsilonProperty.
#include "fstext/epsilon-property.h"

#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;

namespace {
// Gives the toolkit's flags a named type that py::enum_ can bind. The values are taken from the
// toolkit's own constants, so they follow any change there.
enum EpsilonInfo : int32 {
  kStateHasEpsilonArcsEntering = fst::kStateHasEpsilonArcsEntering,
  kStateHasNonEpsilonArcsEntering = fst::kStateHasNonEpsilonArcsEntering,
  kStateHasEpsilonArcsLeaving = fst::kStateHasEpsilonArcsLeaving,
  kStateHasNonEpsilonArcsLeaving = fst::kStateHasNonEpsilonArcsLeaving
};
}  // namespace

void pybind_fstext_epsilon_property(py::module &m) {
  // The enum is bound without py::arithmetic, so Python code has to convert a member with int()
  // before combining it with others or masking.
  py::enum_<EpsilonInfo>(m, "EpsilonInfo")
      .value("kStateHasEpsilonArcsEntering", kStateHasEpsilonArcsEntering)
      .value("kStateHasNonEpsilonArcsEntering", kStateHasNonEpsilonArcsEntering)
      .value("kStateHasEpsilonArcsLeaving", kStateHasEpsilonArcsLeaving)
      .value("kStateHasNonEpsilonArcsLeaving", kStateHasNonEpsilonArcsLeaving)
      .export_values();
  m.def(
      "ComputeStateInfo",
      [](const fst::VectorFst<StdArc> &fst) {
        std::vector<char> info;
        fst::ComputeStateInfo(fst, &info);
        py::list ans;
        // The string is built with an explicit length of 1, so a state without arcs gives a
        // one-character string of code 0, not an empty one. With the toolkit's flags 1, 2, 4 and
        // 8, a state entered by an epsilon arc and left by a non-epsilon arc has 1 + 8 = 9; Python
        // reads it back with ord().
        for (char c : info) ans.append(py::str(std::string(1, c)));
        return ans;
      },
      py::arg("fst"),
      "This function will set epsilon_info to have size equal to the "
      "NumStates() of the FST, containing a logical-or of the enum values "
      "kStateHasEpsilonArcsEntering, kStateHasNonEpsilonArcsEntering, "
      "kStateHasEpsilonArcsLeaving, and kStateHasNonEpsilonArcsLeaving. Each "
      "entry comes back as a one-character string whose code is that value.");
  // The FST is changed in place and may gain states, so a list obtained earlier from
  // ComputeStateInfo no longer describes it.
  m.def("EnsureEpsilonProperty", &fst::EnsureEpsilonProperty<StdArc>,
        py::arg("fst").none(false),
        "This function modifies the fst (while maintaining equivalence) in "
        "such a way that, after the modification, all states of the FST "
        "which have epsilon-arcs entering them, have no non-epsilon arcs "
        "entering them, and likewise for arcs leaving. Cyclic FSTs it cannot "
        "handle are refused unchanged.");
}
