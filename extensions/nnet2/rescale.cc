// NnetRescaleConfig and RescaleNnet.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/example-list.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/rescale-nnet.h"

namespace py = pybind11;

void pybind_nnet2_rescale_nnet(py::module &m) {
  using C = kaldi::nnet2::NnetRescaleConfig;
  // A new object carries the defaults of the C++ constructor. Python then overwrites single
  // fields, and RescaleNnet reads whatever they hold at the time of the call.
  zemba::BoundClass<C>(m, "NnetRescaleConfig")
      .def(py::init<>())
      .def_readwrite("target_avg_deriv", &C::target_avg_deriv)
      .def_readwrite("target_first_layer_avg_deriv",
                     &C::target_first_layer_avg_deriv)
      .def_readwrite("target_last_layer_avg_deriv",
                     &C::target_last_layer_avg_deriv)
      .def_readwrite("num_iters", &C::num_iters)
      .def_readwrite("delta", &C::delta)
      .def_readwrite("max_change", &C::max_change)
      .def_readwrite("min_change", &C::min_change);
  m.def(
      "RescaleNnet",
      [](const C &config, const zemba::nnet2::ExampleList &examples,
         kaldi::nnet2::Nnet *nnet) {
        // The toolkit takes a plain vector of examples, so the egs member of the list wrapper is
        // passed on. The examples are only read, while nnet is rescaled in place and nothing is
        // returned, hence the ban on None.
        kaldi::nnet2::RescaleNnet(config, examples.egs, nnet);
      },
      py::arg("rescale_config"), py::arg("examples"),
      py::arg("nnet").none(false));
}
