// The nnet1 component bases, their trampolines and the component kinds.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/nnet.h"
#include "extensions/nnet/trampolines.h"

namespace py = pybind11;

namespace zemba {
namespace nnet {

namespace {

// Gives rows then columns for the error messages, so 16 rows of 40 columns read as "16 x 40".
std::string Shape(const CuMatrixBase<BaseFloat> &m) {
  return std::to_string(m.NumRows()) + " x " + std::to_string(m.NumCols());
}

}  // namespace

// The rule is one output row per input row, with column counts fixed by the component. For a
// component mapping 40 to 10, an in of 16 x 40 needs an out of exactly 16 x 10; an out of 10 x 16
// is refused.
void CheckPropagateArgs(const Component &c, const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> *out) {
  // This has to come before the shape test, because both the test and its message dereference out.
  // The bindings already refuse None, so this covers a null pointer from any other route.
  if (out == nullptr) throw py::type_error("out must be a matrix, not None");
  // out is never resized here. An empty 0 x 0 matrix fails the column test unless the component's
  // own dimension is zero. pybind11 turns value_error into a Python ValueError.
  if (in.NumCols() != c.InputDim() || out->NumRows() != in.NumRows() ||
      out->NumCols() != c.OutputDim())
    throw py::value_error(
        "PropagateFnc: in is " + Shape(in) + " and out " + Shape(*out) +
        "; the component maps " + std::to_string(c.InputDim()) + " to " +
        std::to_string(c.OutputDim()) + " columns, out having the rows of in");
}

// A derivative has the shape of the value it belongs to: in_diff matches in, and out_diff matches
// out. With 16 rows through a component mapping 40 to 10, in and in_diff are 16 x 40, while out
// and out_diff are 16 x 10.
void CheckBackpropagateArgs(const Component &c,
                            const CuMatrixBase<BaseFloat> &in,
                            const CuMatrixBase<BaseFloat> &out,
                            const CuMatrixBase<BaseFloat> &out_diff,
                            const CuMatrixBase<BaseFloat> *in_diff) {
  // Tested first because the shape test and the message below both read through in_diff.
  if (in_diff == nullptr)
    throw py::type_error("in_diff must be a matrix, not None");
  // The row count of in is the reference; the other three matrices must equal it.
  int32 rows = in.NumRows();
  if (in.NumCols() != c.InputDim() || out.NumCols() != c.OutputDim() ||
      out_diff.NumCols() != c.OutputDim() || out.NumRows() != rows ||
      out_diff.NumRows() != rows || in_diff->NumRows() != rows ||
      in_diff->NumCols() != c.InputDim())
    throw py::value_error(
        "BackpropagateFnc: in " + Shape(in) + ", out " + Shape(out) +
        ", out_diff " + Shape(out_diff) + ", in_diff " + Shape(*in_diff) +
        "; the component maps " + std::to_string(c.InputDim()) + " to " +
        std::to_string(c.OutputDim()) + " columns, all with the same rows");
}

// Both arguments are references, so there is no null case to test. input is what the layer
// received and diff is the derivative at its output: for a component mapping 40 to 10, an input of
// 16 x 40 goes with a diff of 16 x 10.
void CheckUpdateArgs(const Component &c, const CuMatrixBase<BaseFloat> &input,
                     const CuMatrixBase<BaseFloat> &diff) {
  // When only the row counts differ, the message shows it through the two shapes, for example 16 x
  // 40 against 8 x 10.
  if (input.NumCols() != c.InputDim() || diff.NumCols() != c.OutputDim() ||
      input.NumRows() != diff.NumRows())
    throw py::value_error("Update: input " + Shape(input) + ", diff " +
                          Shape(diff) + "; the component maps " +
                          std::to_string(c.InputDim()) + " to " +
                          std::to_string(c.OutputDim()) + " columns");
}

}  // namespace nnet
}  // namespace zemba

