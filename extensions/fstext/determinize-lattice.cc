// DeterminizeLatticeOptions and DeterminizeLattice over tropical weights.
#include "fstext/determinize-lattice.h"

#include <fst/vector-fst.h>
#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/fstext/fstext.h"

namespace py = pybind11;
using fst::StdArc;

// Binds the options and two overloads under one name. pybind11 chooses between them by the arc
// type of ofst, so the caller selects the output form by the FST passed in.
void pybind_fstext_determinize_lattice(py::module &m) {
  using O = fst::DeterminizeLatticeOptions;
  // Must come before the functions: their default opts = O() is converted to a Python object while
  // they are being defined, which fails for an unregistered type.
  zemba::OptionsBinder<O>(m, "DeterminizeLatticeOptions")
      .init()
      .field("delta", &O::delta)
      .field("max_mem", &O::max_mem)
      .field("max_loop", &O::max_loop);
  // A weight that pairs a tropical weight with a string of int32 output labels.
  typedef fst::CompactLatticeWeightTpl<fst::TropicalWeight, int32> CW;
  m.def(
      "DeterminizeLattice",
      [](const fst::Fst<StdArc> &ifst, fst::MutableFst<StdArc> *ofst,
         const O &opts, bool debug) {
        // The template arguments are spelled out because int32 appears in none of the arguments
        // here. The toolkit takes a pointer for debug and gets the address of this call's own
        // copy.
        return fst::DeterminizeLattice<fst::TropicalWeight, int32>(
            ifst, ofst, opts, &debug);
      },
      py::arg("ifst"), py::arg("ofst").none(false), py::arg("opts") = O(),
      py::arg("debug_ptr") = 0,
      "This function implements the normal version of DeterminizeLattice, "
      "in which the output strings are represented using sequences of arcs, "
      "where all but the first one has an epsilon on the input side. For "
      "each input sequence the best output string is kept. Returns false "
      "when it gave up (max_mem, max_loop, an epsilon closure that cannot "
      "converge); input that cannot be determinized grows until max_mem.");
  // An output string such as 7 8 stays whole in one weight here, where the overload above needs a
  // second arc with an epsilon input to carry the 8.
  m.def(
      "DeterminizeLattice",
      [](const fst::Fst<StdArc> &ifst, fst::MutableFst<fst::ArcTpl<CW>> *ofst,
         const O &opts, bool debug) {
        return fst::DeterminizeLattice<fst::TropicalWeight, int32>(
            ifst, ofst, opts, &debug);
      },
      py::arg("ifst"), py::arg("ofst").none(false), py::arg("opts") = O(),
      py::arg("debug_ptr") = 0,
      "This is a version of DeterminizeLattice with a slightly more compact "
      "output, the output strings held in the weights.");
}
