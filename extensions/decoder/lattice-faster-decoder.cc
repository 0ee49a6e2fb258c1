// LatticeFasterDecoderConfig, the token classes and LatticeFasterDecoder.
#include "decoder/lattice-faster-decoder.h"

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"
#include "extensions/decoder/results.h"

namespace py = pybind11;
using kaldi::DecodableInterface;
using kaldi::Lattice;
using kaldi::LatticeFasterDecoder;
using kaldi::LatticeFasterDecoderConfig;
// Gives Python the lattice-faster decoder: an options object, token classes it can only name, and
// the decoder itself. A script fills a config, builds a decoder from a graph and that config, then
// calls Decode for a whole utterance or drives InitDecoding, repeated AdvanceDecoding and, if
// wanted, one FinalizeDecoding. Best path and raw lattice are both read from the state the search
// left in the decoder, so they describe the latest utterance until a new one starts.
typedef fst::Fst<fst::StdArc> StdFst;

// Each field pairs a Python name with a pointer to the C++ member, so renaming a member breaks the
// build here while the name that scripts use stays put. Register takes a pointer, for which
// pybind11 would turn None into null; none(false) makes that a TypeError.
void pybind_decoder_lattice_faster_decoder_config(py::module &m) {
  using C = LatticeFasterDecoderConfig;
  zemba::OptionsBinder<C>(m, "LatticeFasterDecoderConfig")
      .init()
      .field("beam", &C::beam, "Decoding beam.  Larger->slower, more accurate.")
      .field("max_active", &C::max_active,
             "Decoder max active states. Larger->slower; more accurate")
      .field("min_active", &C::min_active, "Decoder minimum #active states.",
             zemba::kNotPrinted)
      .field("lattice_beam", &C::lattice_beam,
             "Lattice generation beam.  Larger->slower, and deeper lattices")
      .field("prune_interval", &C::prune_interval,
             "Interval (in frames) at which to prune tokens")
      .field("determinize_lattice", &C::determinize_lattice,
             "If true, determinize the lattice (lattice-determinization, "
             "keeping only best pdf-sequence for each word-sequence).")
      .field("beam_delta", &C::beam_delta,
             "Increment used in decoding-- this parameter is obscure and "
             "relates to a speedup in the way the max-active constraint is "
             "applied.  Larger is more accurate.")
      .field("hash_ratio", &C::hash_ratio,
             "Setting used in decoder to control hash behavior")
      .field("prune_scale", &C::prune_scale)
      .field("det_opts", &C::det_opts)
      .def("Check", &C::Check)
      .str()
      .def("Register", &C::Register, py::arg("opts").none(false));
}

// The classes get no constructor, so Python code can't create a token or link itself. By default
// pybind11 raises an error when one C++ type is registered twice, so keep these registrations in
// one place.
void pybind_decoder_tokens(py::module &m) {
  using kaldi::decoder::BackpointerToken;
  using kaldi::decoder::ForwardLink;
  using kaldi::decoder::StdToken;
  py::class_<StdToken>(m, "_StdToken");
  py::class_<BackpointerToken>(m, "_BackpointerToken");
  // pybind11 looks classes up by exact C++ type, so each instantiation of the ForwardLink template
  // needs its own entry.
  py::class_<ForwardLink<StdToken> >(m, "_ForwardLinkStdToken");
  py::class_<ForwardLink<BackpointerToken> >(m, "_ForwardLinkBackpointerToken");
}

