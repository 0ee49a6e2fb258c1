// The options of pruned lattice determinisation. The determinisation
// routines themselves are not bound yet.
#include "lat/determinize-lattice-pruned.h"

#include "extensions/common/options.h"
#include "extensions/lat/lat.h"

namespace py = pybind11;

namespace {
const char *kDeltaDoc = "A small offset used to measure equality of weights.";
const char *kMaxMemDoc =
    "If >0, determinization will fail and return false when the algorithm's "
    "(approximate) memory consumption crosses this threshold.";
}  // namespace

void pybind_lat_determinize_lattice_pruned(py::module &m) {
  {
    using O = fst::DeterminizeLatticePrunedOptions;
    zemba::OptionsBinder<O>(m, "DeterminizeLatticePrunedOptions")
        .init()
        .field("delta", &O::delta, kDeltaDoc)
        .field("max_mem", &O::max_mem, kMaxMemDoc)
        .field("max_loop", &O::max_loop,
               "If >0, can be used to detect non-determinizable input (a "
               "case that wouldn't be caught by max_mem).")
        .field("max_states", &O::max_states)
        .field("max_arcs", &O::max_arcs)
        .field("retry_cutoff", &O::retry_cutoff)
        .str();
  }
  {
    using O = fst::DeterminizeLatticePhonePrunedOptions;
    zemba::OptionsBinder<O>(m, "DeterminizeLatticePhonePrunedOptions")
        .init()
        .field("delta", &O::delta, kDeltaDoc)
        .field("max_mem", &O::max_mem, kMaxMemDoc)
        .field("phone_determinize", &O::phone_determinize,
               "phone_determinize: if true, do a first pass determinization "
               "on both phones and words.")
        .field("word_determinize", &O::word_determinize,
               "word_determinize: if true, do a second pass determinization "
               "on words only.")
        .field("minimize", &O::minimize,
               "minimize: if true, push and minimize after determinization.")
        .str();
  }
}
