// DeterminizeStar over the standard arc.
#include "fstext/determinize-star.h"

#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>

#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;

// Both overloads are told apart by the arc type of ofst. Their result has the opposite sense to
// that of DeterminizeLattice, so False must not be handled as a failure.
void pybind_fstext_determinize_star(py::module &m) {
  // Shared by both docstrings, so the warning about the return value cannot differ between them.
  const char *kCaution =
      " Caution, the return status is un-intuitive: this function will "
      "return false if determinization completed normally, and true if it "
      "was stopped early by reaching the 'max-states' limit, and a partial "
      "FST was generated.";
  // Being static, the joined text outlives this function, and so does the pointer that c_str()
  // gives to pybind11.
  static const std::string doc1 =
      std::string(
          "This function implements the normal version of DeterminizeStar, "
          "in which the output strings are represented using sequences of "
          "arcs, where all but the first one has an epsilon on the input "
          "side. The input must be functional; input epsilons are removed. "
          "Input that cannot be determinized grows until max_states.") +
      kCaution;
  static const std::string doc2 =
      std::string(
          "This is a version of DeterminizeStar with a slightly more "
          "compact output, the output strings held in Gallic weights.") +
      kCaution;
  // The default delta is 1/1024, the tolerance for treating weights as equal. The limit applies
  // only to a positive max_states, so -1 means none; allow_partial decides whether reaching it
  // gives a partial FST or an error.
  m.def(
      "DeterminizeStar",
      [](const fst::VectorFst<StdArc> &ifst, fst::MutableFst<StdArc> *ofst,
         float delta, bool debug, int max_states, bool allow_partial) {
        return fst::DeterminizeStar(ifst, ofst, delta, &debug, max_states,
                                    allow_partial);
      },
      py::arg("ifst"), py::arg("ofst").none(false),
      py::arg("delta") = 0.0009765625f, py::arg("debug_ptr") = 0,
      py::arg("max_states") = -1, py::arg("allow_partial") = false,
      doc1.c_str());
  // The defaults repeat those of the first overload, so that changing the type of ofst alone does
  // not change how the search runs. Keep the two lists in step.
  m.def(
      "DeterminizeStar",
      [](const fst::VectorFst<StdArc> &ifst,
         fst::MutableFst<fst::GallicArc<StdArc>> *ofst, float delta, bool debug,
         int max_states, bool allow_partial) {
        return fst::DeterminizeStar(ifst, ofst, delta, &debug, max_states,
                                    allow_partial);
      },
      py::arg("ifst"), py::arg("ofst").none(false),
      py::arg("delta") = 0.0009765625f, py::arg("debug_ptr") = 0,
      py::arg("max_states") = -1, py::arg("allow_partial") = false,
      doc2.c_str());
}
