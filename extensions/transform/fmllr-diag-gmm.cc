// fMLLR with diagonal GMMs: FmllrOptions, FmllrDiagGmmAccs with the module's
// accumulation procedures, and the toolkit's estimation functions.
#include "transform/fmllr-diag-gmm.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/packed.h"
#include "extensions/common/storage-guard.h"
#include "extensions/transform/transform.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm.h"
#include "gmm/mle-full-gmm.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "lat/lattice-functions-transition-model.h"
#include "transform/transform-procedures.h"
#include "util/const-integer-set.h"

namespace py = pybind11;
using kaldi::AffineXformStats;
using kaldi::AmDiagGmm;
using kaldi::BaseFloat;
using kaldi::ConstIntegerSet;
using kaldi::DiagGmm;
using kaldi::FmllrDiagGmmAccs;
using kaldi::FmllrOptions;
using kaldi::Matrix;
using kaldi::MatrixBase;
using kaldi::TransitionModel;
using kaldi::VectorBase;

namespace {

// The alignment procedure of the accumulator: the silence-weighted pdf
// posterior of `ali` under `alignment_trans_model`, accumulated under
// `alignment_am_gmm` or, with two_models, with Gaussian posteriors under it
// and statistics under `am_gmm`.
void AccumulateFromAlignment(const TransitionModel &alignment_trans_model,
                             const AmDiagGmm &alignment_am_gmm,
                             const AmDiagGmm &am_gmm,
                             const Matrix<BaseFloat> &feats,
                             const std::vector<int32> &ali,
                             const ConstIntegerSet<int32> &silence_set,
                             BaseFloat silence_scale, BaseFloat rand_prune,
                             bool distributed, bool two_models,
                             FmllrDiagGmmAccs *accs) {
  // The posterior is local to the call; only accs carries results out, and it is added to, so
  // several utterances of a speaker can be accumulated one after another.
  kaldi::Posterior pdf_post;
  // Converts the alignment to pdf ids and applies the silence weighting before any Gaussian is
  // evaluated, so the accumulation below needs no knowledge of phones.
  kaldi::AlignmentToPdfPosterior(alignment_trans_model, ali, silence_set,
                                 silence_scale, distributed, &pdf_post);
  // Without two_models the alignment model is passed in both places and am_gmm is not read. With
  // it, the same pdf ids index both models, so they must number their pdfs alike.
  kaldi::FmllrAccumulateFromPdfPosterior(pdf_post, alignment_am_gmm,
                                         two_models ? am_gmm : alignment_am_gmm,
                                         feats, rand_prune, two_models, accs);
}

}  // namespace

