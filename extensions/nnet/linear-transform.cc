// The linear transform and KL-HMM components.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-kl-hmm.h"
#include "nnet/nnet-linear-transform.h"

namespace py = pybind11;

// Registers KlHmm as a plain Component and LinearTransform as an UpdatableComponent, so only the
// latter receives the updatable helpers. Matrices that Python reads back are heap copies owned by
// the Python result. Both base classes have to be registered before these routines run.
void pybind_nnet_kl_hmm(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::Matrix;
  using kaldi::nnet1::KlHmm;
  py::class_<KlHmm, Component> cls(m, "KlHmm");
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<KlHmm>(cls);
  DefPassesOf<KlHmm>(cls);
  // WriteData is bound by hand because DefDataOf is not applied to this class.
  cls.def("WriteData", &KlHmm::WriteData, py::arg("os"), py::arg("binary"),
          "Writes the statistics.")
      .def(
          "SetStats",
          [](KlHmm &self, const Matrix<BaseFloat> &mat) { self.SetStats(mat); },
          py::arg("mat"),
          "Replaces the statistics by a copy of mat (OutputDim() rows, "
          "InputDim() columns).")
      .def("Accumulate", &KlHmm::Accumulate, py::arg("posteriors"),
           py::arg("alignment"),
           "Adds row i of posteriors to the statistics row alignment[i].");
}

void pybind_nnet_linear_transform(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::CuMatrix;
  using kaldi::MatrixBase;
  using kaldi::nnet1::LinearTransform;
  py::class_<LinearTransform, UpdatableComponent> cls(m, "LinearTransform");
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<LinearTransform>(cls);
  DefDataOf<LinearTransform>(cls);
  DefUpdatableOf<LinearTransform>(cls);
  DefPassesOf<LinearTransform>(cls);
  // Two overloads take host and device matrices. pybind11 picks by argument type, and by keyword
  // too, since the names differ: linearity= can match only the device form, l= only the host form.
  cls.def(
         "SetLinearity",
         [](LinearTransform &self, const MatrixBase<BaseFloat> &l) {
           self.SetLinearity(l);
         },
         py::arg("l"))
      .def(
          "SetLinearity",
          [](LinearTransform &self, const CuMatrixBase<BaseFloat> &linearity) {
            self.SetLinearity(linearity);
          },
          py::arg("linearity"))
      .def(
          "GetLinearity",
          [](LinearTransform &self) {
            // The new matrix belongs to Python through take_ownership. Writing to it leaves the
            // component's weights alone; changed weights have to go back through SetLinearity.
            return new CuMatrix<BaseFloat>(self.GetLinearity());
          },
          py::return_value_policy::take_ownership, "A copy of the weights.")
      .def(
          "GetLinearityCorr",
          [](LinearTransform &self) {
            // Copied for the same reason: a returned reference would follow, or outlive, the
            // component's own matrix.
            return new CuMatrix<BaseFloat>(self.GetLinearityCorr());
          },
          py::return_value_policy::take_ownership,
          "A copy of the gradient of the last update.");
}
