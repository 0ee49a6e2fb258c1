// NnetMixupConfig and MixupNnet.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/mixup-nnet.h"

namespace py = pybind11;

// Binds the splitting of a network's softmax outputs into mixtures, steered by a config object
// that Python fills beforehand.
void pybind_nnet2_mixup_nnet(py::module &m) {
  using C = kaldi::nnet2::NnetMixupConfig;
  zemba::BoundClass<C>(m, "NnetMixupConfig")
      .def(py::init<>())
      .def_readwrite("power", &C::power)
      .def_readwrite("min_count", &C::min_count)
      .def_readwrite("num_mixtures", &C::num_mixtures)
      .def_readwrite("perturb_stddev", &C::perturb_stddev);
  // The network is altered in place, so a caller who still needs the old one copies it first. None
  // is refused with a TypeError.
  m.def("MixupNnet", &kaldi::nnet2::MixupNnet, py::arg("mixup_config"),
        py::arg("nnet").none(false),
        "Mixes up the network's output layer as Gaussian mixture splitting "
        "does for GMMs: the softmax gets more outputs (shared out by the "
        "counts it holds), whose groups a SumGroupComponent at the end sums "
        "back into one output per pdf.");
}
