// OnlineWakeWordFasterDecoderOpts and OnlineWakeWordFasterDecoder.
#include <pybind11/pybind11.h>

#include "extensions/common/immortal-traceback.h"
#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/online2/online2.h"
#include "online2/online-wake-word-faster-decoder.h"

namespace py = pybind11;
using kaldi::FasterDecoderOptions;
using kaldi::OnlineWakeWordFasterDecoder;
using kaldi::OnlineWakeWordFasterDecoderOpts;

// Makes the wake word decoder and its options usable from Python, for decoding audio piece by
// piece. A decoder is built from a graph and options, started with InitDecoding, and then fed
// through repeated AdvanceDecoding calls as frames become ready.
void pybind_online2_wake_word_decoder(py::module &m) {
  zemba::OptionsBinder<OnlineWakeWordFasterDecoderOpts, FasterDecoderOptions>(
      m, "OnlineWakeWordFasterDecoderOpts")
      .init();

  using D = OnlineWakeWordFasterDecoder;
  // Kept in a named variable because the class object is also handed to DefImmortalTraceback
  // between two groups of definitions.
  zemba::BoundClass<D> cls(m, "OnlineWakeWordFasterDecoder");
  // keep_alive<1, 2> ties the graph (argument 2) to the new decoder (1), which refers to the graph
  // instead of copying it.
  cls.def(py::init<const fst::Fst<fst::StdArc> &,
                   const OnlineWakeWordFasterDecoderOpts &>(),
          py::arg("fst").none(false), py::arg("opts").none(false),
          py::keep_alive<1, 2>());
  zemba::DefImmortalTraceback(cls);
  cls.def("InitDecoding", &D::InitDecoding,
          "As a new alternative to Decode(), you can call InitDecoding and "
          "then (possibly multiple times) AdvanceDecoding().")
      .def("AdvanceDecoding", &D::AdvanceDecoding,
           "Decodes the frames the decodable has ready, at most "
           "max_num_frames of them if that is not negative.",
           py::arg("decodable").none(false), py::arg("max_num_frames") = -1);
}