// keep_alive<1, 2> ties the graph to the new decoder, which goes on reading it without owning it.
// GetOptions returns by reference_internal: an edit to the returned object changes this decoder's
// own options, and the object keeps the decoder alive. In AdvanceDecoding -1 means no limit: with
// 4 frames decoded and 10 ready, a max_num_frames of 3 stops at 7, while -1 goes on to 10.
void pybind_decoder_lattice_faster_decoder(py::module &m) {
  using D = LatticeFasterDecoder;
  // Decode and ReachedFinal give up the interpreter lock while the C++ code runs, so other Python
  // threads can proceed. Decode changes the decoder's tokens meanwhile, so one decoder must stay
  // with one thread at a time.
  zemba::BoundClass<D>(
      m, "LatticeFasterDecoder",
      "This is the \"normal\" lattice-generating decoder. It searches a graph "
      "of standard arcs with beam and histogram pruning, keeps the tokens "
      "and links of every frame within the lattice beam, and gives the best "
      "path and the raw state-level lattice of what it decoded.")
      .def(py::init<const StdFst &, const LatticeFasterDecoderConfig &>(),
           "Instantiate this class once for each thing you have to decode. "
           "This version of the constructor does not take ownership of "
           "'fst'.",
           py::arg("fst").none(false), py::arg("config").none(false),
           py::keep_alive<1, 2>())
      .def("SetOptions", &D::SetOptions, py::arg("config").none(false))
      .def("GetOptions", &D::MutableOptions,
           py::return_value_policy::reference_internal)
      .def("Decode", &D::Decode,
           "Decodes until there are no more frames ready in the decodable "
           "(InitDecoding, AdvanceDecoding and FinalizeDecoding in one call). "
           "Returns true if any kind of traceback is available (not "
           "necessarily from a final state).",
           py::arg("decodable").none(false),
           py::call_guard<py::gil_scoped_release>())
      .def("ReachedFinal", &D::ReachedFinal,
           "Says whether a final state was active on the last decoded frame.",
           py::call_guard<py::gil_scoped_release>())
      .def(
          "GetBestPath",
          [](const D &d, bool use_final_probs) {
            // The toolkit fills a lattice through a pointer and returns a flag; the lambda passes
            // on both, so a script needs no output argument.
            return zemba::LatticeResult(true, [&](Lattice *lat) {
              return d.GetBestPath(lat, use_final_probs);
            });
          },
          "Return a pair [is_succeeded, lattice], where is_succeeded is true "
          "if lattice is NOT empty. The lattice is the single best path "
          "through the decoded lattice; if use_final_probs is true and a "
          "final state was reached, final costs are included. The flag is "
          "deprecated: test the lattice instead.",
          py::arg("use_final_probs") = true)
      .def(
          "GetRawLattice",
          [](const D &d, bool use_final_probs) {
            // The lattice is built afresh from the stored tokens and links on each call, so it can
            // also be taken in mid-utterance. Once FinalizeDecoding has pruned with the final
            // costs, the toolkit raises an error if use_final_probs is false.
            return zemba::LatticeResult(true, [&](Lattice *lat) {
              return d.GetRawLattice(lat, use_final_probs);
            });
          },
          "Return a pair [is_succeeded, lattice], where is_succeeded is true "
          "if lattice is NOT empty. The lattice is the raw state-level "
          "lattice, topologically sorted, with final costs when "
          "use_final_probs is true and a final state was reached.",
          py::arg("use_final_probs") = true)
      .def("InitDecoding", &D::InitDecoding,
           "Starts a new utterance for frame-by-frame decoding with "
           "AdvanceDecoding(); Decode() does this itself.")
      .def("AdvanceDecoding", &D::AdvanceDecoding,
           "Decodes the frames the decodable has ready, at most "
           "max_num_frames of them when that is >= 0; call it again as more "
           "frames arrive.",
           py::arg("decodable").none(false), py::arg("max_num_frames") = -1)
      .def("FinalizeDecoding", &D::FinalizeDecoding,
           "Optionally closes the utterance after AdvanceDecoding() with one "
           "more pruning pass that uses the final costs, which makes the "
           "lattices, the raw one above all, more exactly pruned near the "
           "end. No frame may be decoded afterwards.")
      .def("FinalRelativeCost", &D::FinalRelativeCost,
           "The cost of the best path to a final state minus the best cost "
           "of any token on the last frame: infinity when no final state was "
           "active, near 0 when the utterance ended well.")
      .def("NumFramesDecoded", &D::NumFramesDecoded,
           "The number of frames decoded so far in the current utterance.");
}
