// The update-flag enumerations, AugmentGmmFlags, StringToGmmFlags,
// GmmFlagsToString and GetSplitTargets.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/gmm/gmm.h"
#include "gmm/model-common.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::GmmFlagsType;

// Registers the flag enumerations and the helpers that work on flag masks. It has to run before
// pybind_gmm_full_gmm_normal and pybind_gmm_full_gmm: both use kGmmAll as a default argument,
// which pybind11 converts to a Python object at registration, and that fails while GmmUpdateFlags
// is unknown.
void pybind_gmm_flags(py::module &m) {
  // The values are bits of a mask. The enumeration is declared without py::arithmetic, so Python
  // code combines members through int, as in int(kGmmMeans) | int(kGmmVariances). export_values
  // also puts each name directly on the module, which is why names must not repeat across the
  // three enumerations.
  py::enum_<kaldi::GmmUpdateFlags>(m, "GmmUpdateFlags")
      .value("kGmmMeans", kaldi::kGmmMeans)
      .value("kGmmVariances", kaldi::kGmmVariances)
      .value("kGmmWeights", kaldi::kGmmWeights)
      .value("kGmmTransitions", kaldi::kGmmTransitions)
      .value("kGmmAll", kaldi::kGmmAll)
      .export_values();
  py::enum_<kaldi::SgmmUpdateFlags>(m, "SgmmUpdateFlags")
      .value("kSgmmPhoneVectors", kaldi::kSgmmPhoneVectors)
      .value("kSgmmPhoneProjections", kaldi::kSgmmPhoneProjections)
      .value("kSgmmPhoneWeightProjections", kaldi::kSgmmPhoneWeightProjections)
      .value("kSgmmCovarianceMatrix", kaldi::kSgmmCovarianceMatrix)
      .value("kSgmmSubstateWeights", kaldi::kSgmmSubstateWeights)
      .value("kSgmmSpeakerProjections", kaldi::kSgmmSpeakerProjections)
      .value("kSgmmTransitions", kaldi::kSgmmTransitions)
      .value("kSgmmSpeakerWeightProjections",
             kaldi::kSgmmSpeakerWeightProjections)
      .value("kSgmmAll", kaldi::kSgmmAll)
      .export_values();
  py::enum_<kaldi::SgmmWriteFlags>(m, "SgmmWriteFlags")
      .value("kSgmmGlobalParams", kaldi::kSgmmGlobalParams)
      .value("kSgmmStateParams", kaldi::kSgmmStateParams)
      .value("kSgmmNormalizers", kaldi::kSgmmNormalizers)
      .value("kSgmmBackgroundGmms", kaldi::kSgmmBackgroundGmms)
      .value("kSgmmWriteAll", kaldi::kSgmmWriteAll)
      .export_values();

  // Returns a plain integer mask, not a GmmUpdateFlags member, since the sum of several bits need
  // not be one of the named values.
  m.def("AugmentGmmFlags", &kaldi::AugmentGmmFlags,
        "Make sure that the flags make sense, i.e. if there is variance "
        "accumulation that there is also mean accumulation",
        py::arg("flags"));
  // Reads one letter per flag, so "mv" gives means plus variances.
  m.def("StringToGmmFlags", &kaldi::StringToGmmFlags, py::arg("string"));
  m.def("GmmFlagsToString", &kaldi::GmmFlagsToString, py::arg("flags"));
  // With occupancies 100 and 400, power 0.5, target_components 6 and min_count 20, the shares are
  // 10 to 20 and the result is 2 and 4 components. Every state starts with one component, so a
  // target below the number of states still yields one each.
  m.def(
      "GetSplitTargets",
      [](const kaldi::Vector<BaseFloat> &state_occs, int32 target_components,
         BaseFloat power, BaseFloat min_count) {
        std::vector<int32> targets;
        kaldi::GetSplitTargets(state_occs, target_components, power, min_count,
                               &targets);
        return targets;
      },
      "Shares target_components mixture components out among the states in "
      "proportion to their occupancy raised to power, giving each component "
      "at least min_count of occupancy where it can; returns the number of "
      "components of each state.",
      py::arg("state_occs").none(false), py::arg("target_components"),
      py::arg("power"), py::arg("min_count"));
}
