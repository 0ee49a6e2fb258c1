// The affine transform component.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-affine-transform.h"

namespace py = pybind11;

void pybind_nnet_affine_transform(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::CuMatrix;
  using kaldi::CuVector;
  using kaldi::CuVectorBase;
  using kaldi::nnet1::AffineTransform;
  // UpdatableComponent must be registered before this runs. Training options and learn-rate
  // coefficients are not bound here, since they are inherited from that base.
  py::class_<AffineTransform, UpdatableComponent> cls(m, "AffineTransform");
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<AffineTransform>(cls);
  DefDataOf<AffineTransform>(cls);
  DefUpdatableOf<AffineTransform>(cls);
  DefPassesOf<AffineTransform>(cls);
  cls.def(
         "GetBias",
         [](const AffineTransform &self) {
           // The copy is allocated here and handed to Python, which deletes it. It stays valid
           // after the component is gone, and editing it has no effect on the component until it
           // is passed to SetBias.
           return new CuVector<BaseFloat>(self.GetBias());
         },
         py::return_value_policy::take_ownership, "A copy of the bias.")
      .def(
          "SetBias",
          [](AffineTransform &self, const CuVectorBase<BaseFloat> &bias) {
            self.SetBias(bias);
          },
          py::arg("bias"))
      .def(
          "GetLinearity",
          [](const AffineTransform &self) {
            // As with the bias, changing weights from Python means getting the copy, editing it
            // and passing it to SetLinearity.
            return new CuMatrix<BaseFloat>(self.GetLinearity());
          },
          py::return_value_policy::take_ownership, "A copy of the weights.")
      .def(
          "SetLinearity",
          [](AffineTransform &self, const CuMatrixBase<BaseFloat> &linearity) {
            self.SetLinearity(linearity);
          },
          py::arg("linearity"));
}
