// AccumAmDiagGmm (with the module's own init, acc_stats and acc_twofeats),
// MleAmDiagGmmUpdate and MapAmDiagGmmUpdate.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/pickle.h"
#include "extensions/common/unconstructed.h"
#include "extensions/gmm/gmm.h"
#include "gmm/am-diag-gmm-utils.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/mle-am-diag-gmm.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"

namespace py = pybind11;
using kaldi::AccumAmDiagGmm;
using kaldi::AmDiagGmm;
using kaldi::BaseFloat;
using kaldi::GmmFlagsType;
using kaldi::Matrix;
using kaldi::VectorBase;

namespace {

// Accumulates frame t of every (pdf, weight) pair of entry t of `pdf_post`,
// posteriors from row t of mat1, statistics from row t of mat2; returns the
// summed weight times log-likelihood. Both matrices need a row per frame.
BaseFloat AccumulateTwofeats(const AmDiagGmm &am_gmm,
                             const kaldi::Posterior &pdf_post,
                             const Matrix<BaseFloat> &mat1,
                             const Matrix<BaseFloat> &mat2,
                             AccumAmDiagGmm *accs) {
  // The posterior sets the number of frames, so surplus matrix rows are ignored: 3 entries with
  // matrices of 5 and 4 rows use rows 0 to 2 of both.
  size_t num_frames = pdf_post.size();
  // Checked before the first frame, so a refused call leaves accs unchanged. The row counts are
  // signed, hence the casts for the comparison with a size_t.
  if (num_frames > static_cast<size_t>(mat1.NumRows()) ||
      num_frames > static_cast<size_t>(mat2.NumRows()))
    KALDI_ERR << "acc_twofeats: posterior of " << num_frames
              << " frames for feature matrices of " << mat1.NumRows() << " and "
              << mat2.NumRows() << " rows";
  // The weight is used twice: the accumulator scales the statistics by it, and the returned
  // log-likelihood, which is unweighted, is multiplied by it here. Pairs weighted 0.25 and 0.75
  // with log-likelihoods -40 and -20 add -10 - 15 = -25. A frame without pairs adds nothing.
  BaseFloat tot_like = 0.0;
  for (size_t t = 0; t < num_frames; t++)
    for (const auto &pair : pdf_post[t])
      tot_like += pair.second * accs->AccumulateForGmmTwofeats(
                                    am_gmm, mat1.Row(t), mat2.Row(t),
                                    pair.first, pair.second);
  // A sum, not an average per frame; an empty posterior gives 0.
  return tot_like;
}

// Shared by the two-argument Init and by init, which differ only in who chooses the flags.
const char *kInitDoc =
    "Initializes accumulators for each GMM based on the number of "
    "components and dimension.";

}  // namespace

