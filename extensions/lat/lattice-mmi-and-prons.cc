// LatticeForwardBackwardMmi and CompactLatticeToWordProns: the lattice
// functions that need a transition model.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tuple>
#include <utility>
#include <vector>

#include "extensions/lat/lat.h"
#include "lat/lattice-functions-transition-model.h"

namespace py = pybind11;

// Both wrappers turn the output pointers of the C++ functions into one returned tuple. The locals
// live for a single call, and pybind11/stl.h converts the vectors to new Python lists, so changing
// a result in Python touches nothing on the C++ side.
void pybind_lat_lattice_mmi_and_prons(py::module &m) {
  m.def(
      "LatticeForwardBackwardMmi",
      [](const kaldi::TransitionModel &trans, const kaldi::Lattice &lat,
         const std::vector<int32> &num_ali, bool drop_frames,
         bool convert_to_pdf_ids, bool cancel) {
        // A Posterior has one entry per frame, each a list of (id, weight) pairs, and reaches
        // Python as a list of lists of tuples.
        kaldi::Posterior arc_post;
        kaldi::BaseFloat like = kaldi::LatticeForwardBackwardMmi(
            trans, lat, num_ali, drop_frames, convert_to_pdf_ids, cancel,
            &arc_post);
        // The call stands in its own statement because the order in which function arguments are
        // evaluated is unspecified: placed inside make_tuple, it could run after arc_post had been
        // moved from.
        return std::make_tuple(like, std::move(arc_post));
      },
      "Computes MMI posteriors, positive for the numerator alignment and "
      "negative for the denominator lattice: returns (the forward-backward "
      "likelihood of the lattice, the posteriors). drop_frames leaves out "
      "frames where numerator and denominator have disjoint pdf-ids; "
      "convert_to_pdf_ids gives pdf-ids instead of transition-ids; cancel "
      "cancels the positive and negative parts of the same id.",
      py::arg("trans").none(false), py::arg("lat").none(false),
      py::arg("num_ali"), py::arg("drop_frames"), py::arg("convert_to_pdf_ids"),
      py::arg("cancel"));
  m.def(
      "CompactLatticeToWordProns",
      [](const kaldi::TransitionModel &tmodel,
         const kaldi::CompactLattice &clat) {
        // The vectors run in parallel, with one entry per word. A single word 7 starting at frame
        // 10, with phones 3 and 4 lasting 5 and 6 frames, gives words [7], begin_times [10],
        // lengths [11], prons [[3, 4]] and phone_lengths [[5, 6]].
        std::vector<int32> words, begin_times, lengths;
        std::vector<std::vector<int32> > prons, phone_lengths;
        // Failure is a value here, not an exception: the tuple has six elements either way, so a
        // caller must test the first before using the lists.
        bool ok =
            kaldi::CompactLatticeToWordProns(tmodel, clat, &words, &begin_times,
                                             &lengths, &prons, &phone_lengths);
        return std::make_tuple(ok, std::move(words), std::move(begin_times),
                               std::move(lengths), std::move(prons),
                               std::move(phone_lengths));
      },
      "Takes a linear, word-aligned CompactLattice and returns (success, "
      "words, begin times, lengths, pronunciations, phone lengths): per "
      "word, zero words included, its label, first frame, length in frames, "
      "phones and the frames of each phone; false when the lattice is empty "
      "or not linear.",
      py::arg("tmodel").none(false), py::arg("clat").none(false));
}
