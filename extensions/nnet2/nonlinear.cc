// The nonlinearities: normalize, sigmoid, tanh, power, rectified linear,
// soft hinge, softmax (with MixUp) and log-softmax.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

using kaldi::nnet2::AffineComponent;
using kaldi::nnet2::SoftmaxComponent;
using kaldi::nnet2::SumGroupComponent;

namespace {

// The constructors and the six operations every nonlinearity binds.
template <class C>
BoundClass<C, NonlinearComponent> DefNonlinear(py::module &m,
                                               const char *name) {
  // The binding of NonlinearComponent must already exist when this runs, because pybind11 refuses
  // to create a class whose base it does not know. Methods outside the short list below reach
  // Python through that base.
  BoundClass<C, NonlinearComponent> cls(m, name);
  cls.def(py::init<>()).def(py::init<int32>(), py::arg("dim"));
  DefStandard<C>(cls, {"Type", "Copy", "BackpropNeedsInput",
                       "BackpropNeedsOutput", "Propagate", "Backprop"});
  // Handing the class object back lets a caller add members of its own, as the softmax does with
  // MixUp. Callers that drop it lose nothing, since the module keeps the class alive.
  return cls;
}

}  // namespace

void DefFirstNonlinearComponents(py::module &m) {
  DefNonlinear<kaldi::nnet2::NormalizeComponent>(m, "NormalizeComponent");
  DefNonlinear<kaldi::nnet2::SigmoidComponent>(m, "SigmoidComponent");
  DefNonlinear<kaldi::nnet2::TanhComponent>(m, "TanhComponent");
  DefNonlinear<kaldi::nnet2::PowerComponent>(m, "PowerComponent");
  DefNonlinear<kaldi::nnet2::RectifiedLinearComponent>(
      m, "RectifiedLinearComponent");
  DefNonlinear<kaldi::nnet2::SoftHingeComponent>(m, "SoftHingeComponent");
}

void DefSoftmaxComponents(py::module &m) {
  auto softmax = DefNonlinear<SoftmaxComponent>(m, "SoftmaxComponent");
  // The two component pointers are written through: the affine component gains output rows for the
  // new mixtures, and the sum-group component is set up to add them back per original output. The
  // caller's Python objects therefore change in place, and none(false) turns None into a TypeError
  // before the call.
  softmax.def(
      "MixUp",
      [](SoftmaxComponent &self, int32 num_mixtures, BaseFloat power,
         BaseFloat min_count, BaseFloat perturb_stddev, AffineComponent *ac,
         SumGroupComponent *sc) {
        self.MixUp(num_mixtures, power, min_count, perturb_stddev, ac, sc);
      },
      py::arg("num_mixtures"), py::arg("power"), py::arg("min_count"),
      py::arg("perturb_stddev"), py::arg("ac").none(false),
      py::arg("sc").none(false));
  DefNonlinear<kaldi::nnet2::LogSoftmaxComponent>(m, "LogSoftmaxComponent");
}

}  // namespace nnet2
}  // namespace zemba
