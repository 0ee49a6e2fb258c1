// NnetWidenConfig and WidenNnet.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/widen-nnet.h"

namespace py = pybind11;

// Binds the settings for widening a network's hidden layers and the function that applies them.
void pybind_nnet2_widen_nnet(py::module &m) {
  using C = kaldi::nnet2::NnetWidenConfig;
  zemba::BoundClass<C>(m, "NnetWidenConfig")
      .def(py::init<>())
      .def_readwrite("hidden_layer_dim", &C::hidden_layer_dim)
      .def_readwrite("param_stddev_factor", &C::param_stddev_factor)
      .def_readwrite("bias_stddev", &C::bias_stddev);
  // The network is changed in place, so None is refused; a caller who still needs the narrow
  // network must copy it first.
  m.def("WidenNnet", &kaldi::nnet2::WidenNnet, py::arg("widen_config"),
        py::arg("nnet").none(false),
        " This function widens a neural network by increasing the "
        "hidden-layer dimensions to the target.");
}
