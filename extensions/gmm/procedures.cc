// The module's own GMM procedures over one utterance: Gaussian posteriors
// from transition-level or pdf-level posteriors, and the matrix of
// log-likelihoods of every frame under every pdf. The alignment, lattice
// rescoring and initialisation procedures register in their places.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>

#include "extensions/gmm/gmm.h"
#include "gmm/am-diag-gmm-utils.h"
#include "gmm/am-diag-gmm.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"

namespace py = pybind11;
using kaldi::AmDiagGmm;
using kaldi::BaseFloat;
using kaldi::GaussPost;
using kaldi::Matrix;
using kaldi::Posterior;

void pybind_gmm_procedures(py::module &m) {
  m.def(
      "gmm_post_to_gpost",
      [](const kaldi::TransitionModel &trans_model, const AmDiagGmm &am_gmm,
         const Posterior &posterior, const Matrix<BaseFloat> &mat,
         BaseFloat rand_prune) {
        // The results live outside the unlocked block because they are turned into Python objects
        // after the lock is taken back.
        GaussPost gpost;
        BaseFloat tot_like = 0.0, tot_weight = 0.0;
        {
          py::gil_scoped_release release;
          Posterior pdf_post;
          // Weights of transition-ids that share a pdf are summed within a frame: ids with weights
          // 0.25 and 0.5 on one pdf become a single entry of 0.75.
          kaldi::ConvertPosteriorToPdfs(trans_model, posterior, &pdf_post);
          kaldi::PdfPostToGpost(am_gmm, pdf_post, mat, rand_prune, &gpost,
                                &tot_like, &tot_weight);
        }
        return py::make_tuple(gpost, tot_like, tot_weight);
      },
      py::arg("trans_model").none(false), py::arg("am_gmm").none(false),
      py::arg("posterior"), py::arg("mat").none(false),
      py::arg("rand_prune") = 0.0f);
  // These three calls sit between the definitions to keep the registration order listed in gmm.h.
  pybind_gmm_rescore_lattice(m);
  pybind_gmm_align_procedures(m);
  pybind_gmm_init_procedures(m);
  m.def(
      "pdf_post_to_gpost",
      [](const Posterior &pdf_post, const AmDiagGmm &am_gmm,
         const Matrix<BaseFloat> &feats, BaseFloat rand_prune) {
        GaussPost gpost;
        {
          py::gil_scoped_release release;
          // Takes pdf-level posteriors as they are, so no transition model is needed; the two
          // totals that gmm_post_to_gpost returns are not requested here.
          kaldi::PdfPostToGpost(am_gmm, pdf_post, feats, rand_prune, &gpost);
        }
        return gpost;
      },
      py::arg("pdf_post"), py::arg("am_gmm").none(false),
      py::arg("feats").none(false), py::arg("rand_prune") = 0.0f);
  m.def(
      "gmm_compute_likes",
      [](const AmDiagGmm &am_gmm, const Matrix<BaseFloat> &features) {
        // Held by unique_ptr so that Python takes over this very matrix on return, without copying
        // one value per frame and pdf.
        auto loglikes = std::make_unique<Matrix<BaseFloat>>();
        {
          // features is the caller's own matrix, not a copy, so no other thread may change it
          // while the lock is released.
          py::gil_scoped_release release;
          kaldi::ComputeGmmLogLikes(am_gmm, features, loglikes.get());
        }
        return loglikes;
      },
      py::arg("am_gmm").none(false), py::arg("features").none(false));
}
