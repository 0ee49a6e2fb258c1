// NnetShrinkConfig and ShrinkNnet.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/example-list.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/shrink-nnet.h"

namespace py = pybind11;

void pybind_nnet2_shrink_nnet(py::module &m) {
  using C = kaldi::nnet2::NnetShrinkConfig;
  // Both fields steer the L-BFGS search that ShrinkNnet runs, and start from the C++ defaults
  // until Python sets them.
  zemba::BoundClass<C>(m, "NnetShrinkConfig")
      .def(py::init<>())
      .def_readwrite("num_bfgs_iters", &C::num_bfgs_iters)
      .def_readwrite("initial_step", &C::initial_step);
  m.def(
      "ShrinkNnet",
      [](const C &config, const zemba::nnet2::ExampleList &validation_set,
         kaldi::nnet2::Nnet *nnet) {
        // Looks for one scale per updatable component that improves the objective on the
        // validation set, then applies the scales to nnet in place.
        kaldi::nnet2::ShrinkNnet(config, validation_set.egs, nnet);
      },
      py::arg("shrink_config"), py::arg("validation_set"),
      py::arg("nnet").none(false));
}
