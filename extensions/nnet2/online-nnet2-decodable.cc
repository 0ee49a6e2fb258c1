// DecodableNnet2Online and its options: an nnet2 acoustic model over an
// online feature source.
#include "nnet2/online-nnet2-decodable.h"

#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"

namespace py = pybind11;

void pybind_nnet2_online_nnet2_decodable(py::module &m) {
  using kaldi::DecodableInterface;
  using kaldi::OnlineFeatureInterface;
  using kaldi::TransitionModel;
  using kaldi::nnet2::AmNnet;
  using kaldi::nnet2::DecodableNnet2Online;
  using Opts = kaldi::nnet2::DecodableNnet2OnlineOptions;

  zemba::OptionsBinder<Opts>(m, "DecodableNnet2OnlineOptions")
      .init()
      .field("acoustic_scale", &Opts::acoustic_scale)
      .field("pad_input", &Opts::pad_input)
      .field("max_nnet_batch_size", &Opts::max_nnet_batch_size);

  // The decodable reads the model, the transition model and the feature
  // source whenever it computes: it keeps all its arguments alive.
  zemba::BoundClass<DecodableNnet2Online, DecodableInterface>(
      m, "DecodableNnet2Online")
      .def(py::init<const AmNnet &, const TransitionModel &, const Opts &,
                    OnlineFeatureInterface *>(),
           py::arg("nnet"), py::arg("trans_model"), py::arg("opts"),
           py::arg("input_feats").none(false), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>(),
           py::keep_alive<1, 5>())
      .def("LogLikelihood", &DecodableNnet2Online::LogLikelihood,
           py::arg("frame"), py::arg("index"))
      .def("IsLastFrame", &DecodableNnet2Online::IsLastFrame, py::arg("frame"))
      .def("NumFramesReady", &DecodableNnet2Online::NumFramesReady)
      .def("NumIndices", &DecodableNnet2Online::NumIndices);
}
