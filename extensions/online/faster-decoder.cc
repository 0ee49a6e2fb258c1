// OnlineFasterDecoderOpts and OnlineFasterDecoder with its DecodeState.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/immortal-traceback.h"
#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/online/online.h"
#include "online/online-faster-decoder.h"

namespace py = pybind11;
using kaldi::FasterDecoder;
using kaldi::FasterDecoderOptions;
using kaldi::OnlineFasterDecoder;
using kaldi::OnlineFasterDecoderOpts;

void pybind_online_faster_decoder(py::module &m) {
  using O = OnlineFasterDecoderOpts;
  // The second template argument names FasterDecoderOptions as the base, so the fields listed here
  // are just those the online decoder adds.
  zemba::OptionsBinder<O, FasterDecoderOptions>(
      m, "OnlineFasterDecoderOpts",
      "Extends the definition of FasterDecoder's options to include "
      "additional parameters. The meaning of the \"beam\" option is also "
      "redefined as the _maximum_ beam value allowed.")
      .init()
      .field("rt_min", &O::rt_min, "minimum decoding runtime factor")
      .field("rt_max", &O::rt_max, "maximum decoding runtime factor")
      .field("batch_size", &O::batch_size,
             "number of features decoded in one go")
      .field("inter_utt_sil", &O::inter_utt_sil,
             "minimum silence (#frames) to trigger end of utterance")
      .field("max_utt_len_", &O::max_utt_len_,
             "if utt. is longer, we accept shorter silence as utt. separators")
      .field("update_interval", &O::update_interval,
             "beam update period in # of frames")
      .field("beam_update", &O::beam_update, "rate of adjustment of the beam")
      .field("max_beam_update", &O::max_beam_update,
             "maximum rate of beam adjustment");

  using D = OnlineFasterDecoder;
  // Kept in a variable because the enum, the constructor and the traceback helper below all attach
  // to this class. FasterDecoder must be registered beforehand.
  zemba::BoundClass<D, FasterDecoder> cls(m, "OnlineFasterDecoder");
  // Nested in the decoder class and defined before Decode, whose result it converts. export_values
  // also puts the values on the class, so OnlineFasterDecoder.kEndUtt works as well as
  // OnlineFasterDecoder.DecodeState.kEndUtt.
  py::enum_<D::DecodeState>(cls, "DecodeState")
      .value("kEndFeats", D::kEndFeats)
      .value("kEndUtt", D::kEndUtt)
      .value("kEndBatch", D::kEndBatch)
      .export_values();
  // With self as 1, the keep_alive numbers 2 and 5 are fst and trans_model, which the decoder goes
  // on using after construction. sil_phones (4) is converted from a Python sequence into a
  // temporary vector, so keeping the Python object alive would do nothing for it.
  cls.def(py::init<const fst::Fst<fst::StdArc> &,
                   const OnlineFasterDecoderOpts &, const std::vector<int32> &,
                   const kaldi::TransitionModel &>(),
          py::arg("fst").none(false), py::arg("opts").none(false),
          py::arg("sil_phones"), py::arg("trans_model").none(false),
          py::keep_alive<1, 2>(), py::keep_alive<1, 5>())
      .def("Decode", &D::Decode, py::arg("decodable").none(false));
  zemba::DefImmortalTraceback(cls);
  // Meant for use after decoding has begun, as it judges the best hypothesis so far.
  cls.def("EndOfUtterance", &D::EndOfUtterance,
          "Returns \"true\" if the best current hypothesis ends with long "
          "enough silence")
      .def("frame", &D::frame);
}
