// EbwOptions, EbwWeightOptions and the extended Baum-Welch updates and
// I-smoothing of diagonal GMMs and acoustic models.
#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/gmm/gmm.h"
#include "gmm/ebw-diag-gmm.h"

namespace py = pybind11;
using kaldi::AccumAmDiagGmm;
using kaldi::AccumDiagGmm;
using kaldi::AmDiagGmm;
using kaldi::BaseFloat;
using kaldi::DiagGmm;
using kaldi::EbwOptions;
using kaldi::EbwWeightOptions;
using kaldi::GmmFlagsType;

// Registers two option structs first and then eight module functions on m, so that the signatures
// pybind11 generates for those functions can show the Python names of the structs. The four update
// functions change a model in place and hand their statistics back as a tuple, because a Python
// number cannot be written through a pointer. The remaining four prepare the statistics
// beforehand: they smooth them, or build them from a model, and write into dst_stats without
// returning anything.
void pybind_gmm_ebw(py::module &m) {
  zemba::OptionsBinder<EbwOptions>(m, "EbwOptions")
      .init()
      .field("E", &EbwOptions::E)
      .field("tau", &EbwOptions::tau);
  using W = EbwWeightOptions;
  // A separate type from EbwOptions although both have a tau: the Gaussian updates take the one
  // and the weight updates the other, so setting tau here leaves mean and variance updates
  // unchanged.
  zemba::OptionsBinder<W>(m, "EbwWeightOptions")
      .init()
      .field("min_num_count_weight_update", &W::min_num_count_weight_update,
             "minimum numerator count at state level, before we update.")
      .field("min_gaussian_weight", &W::min_gaussian_weight)
      .field("tau", &W::tau,
             "tau value for smoothing stats in weight update.  Should "
             "probably be 10.0 or so, leaving it at 0 for "
             "back-compatibility.");

  // The three trailing parameters are taken by value, so they are local copies seeded by the
  // caller. Their addresses stand in for the output pointers of the Kaldi function, and the
  // caller's own numbers stay as they were.
  m.def(
      "UpdateEbwDiagGmm",
      [](const AccumDiagGmm &num_stats, const AccumDiagGmm &den_stats,
         GmmFlagsType flags, const EbwOptions &opts, DiagGmm *gmm,
         BaseFloat auxf_change_out, BaseFloat count_out,
         int32 num_floored_out) {
        // Kaldi adds to these totals. With count_out passed as 100 and statistics that contribute
        // 25, the tuple holds 125; with the default of 0 it holds 25, the figure for this call
        // alone.
        kaldi::UpdateEbwDiagGmm(num_stats, den_stats, flags, opts, gmm,
                                &auxf_change_out, &count_out, &num_floored_out);
        // The tuple keeps the order of the trailing parameters, so a caller looping over models
        // can pass it on as the last three arguments of the next call.
        return py::make_tuple(auxf_change_out, count_out, num_floored_out);
      },
      "Update Gaussian parameters only (no weights) The pointer parameters "
      "auxf_change_out etc. are incremented, not set.",
      py::arg("num_stats").none(false), py::arg("den_stats").none(false),
      py::arg("flags"), py::arg("opts").none(false), py::arg("gmm").none(false),
      py::arg("auxf_change_out") = 0.0f, py::arg("count_out") = 0.0f,
      py::arg("num_floored_out") = 0);
  // Applies the update to each state of an acoustic model. Both accumulators must hold as many
  // entries as the model has pdfs, since entry i of each is used for pdf i.
  m.def(
      "UpdateEbwAmDiagGmm",
      [](const AccumAmDiagGmm &num_stats, const AccumAmDiagGmm &den_stats,
         GmmFlagsType flags, const EbwOptions &opts, AmDiagGmm *am_gmm,
         BaseFloat auxf_change_out, BaseFloat count_out,
         int32 num_floored_out) {
        kaldi::UpdateEbwAmDiagGmm(num_stats, den_stats, flags, opts, am_gmm,
                                  &auxf_change_out, &count_out,
                                  &num_floored_out);
        return py::make_tuple(auxf_change_out, count_out, num_floored_out);
      },
      py::arg("num_stats").none(false), py::arg("den_stats").none(false),
      py::arg("flags"), py::arg("opts").none(false),
      py::arg("am_gmm").none(false), py::arg("auxf_change_out") = 0.0f,
      py::arg("count_out") = 0.0f, py::arg("num_floored_out") = 0);
  // Takes no flags because only weights are touched, and returns two values because no variance is
  // floored here.
  m.def(
      "UpdateEbwWeightsDiagGmm",
      [](const AccumDiagGmm &num_stats, const AccumDiagGmm &den_stats,
         const EbwWeightOptions &opts, DiagGmm *gmm, BaseFloat auxf_change_out,
         BaseFloat count_out) {
        kaldi::UpdateEbwWeightsDiagGmm(num_stats, den_stats, opts, gmm,
                                       &auxf_change_out, &count_out);
        return py::make_tuple(auxf_change_out, count_out);
      },
      "Updates the weights with an EBW-like method from the numerator and "
      "denominator occupancies, as in Dan Povey's thesis, section 7.2 (this "
      "method has no tunable parameters). The pointer parameters "
      "auxf_change_out etc. are incremented, not set.",
      py::arg("num_stats").none(false), py::arg("den_stats").none(false),
      py::arg("opts").none(false), py::arg("gmm").none(false),
      py::arg("auxf_change_out") = 0.0f, py::arg("count_out") = 0.0f);
  m.def(
      "UpdateEbwWeightsAmDiagGmm",
      [](const AccumAmDiagGmm &num_stats, const AccumAmDiagGmm &den_stats,
         const EbwWeightOptions &opts, AmDiagGmm *am_gmm,
         BaseFloat auxf_change_out, BaseFloat count_out) {
        kaldi::UpdateEbwWeightsAmDiagGmm(num_stats, den_stats, opts, am_gmm,
                                         &auxf_change_out, &count_out);
        return py::make_tuple(auxf_change_out, count_out);
      },
      py::arg("num_stats").none(false), py::arg("den_stats").none(false),
      py::arg("opts").none(false), py::arg("am_gmm").none(false),
      py::arg("auxf_change_out") = 0.0f, py::arg("count_out") = 0.0f);
  // Bound directly, as the result lands in dst_stats. Each component gains tau frames of the
  // source's average statistics: with tau 10 and a source occupancy of 50, the source sums are
  // added scaled by 10/50 = 0.2. A component with zero source occupancy is skipped, as it has no
  // average.
  m.def("IsmoothStatsDiagGmm", &kaldi::IsmoothStatsDiagGmm,
        "I-Smooth the stats.  src_stats and dst_stats do not have to be "
        "different.",
        py::arg("src_stats").none(false), py::arg("tau"),
        py::arg("dst_stats").none(false));
  // Each component's occupancy is state_occ times its weight, so state_occ 100 and weight 0.25
  // give 25.
  m.def("DiagGmmToStats", &kaldi::DiagGmmToStats,
        "Creates stats from the GMM.  Resizes them as needed.",
        py::arg("gmm").none(false), py::arg("flags"), py::arg("state_occ"),
        py::arg("dst_stats").none(false));
  m.def("IsmoothStatsAmDiagGmm", &kaldi::IsmoothStatsAmDiagGmm,
        "Smooth \"dst_stats\" with \"src_stats\".  They don't have to be "
        "different.",
        py::arg("src_stats").none(false), py::arg("tau"),
        py::arg("dst_stats").none(false));
  // The model's own parameters act as the prior, so no source counts are needed and tau alone sets
  // how strongly they pull.
  m.def("IsmoothStatsAmDiagGmmFromModel",
        &kaldi::IsmoothStatsAmDiagGmmFromModel,
        "This version of the I-smoothing function takes a model as input.",
        py::arg("src_model").none(false), py::arg("tau"),
        py::arg("dst_stats").none(false));
}
