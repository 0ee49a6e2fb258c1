// The parallel component of nested networks.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-parallel-component.h"

namespace py = pybind11;

// Registers ParallelComponent below MultistreamComponent, with the shared component, data,
// updatable and pass helpers. Options, learn-rate coefficients and sequence lengths are set on the
// component itself. Nested networks can be inspected from Python through copies.
void pybind_nnet_parallel_component(py::module &m) {
  using namespace zemba::nnet;
  using kaldi::nnet1::Nnet;
  using kaldi::nnet1::ParallelComponent;
  py::class_<ParallelComponent, MultistreamComponent> cls(m,
                                                          "ParallelComponent");
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<ParallelComponent>(cls, "input_dim", "output_dim");
  cls.def(
      "GetNestedNnet",
      [](const ParallelComponent &self, int32 id) {
        // Python owns this copy, so it may outlive the component. Training or editing it does not
        // change the nested network, which is why the setters below act on the component.
        return new Nnet(self.GetNestedNnet(id));
      },
      py::arg("id"), py::return_value_policy::take_ownership,
      "A copy of nested network id.");
  DefDataOf<ParallelComponent>(cls);
  DefUpdatableOf<ParallelComponent>(cls);
  cls.def("InfoPropagate", &ParallelComponent::InfoPropagate)
      .def("InfoBackPropagate", &ParallelComponent::InfoBackPropagate);
  DefPassesOf<ParallelComponent>(cls);
  cls.def("SetTrainOptions", &ParallelComponent::SetTrainOptions,
          py::arg("opts"))
      .def("SetLearnRateCoef", &ParallelComponent::SetLearnRateCoef,
           py::arg("val"))
      .def("SetBiasLearnRateCoef", &ParallelComponent::SetBiasLearnRateCoef,
           py::arg("val"))
      .def("SetSeqLengths", &ParallelComponent::SetSeqLengths,
           py::arg("sequence_lengths"));
}
