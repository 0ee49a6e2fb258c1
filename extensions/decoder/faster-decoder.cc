// FasterDecoderOptions and FasterDecoder.
#include "decoder/faster-decoder.h"

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"
#include "extensions/decoder/results.h"

namespace py = pybind11;
using kaldi::FasterDecoder;
using kaldi::FasterDecoderOptions;

// The options class is registered first, so that the signatures of FasterDecoder show its Python
// name instead of the C++ one.
void pybind_decoder_faster_decoder(py::module &m) {
  using O = FasterDecoderOptions;
  zemba::OptionsBinder<O>(m, "FasterDecoderOptions")
      .init()
      .field("beam", &O::beam)
      .field("max_active", &O::max_active)
      .field("min_active", &O::min_active)
      .field("beam_delta", &O::beam_delta)
      .field("hash_ratio", &O::hash_ratio);

  // The decoder refers to the fst, hence the keep_alive, but copies the config, so later changes
  // to the Python options need SetOptions. Decode starts afresh by itself, whereas AdvanceDecoding
  // needs InitDecoding before it. With 10 frames decoded, 25 ready and max_num_frames 5,
  // AdvanceDecoding stops at 15; the default of -1 sets no limit. Decode releases the interpreter
  // lock, so the decoder and decodable must not be used from another thread meanwhile;
  // AdvanceDecoding keeps the lock.
  zemba::BoundClass<FasterDecoder>(m, "FasterDecoder")
      .def(py::init<const fst::Fst<fst::StdArc> &,
                    const FasterDecoderOptions &>(),
           py::arg("fst").none(false), py::arg("config").none(false),
           py::keep_alive<1, 2>())
      .def("SetOptions", &FasterDecoder::SetOptions,
           py::arg("config").none(false))
      .def("Decode", &FasterDecoder::Decode, py::arg("decodable").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def("ReachedFinal", &FasterDecoder::ReachedFinal)
      .def(
          "GetBestPath",
          [](FasterDecoder &d, bool use_final_probs) {
            // The toolkit fills a lattice through a pointer and returns a bool. The callback lets
            // LatticeResult supply that lattice and build the pair; it captures by reference, so
            // it must not outlive this call.
            return zemba::LatticeResult(true, [&](kaldi::Lattice *lat) {
              return d.GetBestPath(lat, use_final_probs);
            });
          },
          "GetBestPath gets the decoding traceback. If \"use_final_probs\" "
          "is true AND we reached a final state, it limits itself to final "
          "states; otherwise it gets the most likely token not taking into "
          "account final-probs. Returns a pair [is_succeeded, lattice]: "
          "is_succeeded is true if the best path is not the empty FST, which "
          "happens only when no token survived.",
          py::arg("use_final_probs") = true)
      .def("InitDecoding", &FasterDecoder::InitDecoding,
           "As a new alternative to Decode(), you can call InitDecoding and "
           "then (possibly multiple times) AdvanceDecoding().")
      .def("AdvanceDecoding", &FasterDecoder::AdvanceDecoding,
           "This will decode until there are no more frames ready in the "
           "decodable object, but if max_num_frames is >= 0 it will decode "
           "no more than that many frames.",
           py::arg("decodable").none(false), py::arg("max_num_frames") = -1)
      .def("NumFramesDecoded", &FasterDecoder::NumFramesDecoded,
           "Returns the number of frames already decoded.");
}