void pybind_gmm_accum_am_diag_gmm(py::module &m) {
  // A new object has no accumulators; Init, init or Read has to create them before statistics can
  // be added. The two Init overloads are told apart by their number of arguments: (model, flags)
  // takes the dimension from the model, (model, dim, flags) takes it from the caller.
  zemba::BoundClass<AccumAmDiagGmm>(m, "AccumAmDiagGmm")
      .def(py::init<>())
      .def("Read", &AccumAmDiagGmm::Read, py::arg("in_stream").none(false),
           py::arg("binary"), py::arg("add") = false,
           py::call_guard<py::gil_scoped_release>())
      .def("Write", &AccumAmDiagGmm::Write, py::arg("out_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Init",
           py::overload_cast<const AmDiagGmm &, GmmFlagsType>(
               &AccumAmDiagGmm::Init),
           kInitDoc, py::arg("model").none(false), py::arg("flags"))
      .def(
          "init",
          [](AccumAmDiagGmm &self, const AmDiagGmm &am_gmm) {
            // Allocates statistics for every kind of parameter, so a later update may name any
            // flags. Init with narrower flags saves the memory of those not needed.
            self.Init(am_gmm, kaldi::kGmmAll);
          },
          kInitDoc, py::arg("am_gmm").none(false))
      .def("Init",
           py::overload_cast<const AmDiagGmm &, int32, GmmFlagsType>(
               &AccumAmDiagGmm::Init),
           "Initialization using different dimension than model.",
           py::arg("model").none(false), py::arg("dim"), py::arg("flags"))
      .def("SetZero", &AccumAmDiagGmm::SetZero, py::arg("flags"))
      .def("AccumulateForGmm", &AccumAmDiagGmm::AccumulateForGmm,
           "Accumulate stats for a single GMM in the model; returns log "
           "likelihood. This does not work with multiple feature transforms.",
           py::arg("model").none(false), py::arg("data").none(false),
           py::arg("gmm_index"), py::arg("weight"),
           py::call_guard<py::gil_scoped_release>())
      .def("AccumulateForGmmTwofeats",
           &AccumAmDiagGmm::AccumulateForGmmTwofeats,
           "Accumulate stats for a single GMM in the model; uses data1 for "
           "getting posteriors and data2 for stats. Returns log likelihood.",
           py::arg("model").none(false), py::arg("data1").none(false),
           py::arg("data2").none(false), py::arg("gmm_index"),
           py::arg("weight"), py::call_guard<py::gil_scoped_release>())
      .def("AccumulateFromPosteriors",
           &AccumAmDiagGmm::AccumulateFromPosteriors,
           "Accumulates stats for a single GMM in the model using "
           "pre-computed Gaussian posteriors.",
           py::arg("model").none(false), py::arg("data").none(false),
           py::arg("gmm_index"), py::arg("posteriors").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def("AccumulateForGaussian", &AccumAmDiagGmm::AccumulateForGaussian,
           "Accumulate stats for a single Gaussian component in the model.",
           py::arg("am").none(false), py::arg("data").none(false),
           py::arg("gmm_index"), py::arg("gauss_index"), py::arg("weight"),
           py::call_guard<py::gil_scoped_release>())
      .def("NumAccs", &AccumAmDiagGmm::NumAccs)
      .def("TotStatsCount", &AccumAmDiagGmm::TotStatsCount)
      .def("TotCount", &AccumAmDiagGmm::TotCount)
      .def("TotLogLike", &AccumAmDiagGmm::TotLogLike)
      .def(
          "GetAcc",
          [](const AccumAmDiagGmm &self, int32 index) {
            // GetAcc returns a reference into this object, and Init or Read can replace what it
            // refers to. The copy stays valid after that, but changes made to it do not reach the
            // model's accumulators.
            return kaldi::AccumDiagGmm(self.GetAcc(index));
          },
          py::arg("index"))
      .def("Add", &AccumAmDiagGmm::Add, py::arg("scale"),
           py::arg("other").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def("Scale", &AccumAmDiagGmm::Scale, py::arg("scale"),
           py::call_guard<py::gil_scoped_release>())
      .def("Dim", &AccumAmDiagGmm::Dim)
      .def(
          "acc_stats",
          [](AccumAmDiagGmm &self, const AmDiagGmm &am_gmm,
             const kaldi::TransitionModel &trans_model,
             const std::vector<int32> &alignment,
             const Matrix<BaseFloat> &mat) {
            // By now pybind11 has converted all arguments, the alignment into a C++ vector, so no
            // Python object is touched below. The destructor takes the GIL back before the result
            // is converted, and also when an exception leaves the lambda, so that pybind11 can
            // translate it.
            py::gil_scoped_release release;
            return kaldi::AccumulateFromAlignment(am_gmm, trans_model,
                                                  alignment, mat, &self);
          },
          py::arg("am_gmm").none(false), py::arg("trans_model").none(false),
          py::arg("alignment"), py::arg("mat").none(false))
      .def(
          "acc_twofeats",
          [](AccumAmDiagGmm &self, const AmDiagGmm &am_gmm,
             const kaldi::Posterior &pdf_posterior,
             const Matrix<BaseFloat> &mat1, const Matrix<BaseFloat> &mat2) {
            // The size check in AccumulateTwofeats may throw while the GIL is released; unwinding
            // takes it back first.
            py::gil_scoped_release release;
            // Unlike acc_stats, this takes no transition model: the first member of each pair is
            // used directly as the GMM index, so the posterior must already be over pdfs, not
            // transition-ids.
            return AccumulateTwofeats(am_gmm, pdf_posterior, mat1, mat2, &self);
          },
          py::arg("am_gmm").none(false), py::arg("pdf_posterior"),
          py::arg("mat1").none(false), py::arg("mat2").none(false))
      .def(py::pickle(&zemba::BinaryState<AccumAmDiagGmm>,
                      &zemba::FromBinaryState<AccumAmDiagGmm>));

  // Python floats cannot be written through a pointer. The two outputs are therefore by-value
  // parameters whose addresses go to the update, and their final values are returned as a tuple;
  // variables that the caller passes for them do not change. The model itself is updated in place.
  m.def(
      "MleAmDiagGmmUpdate",
      [](const kaldi::MleDiagGmmOptions &config,
         const AccumAmDiagGmm &amdiaggmm_acc, GmmFlagsType flags,
         AmDiagGmm *am_gmm, BaseFloat obj_change_out, BaseFloat count_out) {
        {
          // The inner block ends the release before make_tuple, which creates Python objects and
          // needs the GIL.
          py::gil_scoped_release release;
          // Writes to the lambda's own parameters, which outlive the inner block and can still be
          // read after it.
          kaldi::MleAmDiagGmmUpdate(config, amdiaggmm_acc, flags, am_gmm,
                                    &obj_change_out, &count_out);
        }
        // The order is (objective change, count), the same as that of the two output parameters.
        return py::make_tuple(obj_change_out, count_out);
      },
      "Maximum-likelihood re-estimation of every pdf of the acoustic model "
      "from its statistics, for the parameters that flags names; returns "
      "the objective-function change and the count.",
      py::arg("config").none(false), py::arg("amdiaggmm_acc").none(false),
      py::arg("flags"), py::arg("am_gmm").none(false),
      py::arg("obj_change_out") = 0.0f, py::arg("count_out") = 0.0f);
  // Works like MleAmDiagGmmUpdate, with prior strengths (the tau values of MapDiagGmmOptions) in
  // place of floors and minimum counts. The existing parameters of gmm act as the prior, so it
  // must hold the model to adapt from when the call starts.
  m.def(
      "MapAmDiagGmmUpdate",
      [](const kaldi::MapDiagGmmOptions &config,
         const AccumAmDiagGmm &diag_gmm_acc, GmmFlagsType flags, AmDiagGmm *gmm,
         BaseFloat obj_change_out, BaseFloat count_out) {
        {
          // Again limited to the inner block, so that the tuple below is built with the GIL held.
          py::gil_scoped_release release;
          // Overwrites gmm, the prior, with the adapted model; a caller who still needs the prior
          // must copy it first.
          kaldi::MapAmDiagGmmUpdate(config, diag_gmm_acc, flags, gmm,
                                    &obj_change_out, &count_out);
        }
        // The new values reach Python only through this tuple, as the arguments were copied on the
        // way in.
        return py::make_tuple(obj_change_out, count_out);
      },
      "Maximum A Posteriori update.", py::arg("config").none(false),
      py::arg("diag_gmm_acc").none(false), py::arg("flags"),
      py::arg("gmm").none(false), py::arg("obj_change_out") = 0.0f,
      py::arg("count_out") = 0.0f);
}
