// Component and the component classes with parameters of their own:
// TdnnComponent, BatchNormComponent and the affine and linear components. A
// component pointer becomes its most-derived registered class.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet3/nnet3.h"
#include "nnet3/nnet-component-itf.h"
#include "nnet3/nnet-normalize-component.h"
#include "nnet3/nnet-simple-component.h"
#include "nnet3/nnet-tdnn-component.h"

namespace py = pybind11;

using kaldi::nnet3::AffineComponent;
using kaldi::nnet3::BatchNormComponent;
using kaldi::nnet3::Component;

// Registers Component ahead of the classes that name it as their base, because pybind11 refuses a
// class whose base is not registered yet. No constructor is bound here, so Python gets its
// components from NewComponentOfType or from Nnet.GetComponent.
void pybind_nnet3_component(py::module &m) {
  zemba::BoundClass<Component> component(
      m, "Component", "Abstract base-class for neural-net components.");
  component
      .def("Type", &Component::Type,
           "Returns a string such as \"SigmoidComponent\", describing the "
           "type of the object.")
      .def("Info", &Component::Info,
           "Returns some text-form information about this component, for "
           "diagnostics. Starts with the type of the component.  E.g. "
           "\"SigmoidComponent dim=900\", although most components will have "
           "much more info.")
      .def_static(
          "NewComponentOfType",
          [](const std::string &type) {
            // The toolkit returns a raw pointer that the caller must delete, so the unique_ptr
            // takes it at once and passes ownership to Python. Kaldi gives null for a type name it
            // does not know, and pybind11 turns an empty unique_ptr into None.
            return std::unique_ptr<Component>(
                Component::NewComponentOfType(type));
          },
          py::arg("component_type"), py::pos_only());
}

void pybind_nnet3_batch_norm_component(py::module &m) {
  zemba::BoundClass<BatchNormComponent, Component> bn(m, "BatchNormComponent");
  // Offset and Scale return references, which pybind11 would copy by default. With
  // reference_internal the Python object refers to the component's own vector and keeps the
  // component alive meanwhile.
  bn.def("SetTestMode", &BatchNormComponent::SetTestMode, py::arg("test_mode"))
      .def("Offset", &BatchNormComponent::Offset,
           py::return_value_policy::reference_internal)
      .def("Scale", &BatchNormComponent::Scale,
           py::return_value_policy::reference_internal);
}

void pybind_nnet3_tdnn_component(py::module &m) {
  using kaldi::nnet3::TdnnComponent;
  zemba::BoundClass<TdnnComponent, Component> tdnn(m, "TdnnComponent");
  // Both results refer to the component's own storage, so an edit made through them in Python
  // changes the component itself.
  tdnn.def("LinearParams", &TdnnComponent::LinearParams,
           py::return_value_policy::reference_internal)
      .def("BiasParams", &TdnnComponent::BiasParams,
           py::return_value_policy::reference_internal);
}

void pybind_nnet3_affine_components(py::module &m) {
  using kaldi::nnet3::FixedAffineComponent;
  zemba::BoundClass<FixedAffineComponent, Component> fixed(
      m, "FixedAffineComponent");
  fixed
      .def("LinearParams", &FixedAffineComponent::LinearParams,
           py::return_value_policy::reference_internal)
      .def("BiasParams", &FixedAffineComponent::BiasParams,
           py::return_value_policy::reference_internal);
  // Bound without methods of its own: Python sees Type and Info, inherited from Component.
  zemba::BoundClass<kaldi::nnet3::LinearComponent, Component>(
      m, "LinearComponent");
  using LinearParamsOf = kaldi::CuMatrix<float> &(AffineComponent::*)();
  using BiasParamsOf = kaldi::CuVector<float> &(AffineComponent::*)();
  zemba::BoundClass<AffineComponent, Component> affine(m, "AffineComponent");
  // LinearParams and BiasParams are overloaded here, so each cast picks the non-const version,
  // whose result may be written. The aliases spell out float and match where BaseFloat is float.
  affine
      .def("LinearParams",
           static_cast<LinearParamsOf>(&AffineComponent::LinearParams),
           py::return_value_policy::reference_internal)
      .def("BiasParams",
           static_cast<BiasParamsOf>(&AffineComponent::BiasParams),
           py::return_value_policy::reference_internal);
  // Naming AffineComponent as the base gives this class LinearParams and BiasParams by
  // inheritance, so AffineComponent must be registered first.
  zemba::BoundClass<kaldi::nnet3::NaturalGradientAffineComponent,
                    AffineComponent>(m, "NaturalGradientAffineComponent");
}
