// LatticeSimpleDecoderConfig, LatticeSimpleDecoder and SimpleDecoder. None
// of their calls releases the interpreter lock.
#include "decoder/lattice-simple-decoder.h"
#include "decoder/simple-decoder.h"
#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"
#include "extensions/decoder/results.h"

namespace py = pybind11;
using kaldi::DecodableInterface;
using kaldi::Lattice;
using kaldi::LatticeSimpleDecoder;
using kaldi::LatticeSimpleDecoderConfig;
using kaldi::SimpleDecoder;
// The abstract OpenFst base class, so both decoders take a graph of whichever concrete FST type is
// bound as derived from it.
typedef fst::Fst<fst::StdArc> StdFst;

// The configuration is registered before the decoder so that pybind11 can print its Python name in
// the constructor's signature; a type it does not know yet would appear there under its raw C++
// name.
void pybind_decoder_lattice_simple_decoder(py::module &m) {
  using C = LatticeSimpleDecoderConfig;
  // Check is bound beside the fields so that Python can validate a configuration after changing
  // it. Kaldi's decoder constructor runs the same check, so bad values are refused there at the
  // latest.
  zemba::OptionsBinder<C>(m, "LatticeSimpleDecoderConfig")
      .init()
      .field("beam", &C::beam)
      .field("lattice_beam", &C::lattice_beam)
      .field("prune_interval", &C::prune_interval)
      .field("determinize_lattice", &C::determinize_lattice)
      .field("prune_lattice", &C::prune_lattice)
      .field("beam_ratio", &C::beam_ratio)
      .field("prune_scale", &C::prune_scale)
      .field("det_opts", &C::det_opts)
      .def("Check", &C::Check);

  // keep_alive<1, 2> ties the graph (argument 2) to the new decoder (1), because Kaldi's decoder
  // stores a reference to the FST; without it, dropping the last Python reference to the graph
  // would leave the decoder reading freed memory. The configuration needs no such tie, since the
  // decoder copies it.
  zemba::BoundClass<LatticeSimpleDecoder>(m, "LatticeSimpleDecoder")
      .def(py::init<const StdFst &, const LatticeSimpleDecoderConfig &>(),
           py::arg("fst").none(false), py::arg("c").none(false),
           py::keep_alive<1, 2>())
      .def("GetOptions",
           [](const LatticeSimpleDecoder &d) {
             // Builds a separate copy, so a script that edits the returned object changes nothing
             // in the running decoder, and the object stays usable after the decoder is gone.
             return LatticeSimpleDecoderConfig(d.GetOptions());
           })
      .def("Decode", &LatticeSimpleDecoder::Decode,
           "Decodes the utterance from its first frame to the decodable's "
           "last one. Returns true if any kind of traceback is available (not "
           "necessarily from a final state).",
           py::arg("decodable").none(false))
      .def("ReachedFinal", &LatticeSimpleDecoder::ReachedFinal,
           "Says whether a final state was active on the last frame.")
      .def("InitDecoding", &LatticeSimpleDecoder::InitDecoding,
           "Starts a new utterance: drops the previous one's tokens and "
           "activates the graph's start state.")
      .def("FinalizeDecoding", &LatticeSimpleDecoder::FinalizeDecoding,
           "Ends the utterance with a final pruning pass that takes the final "
           "costs into account; Decode calls it.")
      .def("FinalRelativeCost", &LatticeSimpleDecoder::FinalRelativeCost,
           "The cost of the best path to a final state minus the best cost "
           "of any token of the last frame: infinity when no final state was "
           "active, near 0 when the utterance ended well.")
      .def(
          "GetBestPath",
          [](const LatticeSimpleDecoder &d, bool use_final_probs) {
            // Passing false keeps the interpreter lock for the whole call. Capturing by reference
            // is enough because LatticeResult runs the lambda before it returns. A false flag does
            // not raise: Python still receives the tuple, with the lattice as the getter left it.
            return zemba::LatticeResult(false, [&](Lattice *lat) {
              return d.GetBestPath(lat, use_final_probs);
            });
          },
          "Returns (is_succeeded, lattice): the single best path through the "
          "lattice, with final costs when use_final_probs is true and a final "
          "state was reached; is_succeeded is true if it is not empty.",
          py::arg("use_final_probs") = true)
      .def(
          "GetRawLattice",
          [](const LatticeSimpleDecoder &d, bool use_final_probs) {
            // Same path as GetBestPath: LatticeResult owns the lattice, the getter fills it, and
            // the lattice is then moved, not copied, into the Python object. That matters more
            // here, as a raw lattice can hold many states per frame.
            return zemba::LatticeResult(false, [&](Lattice *lat) {
              return d.GetRawLattice(lat, use_final_probs);
            });
          },
          "Returns (is_succeeded, lattice): the raw state-level lattice, "
          "before determinisation; is_succeeded is true if it is not empty.",
          py::arg("use_final_probs") = true)
      .def("GetLattice", &LatticeSimpleDecoder::GetLattice,
           "Fills clat with the raw lattice determinised (pruned "
           "determinisation at the configuration's lattice_beam) and "
           "connected; returns true if it is not empty.",
           py::arg("clat").none(false), py::arg("use_final_probs") = true)
      .def("NumFramesDecoded", &LatticeSimpleDecoder::NumFramesDecoded);
}

