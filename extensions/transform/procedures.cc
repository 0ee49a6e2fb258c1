// The module-level fMLLR procedures accumulate_from_alignment and
// compute_fmllr_transform, registered after every topic of `transform`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "extensions/transform/transform.h"
#include "gmm/am-diag-gmm.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "transform/fmllr-diag-gmm.h"
#include "transform/transform-procedures.h"
#include "util/const-integer-set.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::FmllrDiagGmmAccs;
using kaldi::Matrix;

// Provides the two steps of estimating an fMLLR transform for a speaker from aligned utterances.
// The first call turns an alignment into weights per frame and pdf and adds the matching
// statistics to spk_stats; it can be repeated for each utterance of the speaker. The second call
// then computes the transform from the same FmllrDiagGmmAccs object and returns it as a new
// matrix.
void pybind_transform_procedures(py::module &m) {
  m.def(
      "accumulate_from_alignment",
      [](const kaldi::TransitionModel &trans_model,
         const kaldi::AmDiagGmm &am_gmm, const Matrix<BaseFloat> &feats,
         const std::vector<int32> &ali,
         const kaldi::ConstIntegerSet<int32> &silence_set,
         FmllrDiagGmmAccs &spk_stats, BaseFloat silence_scale,
         BaseFloat rand_prune, bool distributed, bool two_models) {
        // Carries the result of the first step to the second. It is local to the call, so nothing
        // but spk_stats survives from one utterance to the next.
        kaldi::Posterior pdf_post;
        kaldi::AlignmentToPdfPosterior(trans_model, ali, silence_set,
                                       silence_scale, distributed, &pdf_post);
        // The C++ procedure takes two models, but this binding has one, so am_gmm fills both
        // places.
        kaldi::FmllrAccumulateFromPdfPosterior(pdf_post, am_gmm, am_gmm, feats,
                                               rand_prune, two_models,
                                               &spk_stats);
      },
      py::arg("trans_model").none(false), py::arg("am_gmm").none(false),
      py::arg("feats").none(false), py::arg("ali"),
      py::arg("silence_set").none(false), py::arg("spk_stats").none(false),
      py::arg("silence_scale"), py::arg("rand_prune") = 0.0,
      py::arg("distributed") = false, py::arg("two_models") = false,
      py::call_guard<py::gil_scoped_release>());
  m.def(
      "compute_fmllr_transform",
      [](FmllrDiagGmmAccs &f, int32 dim, const kaldi::FmllrOptions &opts) {
        // The unique_ptr owns the matrix while it is computed, so an exception frees it, and
        // passes it to Python on return.
        auto xform = std::make_unique<Matrix<BaseFloat>>();
        {
          // Released for the computation alone; the GIL is held again when the matrix becomes a
          // Python object.
          py::gil_scoped_release release;
          kaldi::ComputeFmllrTransform(dim, opts, &f, xform.get(), nullptr,
                                       nullptr);
        }
        return xform;
      },
      py::arg("f").none(false), py::arg("am_gmm"),
      py::arg("fmllr_opts").none(false));
}
