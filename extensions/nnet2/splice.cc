// Splicing components: frames at context offsets side by side, or their
// maximum.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

using kaldi::nnet2::SpliceComponent;
using kaldi::nnet2::SpliceMaxComponent;

namespace {

// One list serves both splicing classes, so a name added here must exist in each of them. Init
// stays with the callers because its parameters differ.
template <class C, class Cls>
void DefSpliceMembers(Cls &cls) {
  DefStandard<C>(cls,
                 {"Type", "Copy", "Context", "BackpropNeedsInput",
                  "BackpropNeedsOutput", "Propagate", "Backprop", "InputDim",
                  "OutputDim", "Read", "Write", "InitFromString", "Info"});
}

}  // namespace

void DefSpliceComponents(py::module &m) {
  BoundClass<SpliceComponent, Component> splice(m, "SpliceComponent");
  splice.def(py::init<>())
      .def(
          "Init",
          [](SpliceComponent &self, int32 input_dim, std::vector<int32> context,
             int32 const_component_dim) {
            // The last const_component_dim inputs are not repeated for every offset but appear
            // once at the end. With input_dim 13, context [-1, 0, 1] and const_component_dim 3 the
            // output has (13 - 3) * 3 + 3 = 33 dimensions.
            self.Init(input_dim, context, const_component_dim);
          },
          py::arg("input_dim"), py::arg("context"),
          py::arg("const_component_dim") = 0);
  DefSpliceMembers<SpliceComponent>(splice);

  BoundClass<SpliceMaxComponent, Component> splice_max(m, "SpliceMaxComponent");
  // Taking the maximum over the offsets keeps the width, so a single dim describes input and
  // output alike, and there is no constant part to set.
  splice_max.def(py::init<>())
      .def(
          "Init",
          [](SpliceMaxComponent &self, int32 dim, std::vector<int32> context) {
            self.Init(dim, context);
          },
          py::arg("dim"), py::arg("context"));
  DefSpliceMembers<SpliceMaxComponent>(splice_max);
}

}  // namespace nnet2
}  // namespace zemba