// There are two ways to drive this decoder. Decode handles a complete utterance in one call;
// otherwise InitDecoding must come first, followed by AdvanceDecoding as often as needed. With 30
// frames ready and max_num_frames = 10, three calls decode 10 frames each; with the default -1,
// one call takes all 30.
void pybind_decoder_simple_decoder(py::module &m) {
  // The beam is a plain number with no default, so there is no options object to register. As
  // above, keep_alive<1, 2> holds the graph that the decoder refers to.
  zemba::BoundClass<SimpleDecoder>(
      m, "SimpleDecoder",
      "Simplest possible decoder, included largely for didactic purposes and "
      "as a means to debug more highly optimized decoders.  See \\ref "
      "decoders_simple for more information.")
      .def(py::init<const StdFst &, kaldi::BaseFloat>(),
           py::arg("fst").none(false), py::arg("beam"), py::keep_alive<1, 2>())
      .def("Decode", &SimpleDecoder::Decode,
           "Decodes a whole utterance. Returns true if any token survived to "
           "its end.",
           py::arg("decodable").none(false))
      .def("ReachedFinal", &SimpleDecoder::ReachedFinal)
      .def(
          "GetBestPath",
          [](const SimpleDecoder &d, bool use_final_probs) {
            // The bool of the C++ getter becomes the first tuple element, so the output parameter
            // never shows in Python.
            return zemba::LatticeResult(false, [&](Lattice *lat) {
              return d.GetBestPath(lat, use_final_probs);
            });
          },
          "Returns (is_succeeded, lattice): the best path, with final costs "
          "when use_final_probs is true and a final state was reached; "
          "is_succeeded is true if it is not empty.",
          py::arg("use_final_probs") = true)
      .def("FinalRelativeCost", &SimpleDecoder::FinalRelativeCost,
           "The cost of the best path to a final state minus the best cost "
           "of any token of the last frame: infinity when no final state was "
           "active.")
      .def("InitDecoding", &SimpleDecoder::InitDecoding,
           "Starts a new utterance; AdvanceDecoding then decodes its frames "
           "as they become ready.")
      .def("AdvanceDecoding", &SimpleDecoder::AdvanceDecoding,
           "Decodes the frames that are ready in the decodable, at most "
           "max_num_frames of them when that is >= 0.",
           py::arg("decodable").none(false), py::arg("max_num_frames") = -1)
      .def("NumFramesDecoded", &SimpleDecoder::NumFramesDecoded);
}