// The three classes are registered from base to derived, because pybind11 needs a base to be known
// before a class that names it. For the same reason this function must run before those that bind
// concrete components.
void pybind_nnet_component(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::nnet1::NnetTrainOptions;

  // PyComponent is the trampoline type: pybind11 constructs it for Python subclasses, so that
  // virtual calls made in C++ can reach methods overridden in Python.
  py::class_<Component, PyComponent> component(m, "Component");
  zemba::RefuseUnconstructed(component);
  // The enum is nested in Component and registered before the methods that use it, so their
  // generated signatures show the Python name instead of the C++ one.
  py::enum_<Component::ComponentType> type(component, "ComponentType");
  // Each string repeats its C++ enumerator exactly, kTranform included. export_values also places
  // the values on the enclosing class, so Component.kSoftmax and Component.ComponentType.kSoftmax
  // are the same value.
  type.value("kUnknown", Component::kUnknown)
      .value("kUpdatableComponent", Component::kUpdatableComponent)
      .value("kAffineTransform", Component::kAffineTransform)
      .value("kLinearTransform", Component::kLinearTransform)
      .value("kConvolutionalComponent", Component::kConvolutionalComponent)
      .value("kLstmProjected", Component::kLstmProjected)
      .value("kBlstmProjected", Component::kBlstmProjected)
      .value("kRecurrentComponent", Component::kRecurrentComponent)
      .value("kActivationFunction", Component::kActivationFunction)
      .value("kSoftmax", Component::kSoftmax)
      .value("kHiddenSoftmax", Component::kHiddenSoftmax)
      .value("kBlockSoftmax", Component::kBlockSoftmax)
      .value("kSigmoid", Component::kSigmoid)
      .value("kTanh", Component::kTanh)
      .value("kParametricRelu", Component::kParametricRelu)
      .value("kDropout", Component::kDropout)
      .value("kLengthNormComponent", Component::kLengthNormComponent)
      .value("kTranform", Component::kTranform)
      .value("kRbm", Component::kRbm)
      .value("kSplice", Component::kSplice)
      .value("kCopy", Component::kCopy)
      .value("kTranspose", Component::kTranspose)
      .value("kBlockLinearity", Component::kBlockLinearity)
      .value("kAddShift", Component::kAddShift)
      .value("kRescale", Component::kRescale)
      .value("kKlHmm", Component::kKlHmm)
      .value("kSentenceAveragingComponent",
             Component::kSentenceAveragingComponent)
      .value("kSimpleSentenceAveragingComponent",
             Component::kSimpleSentenceAveragingComponent)
      .value("kAveragePoolingComponent", Component::kAveragePoolingComponent)
      .value("kMaxPoolingComponent", Component::kMaxPoolingComponent)
      .value("kFramePoolingComponent", Component::kFramePoolingComponent)
      .value("kParallelComponent", Component::kParallelComponent)
      .value("kMultiBasisComponent", Component::kMultiBasisComponent)
      .export_values();

  // Init and Read are static factories whose result passes to Python, which deletes it. As
  // Component is polymorphic, pybind11 returns the object as its concrete class when that class is
  // registered, so a softmax arrives as Softmax; otherwise it appears as a plain Component. A null
  // result becomes None.
  component.def(py::init<int32, int32>(), py::arg("dim_in"), py::arg("dim_out"))
      .def_static(
          "TypeToMarker",
          [](Component::ComponentType t) {
            // The result is copied into a std::string, which pybind11 then converts to a Python
            // str.
            return std::string(Component::TypeToMarker(t));
          },
          py::arg("t"), "The marker text of a component type.")
      .def_static("MarkerToType", &Component::MarkerToType, py::arg("s"),
                  "The component type of a marker (compared without regard "
                  "to case).")
      .def("Copy", &Component::Copy, py::return_value_policy::take_ownership)
      .def("GetType", &Component::GetType, "The kind of the component.")
      .def("IsUpdatable", &Component::IsUpdatable,
           "True if the component has trainable parameters.")
      .def("IsMultistream", &Component::IsMultistream,
           "True if the component runs several streams (recurrent).")
      .def("InputDim", &Component::InputDim, "The input dimension.")
      .def("OutputDim", &Component::OutputDim, "The output dimension.")
      .def_static("Init", &Component::Init, py::arg("conf_line"),
                  py::return_value_policy::take_ownership)
      .def_static("Read", &Component::Read, py::arg("is"), py::arg("binary"),
                  py::return_value_policy::take_ownership)
      .def("Write", &Component::Write, py::arg("os"), py::arg("binary"))
      .def("Info", &Component::Info, "Text about the parameters.")
      .def("InfoGradient", &Component::InfoGradient,
           "Text about the last gradient.");

  // Naming Component as base gives Python the methods bound above, such as InputDim and Write. The
  // separate trampoline type lets Python subclasses also override the virtual members added at
  // this level.
  py::class_<UpdatableComponent, Component, PyUpdatableComponent> updatable(
      m, "UpdatableComponent");
  zemba::RefuseUnconstructed(updatable);
  // Training options are copied both ways, so editing the object from GetTrainOptions does not
  // affect the component. To change one option, get the copy, edit it and pass it to
  // SetTrainOptions.
  updatable.def(py::init<int32, int32>(), py::arg("dim_in"), py::arg("dim_out"))
      .def("IsUpdatable", &UpdatableComponent::IsUpdatable,
           "True: the component has trainable parameters.")
      .def("NumParams", &UpdatableComponent::NumParams,
           "The number of trainable parameters.")
      .def("GetGradient", &UpdatableComponent::GetGradient,
           py::arg("gradient").none(false),
           "Writes the last gradient, as one vector, into gradient.")
      .def("GetParams", &UpdatableComponent::GetParams,
           py::arg("params").none(false),
           "Writes the parameters, as one vector, into params.")
      .def("SetParams", &UpdatableComponent::SetParams, py::arg("params"),
           "Sets the parameters from one vector.")
      .def(
          "Update",
          [](UpdatableComponent &self, const CuMatrixBase<BaseFloat> &input,
             const CuMatrixBase<BaseFloat> &diff) {
            // The check belongs to this binding, not to the C++ method. A Python subclass that
            // defines its own Update replaces the binding for calls from Python, so such an
            // override receives its matrices unchecked.
            CheckUpdateArgs(self, input, diff);
            // This goes through a base reference, so a virtual Update resolves to the concrete
            // component behind self.
            self.Update(input, diff);
          },
          py::arg("input"), py::arg("diff"),
          "Computes the gradient from the layer input and the derivative "
          "with respect to the output, and updates the parameters.")
      .def("SetTrainOptions", &UpdatableComponent::SetTrainOptions,
           py::arg("opts"), "Stores a copy of the training options.")
      .def("GetTrainOptions", &UpdatableComponent::GetTrainOptions,
           py::return_value_policy::copy, "The training options (a copy).")
      .def("SetLearnRateCoef", &UpdatableComponent::SetLearnRateCoef,
           py::arg("val"), "Sets the learn-rate coefficient.")
      .def("SetBiasLearnRateCoef", &UpdatableComponent::SetBiasLearnRateCoef,
           py::arg("val"), "Sets the bias learn-rate coefficient.")
      .def("InitData", &UpdatableComponent::InitData, py::arg("is"),
           "Initialises the component from the options of a prototype "
           "line.");

  // Derives from UpdatableComponent, so parameter access, training options and the checked Update
  // are inherited and only the stream handling is added here. It comes last because its base must
  // be registered first.
  py::class_<MultistreamComponent, UpdatableComponent, PyMultistreamComponent>
      multistream(m, "MultistreamComponent");
  zemba::RefuseUnconstructed(multistream);
  // With pybind11/stl.h, a Python list given for sequence_lengths is converted to a new vector on
  // each call. Changing the list afterwards has no effect until SetSeqLengths is called again.
  multistream
      .def(py::init<int32, int32>(), py::arg("dim_in"), py::arg("dim_out"))
      .def("IsMultistream", &MultistreamComponent::IsMultistream)
      .def("SetSeqLengths", &MultistreamComponent::SetSeqLengths,
           py::arg("sequence_lengths"))
      .def("NumStreams", &MultistreamComponent::NumStreams)
      .def("ResetStreams", &MultistreamComponent::ResetStreams);
}