// Binds the whole path from features to a speaker transform. An FmllrDiagGmmAccs is filled by one
// of the accumulate methods, which differ in where the posteriors come from, and then Update or
// compute_transform solves for the transform. The free functions expose the single stages:
// starting matrix, solvers per transform type, objective, gradient and changes of the statistics.
// Methods that release the interpreter lock still write to the accumulator, so one object must not
// be used from two threads at once.
void pybind_transform_fmllr_diag_gmm(py::module &m) {
  zemba::OptionsBinder<FmllrOptions>(m, "FmllrOptions")
      .init()
      .field("update_type", &FmllrOptions::update_type)
      .field("min_count", &FmllrOptions::min_count)
      .field("num_iters", &FmllrOptions::num_iters);

  // Becomes the default of two constructors below. pybind11 converts a default to a Python object
  // while defining the method, so FmllrOptions has to be bound before this point, and the object
  // keeps its own copy after the local is gone.
  FmllrOptions default_opts;
  // AffineXformStats is named as the base, so K_, G_, beta_ and Add come from its binding, which
  // must already be registered.
  zemba::BoundClass<FmllrDiagGmmAccs, AffineXformStats>(m, "FmllrDiagGmmAccs")
      .def(py::init<const FmllrOptions &>(),
           py::arg("opts").none(false) = default_opts)
      .def(py::init<int32, const FmllrOptions &>(), py::arg("dim"),
           py::arg("opts").none(false) = default_opts)
      .def(py::init<const FmllrDiagGmmAccs &>(), py::arg("other").none(false))
      .def(py::init<const DiagGmm &, const kaldi::AccumFullGmm &>(),
           py::arg("gmm").none(false), py::arg("fgmm_accs").none(false))
      .def(
          "Init",
          [](FmllrDiagGmmAccs &self, int32 dim) {
            // The same check as for the base class, repeated because this Init takes only the
            // dimension: it creates one G matrix per feature row, 39 matrices of size 40 x 40 for
            // dim 39.
            zemba::CheckResize(self.K_, dim, dim == 0 ? 0 : dim + 1);
            self.Init(dim);
          },
          py::arg("dim"))
      .def("Read", &ReadAffineStats<FmllrDiagGmmAccs>,
           py::arg("in").none(false), py::arg("binary"), py::arg("add"))
      .def("AccumulateForGmm", &FmllrDiagGmmAccs::AccumulateForGmm,
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("weight"), py::call_guard<py::gil_scoped_release>())
      .def("AccumulateForGmmPreselect",
           &FmllrDiagGmmAccs::AccumulateForGmmPreselect,
           py::arg("gmm").none(false), py::arg("gselect"),
           py::arg("data").none(false), py::arg("weight"))
      .def("AccumulateFromPosteriors",
           &FmllrDiagGmmAccs::AccumulateFromPosteriors,
           py::arg("gmm").none(false), py::arg("data").none(false),
           py::arg("posteriors").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def(
          "accumulate_from_pdf_post",
          [](FmllrDiagGmmAccs &self, const kaldi::Posterior &pdf_post,
             const AmDiagGmm &am_gmm, const Matrix<BaseFloat> &feats) {
            // One model serves for both the Gaussian posteriors and the statistics, with
            // rand_prune 0.0 and two_models false. pybind11 has converted the arguments before the
            // lock is released, so no Python object is touched here.
            kaldi::FmllrAccumulateFromPdfPosterior(pdf_post, am_gmm, am_gmm,
                                                   feats, 0.0, false, &self);
          },
          py::arg("pdf_post"), py::arg("am_gmm").none(false),
          py::arg("feats").none(false),
          py::call_guard<py::gil_scoped_release>())
      .def(
          "accumulate_from_gpost",
          [](FmllrDiagGmmAccs &self, const kaldi::GaussPost &gpost,
             const AmDiagGmm &am_gmm, const Matrix<BaseFloat> &feats) {
            // The Gaussian posteriors are supplied ready made. No transition model is passed, so
            // the ids in gpost must be those am_gmm is indexed by.
            kaldi::FmllrAccumulateFromGaussPost(gpost, am_gmm, feats, &self);
          },
          py::arg("gpost"), py::arg("am_gmm").none(false),
          py::arg("feats").none(false),
          py::call_guard<py::gil_scoped_release>())
      .def(
          "accumulate_from_alignment",
          [](FmllrDiagGmmAccs &self,
             const TransitionModel &alignment_trans_model,
             const AmDiagGmm &alignment_am_gmm, const TransitionModel &,
             const AmDiagGmm &am_gmm, const Matrix<BaseFloat> &feats,
             const std::vector<int32> &ali,
             const ConstIntegerSet<int32> &silence_set, BaseFloat silence_scale,
             BaseFloat rand_prune, bool distributed, bool two_models) {
            // The pdf ids come from alignment_trans_model, the model the alignment was made with.
            AccumulateFromAlignment(alignment_trans_model, alignment_am_gmm,
                                    am_gmm, feats, ali, silence_set,
                                    silence_scale, rand_prune, distributed,
                                    two_models, &self);
          },
          py::arg("alignment_trans_model").none(false),
          py::arg("alignment_am_gmm").none(false),
          py::arg("trans_model").none(false), py::arg("am_gmm").none(false),
          py::arg("feats").none(false), py::arg("ali"),
          py::arg("silence_set").none(false), py::arg("silence_scale"),
          py::arg("rand_prune") = 0.0, py::arg("distributed") = false,
          py::arg("two_models") = false,
          py::call_guard<py::gil_scoped_release>())
      .def(
          "accumulate_from_lattice",
          [](FmllrDiagGmmAccs &self,
             const TransitionModel &alignment_trans_model,
             const AmDiagGmm &alignment_am_gmm, const TransitionModel &,
             const AmDiagGmm &am_gmm, const Matrix<BaseFloat> &feats,
             kaldi::Lattice &lat, const ConstIntegerSet<int32> &silence_set,
             BaseFloat silence_scale, BaseFloat lm_scale,
             BaseFloat acoustic_scale, BaseFloat rand_prune, bool distributed,
             bool two_models) {
            kaldi::Posterior pdf_post;
            // The lattice is passed for writing, so lat may come back changed; a caller who still
            // needs the original should pass a copy. The two scales weigh language and acoustic
            // scores against each other in the posteriors.
            kaldi::LatticeToPdfPosterior(
                alignment_trans_model, silence_set, silence_scale, lm_scale,
                acoustic_scale, distributed, &lat, &pdf_post);
            // From here the path is the same as for an alignment, except that a frame may now
            // spread its weight over several pdfs.
            kaldi::FmllrAccumulateFromPdfPosterior(pdf_post, alignment_am_gmm,
                                                   am_gmm, feats, rand_prune,
                                                   two_models, &self);
          },
          py::arg("alignment_trans_model").none(false),
          py::arg("alignment_am_gmm").none(false),
          py::arg("trans_model").none(false), py::arg("am_gmm").none(false),
          py::arg("feats").none(false), py::arg("lat").none(false),
          py::arg("silence_set").none(false), py::arg("silence_scale"),
          py::arg("lm_scale") = 1.0, py::arg("acoustic_scale") = 1.0,
          py::arg("rand_prune") = 0.0, py::arg("distributed") = false,
          py::arg("two_models") = false,
          py::call_guard<py::gil_scoped_release>())
      .def("AccumulateFromPosteriorsPreselect",
           &FmllrDiagGmmAccs::AccumulateFromPosteriorsPreselect,
           py::arg("gmm").none(false), py::arg("gselect"),
           py::arg("data").none(false), py::arg("posteriors").none(false))
      .def(
          "Update",
          [](FmllrDiagGmmAccs &self, const FmllrOptions &opts,
             MatrixBase<BaseFloat> &fmllr_mat) {
            // Python has no output pointers for plain numbers, so locals receive them and go back
            // as a tuple.
            BaseFloat objf_impr = 0.0, count = 0.0;
            // fmllr_mat is both start and result. It cannot be resized here, so it must be dim x
            // (dim + 1) and already set, for instance by InitFmllr; an all-zero matrix is an
            // error. With a count not above min_count it keeps its value. A full update needs an
            // accumulator that was created for full statistics.
            self.Update(opts, &fmllr_mat, &objf_impr, &count);
            // The improvement is a total over the frames: 120 with a count of 400 means 0.3 per
            // frame.
            return std::make_tuple(objf_impr, count);
          },
          py::arg("opts").none(false), py::arg("fmllr_mat").none(false))
      .def(
          "compute_transform",
          [](FmllrDiagGmmAccs &self, const AmDiagGmm &am_gmm,
             const FmllrOptions &fmllr_opts) {
            auto xform = std::make_unique<Matrix<BaseFloat>>();
            BaseFloat objf_impr = 0.0, count = 0.0;
            // Only the dimension is taken from the model, so it must match the one the statistics
            // were gathered with. Unlike Update, the caller supplies no starting matrix.
            kaldi::ComputeFmllrTransform(am_gmm.Dim(), fmllr_opts, &self,
                                         xform.get(), &objf_impr, &count);
            // The matrix is moved because a unique_ptr cannot be copied; Python becomes its owner.
            return std::make_tuple(std::move(xform), objf_impr, count);
          },
          py::arg("am_gmm").none(false), py::arg("fmllr_opts").none(false));

  m.def(
      "InitFmllr",
      [](int32 dim, Matrix<BaseFloat> &out_fmllr) {
        // The result is the unit matrix with a zero offset column, which leaves features unchanged
        // and is the usual start for Update.
        zemba::CheckResize(out_fmllr, dim, dim + 1);
        kaldi::InitFmllr(dim, &out_fmllr);
      },
      "Initializes the FMLLR matrix to its default values.", py::arg("dim"),
      py::arg("out_fmllr").none(false));
  // Takes the log of the absolute determinant of the square part; the offset column plays no role.
  // Rows [2 0 5] and [0 3 1] give log 6. This is the term to add to a frame's log-likelihood when
  // features are transformed.
  m.def("ComputeFmllrLogDet", &kaldi::ComputeFmllrLogDet,
        py::arg("fmllr_mat").none(false));
  // The optimum of one row depends on the others through the determinant, so a single pass is not
  // enough and num_iters matters. out_xform must already have the shape of in_xform.
  m.def("ComputeFmllrMatrixDiagGmmFull", &kaldi::ComputeFmllrMatrixDiagGmmFull,
        "Estimates a full fMLLR transform by num_iters passes of row-by-row "
        "updates starting from in_xform, writes it to out_xform and returns "
        "the improvement of the auxiliary function (out_xform is left as it "
        "was, and 0 returned, if the function would decrease).",
        py::arg("in_xform").none(false), py::arg("stats").none(false),
        py::arg("num_iters"), py::arg("out_xform").none(false));
  // There is no num_iters because the determinant of a diagonal matrix splits into one factor per
  // dimension, so each row is solved on its own in closed form.
  m.def("ComputeFmllrMatrixDiagGmmDiagonal",
        &kaldi::ComputeFmllrMatrixDiagGmmDiagonal,
        "Estimates an fMLLR transform with a diagonal linear part and an "
        "offset (in_xform must have a diagonal linear part), writes it to "
        "out_xform and returns the improvement of the auxiliary function.",
        py::arg("in_xform").none(false), py::arg("stats").none(false),
        py::arg("out_xform").none(false));
  // The linear part of in_xform must be the unit matrix. Row i gets the offset (K(i, d) - G_i(i,
  // d)) / G_i(d, d), where d is the last column: values 6, 2 and 4 give 1.
  m.def("ComputeFmllrMatrixDiagGmmOffset",
        &kaldi::ComputeFmllrMatrixDiagGmmOffset,
        "This does offset-only fMLLR, i.e. it only estimates an offset.",
        py::arg("in_xform").none(false), py::arg("stats").none(false),
        py::arg("out_xform").none(false));
  // Chooses among the three solvers above by name. num_iters matters only for \"full\"; \"none\"
  // copies in_xform and returns 0, and an unknown name is an error.
  m.def("ComputeFmllrMatrixDiagGmm", &kaldi::ComputeFmllrMatrixDiagGmm,
        "Estimates an fMLLR transform of the type fmllr_type (\"full\", "
        "\"diag\", \"offset\" or \"none\") from in_xform, writes it to "
        "out_xform and returns the improvement of the auxiliary function.",
        py::arg("in_xform").none(false), py::arg("stats").none(false),
        py::arg("fmllr_type"), py::arg("num_iters"),
        py::arg("out_xform").none(false));
  // The value is beta * log|det A| plus the trace of K times the transposed transform, minus half
  // the sum of w G w over the rows w, each with its own G.
  const char *auxf_doc =
      "Returns the (diagonal-GMM) FMLLR auxiliary function value given the "
      "transform and the stats.";
  // Two overloads share one Python name, and pybind11 picks by the element type of xform. The cast
  // is needed because the C++ name alone is ambiguous.
  m.def("FmllrAuxFuncDiagGmm",
        py::overload_cast<const MatrixBase<float> &, const AffineXformStats &>(
            &kaldi::FmllrAuxFuncDiagGmm),
        auxf_doc, py::arg("xform").none(false), py::arg("stats").none(false));
  m.def("FmllrAuxFuncDiagGmm",
        py::overload_cast<const MatrixBase<double> &, const AffineXformStats &>(
            &kaldi::FmllrAuxFuncDiagGmm),
        auxf_doc, py::arg("xform").none(false), py::arg("stats").none(false));
  // Besides returning the value, it writes the derivative with respect to each element of xform to
  // grad_out, which must already be d x (d + 1). The gradient is zero at the optimum.
  m.def("FmllrAuxfGradient", &kaldi::FmllrAuxfGradient, auxf_doc,
        py::arg("xform").none(false), py::arg("stats").none(false),
        py::arg("grad_out").none(false));
  // Allows a transform to be taken into account after accumulation, without another pass over the
  // data. With X as the extended square matrix, K becomes K X' and each G becomes X G X', while
  // the count stays.
  m.def("ApplyFeatureTransformToStats", &kaldi::ApplyFeatureTransformToStats,
        "Changes the statistics, in place, to those of the features "
        "transformed by xform (d x d, d x (d + 1), or (d + 1) x (d + 1) with "
        "last row [0 ... 0 1]).",
        py::arg("xform").none(false), py::arg("stats").none(false));
  // The transform must be diagonal so that the model's covariances remain diagonal. For a row with
  // scale 2 and offset 3, variances grow by 4, so its G is divided by 4, and its K becomes K / 2
  // plus 3/4 of the last row of G.
  m.def("ApplyModelTransformToStats", &kaldi::ApplyModelTransformToStats,
        "Changes the statistics, in place, to those the model transformed by "
        "the diagonal transform xform (d x (d + 1)) would have given.",
        py::arg("xform").none(false), py::arg("stats").none(false));
  m.def(
      "FmllrInnerUpdate",
      [](const Matrix<double> &inv_G, kaldi::VectorBase<double> &k, double beta,
         int32 row, MatrixBase<double> &transform) {
        // The solver takes packed symmetric storage, so inv_G is copied into it first and the
        // caller's matrix is left alone.
        kaldi::SpMatrix<double> inv_g =
            zemba::PackedFromSquare(inv_G, "FmllrInnerUpdate");
        // The square part of transform must be invertible, since the other rows enter through its
        // cofactors. Two candidates solve a quadratic and the one with the higher objective wins.
        // For d = 1, a unit inv_G, k = [3, 0] and beta = 4, the scale a satisfies a * a - 3a - 4 =
        // 0, giving 4 or -1, and the row becomes [4, 0].
        kaldi::FmllrInnerUpdate(inv_g, k, beta, row, &transform);
      },
      "Sets row `row` of transform (d x (d + 1)) to its optimum given the "
      "other rows; inv_G is the inverse of that row's G matrix (its lower "
      "triangle is read), k the row of K.",
      py::arg("inv_G").none(false), py::arg("k").none(false), py::arg("beta"),
      py::arg("row"), py::arg("transform").none(false));
}
