// LatticeIncrementalOnlineDecoder and its BestPathIterator. A token crosses
// into Python only as an unnamed capsule; the decoder refuses, without
// touching it, any token it did not hand out since its last decoding step.
#include "decoder/lattice-incremental-online-decoder.h"

#include <fst/vector-fst.h>

#include <memory>

#include "extensions/common/unconstructed.h"
#include "extensions/decoder/best-path-traceback.h"
#include "extensions/decoder/decoder.h"
#include "extensions/decoder/results.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Lattice;
using kaldi::LatticeIncrementalDecoderConfig;
using kaldi::LatticeIncrementalOnlineDecoder;
using kaldi::TransitionInformation;
// Gives Python the chunk-wise determinising decoder that can also trace back its best path cheaply
// during decoding. A script builds it on a borrowed or a copied graph, decodes, and then takes the
// best path whole or walks it backwards one link at a time. Both ways follow the tokens'
// back-pointers, so neither waits for a chunk to be determinised.
typedef fst::Fst<fst::StdArc> StdFst;

void pybind_decoder_lattice_incremental_online_decoder(py::module &m) {
  using D = LatticeIncrementalOnlineDecoder;
  using C = LatticeIncrementalDecoderConfig;
  // The class object is kept in a variable because the two helpers below add their methods to it
  // as well.
  zemba::BoundClass<D> cls(
      m, "LatticeIncrementalOnlineDecoder",
      "LatticeIncrementalOnlineDecoderTpl is as LatticeIncrementalDecoderTpl "
      "but also supports an efficient way to get the best path (see the "
      "function BestPathEnd()), which is useful in endpointing and in "
      "situations where you might want to frequently access the best path.");
  // Both the graph and the transition model are only referred to, so both are tied to the
  // decoder's lifetime.
  cls.def(py::init<const StdFst &, const TransitionInformation &, const C &>(),
          py::arg("fst").none(false), py::arg("trans_model").none(false),
          py::arg("config").none(false), py::keep_alive<1, 2>(),
          py::keep_alive<1, 3>())
      .def(py::init([](const C &config, const StdFst &fst,
                       const TransitionInformation &trans_model) {
             // The toolkit deletes the graph given to this constructor, so it must be a separate
             // heap object. The caller may drop its own graph afterwards, but the transition
             // model, argument 4, is still shared and kept alive.
             std::unique_ptr<fst::VectorFst<fst::StdArc> > copy(
                 new fst::VectorFst<fst::StdArc>(fst));
             auto d = std::make_unique<D>(config, copy.get(), trans_model);
             // Ownership is given up only once the decoder exists; until then the unique_ptr frees
             // the copy if construction throws.
             copy.release();  // the decoder owns it now
             return d;
           }),
           py::arg("config").none(false), py::arg("fst").none(false),
           py::arg("trans_model").none(false), py::keep_alive<1, 4>())
      .def(
          "GetBestPath",
          [](const D &d, bool use_final_probs) {
            return zemba::LatticeResult(false, [&](Lattice *lat) {
              return d.GetBestPath(lat, use_final_probs);
            });
          },
          "GetBestPath gets the decoding output, as (is_succeeded, lattice): "
          "the best path traced back through the back-pointers, with final "
          "costs when use_final_probs is true and a final state is active. "
          "At least one frame must have been decoded.",
          py::arg("use_final_probs") = true);
  // The string is the Python keyword for the output arc, so changing it breaks scripts that pass
  // the arc by name.
  zemba::DefBestPathTraceback<D>(
      cls, "final_arccost",
      "This function can be used in conjunction with BestPathEnd() to "
      "trace back the best path one link at a time: it writes the link's "
      "labels and weight into 'final_arccost' (not its nextstate) and "
      "returns the iterator one link earlier.");

  zemba::DefBestPathIterator<D>(cls);
}
