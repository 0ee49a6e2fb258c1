// AmDiagGmm with the module's own transform_means, boost_silence and
// mle_update; UbmClusteringOptions and ClusterGaussiansToUbm.
#include "gmm/am-diag-gmm.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/common/pickle.h"
#include "extensions/common/unconstructed.h"
#include "extensions/gmm/gmm.h"
#include "gmm/am-diag-gmm-utils.h"
#include "gmm/mle-am-diag-gmm.h"
#include "hmm/transition-model.h"

namespace py = pybind11;
using kaldi::AccumAmDiagGmm;
using kaldi::AmDiagGmm;
using kaldi::BaseFloat;
using kaldi::DiagGmm;
using kaldi::Matrix;
using kaldi::MatrixBase;
using kaldi::Vector;
using kaldi::VectorBase;

namespace {

// Replaces every mean of every pdf by mat times the mean (mat of dim
// columns) or times the mean extended by a 1 (dim + 1 columns); refuses any
// other shape before changing the model.
void TransformMeans(const MatrixBase<BaseFloat> &mat, AmDiagGmm *am) {
  // The shape tests come before the loop because a failure halfway would leave some pdfs
  // transformed and others not.
  int32 dim = am->Dim();
  if (mat.NumRows() != dim)
    KALDI_ERR << "Transform matrix has " << mat.NumRows()
              << " rows but model has dimension " << dim;
  // For a model of dimension 39 the matrix is 39 by 39 (linear) or 39 by 40 (affine, with the
  // offset in the last column).
  if (mat.NumCols() != dim && mat.NumCols() != dim + 1)
    KALDI_ERR << "Transform matrix has " << mat.NumCols()
              << " columns but model has dimension " << dim
              << " (neither a linear nor an affine transform";
  for (int32 p = 0; p < am->NumPdfs(); p++) {
    // A reference, not a copy: SetMeans below has to write into the model itself.
    DiagGmm &gmm = am->GetPdf(p);
    int32 num_gauss = gmm.NumGauss();
    // extended is as wide as the matrix, so one product serves both the linear and the affine
    // case.
    Matrix<BaseFloat> means(num_gauss, dim), extended(num_gauss, mat.NumCols());
    // The model stores means multiplied by inverse variances; GetMeans divides that out, which the
    // transform needs.
    gmm.GetMeans(&means);
    extended.ColRange(0, dim).CopyFromMat(means);
    // The column of ones picks up the offset. In one dimension, the matrix [2 3] takes a mean of 5
    // to 2 * 5 + 3 * 1 = 13.
    if (mat.NumCols() == dim + 1) extended.ColRange(dim, 1).Set(1.0);
    // Means are rows here, so the transform is applied from the right as its transpose. The final
    // 0.0 discards the old contents of means.
    means.AddMatMat(1.0, extended, kaldi::kNoTrans, mat, kaldi::kTrans, 0.0);
    // The variances stay as they were; only the means move.
    gmm.SetMeans(means);
    // The constant term of each Gaussian depends on its mean, so likelihoods would be wrong if it
    // were not recomputed after SetMeans.
    gmm.ComputeGconsts();
  }
}

// The occupancy of every accumulator of `accs`, summed in double.
Vector<BaseFloat> StateOccupancies(const AccumAmDiagGmm &accs) {
  // Entry i belongs to accumulator i, which is pdf i, the order in which SplitByCount and
  // MergeByCount expect their occupancies.
  Vector<BaseFloat> occs(accs.NumAccs());
  for (int32 i = 0; i < accs.NumAccs(); i++)
    occs(i) = accs.GetAcc(i).occupancy().Sum();
  return occs;
}

}  // namespace

