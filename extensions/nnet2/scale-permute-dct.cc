// Components without training: scaling by a constant, a permutation of the
// dimensions, and a discrete cosine transform.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

using kaldi::nnet2::DctComponent;
using kaldi::nnet2::PermuteComponent;
using kaldi::nnet2::ScaleComponent;

void DefScaleComponent(py::module &m) {
  BoundClass<ScaleComponent, Component> cls(m, "ScaleComponent");
  cls.def(py::init<>())
      .def(py::init<int32, BaseFloat>(), py::arg("dim"), py::arg("scale"));
  // Init and the two members after it are added separately below. As no name occurs twice, the
  // split affects only the order of definition, not which overload a call finds.
  DefStandard<ScaleComponent>(
      cls, {"Type", "Copy", "BackpropNeedsInput", "BackpropNeedsOutput",
            "Propagate", "Backprop", "InputDim", "OutputDim", "Read", "Write"});
  cls.def(
      "Init",
      [](ScaleComponent &self, int32 dim, BaseFloat scale) {
        self.Init(dim, scale);
      },
      py::arg("dim"), py::arg("scale"));
  DefStandard<ScaleComponent>(cls, {"InitFromString", "Info"});
}

void DefPermuteComponent(py::module &m) {
  BoundClass<PermuteComponent, Component> cls(m, "PermuteComponent");
  // The two Init overloads do different things. An int gives a random permutation of that many
  // dimensions, while a list sets the permutation itself; an int and a list never match the same
  // overload, so their order does not matter.
  cls.def(py::init<>())
      .def(
          "Init", [](PermuteComponent &self, int32 dim) { self.Init(dim); },
          py::arg("dim"))
      .def(
          "Init",
          [](PermuteComponent &self, const std::vector<int32> &reorder) {
            // The list must hold each index from 0 to its length minus 1 exactly once. Input
            // dimension i goes to output dimension reorder[i], so [2, 0, 1] turns (a, b, c) into
            // (b, c, a).
            self.Init(reorder);
          },
          py::arg("reorder"));
  DefStandard<PermuteComponent>(
      cls, {"InputDim", "OutputDim", "Copy", "InitFromString", "Read", "Write",
            "Type", "BackpropNeedsInput", "BackpropNeedsOutput", "Propagate",
            "Backprop"});
}

void DefDctComponent(py::module &m) {
  BoundClass<DctComponent, Component> cls(m, "DctComponent");
  cls.def(py::init<>());
  DefStandard<DctComponent>(cls, {"Type", "Info"});
  // The transform is applied to blocks of dct_dim elements, so dct_dim must divide dim. The
  // default keep_dct_dim of 0 keeps all coefficients: dim 40 with dct_dim 10 gives 40 outputs,
  // whereas keep_dct_dim 3 gives 4 blocks of 3, or 12.
  cls.def(
      "Init",
      [](DctComponent &self, int32 dim, int32 dct_dim, bool reorder,
         int32 keep_dct_dim) {
        self.Init(dim, dct_dim, reorder, keep_dct_dim);
      },
      py::arg("dim"), py::arg("dct_dim"), py::arg("reorder"),
      py::arg("keep_dct_dim") = 0);
  DefStandard<DctComponent>(
      cls,
      {"InitFromString", "InputDim", "OutputDim", "Copy", "Read", "Write",
       "BackpropNeedsInput", "BackpropNeedsOutput", "Propagate", "Backprop"});
}

}  // namespace nnet2
}  // namespace zemba
