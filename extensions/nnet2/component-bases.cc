// Component, UpdatableComponent and NonlinearComponent: the bases that
// Python may subclass, each made from Python as its trampoline.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <string>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/component-defs.h"
#include "matrix/kaldi-vector.h"

namespace zemba {
namespace nnet2 {

namespace {

// A statistics vector of a nonlinearity, as a new DoubleVector.
kaldi::Vector<double> StatsCopy(const kaldi::CuVector<double> &stats) {
  // The target gets its size first because CopyToVec needs equal dimensions and does not resize.
  // Empty statistics give a vector of length zero.
  kaldi::Vector<double> copy(stats.Dim());
  stats.CopyToVec(&copy);
  return copy;
}

}  // namespace

// Registers Component before the two classes that derive from it, because pybind11 looks up a base
// class when the derived one is registered and raises an error if it is not there yet. DefStandard
// adds the virtual operations shared by the whole hierarchy, while lambdas written out here bind
// what it has no name for. Where the same name is bound on a base and again on a derived class,
// such as Info, Python finds the derived binding first.
void DefComponentBases(py::module &m) {
  BoundClass<Component, PyNnet2Component> component(m, "Component");
  component.def(py::init<>());
  RefuseForeignInit(component);
  DefStandard<Component>(component, {"Type"});
  component.def("Index", [](const Component &self) { return self.Index(); })
      .def(
          "SetIndex",
          [](Component &self, int32 index) { self.SetIndex(index); },
          py::arg("index"));
  DefStandard<Component>(
      component,
      {"InitFromString", "InputDim", "OutputDim", "Context", "Propagate",
       "Backprop", "BackpropNeedsInput", "BackpropNeedsOutput"});
  component.def_static(
      "ReadNew",
      [](std::istream &is, bool binary) {
        return ReturnComponent(Component::ReadNew(is, binary));
      },
      py::arg("is"), py::arg("binary"));
  DefStandard<Component>(component, {"Copy"});
  component
      .def_static(
          "NewFromString",
          [](const std::string &initializer_line) {
            // Kaldi takes the first word of the line as the type and hands the rest to
            // InitFromString: "SigmoidComponent dim=10" makes a SigmoidComponent and initialises
            // it with "dim=10".
            return ReturnComponent(Component::NewFromString(initializer_line));
          },
          py::arg("initializer_line"))
      .def_static(
          "NewComponentOfType",
          [](const std::string &type) {
            // Kaldi returns null for a type name it does not know, so ReturnComponent can be
            // handed a null pointer here.
            return ReturnComponent(Component::NewComponentOfType(type));
          },
          py::arg("type"));
  DefStandard<Component>(component, {"Read", "Write", "Info"});

  BoundClass<UpdatableComponent, Component, PyNnet2UpdatableComponent>
      updatable(m, "UpdatableComponent");
  updatable.def(py::init<>())
      .def(py::init<BaseFloat>(), py::arg("learning_rate"))
      .def(
          "Init",
          [](UpdatableComponent &self, BaseFloat learning_rate) {
            self.Init(learning_rate);
          },
          py::arg("learning_rate"));
  RefuseForeignInit(updatable);
  // These names are accepted because the class argument derives from UpdatableComponent. With
  // another class DefUpdatableOperation returns false and DefStandard fails while the module is
  // being set up.
  DefStandard<UpdatableComponent>(
      updatable, {"SetZero", "DotProduct", "PerturbParams", "Scale", "Add"});
  updatable
      .def(
          "SetLearningRate",
          [](UpdatableComponent &self, BaseFloat lrate) {
            self.SetLearningRate(lrate);
          },
          py::arg("lrate"))
      .def("LearningRate",
           [](const UpdatableComponent &self) { return self.LearningRate(); });
  DefStandard<UpdatableComponent>(
      updatable, {"Info", "GetParameterDim", "Vectorize", "UnVectorize"});

  BoundClass<NonlinearComponent, Component, PyNnet2NonlinearComponent>
      nonlinear(m, "NonlinearComponent");
  nonlinear.def(py::init<>())
      .def(py::init<int32>(), py::arg("dim"))
      .def(
          "Init", [](NonlinearComponent &self, int32 dim) { self.Init(dim); },
          py::arg("dim"));
  RefuseForeignInit(nonlinear);
  DefStandard<NonlinearComponent>(
      nonlinear, {"InputDim", "OutputDim", "InitFromString", "Read", "Write"});
  // Scale and Add are bound by hand since NonlinearComponent does not derive from
  // UpdatableComponent, so DefStandard would reject both names. Here they act on the stored
  // statistics, and Add takes another NonlinearComponent.
  nonlinear
      .def(
          "Scale",
          [](NonlinearComponent &self, BaseFloat scale) { self.Scale(scale); },
          py::arg("scale"))
      .def(
          "Add",
          [](NonlinearComponent &self, BaseFloat alpha,
             const NonlinearComponent &other) { self.Add(alpha, other); },
          py::arg("alpha"), py::arg("other"))
      .def("ValueSum",
           [](const NonlinearComponent &self) {
             // Python receives a snapshot: changing it does not alter the component, and
             // statistics gathered later do not show up in it.
             return StatsCopy(self.ValueSum());
           })
      .def("DerivSum",
           [](const NonlinearComponent &self) {
             return StatsCopy(self.DerivSum());
           })
      .def("Count", [](const NonlinearComponent &self) { return self.Count(); })
      .def(
          "SetDim",
          [](NonlinearComponent &self, int32 dim) { self.SetDim(dim); },
          py::arg("dim"));
}

}  // namespace nnet2
}  // namespace zemba
