// Pooling and grouping components: maxout, max-pooling, p-norm and group
// sums.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

using kaldi::nnet2::MaxoutComponent;
using kaldi::nnet2::MaxpoolingComponent;
using kaldi::nnet2::PnormComponent;
using kaldi::nnet2::SumGroupComponent;

namespace {

// The members that follow Init in the three pooling classes.
template <class C, class Cls>
void DefPoolingMembers(Cls &cls) {
  // C has to be named by the caller because DefStandard needs the component type, while Cls is
  // deduced from the argument. Init is left out since its parameters differ between the three
  // classes.
  DefStandard<C>(cls, {"Type", "InitFromString", "InputDim", "OutputDim",
                       "Propagate", "Backprop", "BackpropNeedsInput",
                       "BackpropNeedsOutput", "Copy", "Read", "Write", "Info"});
}

}  // namespace

// Each output is the maximum over a group of consecutive inputs, so output_dim must divide
// input_dim. With input_dim 8 and output_dim 4 the groups have two elements each.
void DefMaxoutComponent(py::module &m) {
  BoundClass<MaxoutComponent, Component> cls(m, "MaxoutComponent");
  cls.def(py::init<>())
      .def(py::init<int32, int32>(), py::arg("input_dim"),
           py::arg("output_dim"))
      .def(
          "Init",
          [](MaxoutComponent &self, int32 input_dim, int32 output_dim) {
            // Runs on an existing object and replaces its dimensions, so an object made by the
            // empty constructor becomes usable here or through InitFromString or Read.
            self.Init(input_dim, output_dim);
          },
          py::arg("input_dim"), py::arg("output_dim"));
  DefPoolingMembers<MaxoutComponent>(cls);
}

// The four sizes must agree: pool_stride divides input_dim into patches, pool_size divides the
// patches into pools, and output_dim is pools times pool_stride. For input_dim 12, pool_stride 2
// and pool_size 3 there are 6 patches and 2 pools, so output_dim has to be 4.
void DefMaxpoolingComponent(py::module &m) {
  BoundClass<MaxpoolingComponent, Component> cls(m, "MaxpoolingComponent");
  cls.def(py::init<>())
      .def(py::init<int32, int32, int32, int32>(), py::arg("input_dim"),
           py::arg("output_dim"), py::arg("pool_size"), py::arg("pool_stride"))
      .def(
          "Init",
          [](MaxpoolingComponent &self, int32 input_dim, int32 output_dim,
             int32 pool_size, int32 pool_stride) {
            self.Init(input_dim, output_dim, pool_size, pool_stride);
          },
          py::arg("input_dim"), py::arg("output_dim"), py::arg("pool_size"),
          py::arg("pool_stride"));
  DefPoolingMembers<MaxpoolingComponent>(cls);
}

// Each output is the p-norm of its group of inputs, and output_dim must divide input_dim. A group
// (3, 4) with p = 2 gives 5.
void DefPnormComponent(py::module &m) {
  BoundClass<PnormComponent, Component> cls(m, "PnormComponent");
  cls.def(py::init<>())
      .def(py::init<int32, int32, BaseFloat>(), py::arg("input_dim"),
           py::arg("output_dim"), py::arg("p"))
      .def(
          "Init",
          [](PnormComponent &self, int32 input_dim, int32 output_dim,
             BaseFloat p) { self.Init(input_dim, output_dim, p); },
          py::arg("input_dim"), py::arg("output_dim"), py::arg("p"));
  DefPoolingMembers<PnormComponent>(cls);
}

void DefSumGroupComponent(py::module &m) {
  BoundClass<SumGroupComponent, Component> cls(m, "SumGroupComponent");
  cls.def(py::init<>());
  DefStandard<SumGroupComponent>(cls, {"InputDim", "OutputDim"});
  // The sizes fix both dimensions: the input dimension is their sum and the output dimension their
  // count. Sizes [2, 3] give 5 inputs and 2 outputs, the first output adding inputs 0 and 1 and
  // the second adding inputs 2 to 4. Each size must be positive.
  cls.def(
      "Init",
      [](SumGroupComponent &self, const std::vector<int32> &sizes) {
        self.Init(sizes);
      },
      py::arg("sizes"));
  DefStandard<SumGroupComponent>(
      cls,
      {"InitFromString", "Type", "BackpropNeedsInput", "BackpropNeedsOutput",
       "Propagate", "Backprop", "Copy", "Read", "Write"});
}

}  // namespace nnet2
}  // namespace zemba