// Binds the acoustic model as a list of diagonal mixtures indexed by pdf id. Init or AddPdf has to
// fill it before the per-pdf calls make sense, and ComputeGconsts has to follow changes made
// through SetGaussianMean before LogLikelihood is used. The pdf and Gaussian indices count from
// zero.
void pybind_gmm_am_diag_gmm(py::module &m) {
  zemba::BoundClass<AmDiagGmm>(m, "AmDiagGmm")
      .def(py::init<>())
      .def("Init", &AmDiagGmm::Init,
           "Initializes with a single \"prototype\" GMM.",
           py::arg("proto").none(false), py::arg("num_pdfs"))
      .def("AddPdf", &AmDiagGmm::AddPdf,
           "Adds a GMM to the model, and increments the total number of PDFs.",
           py::arg("gmm").none(false))
      .def("CopyFromAmDiagGmm", &AmDiagGmm::CopyFromAmDiagGmm,
           "Copies the parameters from another model. Allocates necessary "
           "memory.",
           py::arg("other").none(false))
      .def("SplitPdf", &AmDiagGmm::SplitPdf, py::arg("idx"),
           py::arg("target_components"), py::arg("perturb_factor"))
      .def(
          "transform_means",
          [](AmDiagGmm &self, const Matrix<BaseFloat> &mat) {
            // The matrix and the model are already C++ references at this point and no Python
            // object is touched, so other Python threads may run during the loop. They must not
            // use this model meanwhile.
            py::gil_scoped_release release;
            TransformMeans(mat, &self);
          },
          py::arg("mat").none(false))
      .def("SplitByCount", &AmDiagGmm::SplitByCount,
           "Mixes up the pdfs towards target_components Gaussians in all: "
           "each pdf gets a share proportional to its occupancy raised to "
           "power, no more than its occupancy over min_count allows, and the "
           "pdfs below their share are split.",
           py::arg("state_occs").none(false), py::arg("target_components"),
           py::arg("perturb_factor"), py::arg("power"), py::arg("min_count"))
      .def("MergeByCount", &AmDiagGmm::MergeByCount,
           "Mixes down the pdfs towards target_components Gaussians in all, "
           "with shares computed as for SplitByCount; the pdfs above their "
           "share are merged.",
           py::arg("state_occs").none(false), py::arg("target_components"),
           py::arg("power"), py::arg("min_count"))
      .def("ComputeGconsts", &AmDiagGmm::ComputeGconsts,
           "Recomputes the normalising constants of every pdf; returns the "
           "number of Gaussians, over all pdfs, whose constant is invalid.")
      .def("LogLikelihood", &AmDiagGmm::LogLikelihood, py::arg("pdf_index"),
           py::arg("data").none(false))
      .def("Read", &AmDiagGmm::Read, py::arg("in_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Write", &AmDiagGmm::Write, py::arg("out_stream").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Dim", &AmDiagGmm::Dim)
      .def("NumPdfs", &AmDiagGmm::NumPdfs)
      .def("NumGauss", &AmDiagGmm::NumGauss)
      .def("NumGaussInPdf", &AmDiagGmm::NumGaussInPdf, py::arg("pdf_index"))
      .def(
          "GetPdf",
          [](const AmDiagGmm &self, int32 pdf_index) {
            // Python gets its own mixture. Changing it does not change the acoustic model, and it
            // stays valid if the model is later split, merged or freed.
            return DiagGmm(self.GetPdf(pdf_index));
          },
          py::arg("pdf_index"))
      .def(
          "GetPdf",
          [](AmDiagGmm &self, int32 pdf_index) {
            return DiagGmm(self.GetPdf(pdf_index));
          },
          py::arg("pdf_index"))
      .def("GetGaussianMean", &AmDiagGmm::GetGaussianMean, py::arg("pdf_index"),
           py::arg("gauss"), py::arg("out").none(false))
      .def("GetGaussianVariance", &AmDiagGmm::GetGaussianVariance,
           py::arg("pdf_index"), py::arg("gauss"), py::arg("out").none(false))
      .def("SetGaussianMean", &AmDiagGmm::SetGaussianMean, py::arg("pdf_index"),
           py::arg("gauss_index"), py::arg("in").none(false))
      .def(
          "boost_silence",
          [](AmDiagGmm &self, const kaldi::TransitionModel &trans_model,
             const std::vector<int32> &silence_phones, BaseFloat boost) {
            // silence_phones has been converted to a C++ vector before the lambda runs, so nothing
            // here needs the GIL.
            py::gil_scoped_release release;
            kaldi::BoostSilence(trans_model, silence_phones, boost, &self);
          },
          py::arg("trans_model").none(false), py::arg("silence_phones"),
          py::arg("boost"))
      .def(
          "mle_update",
          [](AmDiagGmm &self, const AccumAmDiagGmm &gmm_accs, int32 mixup,
             int32 mixdown, BaseFloat perturb_factor, BaseFloat power,
             BaseFloat min_count, BaseFloat min_gaussian_weight,
             BaseFloat min_gaussian_occupancy, BaseFloat min_variance,
             BaseFloat remove_low_count_gaussians,
             const std::string &update_flags_str) {
            // The string is parsed before anything else, so an unknown letter fails while the
            // model is still unchanged. The letters m, v, w and t stand for means, variances,
            // weights and transitions; the last does not concern the mixtures.
            kaldi::GmmFlagsType flags =
                kaldi::StringToGmmFlags(update_flags_str);
            kaldi::MleDiagGmmOptions opts;
            opts.min_gaussian_weight = min_gaussian_weight;
            opts.min_gaussian_occupancy = min_gaussian_occupancy;
            opts.min_variance = min_variance;
            // The switch arrives as a number: Python's True becomes 1.0, and anything other than 0
            // turns removal on.
            opts.remove_low_count_gaussians = remove_low_count_gaussians != 0;
            BaseFloat objf_change = 0.0, count = 0.0;
            // The update must come before any mixing, because the statistics are laid out for the
            // components the model has now. It needs one accumulator for each pdf, with matching
            // component counts.
            kaldi::MleAmDiagGmmUpdate(opts, gmm_accs, flags, &self,
                                      &objf_change, &count);
            if (mixup != 0 || mixdown != 0) {
              // The shares are worked out from the training counts and not from the model, so the
              // same vector serves both steps even after the first has changed the number of
              // Gaussians.
              Vector<BaseFloat> occs = StateOccupancies(gmm_accs);
              // Merging goes first. With mixdown 1000 and mixup 1200 the model is brought down
              // towards 1000 and then split up towards 1200; in the other order it would finish
              // near 1000.
              if (mixdown != 0)
                self.MergeByCount(occs, mixdown, power, min_count);
              if (mixup != 0)
                self.SplitByCount(occs, mixup, perturb_factor, power,
                                  min_count);
            }
            // Both values are totals over all pdfs: a change of 500 over a count of 10000 is a
            // gain of 0.05 per frame.
            return py::make_tuple(objf_change, count);
          },
          py::arg("gmm_accs").none(false), py::arg("mixup") = 0,
          py::arg("mixdown") = 0, py::arg("perturb_factor") = 0.01f,
          py::arg("power") = 0.2f, py::arg("min_count") = 20.0f,
          py::arg("min_gaussian_weight") = 1e-05f,
          py::arg("min_gaussian_occupancy") = 10.0f,
          py::arg("min_variance") = 0.001f,
          py::arg("remove_low_count_gaussians") = true,
          py::arg("update_flags_str") = "mvwt")
      .def(py::pickle(&zemba::BinaryState<AmDiagGmm>,
                      &zemba::FromBinaryState<AmDiagGmm>));

  using Ubm = kaldi::UbmClusteringOptions;
  // The constructor takes short argument names for the attributes below, in the same order: ncomp
  // sets ubm_num_gauss, red sets reduce_state_factor, interm_gauss sets intermediate_num_gauss and
  // vfloor sets cluster_varfloor. Sizes should shrink along the clustering: max_am_gauss is the
  // largest and ubm_num_gauss the smallest.
  zemba::BoundClass<Ubm>(m, "UbmClusteringOptions")
      .def(py::init<>())
      .def(py::init<int32, BaseFloat, int32, BaseFloat, int32>(),
           py::arg("ncomp"), py::arg("red"), py::arg("interm_gauss"),
           py::arg("vfloor"), py::arg("max_am_gauss"))
      .def_readwrite("ubm_num_gauss", &Ubm::ubm_num_gauss)
      .def_readwrite("reduce_state_factor", &Ubm::reduce_state_factor)
      .def_readwrite("intermediate_num_gauss", &Ubm::intermediate_num_gauss)
      .def_readwrite("cluster_varfloor", &Ubm::cluster_varfloor)
      .def_readwrite("max_am_gauss", &Ubm::max_am_gauss)
      .def("Check", &Ubm::Check);

  // state_occs needs one entry for each pdf of the model. The acoustic model is an input only; the
  // result comes back through ubm_out, whose previous contents are replaced.
  m.def("ClusterGaussiansToUbm", &kaldi::ClusterGaussiansToUbm,
        "Builds a universal background model of opts.ubm_num_gauss "
        "Gaussians from the acoustic model, as in the subspace-GMM recipe: "
        "the model is first merged down to max_am_gauss, its pdfs (weighted "
        "by state_occs) are clustered bottom-up into fewer states, their "
        "Gaussians are clustered to intermediate_num_gauss, and the result "
        "is merged down to the final size and written into ubm_out.",
        py::arg("am").none(false), py::arg("state_occs").none(false),
        py::arg("opts").none(false), py::arg("ubm_out").none(false));
}
