// The traceback of the online decoders (LatticeFasterOnlineDecoder and
// LatticeIncrementalOnlineDecoder): BestPathEnd, TraceBackBestPath and the
// BestPathIterator class. A token crosses into Python only as an unnamed
// capsule; the decoder refuses, without touching it, any token it did not
// hand out since its last decoding step.
#ifndef ZEMBA_EXTENSIONS_DECODER_BEST_PATH_TRACEBACK_H_
#define ZEMBA_EXTENSIONS_DECODER_BEST_PATH_TRACEBACK_H_

#include <pybind11/pybind11.h>

#include "base/kaldi-common.h"
#include "extensions/common/token-handles.h"
#include "extensions/common/unconstructed.h"
#include "lat/kaldi-lattice.h"

namespace zemba {

// BestPathEnd and TraceBackBestPath of decoder class D on `cls`; the link's
// output argument of TraceBackBestPath is named `arc_name` and described by
// `trace_doc`.
template <class D, class Cls>
void DefBestPathTraceback(Cls &cls, const char *arc_name,
                          const char *trace_doc) {
  namespace py = pybind11;
  typedef typename D::BestPathIterator BestPathIterator;
  cls.def(
         "BestPathEnd",
         [](const py::object &self, bool use_final_probs,
            kaldi::BaseFloat final_cost) {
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
          [](const D &d, const BestPathIterator &iter, kaldi::LatticeArc &arc) {
            if (!iter.Done() && !d.IsCurrentTokenHandle(iter.tok))
              KALDI_ERR << "TraceBackBestPath: the iterator's token is not a "
                        << "current token of this decoder (it comes from "
                        << "another decoder, from before the decoder's last "
                        << "decoding step, or was not read from tok)";
            BestPathIterator prev = d.TraceBackBestPath(iter, &arc);
            d.NoteTokenHandle(prev.tok);
            return prev;
          },
          trace_doc, py::arg("iter").none(false), py::arg(arc_name).none(false),
          py::keep_alive<0, 1>());
}

// The class BestPathIterator of decoder class D, in the scope of `cls`.
template <class D, class Cls>
void DefBestPathIterator(Cls &cls) {
  namespace py = pybind11;
  typedef typename D::BestPathIterator BestPathIterator;
  BoundClass<BestPathIterator>(cls, "BestPathIterator")
      .def(py::init([](const py::object &t, int32 f) {
             return BestPathIterator(TokenOf(t), f);
           }),
           py::arg("t"), py::arg("f"))
      .def_property(
          "tok", [](const BestPathIterator &it) { return HandleOf(it.tok); },
          [](BestPathIterator &it, const py::object &t) {
            it.tok = TokenOf(t);
          })
      .def_readwrite("frame", &BestPathIterator::frame,
                     "This is the frame-index of the frame you'll get the "
                     "transition-id for next time, if you call "
                     "TraceBackBestPath on this iterator (assuming it's not "
                     "an epsilon transition); one less than you might expect, "
                     "and -1 for the epsilon links before the first frame.")
      .def("Done", &BestPathIterator::Done);
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_DECODER_BEST_PATH_TRACEBACK_H_
