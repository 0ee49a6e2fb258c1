// Components that draw random numbers: the base RandomComponent, dropout
// and additive noise.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

using kaldi::nnet2::AdditiveNoiseComponent;
using kaldi::nnet2::DropoutComponent;
using kaldi::nnet2::RandomComponent;

// Must run before DefNoiseComponents, whose two classes name RandomComponent as their base and
// inherit ResetGenerator from it. No constructor is bound here, so Python makes only the derived
// kinds.
void DefRandomComponent(py::module &m) {
  BoundClass<RandomComponent, Component> cls(m, "RandomComponent");
  cls.def("ResetGenerator",
          [](RandomComponent &self) { self.ResetGenerator(); });
}

void DefNoiseComponents(py::module &m) {
  BoundClass<DropoutComponent, RandomComponent> dropout(m, "DropoutComponent");
  // With proportion dp and scale sc, a dropped element is multiplied by sc and a kept one by (1 -
  // dp * sc) / (1 - dp), which keeps the mean factor at 1. The defaults 0.5 and 0.0 give factors 0
  // and 2. The proportion must be at least 0 and below 1.
  dropout.def(py::init<>())
      .def(py::init<int32, BaseFloat, BaseFloat>(), py::arg("dim"),
           py::arg("dp") = 0.5, py::arg("sc") = 0.0);
  DefStandard<DropoutComponent>(dropout, {"Type", "Info"});
  dropout
      .def(
          "Init",
          [](DropoutComponent &self, int32 dim, BaseFloat dropout_proportion,
             BaseFloat dropout_scale) {
            // Takes the same three values and defaults as the constructor, but under longer
            // keyword names, so keyword calls to one do not fit the other.
            self.Init(dim, dropout_proportion, dropout_scale);
          },
          py::arg("dim"), py::arg("dropout_proportion") = 0.5,
          py::arg("dropout_scale") = 0.0)
      .def(
          "InitFromString",
          [](DropoutComponent &self, std::string args) {
            self.InitFromString(args);
          },
          py::arg("args"))
      .def(
          "SetDropoutScale",
          [](DropoutComponent &self, BaseFloat scale) {
            // Changes the scale alone and leaves dimension and proportion as they are. A scale of
            // 1.0 makes both factors 1, so the input passes through unscaled.
            self.SetDropoutScale(scale);
          },
          py::arg("scale"));
  DefStandard<DropoutComponent>(
      dropout,
      {"InputDim", "OutputDim", "Copy", "Read", "Write", "BackpropNeedsInput",
       "BackpropNeedsOutput", "Propagate", "Backprop"});

  BoundClass<AdditiveNoiseComponent, RandomComponent> noise(
      m, "AdditiveNoiseComponent",
      "Adds noise to its input: each element gets a draw "
      "from the uniform distribution on [0, stddev), as the toolkit's "
      "component does (so the noise has mean stddev / 2, not zero, and "
      "stddev is its range rather than its standard deviation); the "
      "derivative passes unchanged.");
  noise.def(py::init<>())
      .def(py::init<int32, BaseFloat>(), py::arg("dim"), py::arg("stddev"));
  DefStandard<AdditiveNoiseComponent>(noise, {"Type", "Info"});
  // Neither argument has a default here, unlike dropout: the caller must give the range of the
  // noise. Calling it again replaces both values on the same object.
  noise.def(
      "Init",
      [](AdditiveNoiseComponent &self, int32 dim, BaseFloat stddev) {
        self.Init(dim, stddev);
      },
      py::arg("dim"), py::arg("stddev"));
  DefStandard<AdditiveNoiseComponent>(
      noise,
      {"InitFromString", "InputDim", "OutputDim", "Copy", "Read", "Write",
       "BackpropNeedsInput", "BackpropNeedsOutput", "Propagate", "Backprop"});
}

}  // namespace nnet2
}  // namespace zemba
