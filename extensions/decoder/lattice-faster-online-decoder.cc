// LatticeFasterOnlineDecoder and its BestPathIterator. A token crosses into
// Python only as an unnamed capsule; the decoder refuses, without touching
// it, any token it did not hand out since its last decoding step.
#include "decoder/lattice-faster-online-decoder.h"

#include <fst/const-fst.h>
#include <fst/vector-fst.h>

#include <typeinfo>

#include "extensions/common/token-handles.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"
#include "extensions/decoder/results.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Lattice;
using kaldi::LatticeArc;
using kaldi::LatticeFasterDecoderConfig;
using kaldi::LatticeFasterOnlineDecoder;
typedef fst::Fst<fst::StdArc> StdFst;
typedef LatticeFasterOnlineDecoder::BestPathIterator BestPathIterator;

namespace {

// A copy of a graph that the decoder may own: of the same class for the
// two classes the decoder has fast paths for, else a VectorFst.
StdFst *OwnedCopy(const StdFst &fst) {
  if (typeid(fst) == typeid(fst::ConstFst<fst::StdArc>))
    return new fst::ConstFst<fst::StdArc>(fst);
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
  cls.def(py::init<const StdFst &, const LatticeFasterDecoderConfig &>(),
          py::arg("fst").none(false), py::arg("config").none(false),
          py::keep_alive<1, 2>())
      .def(py::init(
               [](const LatticeFasterDecoderConfig &config, const StdFst &fst) {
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
           py::arg("use_final_probs") = true)
      .def(
          "BestPathEnd",
          [](const py::object &self, bool use_final_probs,
             BaseFloat final_cost) {
            const D &d = self.cast<const D &>();
            BestPathIterator iter = d.BestPathEnd(use_final_probs, &final_cost);
            d.NoteTokenHandle(iter.tok);
            // The iterator itself, not only the tuple, keeps the decoder
            // alive.
            py::object it = py::cast(iter);
            py::detail::keep_alive_impl(it, self);
            return py::make_tuple(it, final_cost);
          },
          "This function returns an iterator that can be used to trace back "
          "the best path, with the final cost of its end (0 when final costs "
          "are not used or no final state is active). At least one frame "
          "must have been decoded.",
          py::arg("use_final_probs"), py::arg("final_cost") = 0.0f)
      .def(
          "TraceBackBestPath",
          [](const D &d, const BestPathIterator &iter, LatticeArc &arc) {
            if (!iter.Done() && !d.IsCurrentTokenHandle(iter.tok))
              KALDI_ERR << "TraceBackBestPath: the iterator's token is not a "
                        << "current token of this decoder (it comes from "
                        << "another decoder, from before the decoder's last "
                        << "decoding step, or was not read from tok)";
            BestPathIterator prev = d.TraceBackBestPath(iter, &arc);
            d.NoteTokenHandle(prev.tok);
            return prev;
          },
          "This function can be used in conjunction with BestPathEnd() to "
          "trace back the best path one link at a time: it writes the link's "
          "labels and weight into 'arc' (not its nextstate) and returns the "
          "iterator one link earlier.",
          py::arg("iter").none(false), py::arg("arc").none(false),
          py::keep_alive<0, 1>())
      .def(
          "GetRawLatticePruned",
          [](const D &d, Lattice &ofst, bool use_final_probs, BaseFloat beam) {
            return d.GetRawLatticePruned(&ofst, use_final_probs, beam);
          },
          "Behaves the same as GetRawLattice but only processes tokens whose "
          "extra_cost is smaller than the best-cost plus the specified beam. "
          "It is only worthwhile to call this function if beam is less than "
          "the lattice_beam specified in the config; otherwise, it would "
          "return essentially the same thing as GetRawLattice, but more "
          "slowly.",
          py::arg("ofst").none(false), py::arg("use_final_probs"),
          py::arg("beam"));

  zemba::BoundClass<BestPathIterator>(cls, "BestPathIterator")
      .def(py::init([](const py::object &t, int32 f) {
             return BestPathIterator(zemba::TokenOf(t), f);
           }),
           py::arg("t"), py::arg("f"))
      .def_property(
          "tok",
          [](const BestPathIterator &it) { return zemba::HandleOf(it.tok); },
          [](BestPathIterator &it, const py::object &t) {
            it.tok = zemba::TokenOf(t);
          })
      .def_readwrite("frame", &BestPathIterator::frame,
                     "This is the frame-index of the frame you'll get the "
                     "transition-id for next time, if you call "
                     "TraceBackBestPath on this iterator (assuming it's not "
                     "an epsilon transition); one less than you might expect, "
                     "and -1 for the epsilon links before the first frame.")
      .def("Done", &BestPathIterator::Done);
}
