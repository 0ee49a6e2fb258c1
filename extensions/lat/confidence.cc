// Sentence-level confidence of lattices.
#include "lat/confidence.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/lat/lat.h"

namespace py = pybind11;

namespace {
const char *kConfidenceDoc =
    "The cost of the second-best path minus that of the best (0 when the "
    "lattice has no path, infinity when it has one), with the number of "
    "paths found (0, 1 or 2) and the word sequences of the best and "
    "second-best paths. Distinct paths must have distinct word sequences "
    "and any acoustic scaling must have been applied.";

// Shared by the two overloads below; L decides which C++ overload is called.
template <class L>
py::tuple Confidence(const L &lat) {
  // The routine fills these through pointers. If the two best paths cost 10 and 12.5, the tuple is
  // (2.5, 2, best, second); with a single path the cost is infinity and second stays an empty
  // list.
  int32_t num_paths = 0;
  std::vector<int32_t> best, second;
  kaldi::BaseFloat c =
      kaldi::SentenceLevelConfidence(lat, &num_paths, &best, &second);
  return py::make_tuple(c, num_paths, best, second);
}
}  // namespace

void pybind_lat_confidence(py::module &m) {
  // Both forms share one Python name, and pybind11 picks between them by the type of the lattice
  // passed.
  m.def("SentenceLevelConfidence", &Confidence<kaldi::CompactLattice>,
        py::arg("clat"), kConfidenceDoc);
  m.def("SentenceLevelConfidence", &Confidence<kaldi::Lattice>, py::arg("clat"),
        "As the compact-lattice form, for a state-level lattice: it is "
        "determinized on its words first, keeping each word sequence's best "
        "path.");
}
