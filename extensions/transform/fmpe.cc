// fMPE: FmpeOptions, FmpeUpdateOptions, FmpeStats, Fmpe and
// ComputeAmGmmFeatureDeriv.
#include "transform/fmpe.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Fmpe;
using kaldi::FmpeOptions;
using kaldi::FmpeStats;
using kaldi::FmpeUpdateOptions;
using kaldi::Matrix;
using kaldi::MatrixBase;

namespace {

// The derivative statistics are counted under the address of the FmpeStats
// object: its views block whatever may reallocate them.
const void *StatsKey(const FmpeStats &stats) {
  // The plain address serves as an identity: TiedPart, Init and Read must all use this same key,
  // or a view taken in one place would not be noticed in another. Two FmpeStats objects have
  // different addresses, so views of one do not hold up Init on the other.
  return static_cast<const void *>(&stats);
}

zemba::Typed<kaldi::SubMatrix<BaseFloat> > TiedPart(
    const zemba::WithHandle<FmpeStats> &self, bool plus) {
  // The SubMatrix is a small header that points into the statistics and owns no numbers. Casting
  // the temporary gives Python its own header, while the data stays inside the FmpeStats object,
  // so writing through the view changes the statistics themselves.
  py::object view = py::cast(plus ? self->DerivPlus() : self->DerivMinus());
  // The handle of the Python FmpeStats object is needed here, not just the C++ reference, because
  // the view has to be tied to the owner of the memory it points into. This must happen before the
  // view is returned, since from then on the caller decides how long it lives.
  zemba::TieView(view, self.handle, StatsKey(*self));
  return {view};
}

}  // namespace

