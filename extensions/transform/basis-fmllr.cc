// Basis fMLLR: BasisFmllrOptions, BasisFmllrAccus and BasisFmllrEstimate.
#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/transform/transform.h"
#include "gmm/am-diag-gmm.h"
#include "transform/basis-fmllr-diag-gmm.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::BasisFmllrAccus;
using kaldi::BasisFmllrEstimate;
using kaldi::BasisFmllrOptions;

// Exposes fMLLR estimation for speakers with little data, where a transform is a weighted sum of
// basis matrices learned in advance. In training, BasisFmllrAccus gathers gradient scatter over
// the speakers and EstimateFmllrBasis turns it, together with the model, into the bases. At test
// time ComputeTransform finds the weights for one speaker's statistics. The estimate must have
// been filled by EstimateFmllrBasis or Read before that, since the output shape is taken from its
// Dim().
void pybind_transform_basis_fmllr(py::module &m) {
  zemba::OptionsBinder<BasisFmllrOptions>(m, "BasisFmllrOptions")
      .init()
      .field("num_iters", &BasisFmllrOptions::num_iters)
      .field("size_scale", &BasisFmllrOptions::size_scale)
      .field("min_count", &BasisFmllrOptions::min_count)
      .field("step_size_iters", &BasisFmllrOptions::step_size_iters);

  // ResizeAccus comes before the first AccuGradientScatter: it allocates and zeroes a symmetric
  // matrix with (dim + 1) * dim rows, 1560 for dim 39. Calling it again discards what was
  // gathered.
  zemba::BoundClass<BasisFmllrAccus>(m, "BasisFmllrAccus")
      .def(py::init<>())
      .def("ResizeAccus", &BasisFmllrAccus::ResizeAccus, py::arg("dim"))
      .def("Write", &BasisFmllrAccus::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Read", &BasisFmllrAccus::Read, py::arg("is").none(false),
           py::arg("binary"), py::arg("add") = false,
           py::call_guard<py::gil_scoped_release>())
      .def("AccuGradientScatter", &BasisFmllrAccus::AccuGradientScatter,
           "Adds the gradient scatter of one training speaker's fMLLR "
           "statistics (the gradient at the unit transform, divided by the "
           "speaker's count). Run it for every speaker of the training set; "
           "accumulators of parallel jobs are summed by Read with add=True.",
           py::arg("spk_stats").none(false));

  // Write and Read let the bases be trained once and reused for every later speaker.
  zemba::BoundClass<BasisFmllrEstimate>(m, "BasisFmllrEstimate")
      .def(py::init<>())
      .def("Write", &BasisFmllrEstimate::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Read", &BasisFmllrEstimate::Read, py::arg("is").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("EstimateFmllrBasis", &BasisFmllrEstimate::EstimateFmllrBasis,
           "Estimates all (dim + 1) * dim basis matrices from the "
           "accumulated gradient scatter by maximum likelihood, "
           "preconditioned by the expected statistics of the model: the "
           "eigenvectors are found in the preconditioned space and taken "
           "back to the plain one.",
           py::arg("am_gmm").none(false), py::arg("basis_accus").none(false))
      .def(
          "ComputeAmDiagPrecond",
          [](const BasisFmllrEstimate &self, const kaldi::AmDiagGmm &am_gmm,
             kaldi::Matrix<double> &pre_cond) {
            // The toolkit computes into packed symmetric storage while Python passes a full
            // matrix, so a local holds the result. pre_cond is not touched until the computation
            // has succeeded.
            kaldi::SpMatrix<double> packed;
            self.ComputeAmDiagPrecond(am_gmm, &packed);
            // The size is known only from the result. It grows quickly: dim 39 means 1560 x 1560,
            // about 2.4 million doubles.
            zemba::CheckResize(pre_cond, packed.NumRows(), packed.NumRows());
            // The contents may stay undefined here because CopyFromSp writes both triangles, and
            // so every element.
            pre_cond.Resize(packed.NumRows(), packed.NumRows(),
                            kaldi::kUndefined);
            pre_cond.CopyFromSp(packed);
          },
          "Computes the preconditioner of basis estimation from the model "
          "(the expected fMLLR quadratic statistics rather than accumulated "
          "ones) into pre_cond, resized to the (dim + 1) * dim square "
          "symmetric matrix.",
          py::arg("am_gmm").none(false), py::arg("pre_cond").none(false))
      .def("Dim", &BasisFmllrEstimate::Dim)
      .def("BasisSize", &BasisFmllrEstimate::BasisSize)
      .def(
          "ComputeTransform",
          [](const BasisFmllrEstimate &self,
             const kaldi::AffineXformStats &spk_stats,
             kaldi::Matrix<BaseFloat> &out_xform,
             kaldi::Vector<BaseFloat> *coefficients,
             BasisFmllrOptions options) {
            // out_xform is input as well as output: a matrix that already has this shape supplies
            // the starting point, so it must not hold leftovers from another speaker.
            zemba::CheckResize(out_xform, self.Dim(), self.Dim() + 1);
            // The number of weights depends on the data, as the count times size_scale limits how
            // many bases are used: a count of 1000 with size_scale 0.2 allows at most 200. With no
            // length to compare in advance, the check is whether the vector may be reallocated at
            // all.
            if (coefficients != nullptr)
              zemba::CheckReallocatable(*coefficients, "ComputeTransform");
            // Both checks have passed by now, so neither output is half written when one of them
            // refuses.
            return self.ComputeTransform(spk_stats, &out_xform, coefficients,
                                         options);
          },
          "Computes the speaker's fMLLR transform from its statistics within "
          "the span of the bases, optimising the basis weights (written to "
          "coefficients unless it is None). Returns the objective-function "
          "improvement over all iterations, measured from out_xform as "
          "passed (from the unit transform when it is zero or empty).",
          py::arg("spk_stats").none(false), py::arg("out_xform").none(false),
          py::arg("coefficients").none(true), py::arg("options").none(false));
}
