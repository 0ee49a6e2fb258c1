// LatticeIncrementalOnlineDecoder and its BestPathIterator. A token crosses
// into Python only as an unnamed capsule; the decoder refuses, without
// touching it, any token it did not hand out since its last decoding step.
#include "decoder/lattice-incremental-online-decoder.h"

#include <fst/vector-fst.h>

#include <memory>

#include "extensions/common/token-handles.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"
#include "extensions/decoder/results.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::Lattice;
using kaldi::LatticeArc;
using kaldi::LatticeIncrementalDecoderConfig;
using kaldi::LatticeIncrementalOnlineDecoder;
using kaldi::TransitionInformation;
typedef fst::Fst<fst::StdArc> StdFst;
typedef LatticeIncrementalOnlineDecoder::BestPathIterator BestPathIterator;

void pybind_decoder_lattice_incremental_online_decoder(py::module &m) {
  using D = LatticeIncrementalOnlineDecoder;
  using C = LatticeIncrementalDecoderConfig;
  zemba::BoundClass<D> cls(
      m, "LatticeIncrementalOnlineDecoder",
      "LatticeIncrementalOnlineDecoderTpl is as LatticeIncrementalDecoderTpl "
      "but also supports an efficient way to get the best path (see the "
      "function BestPathEnd()), which is useful in endpointing and in "
      "situations where you might want to frequently access the best path.");
  cls.def(py::init<const StdFst &, const TransitionInformation &, const C &>(),
          py::arg("fst").none(false), py::arg("trans_model").none(false),
          py::arg("config").none(false), py::keep_alive<1, 2>(),
          py::keep_alive<1, 3>())
      .def(py::init([](const C &config, const StdFst &fst,
                       const TransitionInformation &trans_model) {
             std::unique_ptr<fst::VectorFst<fst::StdArc> > copy(
                 new fst::VectorFst<fst::StdArc>(fst));
             auto d = std::make_unique<D>(config, copy.get(), trans_model);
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
          py::arg("use_final_probs") = true)
      .def(
          "BestPathEnd",
          [](const py::object &self, bool use_final_probs,
             BaseFloat final_cost) {
            const D &d = self.cast<const D &>();
            BestPathIterator iter = d.BestPathEnd(use_final_probs, &final_cost);
            d.NoteTokenHandle(iter.tok);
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
          "labels and weight into 'final_arccost' (not its nextstate) and "
          "returns the iterator one link earlier.",
          py::arg("iter").none(false), py::arg("final_arccost").none(false),
          py::keep_alive<0, 1>());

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