// A training pass runs through these bindings in order: ComputeFeatures yields the offsets,
// ComputeAmGmmFeatureDeriv gives the derivatives at the resulting features, AccStats adds them to
// a FmpeStats made from the same Fmpe, and Fmpe's Update changes the projection from those
// statistics.
void pybind_transform_fmpe(py::module &m) {
  // Write and Read run without the GIL, so a stream backed by a Python object must take the GIL
  // back for its own calls.
  zemba::OptionsBinder<FmpeOptions>(m, "FmpeOptions")
      .init()
      .field("context_expansion", &FmpeOptions::context_expansion)
      .field("post_scale", &FmpeOptions::post_scale)
      .def("Write", &FmpeOptions::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Read", &FmpeOptions::Read, py::arg("is").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>());

  zemba::OptionsBinder<FmpeUpdateOptions>(m, "FmpeUpdateOptions")
      .init()
      .field("learning_rate", &FmpeUpdateOptions::learning_rate)
      .field("l2_weight", &FmpeUpdateOptions::l2_weight);

  // DerivPlus and DerivMinus hand out views into this object, which is why Init and Read are
  // wrapped in lambdas with storage checks while Write, which leaves the storage alone, is bound
  // directly. AccumulateChecks has to run during accumulation for DoChecks to have something to
  // compare.
  zemba::BoundClass<FmpeStats>(m, "FmpeStats")
      .def(py::init<>())
      .def(py::init<const Fmpe &>(), py::arg("fmpe").none(false))
      .def("Init",
           [](FmpeStats &self, const Fmpe *fmpe) {
             // Positional, without a keyword name.
             if (fmpe == nullptr)
               throw py::type_error("Init(): the fMPE object may not be None");
             // Runs after the None test and before the C++ call, so a refusal leaves the
             // statistics as they were. A caller who still holds a result of DerivPlus() or
             // DerivMinus() has to drop it first.
             zemba::CheckNoViews(StatsKey(self), true, "Init");
             self.Init(*fmpe);
           })
      .def("Write", &FmpeStats::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def(
          "Read",
          [](FmpeStats &self, std::istream &is, bool binary, bool add) {
            // Adding keeps the storage of sized statistics (views exist
            // only of sized ones).
            if (!add) zemba::CheckNoViews(StatsKey(self), true, "Read");
            // Covers the time during which the GIL is released, when another Python thread could
            // ask for a view of storage that Read is replacing. It is declared before the release,
            // so it is set up with the GIL held and, as locals are destroyed in reverse order,
            // taken down after the GIL is back.
            zemba::ReallocationScope busy(StatsKey(self));
            py::gil_scoped_release release;
            self.Read(is, binary, add);
          },
          py::arg("is").none(false), py::arg("binary"), py::arg("add") = false)
      .def(
          "DerivPlus",
          [](const zemba::WithHandle<FmpeStats> &self) {
            return TiedPart(self, true);
          },
          "A view of the positive part of the derivative statistics.")
      .def(
          "DerivMinus",
          [](const zemba::WithHandle<FmpeStats> &self) {
            return TiedPart(self, false);
          },
          "A view of the negative part of the derivative statistics.")
      .def("AccumulateChecks", &FmpeStats::AccumulateChecks,
           "If we're using the indirect differential, accumulates certain "
           "quantities that will be used in the update phase to verify that "
           "the computation of the indirect differential was done correctly",
           py::arg("feats").none(false), py::arg("direct_deriv").none(false),
           py::arg("indirect_deriv").none(false))
      .def("DoChecks", &FmpeStats::DoChecks);

  // Constructing from a DiagGmm and an FmpeOptions sets up a new object; the default constructor
  // is for one that Read will fill. AccStats accepts None for indirect_feat_deriv, which reaches
  // C++ as a null pointer, for training with the direct derivative alone.
  zemba::BoundClass<Fmpe>(m, "Fmpe")
      .def(py::init<>())
      .def(py::init<const kaldi::DiagGmm &, const FmpeOptions &>(),
           py::arg("gmm").none(false), py::arg("config").none(false))
      .def("FeatDim", &Fmpe::FeatDim)
      .def("NumGauss", &Fmpe::NumGauss)
      .def("NumContexts", &Fmpe::NumContexts)
      .def("ProjectionTNumRows", &Fmpe::ProjectionTNumRows)
      .def("ProjectionTNumCols", &Fmpe::ProjectionTNumCols)
      .def(
          "ComputeFeatures",
          [](const Fmpe &self, const MatrixBase<BaseFloat> &feat_in,
             const std::vector<std::vector<int32> > &gselect,
             Matrix<BaseFloat> &feat_out) {
            // The output takes the shape of the input, so 300 frames of dimension 40 need a 300 by
            // 40 feat_out. The check comes first because the C++ call receives the Matrix itself
            // and may resize it.
            zemba::CheckResize(feat_out, feat_in.NumRows(), feat_in.NumCols());
            self.ComputeFeatures(feat_in, gselect, &feat_out);
          },
          "Computes the fMPE feature offsets into feat_out (add feat_in to "
          "them for the fMPE features), from the Gaussian selection: per "
          "frame, the indices of its top-scoring Gaussians of the GMM.",
          py::arg("feat_in").none(false), py::arg("gselect"),
          py::arg("feat_out").none(false))
      .def("AccStats", &Fmpe::AccStats,
           "For training-- compute the derivative w.r.t the projection matrix "
           "(we keep the positive and negative parts separately to help set "
           "the learning rates).",
           py::arg("feat_in").none(false), py::arg("gselect"),
           py::arg("direct_feat_deriv").none(false),
           py::arg("indirect_feat_deriv").none(true),
           py::arg("stats").none(false))
      .def("Write", &Fmpe::Write, py::arg("os").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Read", &Fmpe::Read, py::arg("is").none(false), py::arg("binary"),
           py::call_guard<py::gil_scoped_release>())
      .def("Update", &Fmpe::Update,
           "Returns total objf improvement, based on linear assumption.",
           py::arg("config").none(false), py::arg("stats").none(false));

  // The two derivatives are separate outputs: direct_deriv is required, while model_diff and
  // indirect_deriv default to None and then arrive as null pointers.
  m.def(
      "ComputeAmGmmFeatureDeriv",
      [](const kaldi::AmDiagGmm &am_gmm,
         const kaldi::TransitionModel &trans_model,
         const kaldi::Posterior &posterior,
         const MatrixBase<BaseFloat> &features, Matrix<BaseFloat> &direct_deriv,
         const kaldi::AccumAmDiagGmm *model_diff,
         Matrix<BaseFloat> *indirect_deriv) {
        // Both outputs have one row per frame and one column per feature dimension, like features.
        // They are checked before any derivative is computed, so a refusal does not come after the
        // long pass over the frames.
        zemba::CheckResize(direct_deriv, features.NumRows(),
                           features.NumCols());
        // The pointer is null when Python passed None, so it must be tested before it is
        // dereferenced for the check.
        if (indirect_deriv != nullptr)
          zemba::CheckResize(*indirect_deriv, features.NumRows(),
                             features.NumCols());
        return kaldi::ComputeAmGmmFeatureDeriv(am_gmm, trans_model, posterior,
                                               features, &direct_deriv,
                                               model_diff, indirect_deriv);
      },
      "Computes the derivatives of the weighted likelihood of the states "
      "(weights per frame and transition-id, of either sign as in "
      "discriminative training) with respect to the features into "
      "direct_deriv, resized; returns the sum of GMM log-likelihood times "
      "weight, an approximation of the objective. Given model_diff and "
      "indirect_deriv, also computes the indirect derivative through the "
      "statistics (correct for MMI only).",
      py::arg("am_gmm").none(false), py::arg("trans_model").none(false),
      py::arg("posterior"), py::arg("features").none(false),
      py::arg("direct_deriv").none(false),
      py::arg("model_diff").none(true) = py::none(),
      py::arg("indirect_deriv").none(true) = py::none());
}
