// LatticeIncrementalDecoderConfig, LatticeIncrementalDeterminizer and
// LatticeIncrementalDecoder.
#include "decoder/lattice-incremental-decoder.h"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"

namespace py = pybind11;
using kaldi::CompactLattice;
using kaldi::Lattice;
using kaldi::LatticeIncrementalDecoder;
using kaldi::LatticeIncrementalDecoderConfig;
using kaldi::LatticeIncrementalDeterminizer;
using kaldi::TransitionInformation;
// Gives Python the decoder that determinises its lattice chunk by chunk as frames arrive, along
// with its options and the determiniser it is built on. The determiniser can be driven by hand:
// Init, then for each chunk InitializeRawLatticeChunk, the caller's own states and arcs, and
// AcceptRawLatticeChunk, with SetFinalCosts before GetLattice. The decoder runs the same cycle
// itself while decoding or when asked for a lattice. Lattices are handed out as copies, and dicts
// are converted to C++ maps before the toolkit sees them.
typedef fst::Fst<fst::StdArc> StdFst;

namespace {

// The toolkit returns a reference to a lattice that it goes on changing as chunks are added. The
// copy gives Python an object of its own, which neither changes with later decoding nor dangles
// when its source is destroyed. OpenFst shares the states between copies until one side is
// modified, so this is cheap.
py::object CopyOut(const CompactLattice &clat) {
  return py::cast(CompactLattice(clat));
}

// The dict as a map, or TypeError naming what did not convert.
template <typename Map>
Map ToMap(py::handle dict, const char *what) {
  // The cast converts each entry and fails as a whole, so no half-filled map gets out. An int is
  // accepted where a float is wanted, but not the reverse: {5: 2} works as a cost dict, giving
  // 2.0, while {5: 1.5} is refused as a state dict.
  try {
    return dict.cast<Map>();
  } catch (const py::cast_error &) {
    // The wording follows the map's value type: state ids give "an int", costs give "a float".
    // Raising TypeError lets scripts see a bad dict as an ordinary argument error.
    throw py::type_error(
        std::string(what) + ": every key must be an int and every value " +
        (std::is_floating_point<typename Map::mapped_type>::value ? "a float"
                                                                  : "an int"));
  }
}

}  // namespace

