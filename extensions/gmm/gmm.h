// The submodule `gmm`: GMM acoustic models, accumulators and estimation.
// init_gmm registers the topics in the order declared here; a topic not
// built yet has a routine that registers nothing, in pending.cc.
#ifndef ZEMBA_EXTENSIONS_GMM_GMM_H_
#define ZEMBA_EXTENSIONS_GMM_GMM_H_

#include <pybind11/pybind11.h>

// Fills the submodule `gmm` (created by the root module body).
void init_gmm(pybind11::module &m);

// The update-flag enumerations, AugmentGmmFlags, StringToGmmFlags,
// GmmFlagsToString, GetSplitTargets; first of all.
void pybind_gmm_flags(pybind11::module &m);
// The class object DiagGmm alone, which the acoustic model's bindings
// name before pybind_gmm_diag_gmm fills it.
void pybind_gmm_diag_gmm_class(pybind11::module &m);
// The class object FullGmm alone, named by DiagGmm's and FullGmmNormal's
// bindings before pybind_gmm_full_gmm fills it.
void pybind_gmm_full_gmm_class(pybind11::module &m);
// AmDiagGmm.
void pybind_gmm_am_diag_gmm(pybind11::module &m);
// The GMM decodables.
void pybind_gmm_decodable(pybind11::module &m);
// DiagGmmNormal.
void pybind_gmm_diag_gmm_normal(pybind11::module &m);
// DiagGmm.
void pybind_gmm_diag_gmm(pybind11::module &m);
// EBW estimation.
void pybind_gmm_ebw(pybind11::module &m);
// FullGmmNormal.
void pybind_gmm_full_gmm_normal(pybind11::module &m);
// FullGmm.
void pybind_gmm_full_gmm(pybind11::module &m);
// GetStatsDerivative, DoRescalingUpdate.
void pybind_gmm_indirect_diff_diag_gmm(pybind11::module &m);
// AccumAmDiagGmm.
void pybind_gmm_accum_am_diag_gmm(pybind11::module &m);
// AccumDiagGmm.
void pybind_gmm_accum_diag_gmm(pybind11::module &m);
// AccumFullGmm.
void pybind_gmm_accum_full_gmm(pybind11::module &m);
// gmm_post_to_gpost, gmm_rescore_lattice, gmm_align_equal,
// gmm_align_compiled, gmm_init_mono, gmm_init_model,
// gmm_init_model_from_previous, pdf_post_to_gpost, gmm_compute_likes.
void pybind_gmm_procedures(pybind11::module &m);
// Called by pybind_gmm_procedures in their places: gmm_rescore_lattice;
// gmm_align_equal and gmm_align_compiled; gmm_init_mono, gmm_init_model and
// gmm_init_model_from_previous.
void pybind_gmm_rescore_lattice(pybind11::module &m);
void pybind_gmm_align_procedures(pybind11::module &m);
void pybind_gmm_init_procedures(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_GMM_GMM_H_
