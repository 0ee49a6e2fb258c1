// NnetFixConfig, FixNnet, IndexOfSoftmaxLayer, InsertComponents,
// ReplaceLastComponents, NnetLimitRankOpts and LimitRankParallel.
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-fix.h"
#include "nnet2/nnet-functions.h"
#include "nnet2/nnet-limit-rank.h"

namespace py = pybind11;

// Binds operations that act on a whole network: correcting it by its average derivatives, finding
// its softmax layer, splicing in or replacing components and limiting the rank of its affine
// transforms. FixNnet and LimitRankParallel each read their settings from a config object that
// Python fills first. The functions are bound directly, without wrappers.
void pybind_nnet2_nnet_edits(py::module &m) {
  using kaldi::nnet2::Nnet;
  using kaldi::nnet2::NnetFixConfig;
  zemba::BoundClass<NnetFixConfig>(m, "NnetFixConfig")
      .def(py::init<>())
      .def_readwrite("min_average_deriv", &NnetFixConfig::min_average_deriv)
      .def_readwrite("max_average_deriv", &NnetFixConfig::max_average_deriv)
      .def_readwrite("parameter_factor", &NnetFixConfig::parameter_factor)
      .def_readwrite("relu_bias_change", &NnetFixConfig::relu_bias_change);
  // The network is changed in place through the pointer, so None is refused before it could arrive
  // as null.
  m.def("FixNnet", &kaldi::nnet2::FixNnet, py::arg("config"),
        py::arg("nnet").none(false));
  m.def("IndexOfSoftmaxLayer", &kaldi::nnet2::IndexOfSoftmaxLayer,
        py::arg("nnet"));
  // The two networks play different parts: src_nnet is only read, through a const reference, and
  // dest_nnet is the one altered. The same holds for ReplaceLastComponents.
  m.def("InsertComponents", &kaldi::nnet2::InsertComponents,
        py::arg("src_nnet"), py::arg("c"), py::arg("dest_nnet").none(false));
  m.def("ReplaceLastComponents", &kaldi::nnet2::ReplaceLastComponents,
        py::arg("src_nnet"), py::arg("num_to_remove"),
        py::arg("dest_nnet").none(false));
  using kaldi::nnet2::NnetLimitRankOpts;
  zemba::BoundClass<NnetLimitRankOpts>(m, "NnetLimitRankOpts")
      .def(py::init<>())
      .def_readwrite("num_threads", &NnetLimitRankOpts::num_threads)
      .def_readwrite("parameter_proportion",
                     &NnetLimitRankOpts::parameter_proportion);
  m.def("LimitRankParallel", &kaldi::nnet2::LimitRankParallel, py::arg("opts"),
        py::arg("nnet").none(false),
        "This function limits the rank of each affine transform in the "
        "neural net, by zeroing out the smallest singular values.  The "
        "number of singular values to zero out is determined on a layer by "
        "layer basis, using \"parameter_proportion\" to set the proportion "
        "of parameters to remove.");
}
