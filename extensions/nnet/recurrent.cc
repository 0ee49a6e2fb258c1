// The LSTM, bidirectional LSTM and simple recurrent components.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet/component-defs.h"
#include "extensions/nnet/nnet.h"
#include "nnet/nnet-blstm-projected.h"
#include "nnet/nnet-lstm-projected.h"
#include "nnet/nnet-recurrent.h"

namespace py = pybind11;

namespace {

using namespace zemba::nnet;

// Registers the recurrent components below MultistreamComponent, which has to be registered
// earlier. The two LSTM variants share this template, which adds ResetStreams to the common
// helpers and passes on the Python names of the dimensions. The simple recurrent component is
// registered separately.
template <class C>
void DefRecurrent(py::module &m, const char *name, const char *in_name,
                  const char *out_name) {
  py::class_<C, MultistreamComponent> cls(m, name);
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<C>(cls, in_name, out_name);
  DefDataOf<C>(cls);
  DefUpdatableOf<C>(cls);
  cls.def("ResetStreams", &C::ResetStreams, py::arg("stream_reset_flag"));
  DefPassesOf<C>(cls);
}

}  // namespace

void pybind_nnet_lstm_projected(py::module &m) {
  DefRecurrent<kaldi::nnet1::LstmProjected>(m, "LstmProjected", "input_dim",
                                            "output_dim");
}

void pybind_nnet_blstm_projected(py::module &m) {
  DefRecurrent<kaldi::nnet1::BlstmProjected>(m, "BlstmProjected", "input_dim",
                                             "output_dim");
}

// Written out because it differs from DefRecurrent in two ways: it binds no ResetStreams of its
// own, leaving that to whatever the base class offers, and it uses the helper's default dimension
// names.
void pybind_nnet_recurrent(py::module &m) {
  using kaldi::nnet1::RecurrentComponent;
  py::class_<RecurrentComponent, MultistreamComponent> cls(
      m, "RecurrentComponent");
  zemba::RefuseUnconstructed(cls);
  DefComponentCore<RecurrentComponent>(cls);
  DefDataOf<RecurrentComponent>(cls);
  DefUpdatableOf<RecurrentComponent>(cls);
  DefPassesOf<RecurrentComponent>(cls);
}