// The config is registered before the two classes whose constructors take it, so that pybind11 can
// show its Python name in their signatures.
void pybind_decoder_lattice_incremental_decoder(py::module &m) {
  using C = LatticeIncrementalDecoderConfig;
  zemba::OptionsBinder<C>(m, "LatticeIncrementalDecoderConfig")
      .init()
      .field("beam", &C::beam)
      .field("max_active", &C::max_active)
      .field("min_active", &C::min_active)
      .field("lattice_beam", &C::lattice_beam)
      .field("prune_interval", &C::prune_interval)
      .field("beam_delta", &C::beam_delta)
      .field("hash_ratio", &C::hash_ratio)
      .field("prune_scale", &C::prune_scale)
      .field("det_opts", &C::det_opts)
      .field("determinize_max_delay", &C::determinize_max_delay)
      .field("determinize_min_chunk_size", &C::determinize_min_chunk_size)
      .field("determinize_max_active", &C::determinize_max_active)
      .def("Check", &C::Check);

  using Det = LatticeIncrementalDeterminizer;
  using Label = Det::Label;
  // The determiniser keeps using the transition model and the config after construction, so both
  // are kept alive with it: index 1 is the new object, 2 and 3 are its arguments in order.
  zemba::BoundClass<Det>(m, "LatticeIncrementalDeterminizer")
      .def(py::init<const TransitionInformation &, const C &>(),
           py::arg("trans_model").none(false), py::arg("config").none(false),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
      .def("Init", &Det::Init)
      .def("GetDeterminizedLattice",
           [](const Det &d) { return CopyOut(d.GetDeterminizedLattice()); })
      .def(
          "InitializeRawLatticeChunk",
          [](Det &d, Lattice &olat, py::dict token_label2state) {
            // Converted before the toolkit runs: a bad key or value raises
            // TypeError and changes nothing.
            auto map = ToMap<std::unordered_map<Label, fst::StdArc::StateId>>(
                token_label2state, "InitializeRawLatticeChunk");
            // The toolkit needs a C++ map to write to, so it works on the converted copy, and the
            // caller's dict is untouched until this call has returned.
            d.InitializeRawLatticeChunk(&olat, &map);
            // The dict must end up equal to the map, not merged with it. If it held {7: 1} and the
            // map came back as {9: 4}, label 7 would otherwise survive and point to a state of an
            // earlier chunk.
            token_label2state.clear();
            // Writing into the same dict object is what lets the caller see the result, as nothing
            // is returned. Entries arrive in the hash map's order, which must not be relied on.
            for (const auto &kv : map)
              token_label2state[py::int_(kv.first)] = py::int_(kv.second);
          },
          "Starts the process of creating a raw lattice chunk: writes into "
          "olat its start state, the states of the determinised lattice that "
          "this chunk determinises again (reached from the start by arcs "
          "labelled with their state ids plus 100000000), and one state per "
          "token label of the previous chunk's end; token_label2state is "
          "filled in place with those token labels and their states, so that "
          "the caller can add the new frames' states and arcs.",
          py::arg("olat").none(false), py::arg("token_label2state").none(false))
      .def(
          "AcceptRawLatticeChunk",
          [](Det &d, const Lattice &raw_fst) {
            Lattice copy(raw_fst);  // the caller's lattice stays as it was
            // The toolkit takes a non-const pointer and may rework the chunk while determinising
            // it, so it gets the copy. A false result doesn't mean that nothing happened: a chunk
            // cut short of its beam has still been appended.
            return d.AcceptRawLatticeChunk(&copy);
          },
          "This function accepts the raw FST (state-level lattice) "
          "corresponding to a single chunk of the lattice, determinizes it and "
          "appends it to this->clat_. Returns false when the determinisation "
          "stopped before its beam or the chunk came out empty (which empties "
          "the lattice).",
          py::arg("raw_fst").none(false))
      .def(
          "SetFinalCosts",
          [](Det &d, py::object token_label2final_cost) {
            // None and an empty dict are opposites. With token labels 5 and 6 at the end of the
            // last chunk, None makes both final at cost zero, {5: 1.5} makes only 5 final, at 1.5,
            // and {} makes neither final.
            if (token_label2final_cost.is_none()) {
              d.SetFinalCosts(nullptr);
              return;
            }
            // The parameter is a plain object so that None can get through, which leaves the type
            // check to be done by hand.
            if (!py::isinstance<py::dict>(token_label2final_cost))
              throw py::type_error(
                  "SetFinalCosts: token_label2final_cost must be a dict or "
                  "None");
            auto map = ToMap<std::unordered_map<Label, float>>(
                token_label2final_cost, "SetFinalCosts");
            d.SetFinalCosts(&map);
          },
          "Sets final-probs in `clat_`: the states with arcs into the last "
          "chunk's token-final states become final with the cost given for "
          "their token label (labels absent from the dict are not final), or "
          "with cost zero for every token when no dict is given.",
          py::arg("token_label2final_cost") = py::none())
      .def("GetLattice", [](const Det &d) { return CopyOut(d.GetLattice()); });

  using D = LatticeIncrementalDecoder;
  // keep_alive counts arguments from 2, so the transition model is 3 in the first constructor and
  // 4 in the second, where config comes first; reordering arguments means changing these numbers.
  // The second needs no tie to the graph because it copies it. GetOptions returns a copy too:
  // editing it leaves the decoder as it was until it is passed to SetOptions.
  zemba::BoundClass<D>(m, "LatticeIncrementalDecoder")
      .def(py::init<const StdFst &, const TransitionInformation &, const C &>(),
           py::arg("fst").none(false), py::arg("trans_model").none(false),
           py::arg("config").none(false), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>())
      .def(py::init([](const C &config, const StdFst &fst,
                       const TransitionInformation &trans_model) {
             // The decoder will own this graph, so it can't be the one Python owns. Whatever class
             // comes in, the copy is a VectorFst with every state expanded.
             std::unique_ptr<fst::VectorFst<fst::StdArc>> copy(
                 new fst::VectorFst<fst::StdArc>(fst));
             // The unique_ptr still holds the graph during construction, so it is freed if the
             // constructor throws.
             auto d = std::make_unique<D>(config, copy.get(), trans_model);
             // This has to come after construction and before the return: released earlier, the
             // graph would leak on an exception; not released, it would be deleted twice.
             copy.release();  // the decoder owns it now
             return d;
           }),
           py::arg("config").none(false), py::arg("fst").none(false),
           py::arg("trans_model").none(false), py::keep_alive<1, 4>())
      .def("SetOptions", &D::SetOptions, py::arg("config").none(false))
      .def("GetOptions", [](const D &d) { return C(d.GetOptions()); })
      .def("Decode", &D::Decode,
           "CAUTION: it's unlikely that you will ever want to call this "
           "function. It decodes the whole utterance (until the decodable's "
           "last frame), determinising chunks on the way, and returns true if "
           "a traceback is available (not necessarily from a final state).",
           py::arg("decodable").none(false))
      .def("ReachedFinal", &D::ReachedFinal)
      .def(
          "GetLattice",
          [](D &d, int32 num_frames_to_include, bool use_final_probs) {
            // Asking for a lattice moves the decoder forward, so it isn't const here. With 50
            // frames decoded and 30 in the lattice, a request for 40 determinises ten more; a
            // later request for 35 is then out of range, because the lower limit has risen to 40.
            // Final costs can be had only by asking for all 50, after FinalizeDecoding.
            return CopyOut(
                d.GetLattice(num_frames_to_include, use_final_probs));
          },
          "This GetLattice() function returns the lattice containing "
          "`num_frames_to_decode` frames; it determinises what is not "
          "determinised yet up to that frame. num_frames_to_include must lie "
          "between NumFramesInLattice() and NumFramesDecoded(); "
          "use_final_probs may be true only for all decoded frames and must "
          "be after FinalizeDecoding().",
          py::arg("num_frames_to_include"), py::arg("use_final_probs") = false)
      .def("NumFramesInLattice", &D::NumFramesInLattice,
           "Returns the number of frames in the currently-determinized part "
           "of the lattice.")
      .def("InitDecoding", &D::InitDecoding,
           "InitDecoding initializes the decoding, and should only be used if "
           "you intend to call AdvanceDecoding().  If you call Decode(), you "
           "don't need to call this.  You can also call InitDecoding if you "
           "have already decoded an utterance and want to start with a new "
           "utterance.")
      .def("AdvanceDecoding", &D::AdvanceDecoding,
           "This will decode until there are no more frames ready in the "
           "decodable object.  You can keep calling it each time more frames "
           "become available (this is the normal pattern in a "
           "real-time/online decoding scenario). If max_num_frames is "
           "specified, it specifies the maximum number of frames the function "
           "will decode before returning.",
           py::arg("decodable").none(false), py::arg("max_num_frames") = -1)
      .def("FinalRelativeCost", &D::FinalRelativeCost,
           "FinalRelativeCost() serves the same purpose as ReachedFinal(), but "
           "gives more information: the cost of the best path to a final "
           "state minus the best cost on the last frame (infinity when no "
           "final state was active).")
      .def("NumFramesDecoded", &D::NumFramesDecoded,
           "Returns the number of frames decoded so far.")
      .def("FinalizeDecoding", &D::FinalizeDecoding,
           "Finalizes the decoding, doing an extra pruning step on the last "
           "frame that uses the final-probs.  May be called only once.");
}
