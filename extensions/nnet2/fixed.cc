// Fixed transforms: a linear map, an affine map, a scale per dimension and
// a bias per dimension, set from outside and never trained.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

using kaldi::CuVectorBase;
using kaldi::nnet2::FixedAffineComponent;
using kaldi::nnet2::FixedBiasComponent;
using kaldi::nnet2::FixedLinearComponent;
using kaldi::nnet2::FixedScaleComponent;

namespace {

// The class with its members; Arg is the matrix or vector Init takes.
template <class C, class Arg>
BoundClass<C, Component> DefFixed(py::module &m, const char *name) {
  BoundClass<C, Component> cls(m, name);
  cls.def(py::init<>());
  DefStandard<C>(cls, {"Type", "Info"});
  cls.def(
      "Init", [](C &self, const Arg &matrix) { self.Init(matrix); },
      py::arg("matrix"));
  DefStandard<C>(cls, {"InitFromString", "InputDim", "OutputDim", "Copy",
                       "Read", "Write", "BackpropNeedsInput",
                       "BackpropNeedsOutput", "Propagate", "Backprop"});
  return cls;
}

}  // namespace

void DefFixedComponents(py::module &m) {
  DefFixed<FixedLinearComponent, CuMatrixBase<BaseFloat>>(
      m, "FixedLinearComponent");
  auto affine = DefFixed<FixedAffineComponent, CuMatrixBase<BaseFloat>>(
      m, "FixedAffineComponent");
  affine.def("LinearParams", [](const FixedAffineComponent &self) {
    return CuMatrix<BaseFloat>(self.LinearParams());
  });
  DefFixed<FixedScaleComponent, CuVectorBase<BaseFloat>>(m,
                                                         "FixedScaleComponent");
  DefFixed<FixedBiasComponent, CuVectorBase<BaseFloat>>(m,
                                                        "FixedBiasComponent");
}

}  // namespace nnet2
}  // namespace zemba
