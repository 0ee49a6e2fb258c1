// LatticeFasterOnlineDecoder and its BestPathIterator. A token crosses into
// Python only as an unnamed capsule; the decoder refuses, without touching
// it, any token it did not hand out since its last decoding step.
#include "decoder/lattice-faster-online-decoder.h"

#include <fst/const-fst.h>
#include <fst/vector-fst.h>

#include <typeinfo>

#include "extensions/common/unconstructed.h"
#include "extensions/decoder/best-path-traceback.h"
#include "extensions/decoder/decoder.h"
#include "extensions/decoder/results.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Lattice;
using kaldi::LatticeFasterDecoderConfig;
using kaldi::LatticeFasterOnlineDecoder;
// Gives Python the lattice-faster decoder that can also trace back its best path link by link. The
// graph comes in by one of two constructors, told apart by argument order: one borrows the
// caller's graph, the other gives the decoder a copy to own. After decoding, a script takes the
// whole best path, walks it backwards with an iterator, or fills a lattice pruned to a narrower
// beam.
typedef fst::Fst<fst::StdArc> StdFst;

namespace {

// A copy of a graph that the decoder may own: of the same class for the
// two classes the decoder has fast paths for, else a VectorFst.
StdFst *OwnedCopy(const StdFst &fst) {
  // typeid on a reference gives the object's real class, and the comparison is exact: a class
  // derived from ConstFst doesn't match and is copied as a VectorFst.
  if (typeid(fst) == typeid(fst::ConstFst<fst::StdArc>))
    return new fst::ConstFst<fst::StdArc>(fst);
  // The argument is seen as a plain Fst, so this constructor visits every state and arc; a graph
  // expanded on demand is expanded in full here, with the time and memory that takes.
  return new fst::VectorFst<fst::StdArc>(fst);
}

}  // namespace

void pybind_decoder_lattice_faster_online_decoder(py::module &m) {
  using D = LatticeFasterOnlineDecoder;
  zemba::BoundClass<D> cls(
      m, "LatticeFasterOnlineDecoder",
      "LatticeFasterOnlineDecoderTpl is as LatticeFasterDecoderTpl but also "
      "supports an efficient way to get the best path (see the function "
      "BestPathEnd()), which is useful in endpointing and in situations "
      "where you might want to frequently access the best path.");
  // The decoder only refers to this graph, so keep_alive<1, 2> holds the Python graph for as long
  // as the decoder lives.
  cls.def(py::init<const StdFst &, const LatticeFasterDecoderConfig &>(),
          py::arg("fst").none(false), py::arg("config").none(false),
          py::keep_alive<1, 2>())
      .def(py::init(
               [](const LatticeFasterDecoderConfig &config, const StdFst &fst) {
                 // This toolkit constructor takes ownership of the pointer and deletes it with the
                 // decoder. It must therefore get a heap copy, never the address of the graph
                 // Python owns, and needs no keep_alive.
                 return new D(config, OwnedCopy(fst));
               }),
           py::arg("config").none(false), py::arg("fst").none(false))
      .def(
          "GetBestPath",
          [](const D &d, bool use_final_probs) {
            return zemba::LatticeResult(false, [&](Lattice *lat) {
              return d.GetBestPath(lat, use_final_probs);
            });
          },
          "Outputs an FST corresponding to the single best path through the "
          "lattice, as (is_succeeded, lattice); is_succeeded is true if the "
          "path is not empty. Final costs are used when use_final_probs is "
          "true and a final state is active.",
          py::arg("use_final_probs") = true)
      .def("TestGetBestPath", &D::TestGetBestPath,
           "This function does a self-test of GetBestPath().  Returns true on "
           "success; returns false and prints a warning on failure.",
           py::arg("use_final_probs") = true);
  zemba::DefBestPathTraceback<D>(
      cls, "arc",
      "This function can be used in conjunction with BestPathEnd() to "
      "trace back the best path one link at a time: it writes the link's "
      "labels and weight into 'arc' (not its nextstate) and returns the "
      "iterator one link earlier.");
  cls.def(
      "GetRawLatticePruned",
      [](const D &d, Lattice &ofst, bool use_final_probs, BaseFloat beam) {
        // The caller's lattice is filled in place and only the flag is returned. With a
        // lattice_beam of 8 and a beam of 4, a token whose extra cost is 6 survives in the decoder
        // but is left out here.
        return d.GetRawLatticePruned(&ofst, use_final_probs, beam);
      },
      "Behaves the same as GetRawLattice but only processes tokens whose "
      "extra_cost is smaller than the best-cost plus the specified beam. "
      "It is only worthwhile to call this function if beam is less than "
      "the lattice_beam specified in the config; otherwise, it would "
      "return essentially the same thing as GetRawLattice, but more "
      "slowly.",
      py::arg("ofst").none(false), py::arg("use_final_probs"), py::arg("beam"));

  // pybind11 looks up the class of a returned object when the method is called, so the iterator
  // may be registered after the methods that return it.
  zemba::DefBestPathIterator<D>(cls);
}
