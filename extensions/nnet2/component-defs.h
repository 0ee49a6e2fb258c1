// The standard component operations that the nnet2 component classes bind on
// themselves, and the registration of each class, in the order in which
// pybind_nnet2_components calls them.
#ifndef ZEMBA_EXTENSIONS_NNET2_COMPONENT_DEFS_H_
#define ZEMBA_EXTENSIONS_NNET2_COMPONENT_DEFS_H_

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <initializer_list>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/trampolines.h"

namespace zemba {
namespace nnet2 {

// The updatable operations of DefStandard; false for another name.
template <class C, class Cls>
bool DefUpdatableOperation(Cls &cls, const std::string &n) {
  if constexpr (!std::is_base_of<UpdatableComponent, C>::value) {
    return false;
  } else {
    if (n == "SetZero") {
      cls.def(
          "SetZero",
          [](C &self, bool treat_as_gradient) {
            self.SetZero(treat_as_gradient);
          },
          py::arg("treat_as_gradient"));
    } else if (n == "DotProduct") {
      cls.def(
          "DotProduct",
          [](const C &self, const UpdatableComponent &other) {
            return self.DotProduct(other);
          },
          py::arg("other"));
    } else if (n == "PerturbParams") {
      cls.def(
          "PerturbParams",
          [](C &self, BaseFloat stddev) { self.PerturbParams(stddev); },
          py::arg("stddev"));
    } else if (n == "Scale") {
      cls.def(
          "Scale", [](C &self, BaseFloat scale) { self.Scale(scale); },
          py::arg("scale"));
    } else if (n == "Add") {
      cls.def(
          "Add",
          [](C &self, BaseFloat alpha, const UpdatableComponent &other) {
            self.Add(alpha, other);
          },
          py::arg("alpha"), py::arg("other"));
    } else if (n == "GetParameterDim") {
      cls.def("GetParameterDim",
              [](const C &self) { return self.GetParameterDim(); });
    } else if (n == "Vectorize") {
      cls.def(
          "Vectorize",
          [](const C &self, VectorBase<BaseFloat> *params) {
            self.Vectorize(params);
          },
          py::arg("params").none(false));
    } else if (n == "UnVectorize") {
      cls.def(
          "UnVectorize",
          [](C &self, const VectorBase<BaseFloat> &params) {
            self.UnVectorize(params);
          },
          py::arg("params"));
    } else {
      return false;
    }
    return true;
  }
}

// Binds on `cls` (whose class is C) the standard operations named in
// `names`, in that order: Type, Info, InitFromString, InputDim, OutputDim,
// Context, Propagate, Backprop, BackpropNeedsInput, BackpropNeedsOutput,
// Copy, Read, Write, and for updatable classes SetZero, DotProduct,
// PerturbParams, Scale, Add, GetParameterDim, Vectorize, UnVectorize. Each
// runs the virtual operation of its name (Propagate the resizing form).
template <class C, class Cls>
void DefStandard(Cls &cls, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    std::string n(name);
    if (n == "Type") {
      cls.def("Type", [](const C &self) { return self.Type(); });
    } else if (n == "Info") {
      cls.def("Info", [](const C &self) { return self.Info(); });
    } else if (n == "InitFromString") {
      cls.def(
          "InitFromString",
          [](C &self, std::string args) { self.InitFromString(args); },
          py::arg("args"));
    } else if (n == "InputDim") {
      cls.def("InputDim", [](const C &self) { return self.InputDim(); });
    } else if (n == "OutputDim") {
      cls.def("OutputDim", [](const C &self) { return self.OutputDim(); });
    } else if (n == "Context") {
      cls.def("Context", [](const C &self) { return self.Context(); });
    } else if (n == "Propagate") {
      cls.def(
          "Propagate",
          [](const C &self, const ChunkInfo &in_info, const ChunkInfo &out_info,
             const CuMatrixBase<BaseFloat> &in, CuMatrix<BaseFloat> *out) {
            static_cast<const Component &>(self).Propagate(in_info, out_info,
                                                           in, out);
          },
          py::arg("in_info"), py::arg("out_info"), py::arg("in"),
          py::arg("out").none(false));
    } else if (n == "Backprop") {
      cls.def(
          "Backprop",
          [](const C &self, const ChunkInfo &in_info, const ChunkInfo &out_info,
             const CuMatrixBase<BaseFloat> &in_value,
             const CuMatrixBase<BaseFloat> &out_value,
             const CuMatrixBase<BaseFloat> &out_deriv, Component *to_update,
             CuMatrix<BaseFloat> *in_deriv) {
            self.Backprop(in_info, out_info, in_value, out_value, out_deriv,
                          to_update, in_deriv);
          },
          py::arg("in_info"), py::arg("out_info"), py::arg("in_value"),
          py::arg("out_value"), py::arg("out_deriv"), py::arg("to_update"),
          py::arg("in_deriv").none(false));
    } else if (n == "BackpropNeedsInput") {
      cls.def("BackpropNeedsInput",
              [](const C &self) { return self.BackpropNeedsInput(); });
    } else if (n == "BackpropNeedsOutput") {
      cls.def("BackpropNeedsOutput",
              [](const C &self) { return self.BackpropNeedsOutput(); });
    } else if (n == "Copy") {
      cls.def("Copy",
              [](const C &self) { return ReturnComponent(self.Copy()); });
    } else if (n == "Read") {
      cls.def(
          "Read",
          [](C &self, std::istream &is, bool binary) { self.Read(is, binary); },
          py::arg("is"), py::arg("binary"));
    } else if (n == "Write") {
      cls.def(
          "Write",
          [](const C &self, std::ostream &os, bool binary) {
            self.Write(os, binary);
          },
          py::arg("os"), py::arg("binary"));
    } else if (!DefUpdatableOperation<C>(cls, n)) {
      py::pybind11_fail("DefStandard: no standard operation " + n);
    }
  }
}

// The registration steps of pybind_nnet2_components, one per class (or per
// family of like classes), in the order in which it calls them.
void DefChunkInfo(py::module &m);
void DefComponentBases(py::module &m);  // Component, Updatable, Nonlinear
void DefMaxoutComponent(py::module &m);
void DefMaxpoolingComponent(py::module &m);
void DefPnormComponent(py::module &m);
// Normalize, Sigmoid, Tanh, Power, RectifiedLinear, SoftHinge.
void DefFirstNonlinearComponents(py::module &m);
void DefScaleComponent(py::module &m);
void DefSoftmaxComponents(py::module &m);  // Softmax, LogSoftmax
void DefAffineComponents(py::module &m);   // the plain and preconditioned
void DefRandomComponent(py::module &m);
void DefSpliceComponents(py::module &m);  // Splice, SpliceMax
void DefBlockAffineComponents(py::module &m);
void DefSumGroupComponent(py::module &m);
void DefPermuteComponent(py::module &m);
void DefDctComponent(py::module &m);
void DefFixedComponents(py::module &m);  // linear, affine, scale, bias
void DefNoiseComponents(py::module &m);  // Dropout, AdditiveNoise
void DefConvolutional1dComponent(py::module &m);
void DefParseFromString(py::module &m);

}  // namespace nnet2
}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_NNET2_COMPONENT_DEFS_H_
